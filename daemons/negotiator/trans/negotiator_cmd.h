// The negotiator's inbound transactions and its command table.
//
// Every code the negotiator serves reaches its handler class through
// CommandDriver<T>::run. Served here: the job arrivals (7, 171) and the
// step notices of the job queue daemon (8 to 12 and their remote codes);
// the daemon reports and notices are in cm/collector_cmd.h, the spool move
// (156) in trans/move_spool_jobs_inbound_transaction.h, the job query
// in cm/query_jobs.h and the machine, cluster and active job queue daemon
// queries in cm/query_machines.h; the preempted, resumed and starting
// notices (98, 99, 114, 179) are step notices too; a checkpoint's start
// and end (93) are in trans/cm_ckpt_update_inbound_transaction.h, the
// scale-across messages (172) in scaleacross/meta_transaction.h, a job
// queue daemon's distribution failure (183) in
// scaleacross/distribute_fail_inbound_transaction.h. The
// work of the other handlers (scale-across) is not in this release: such
// a handler reads its record off, logs a catalogued refusal naming the
// command, and ends the transaction as failed, so the connection is
// closed and the sender learns at once that nothing was done.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_NEGOTIATOR_CMD_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_NEGOTIATOR_CMD_H

#include "trans/collector_cmd.h"
#include "trans/step_limit_inbound_transaction.h"
#include "model/cm_step.h"
#include "usercmd/query_jobs.h"
#include "usercmd/query_machines.h"
#include "usercmd/daemon_info.h"
#include "usercmd/order_job_command.h"
#include "usercmd/order_user_command.h"
#include "usercmd/query_classes.h"
#include "usercmd/run_scheduler.h"
#include "fairshare/send_fair_share_data_inbound_transaction.h"
#include "fairshare/query_fair_share_inbound_transaction.h"
#include "fairshare/fair_share_order_inbound_transaction.h"
#include "kwapi/trans/trans_action.h"
#include "kwapi/trans/user_command.h"
#include "foundation/wire/vector.h"

class cm;
class cmStep;
class cmJob;
class cmMachine;
class KwStream;
class Machine;
class KwMachine;

// Fills the negotiator's command table (62 registrations, 61 codes), each
// code with the class of its senders (CommandPrivilege): the job queue
// daemons' notices and reports only from a privileged sender on a job
// queue daemon's machine, the other daemons' reports only from one on a
// machine of the cluster, the twins used between clusters from a
// privileged sender anywhere; user requests and queries from any
// authenticated user.
void register_negotiator_commands(cm& daemon);

// Reads the rest of the record, logs the refusal and fails the transaction.
void refuse_transaction(InboundTransAction& t);

// Transactions from a job queue daemon: when the last reference goes, the
// negotiation thread is tapped.
class InboundScheddTransAction : public InboundTransAction {
public:
    InboundScheddTransAction(KwStream& s, Machine* m) : InboundTransAction(s, m), received(0, 5) {}
    ~InboundScheddTransAction() override;
    // Marks the sending job queue daemon up (a daemon not known up is
    // reset), unless it is fenced or the code is a remote variant.
    void log_trans_start() override;
    // Reads a job batch, answers it and hands the jobs over (JobNew 7,
    // RecurringJobArrived 171). A batch from a daemon held for down is
    // acknowledged and dropped; a truncated batch gets no answer. Every
    // received job's reference is released on every path.
    virtual void receive_steps(bool recurring);
    Vector<cmJob*> received;
};

// The sending machine as the negotiator's machine record, or null.
cmMachine* sender_machine(InboundTransAction& t);
// Counts a step as running in its user, group and class-user records (on
// 1), or gives the count back (on 0); counted once.
void count_running(cmStep* s, int on);
// Back to Idle from the machines: counts released, machines removed, the
// dispatch time cleared; the caller holds the step's write lock.
void back_to_idle(cmStep* s);
// A job is taken only from the job queue daemon that owns it: releases and
// removes every job whose job queue daemon host is not the given one. On a
// local scale-across cluster a copy the main cluster distributed here
// names the main cluster's job queue daemon and comes from this cluster's
// inbound host for the main cluster (distributed_through): it is kept.
// 1 when the host a job names as its job queue daemon's is the sending
// host: the same name or alias, or a name that resolves to an address the
// sender's connection came from.
int names_sending_host(const char* named, const char* host);
int distributed_through(cmJob* job, const char* host);
void drop_foreign_jobs(Vector<cmJob*>& jobs, const char* host);

// A step status notice (JobStarted 9, JobCompleted 10, JobRemoved 8, and
// their remote variants): reads it, answers 1, checks it against the step
// and queues the update; do_work applies it between cycles. The preempted,
// resumed and starting notices are tested against the step's state by
// do_work alone, when the notices queued before them have been applied.
class StepStatusCommand : public InboundScheddTransAction {
public:
    StepStatusCommand(KwStream& s, Machine* m, int pendingCode) : InboundScheddTransAction(s, m), code(pendingCode) {}
    void do_command() override;
    int code;
};

class JobStartedCommand : public StepStatusCommand {
public:
    JobStartedCommand(KwStream& s, Machine* m) : StepStatusCommand(s, m, CMD_JobStarted) {}
    static void do_work(cmStep* s);
};
class JobCompletedCommand : public StepStatusCommand {
public:
    JobCompletedCommand(KwStream& s, Machine* m) : StepStatusCommand(s, m, CMD_JobCompleted) {}
    static void do_work(cmStep* s);
};
class JobRemovedCommand : public StepStatusCommand {
public:
    JobRemovedCommand(KwStream& s, Machine* m) : StepStatusCommand(s, m, CMD_JobRemoved) {}
    static void do_work(cmStep* s);
};

// PreemptedJob (98): the step's job queue daemon reports a Preempt Pending
// step suspended. do_work files it Preempted, gives back what it no longer
// uses (backfill) and lets the starts waiting for it go on.
class JobPreemptedInboundTransaction : public StepStatusCommand {
public:
    JobPreemptedInboundTransaction(KwStream& s, Machine* m) : StepStatusCommand(s, m, CMD_PreemptedJob) {}
    static void do_work(cmStep* s);
};

// ResumedJob (99): the job queue daemon reports a Resume Pending step
// running again. do_work files it Running with its end times later by the
// seconds it was preempted.
class JobResumedInboundTransaction : public StepStatusCommand {
public:
    JobResumedInboundTransaction(KwStream& s, Machine* m) : StepStatusCommand(s, m, CMD_ResumedJob) {}
    static void do_work(cmStep* s);
};

// StartingJob (114, and RemoteStartingJob 179 queued as 114): the job
// queue daemon is starting a Pending or Resume Pending step. do_work files
// it Starting.
class JobStartingInboundTransaction : public StepStatusCommand {
public:
    JobStartingInboundTransaction(KwStream& s, Machine* m) : StepStatusCommand(s, m, CMD_StartingJob) {}
    static void do_work(cmStep* s);
};

class JobRejectedCommand : public StepStatusCommand {
public:
    JobRejectedCommand(KwStream& s, Machine* m) : StepStatusCommand(s, m, CMD_JobRejected) {}
    static void do_work(cmStep* s);
};
class JobVacatedCommand : public StepStatusCommand {
public:
    JobVacatedCommand(KwStream& s, Machine* m) : StepStatusCommand(s, m, CMD_JobVacated) {}
    static void do_work(cmStep* s);
};

class JobNewCommand : public InboundScheddTransAction {
public:
    JobNewCommand(KwStream& s, Machine* m) : InboundScheddTransAction(s, m) {}
    void do_command() override;
    // The common intake; then, on a local cluster of a scale-across set,
    // the maps of each distributed job go to its job queue daemon
    // (scaleacross/job_new_command_scale_across.cpp).
    void receive_steps(bool recurring) override;
};

class RecurringJobArrivedCommand : public InboundScheddTransAction {
public:
    RecurringJobArrivedCommand(KwStream& s, Machine* m) : InboundScheddTransAction(s, m) {}
    void do_command() override;
};


#define VORAX_NEG_REFUSING(Cls, Base, MachineT)                  \
    class Cls : public Base {                                    \
    public:                                                      \
        Cls(KwStream& s, MachineT* m) : Base(s, m) {}            \
        void do_command() override { refuse_transaction(*this); } \
    };

// Daemon transactions.
#include "trans/cm_ckpt_update_inbound_transaction.h"
#include "trans/move_spool_jobs_inbound_transaction.h"

// User and administrator requests.
#include "usercmd/clean_mach_command.h"
#include "usercmd/modify_job_inbound_transaction.h"
#include "usercmd/prio_command.h"
#include "usercmd/remove_command.h"
#include "usercmd/hold_command.h"
#include "usercmd/start_command.h"
#include "usercmd/preempt_job_inbound_transaction.h"
#include "usercmd/move_job_inbound_transaction.h"

// Reservations (the make and change requests are the library's).
#include "reservations/remove_reservation_inbound_transaction.h"
#include "reservations/job_bind_inbound_transaction.h"
#include "reservations/query_reservations_inbound_transaction.h"
#include "trans/reservation_sync_inbound_transaction.h"

// Fair share.

// Scale-across scheduling.
#include "scaleacross/distribute_fail_inbound_transaction.h"
#include "scaleacross/local_cm_notice_transaction.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/polling_local_cm_transaction.h"

#undef VORAX_NEG_REFUSING

#endif
