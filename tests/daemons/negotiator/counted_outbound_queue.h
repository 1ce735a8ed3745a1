// An outbound queue that sends nothing: it counts its references and
// goes at the last one. A test derives from it to record what is queued.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_COUNTED_OUTBOUND_QUEUE_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_COUNTED_OUTBOUND_QUEUE_H

#include "foundation/wire/outbound_queue.h"

class CountedOutboundQueue : public OutboundQueue {
public:
    int purgeAll() override { return 0; }
    int get_ref(const char*) override { return ++refs; }
    int rel_ref(const char*) override
    {
        const int r = --refs;
        if (r == 0)
            delete this;
        return r;
    }

private:
    int refs = 1;
};

#endif
