// A start order for this node, delivered by a hierarchical message (103):
// the step is checked, accepted into the starter table with its status
// files and handed to a newly spawned starter, or refused with a reason.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_JOB_START_ORDER_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_JOB_START_ORDER_H

#include <string>

#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"

class StartdStep;

// 103 on this daemon: the library's handler, with the address of the
// connection it came on kept for the start order's sender check.
class StartdHierarchicalMessageIn : public HierarchicalMessageIn {
public:
    StartdHierarchicalMessageIn(KwStream& s, Machine* m) : HierarchicalMessageIn(s, m) {}
    void do_command() override;
    // The numeric address of the connection the message being delivered on
    // this thread came on (empty when none).
    static std::string currentPeer();
};

class StartdJobStartOrder : public JobStartOrder {
public:
    explicit StartdJobStartOrder(int first) : JobStartOrder(first) {}
    static JobStartOrder* allocStartdJobStartOrder(int first) { return new StartdJobStartOrder(first); }

    // Results of a start order on this node (3 taken, else the node's error
    // code back to the originator).
    enum {
        REJECT_BAD_ID = 1,        // a step id that may not name files
        REJECT_NO_STEP = 2,       // the order holds no such step
        REJECT_DRAINED = 3 + 256, // drained, flushed or suspended
        REJECT_CLASS = 4,         // no such class on this machine
        REJECT_CHECKPOINT = 5,    // checkpointing is off
        REJECT_OTHER_DISPATCH = 256,
        REJECT_IO = 6,
        REJECT_SPAWN = 7,
        REJECT_SENDER = 8,        // neither the job's job queue daemon nor the named previous node
    };

    void deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc) override;
    int accept(HierarchicalCommunique& hc);
    // 1 when peer (a numeric address) is an address of host.
    static int isAddressOf(const std::string& peer, const std::string& host);
    // The numeric address of a connection's peer ("" when unknown).
    static std::string numericPeer(int fd);
};

#endif
