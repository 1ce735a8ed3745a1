// An outbound queue factory whose queues run each transaction at once on a
// socket pair: the peer's answer (one int in one record) is written before
// the transaction speaks, or the peer says nothing and closes. Every
// transaction queued is recorded with its queue's host and its command
// code; a held one is kept unsent until the test lets it go. Nothing leaves
// the process.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_ANSWERING_OUTBOUND_QUEUE_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_ANSWERING_OUTBOUND_QUEUE_H

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "counted_outbound_queue.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/outbound_queue.h"
#include "kwapi/trans/trans_action.h"

namespace answering {

enum { SILENT = -1, HOLD = -2 };

struct Sent {
    std::string host;
    int code;
};

struct Script {
    int answer = SILENT;   // the peer's int, SILENT or HOLD
    std::vector<Sent> sent;
    std::vector<OutboundTransAction*> held;
};

inline Script& script()
{
    static Script s;
    return s;
}

// Runs t as its queue would: do_command on a connection to the scripted
// peer, then the retry hook once when it failed, then t is let go.
inline void run(OutboundTransAction* t, int answer)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
        if (answer >= 0) {
            KwStream reply(new FileDesc(dup(fds[1])), XDR_ENCODE);
            int a = answer;
            reply.route(a);
            reply.endofrecord(TRUE);
        }
        shutdown(fds[1], SHUT_WR);
        {
            KwStream s(new FileDesc(fds[0]), XDR_ENCODE);
            t->stream = &s;
            t->status = 1;
            t->do_command();
            t->stream = nullptr;
        }
        close(fds[1]);
        if (!t->status)
            t->reInit(1);
    }
    t->rel_ref("answering queue");
}

class AnsweringQueue : public CountedOutboundQueue {
public:
    explicit AnsweringQueue(const char* h) : host(h != nullptr ? h : "") {}
    int enQueue(OutboundTransAction* t, Machine*) override
    {
        Script& s = script();
        s.sent.push_back({host, t->commandCode});
        t->get_ref("answering queue");
        if (s.answer == HOLD)
            s.held.push_back(t);
        else
            run(t, s.answer);
        return 1;
    }
    std::string host;
};

inline OutboundQueue* make(const char* host, const char*, int, SocketType) { return new AnsweringQueue(host); }

// Installs the factory for the scope; the held transactions are sent
// (unanswered) when it ends.
struct Installed {
    explicit Installed(int answer = SILENT) : saved(OutboundQueue::makePortQueue)
    {
        script() = Script();
        script().answer = answer;
        OutboundQueue::makePortQueue = &make;
    }
    ~Installed()
    {
        releaseHeld(SILENT);
        OutboundQueue::makePortQueue = saved;
    }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    static void releaseHeld(int answer)
    {
        std::vector<OutboundTransAction*> held;
        held.swap(script().held);
        for (OutboundTransAction* t : held)
            run(t, answer);
    }
    static int count(int code, const char* host = nullptr)
    {
        int n = 0;
        for (const Sent& s : script().sent)
            n += s.code == code && (host == nullptr || s.host == host);
        return n;
    }
    OutboundQueue::PortQueueFcn saved;
};

}  // namespace answering

#endif
