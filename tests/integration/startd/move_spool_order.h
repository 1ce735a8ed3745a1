// 156 to the execution daemon as a job queue daemon a job's spool moved to
// sends it, and its answer.
#ifndef VORAX_TESTS_INTEGRATION_STARTD_MOVE_SPOOL_ORDER_H
#define VORAX_TESTS_INTEGRATION_STARTD_MOVE_SPOOL_ORDER_H

#include <string>

#include "empty_order.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "queue_send.h"

// The step id, the new schedd host, the dispatch time (none when below 0,
// as from a sender older than 160); the answer (-100 while none came).
class MoveSpoolOrder : public EmptyOrder {
public:
    MoveSpoolOrder(const std::string& step, const std::string& host, int dispatch)
        : EmptyOrder(CMD_MoveSpoolJobs), stepId(step.c_str()), newHost(host.c_str()), when(dispatch)
    {
        sourceDaemon = KW_ROUTE_SCHEDD;
        targetDaemon = KW_ROUTE_STARTD;
    }
    bool writeBody(KwStream& s) override
    {
        return s.route(stepId) && s.route(newHost) && (when < 0 || s.route(when));
    }
    string stepId, newHost;
    int when;
};

// Sends it to the daemon's port on 127.0.0.1 from the address given, under
// the protocol version (0: this program's own); the answer. Later queues
// keep speaking from that address.
inline int send_move_spool(int port, const std::string& step, const std::string& host, int dispatch,
                           const char* from, int version = 0)
{
    MachineQueue::setDefaultSourceAddress(from);
    MachineQueue q(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", port);
    q.setProtocolVersion(version);
    MoveSpoolOrder* t = new MoveSpoolOrder(step, host, dispatch);
    send_and_wait(q, "startd", t, 10000);
    int a = t->answer.load();
    t->rel_ref("test");
    return a;
}

#endif
