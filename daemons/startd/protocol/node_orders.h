// Orders that act on the steps of this machine from outside their job
// queue daemon's start and end: the central manager's wall-clock limit
// (90), the job queue daemon's extension of a running step's limits (35),
// and the master's machine-wide flush (47) and suspend (48), its drain and
// resume of classes (85, 86) and its accounting event (61).
//
// The registration classes do the identity test: 90 only from a daemon of
// the central manager in force, 47, 48, 61, 85 and 86 only from a daemon of this
// machine, 35 only from a job queue daemon's machine; the handler of 35
// then hears an order about a step only from that step's own job queue
// daemon.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_NODE_ORDERS_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_NODE_ORDERS_H

#include "foundation/containers/kw_string.h"
#include "protocol/inbound_startd.h"

class StartdStep;
class StarterTable;

// Reads an order without items (the master's flush, suspend, drain or
// resume of the machine), obeys it on the daemon's starter table and
// answers 1 (-1 when no daemon runs); the stream's status.
int obey_machine_order(KwStream* s, const char* entry, void (*act)(StarterTable&));

// 90 "StepLimitCmd": the step reached a wall-clock limit (2 hard, any other
// type soft). A known step's starter gets the limit order (78) and a hard
// limit marks the step ending; the answer is 1, or 0 for a step that is
// not here.
class StepLimitCommand : public InboundStartd {
public:
    StepLimitCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
    string stepId;
    int limitType = 0;
    string limitName;
    long long limitValue = -1;
};

// 35 "ExtendWallClockLimits": the step id, the increment in seconds (64
// bits), the extend-hard and extend-soft flags. Nothing is answered.
class ExtendWallClockLimitsInboundTransaction : public InboundStartd {
public:
    ExtendWallClockLimitsInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
    string stepId;
};

// 47 "FlushStartd" and 48 "SuspendStartd": the machine-wide flush (every
// step vacated, nothing starts until a resume) and suspend (every step's
// starter told to suspend, nothing starts, the run policy is not
// evaluated until a resume). The sender gets 1.
class FlushInboundTransaction : public InboundStartd {
public:
    FlushInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

class SuspendInboundTransaction : public InboundStartd {
public:
    SuspendInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 95 "JobPreempt", 96 "JobResume": the step id; nothing is answered. The
// step is stopped or resumed where it runs and its starter told; a resume
// that fails, or one of a step that is ending, vacates the step. Only the
// step's own job queue daemon is heard.
class JobPreemptCommand : public InboundStartd {
public:
    JobPreemptCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

class JobResumeCommand : public InboundStartd {
public:
    JobResumeCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// The preempt (resume: 0) of a step this daemon holds, with no lock held:
// the step's lock around the stop or resume, then the mails and the order
// to the starter, the accounting event, and the vacate a failed resume
// calls for.
void preempt_held_step(StartdStep* s, int preempt);

// 85 "DrainClass", 86 "ResumeClass": a control record (CtlParms) whose
// class list names the classes ("avaduzozes" first: every class). 61
// "AcctEventStartd": a control record whose event name is recorded in
// every live step's accounting. Nothing is answered.
class DrainClassInboundTransaction : public InboundStartd {
public:
    DrainClassInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

class ResumeClassInboundTransaction : public InboundStartd {
public:
    ResumeClassInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

class AcctEventCommand : public InboundStartd {
public:
    AcctEventCommand(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

#endif
