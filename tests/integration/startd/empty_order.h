// An order without items (a flush, a suspend, a drain, a resume; or a
// request for an update, which gets no answer) sent to the execution
// daemon, and its answer: -100 while none came. An order with items
// derives from it and writes them (writeBody).
#ifndef VORAX_TESTS_INTEGRATION_STARTD_EMPTY_ORDER_H
#define VORAX_TESTS_INTEGRATION_STARTD_EMPTY_ORDER_H

#include <atomic>

#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"

class EmptyOrder : public OutboundTransAction {
public:
    explicit EmptyOrder(int code, bool answered = true)
        : OutboundTransAction(code, KW_SOCK_STREAM), expectAnswer(answered)
    {
    }
    // What follows the code: nothing here; an order with items writes them.
    virtual bool writeBody(KwStream&) { return true; }
    void do_command() override
    {
        int a = -100;
        status = status && writeBody(*stream) && stream->endofrecord(TRUE);
        if (status && expectAnswer) {
            stream->decode();
            status = stream->route(a) && stream->skiprecord();
        }
        answer = a;
    }
    bool expectAnswer;
    std::atomic<int> answer{-100};
};

#endif
