// StepLimitCmd (90) as a test's stand-in peer takes it: the step
// identifier and the limit type go to StepLimitIn::heard, then 1 is
// answered. An unreadable record gets no answer.
#ifndef VORAX_TESTS_SUPPORT_STEP_LIMIT_IN_H
#define VORAX_TESTS_SUPPORT_STEP_LIMIT_IN_H

#include <functional>
#include <string>

#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"

class StepLimitIn : public InboundTransAction {
public:
    StepLimitIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        string id;
        int type = -1;
        status = stream->route(id) && stream->route(type) && stream->skiprecord();
        if (!status) return;
        if (heard) heard(id.chars(), type);
        int ack = 1;
        stream->encode();
        status = stream->route(ack) && stream->endofrecord(TRUE);
    }
    static inline std::function<void(const std::string&, int)> heard;
};

#endif
