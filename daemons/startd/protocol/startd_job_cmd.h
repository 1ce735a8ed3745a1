// The job queue daemon's orders about one step of this node: remove
// (kill) it, vacate it, verify it, complete it, remove an ended step's
// files. They come as a job command inside a hierarchical message (103)
// and, for a single execution daemon, as direct transactions (17, 53, 55,
// 56, 89); both forms apply the same operations. The start of a parallel
// step's master task (64) comes only directly. Orders about a step this daemon holds are taken
// only from that step's job queue daemon (or, down a tree, from the node
// above); other commands are refused with a logged reason.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_JOB_CMD_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_JOB_CMD_H

#include <string>

#include "kwapi/trans/hierarchical_data.h"
#include "protocol/inbound_startd.h"

class StartdStep;

class StartdJobCmd : public HierJobCmd {
public:
    static HierJobCmd* allocStartdJobCmd() { return new StartdJobCmd(); }
    // Results left for the originator: 3 taken (DELIVERED), else these.
    enum {
        NOT_HELD = HierarchicalData::HIC_NOT_HELD,   // the step is not held here
        ENDED_REPORTED = 17,                        // ended here under this dispatch; reported again
        COMPLETE_ENDED = 16,                        // a complete order for a step that ended here; reported again
        REFUSED_SENDER = 0x200,                     // not from the step's job queue daemon
    };
    // The job queue daemon's remove order for a step it does not know
    // (written as the bare number; the direct form does not exist).
    enum { CMD_HierarchicalRemoveStepCmd = 161 };
    void deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc) override;

    // The operations, on the step looked up by deliver (null: not held).
    // The files of an ended step go, when peer (a numeric address) is its
    // job queue daemon's host or the node above (nodeAbove) in the tree.
    int rmStartdFiles(const std::string& peer, const std::string& nodeAbove);
    // The same for any step id and dispatch time (0: any dispatch).
    static int removeEndedFiles(const string& stepId, int dispatchTime, const std::string& peer,
                                const std::string& nodeAbove);
    // A step its job queue daemon does not know (161): a live one of the
    // same dispatch is removed (on this thread), an ended one loses its
    // files, anything else is only logged.
    void removeStep();
    void killJob(int& rc);
    void verifyJob(int& rc);
    void vacateJob(int& rc);
    // The step is complete (89): a held step's starter is told; one that
    // ended here has its final status sent again (16; one held rebuilt
    // from "terminated" is on its way already); else 8.
    void completeJob(int& rc);

    // The path of the step's status file once it has ended here.
    static std::string terminatedStatusPath(const string& stepId);
    // 1 when the step's status file in the execute directory exists.
    static int statusFileExists(const string& stepId);
    // The dispatch time as local time text ("UNKNOWN" for 0).
    static std::string dispatchText(int when);
    // 1 when peer (a numeric address) may order about the held step s:
    // its job queue daemon's host, or the node named as the one above.
    static int fromStepsScheduler(StartdStep* s, const std::string& peer, const std::string& nodeAbove);

    StartdStep* step = nullptr;
};

// The direct forms: the step id (55: and the dispatch time) read from a
// stream of the job queue daemon, one int answered.
// 17 "RmStartdFilesTx": the step id; nothing is answered. Only an ended
// step's files in "terminated" go, and only for the job queue daemon the
// step's file names: a step held here that has not ended keeps its files.
class RmStartdFilesInboundTransaction : public InboundStartd {
public:
    RmStartdFilesInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

class KillJobCommand : public InboundStartd {
public:
    KillJobCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

class VerifyJobCommand : public InboundStartd {
public:
    VerifyJobCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

class VacateJobCommand : public InboundStartd {
public:
    VacateJobCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 89 "CompleteJob": the step id; answered 1 when the step is held here
// (its starter is told, CompleteJobOutboundTransaction), 2 when it ended
// here (its final status goes again), else 0.
class CompleteJobInboundCommand : public InboundStartd {
public:
    CompleteJobInboundCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
    string stepId;
    int answer = -1;
};

// 64 "InitiateExec": the step id of a parallel step whose master task is
// to start. For a step held here the order is queued to its starter
// (InitiateExecOutboundTransaction) and 1 answered; else -1. Only the
// step's own job queue daemon is heard.
class InitiateExecInboundCommand : public InboundStartd {
public:
    InitiateExecInboundCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
    string stepId;
    int reply = -1;
};

#endif
