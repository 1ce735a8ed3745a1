// The port of a parallel step's master task, as the job queue daemon sends
// it down the tree of execution daemons inside a hierarchical message
// (103): on this node the step's starter gets the port and the master's
// host name (163). A step that is not here is only logged; a starter that
// cannot be reached has its step vacated on this node.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_MASTER_PORT_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_MASTER_PORT_H

#include "kwapi/trans/hierarchical_data.h"

class StartdMasterPort : public HierMasterPort {
public:
    static HierMasterPort* allocStartdMasterPort() { return new StartdMasterPort(); }
    // Beyond DELIVERED (3, also for a step that is not here): the record
    // came from neither the step's job queue daemon nor the node above.
    enum { REFUSED_SENDER = 0x200 };
    void deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc) override;
};

#endif
