// A job command for this node, delivered by a hierarchical message (103).
// The command built here is the removal of an ended step's status files
// (17, RmStartdFilesTx), which the job queue daemon sends once it has the
// step's final status; other commands are refused with a logged reason.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_JOB_CMD_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_JOB_CMD_H

#include "kwapi/trans/hierarchical_data.h"

class StartdJobCmd : public HierJobCmd {
public:
    static HierJobCmd* allocStartdJobCmd() { return new StartdJobCmd(); }
    enum { NOT_SERVED = 9, NOT_HELD = HierarchicalData::HIC_NOT_HELD };
    void deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc) override;
    // 17: the files of the ended step go, only from "terminated" and only
    // when they belong to this dispatch.
    int rmStartdFiles();
};

#endif
