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

    // Beyond the results of every start order (JobStartOrder::STARTED ...):
    // an order from neither the job's job queue daemon nor the node above.
    enum { REJECT_SENDER = 0x200 };

    void deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc) override;
    // The local start: the step is checked, entered in the starter table
    // and handed to a starter; the delivery result.
    int accept(HierarchicalCommunique& hc);
    // 1 when peer (a numeric address) is an address of host.
    static int isAddressOf(const std::string& peer, const std::string& host);
    // The numeric address of a connection's peer ("" when unknown).
    static std::string numericPeer(int fd);
};

#endif
