// The job queue daemon's command table and inbound transactions.
#include "daemon/schedd_commands.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/spool_file.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/trans_glue.h"
#include "queue/schedd_job.h"
#include "queue/spool_file_transfer.h"
#include "records/job/credential.h"
#include "records/job/step.h"
#include "records/job/task.h"
#include "records/machine/machine.h"
#include "step/schedd_step.h"

namespace {

KvDaemon& daemon() { return *KvDaemon::theKvDaemon; }

void refusal(InboundTransAction& t, const char* what, const char* why)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(), what,
             t.peerName(), why);
}

}  // namespace

void refuse_schedd_transaction(InboundTransAction& t)
{
    int code = t.transactionCode();
    t.stream->decode();
    t.stream->skiprecord();
    dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 1,
             "%1$s: Command %2$s (%3$d) from %4$s is not served by this job queue daemon yet; the transaction is "
             "refused.\n",
             dprintf_command(), transaction_name(static_cast<AllCommands>(code)), code, t.peerName());
    t.status = 0;
}

int InboundCmTransAction::commandFilter() { return daemon().negotiatorFilter(machine); }

// Handlers of codes whose work is not built yet.
#define VORAX_SCHEDD_REFUSING(Cls, Base)                                  \
    namespace {                                                           \
    class Cls : public Base {                                             \
    public:                                                               \
        Cls(KwStream& s, Machine* m) : Base(s, m) {}                      \
        void do_command() override { refuse_schedd_transaction(*this); } \
    };                                                                    \
    }

VORAX_SCHEDD_REFUSING(RemoteSendAllJobsStandIn, InboundTransAction)
VORAX_SCHEDD_REFUSING(JobFlagsInboundTransaction, InboundCmTransAction)
VORAX_SCHEDD_REFUSING(JobPrioInboundTransaction, InboundCmTransAction)
VORAX_SCHEDD_REFUSING(JobRemoveInboundTransaction, InboundCmTransAction)
VORAX_SCHEDD_REFUSING(JobTerminateInboundTransaction, InboundCmTransAction)
VORAX_SCHEDD_REFUSING(GetHistoryInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(DrainInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(FlushInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(ResumeInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(QueryInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(ControlInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(JobNotrunInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(CMnotifyInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(DaemonInfoInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(CompleteJobInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(SendJobStepInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(MachineFailureInboundTransaction, InboundCmTransAction)
VORAX_SCHEDD_REFUSING(ClusterFailureInboundTransaction, InboundCmTransAction)
VORAX_SCHEDD_REFUSING(ScheddCkptUpdateInboundTransaction, CkptUpdateInboundTransaction)
VORAX_SCHEDD_REFUSING(ScheddCkptOrderInboundTransaction, KwUserCommand)
VORAX_SCHEDD_REFUSING(JobModifyInboundTransaction, InboundCmTransAction)
VORAX_SCHEDD_REFUSING(JobResumeInboundTransaction, InboundCmTransAction)
VORAX_SCHEDD_REFUSING(JobPreemptInboundTransaction, InboundCmTransAction)
VORAX_SCHEDD_REFUSING(JobCheckInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(RemoteEnableNegotiatorQueueStandIn, InboundTransAction)
VORAX_SCHEDD_REFUSING(MakeReservationInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(ChangeReservationInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(RemoveReservationInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(JobBindInboundTransaction, InboundTransAction)
// Reservations are not kept by this job queue daemon yet: the central
// manager's request for them at a reset is answered with none, so that the
// requests queued behind it (SendAllJobs) are not held up by its retries.
namespace {
class SendAllReservationsInboundTransaction : public InboundCmTransAction {
public:
    SendAllReservationsInboundTransaction(KwStream& s, Machine* m) : InboundCmTransAction(s, m) {}
    void do_command() override
    {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 5, "%1$s: The job queue daemon's %2$s is not available in this release.\n",
                 dprintf_command(), "reservation list (SendAllReservationsCmd is answered with none)");
        KwStream& s = *stream;
        s.decode();
        s.skiprecord();
        s.encode();
        int none = 0;
        status = s.route(none);
        if (status) status = s.endofrecord(TRUE);
    }
};
}  // namespace
// The execution daemon sends a step's accounting record (60) just before
// its final status on the same queue. Until the accounting is kept, the
// record is acknowledged and dropped, so that the status behind it is not
// held up by retries of a refused record.
namespace {
class AcctUpdateInboundTransaction : public InboundTransAction {
public:
    AcctUpdateInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        s.skiprecord();
        int answer = s.identity().valid() ? 1 : -1;
        // Said once: the records come every accounting interval.
        static std::atomic<int> told(0);
        if (answer != 1)
            refusal(*this, "AcctUpdate", "the sender is not authenticated");
        else if (told.exchange(1) == 0)
            dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 5,
                     "%1$s: The job queue daemon's %2$s is not available in this release.\n", dprintf_command(),
                     "step accounting (AcctUpdate is acknowledged, its record dropped)");
        s.encode();
        status = s.route(answer);
        if (status) status = s.endofrecord(TRUE);
    }
};
}  // namespace
VORAX_SCHEDD_REFUSING(RemoteJobInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(RemoteReturnInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(RemoteMailInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(ForwardMailInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(QueryMClusterCmdInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(RemoteCmdInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(ScheddRemoteCmdInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(MoveJobInboundTransaction, InboundCmTransAction)
VORAX_SCHEDD_REFUSING(RemoveMovedJobInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(ScheddRemoteCkptUpdateInboundTransaction, CkptUpdateInboundTransaction)
VORAX_SCHEDD_REFUSING(ForwardRemoteJobInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(CopyOutputFilesInboundTx, InboundTransAction)
VORAX_SCHEDD_REFUSING(RemoveDuplicateRemoteJobInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(FairShareOrderInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(MoveSpoolJobsInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(HierarchicalAcctUpdateInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(MpichReadyInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(MpichTerminateStepInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(DistributeJobInboundTransaction, InboundCmTransAction)
VORAX_SCHEDD_REFUSING(SendJobMapInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(LocalResourcesInboundTransaction, InboundTransAction)
VORAX_SCHEDD_REFUSING(RefetchJobsInboundTx, InboundCmTransAction)

namespace {

class JobStartInboundTransaction : public InboundCmTransAction {
public:
    JobStartInboundTransaction(KwStream& s, Machine* m) : InboundCmTransAction(s, m) {}
    void do_command() override { daemon().jobStartCommand(*stream); }
};

// Status reports run beside the other transactions, under the step lock
// alone.
class StatusUpdateInboundTransaction : public InboundTransAction {
public:
    StatusUpdateInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override { kw_thread_lose_control(); }
    void do_command() override { daemon().statusUpdate(*stream, machine); }
};

class HierarchicalStatusUpdateInboundTransaction : public InboundTransAction {
public:
    HierarchicalStatusUpdateInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override { kw_thread_lose_control(); }
    void do_command() override { daemon().hierarchicalStatusUpdate(*stream, machine); }
};

}  // namespace

namespace {

// 113 and 145: one integer element, 1 switch on, 0 off; answered with 1.
// Only this machine's master (root or this daemon's user on a local
// connection) or an administrator may switch the accounting.
class AccountingSwitch : public InboundTransAction {
public:
    AccountingSwitch(KwStream& s, Machine* m, int b, const char* sig) : InboundTransAction(s, m), bit(b), fn(sig) {}
    void do_command() override
    {
        KwStream& s = *stream;
        dprintfx(0, 0x200, "@@@ %s\n", bit == 1 ? "ControlAccounting" : "ControlReservationAccounting");
        s.decode();
        Element* e = nullptr;
        status = Element::route_decode(s, e) && e != nullptr;
        if (!status) {
            dprintfx(D_ALWAYS, 0, "%s: Error routing control value for %s", fn,
                     bit == 1 ? "ControlAccountingCommand" : "ControlReservationAccountingCommand");
            if (e) e->deallocate();
            return;
        }
        s.skiprecord();
        const Identity& id = s.identity();
        int local = machine && Machine::nameCompare(machine->name.chars(), daemon().hostName()) == 0;
        if (!local && machine) local = strcmp(machine->name.chars(), "localhost") == 0;
        int allowed = id.valid() && (id.isAdministrator() || ((id.uid() == 0 || id.uid() == getuid()) && local));
        if (!allowed) {
            refusal(*this, bit == 1 ? "ControlAccounting" : "ControlReservationAccounting",
                    "only the master of this machine or an administrator may switch the accounting");
            e->deallocate();
            status = 0;
            return;
        }
        int v = 0;
        if (e->type() == KWT_INTEGER && e->to_int(v)) {
            KvDaemon& d = daemon();
            if (v == 0) {
                dprintfx(D_ALWAYS, 0, bit == 1 ? "Request received to disable accounting\n"
                                               : "Request received to disable reservation accounting\n");
                d.accountingFlags &= ~bit;
            } else {
                dprintfx(D_ALWAYS, 0, bit == 1 ? "Request received to resume accounting\n"
                                               : "Request received to resume reservation accounting\n");
                d.accountingFlags |= bit;
            }
            d.accountingChanged();
        }
        e->deallocate();
        s.encode();
        int one = 1;
        status = s.route(one) && s.endofrecord(TRUE);
    }
    int bit;
    const char* fn;
};

class ControlAccountingCommand : public AccountingSwitch {
public:
    ControlAccountingCommand(KwStream& s, Machine* m)
        : AccountingSwitch(s, m, 1, "virtual void ControlAccountingCommand::do_command()")
    {
    }
};

class ControlReservationAccountingCommand : public AccountingSwitch {
public:
    ControlReservationAccountingCommand(KwStream& s, Machine* m)
        : AccountingSwitch(s, m, 8, "virtual void ControlReservationAccountingCommand::do_command()")
    {
    }
};

}  // namespace

int ScheddCommands::registerAll(KvDaemon& d)
{
    struct Entry {
        int code;
        const char* name;
        CommandRunFn run;
    };
    const Entry table[] = {
        {25, "SendAllJobs", &CommandDriver<SendAllJobsInboundTransaction>::run},
        {181, "RemoteSendAllJobs", &CommandDriver<RemoteSendAllJobsStandIn>::run},
        {34, "JobArrived", &CommandDriver<JobArrivedInboundTransaction>::run},
        {3, "JobStart", &CommandDriver<JobStartInboundTransaction>::run},
        {110, "ScaleAcrossDispatch", &CommandDriver<JobStartInboundTransaction>::run},
        {4, "JobFlags", &CommandDriver<JobFlagsInboundTransaction>::run},
        {5, "JobPrio", &CommandDriver<JobPrioInboundTransaction>::run},
        {30, "GetJobid", &CommandDriver<GetJobidInboundTransaction>::run},
        {59, "SendExecutable", &CommandDriver<SendExecutableInboundTransaction>::run},
        {6, "JobRemove", &CommandDriver<JobRemoveInboundTransaction>::run},
        {133, "JobTerminate", &CommandDriver<JobTerminateInboundTransaction>::run},
        {60, "AcctUpdate", &CommandDriver<AcctUpdateInboundTransaction>::run},
        {49, "GetHistory", &CommandDriver<GetHistoryInboundTransaction>::run},
        {45, "DrainSchedd", &CommandDriver<DrainInboundTransaction>::run},
        {47, "FlushSchedd", &CommandDriver<FlushInboundTransaction>::run},
        {46, "ResumeSchedd", &CommandDriver<ResumeInboundTransaction>::run},
        {31, "Query", &CommandDriver<QueryInboundTransaction>::run},
        {71, "Purge", &CommandDriver<ControlInboundTransaction>::run},
        {65, "JobNotRun", &CommandDriver<JobNotrunInboundTransaction>::run},
        {67, "CM_Notify", &CommandDriver<CMnotifyInboundTransaction>::run},
        {82, "DaemonInfo", &CommandDriver<DaemonInfoInboundTransaction>::run},
        {81, "SendCredentials", &CommandDriver<SendCredentialsInboundTransaction>::run},
        {63, "JobStatus", &CommandDriver<StatusUpdateInboundTransaction>::run},
        {89, "CompleteJob", &CommandDriver<CompleteJobInboundTransaction>::run},
        {88, "SendJobStep", &CommandDriver<SendJobStepInboundTransaction>::run},
        {2, "MachineFailure", &CommandDriver<MachineFailureInboundTransaction>::run},
        {187, "ClusterFailure", &CommandDriver<ClusterFailureInboundTransaction>::run},
        {93, "CkptUpdate", &CommandDriver<ScheddCkptUpdateInboundTransaction>::run},
        {94, "CkptOrder", &CommandDriver<ScheddCkptOrderInboundTransaction>::run},
        {35, "JobModify", &CommandDriver<JobModifyInboundTransaction>::run},
        {96, "JobResume", &CommandDriver<JobResumeInboundTransaction>::run},
        {95, "JobPreempt", &CommandDriver<JobPreemptInboundTransaction>::run},
        {113, "ControlAccounting", &CommandDriver<ControlAccountingCommand>::run},
        {145, "ControlReservationAccounting", &CommandDriver<ControlReservationAccountingCommand>::run},
        {72, "JobCheck", &CommandDriver<JobCheckInboundTransaction>::run},
        {118, "EnableNegotiatorQueue", &CommandDriver<EnableNegotiatorQueueInboundTransaction>::run},
        {182, "RemoteEnableNegotiatorQueue", &CommandDriver<RemoteEnableNegotiatorQueueStandIn>::run},
        {123, "MakeReservationCmd", &CommandDriver<MakeReservationInboundTransaction>::run},
        {124, "ChangeReservationCmd", &CommandDriver<ChangeReservationInboundTransaction>::run},
        {125, "RemoveReservationCmd", &CommandDriver<RemoveReservationInboundTransaction>::run},
        {126, "JobBindCmd", &CommandDriver<JobBindInboundTransaction>::run},
        {131, "SendAllReservationsCmd", &CommandDriver<SendAllReservationsInboundTransaction>::run},
        {137, "RemoteJobCmd", &CommandDriver<RemoteJobInboundTransaction>::run},
        {136, "RemoteReturnCmd", &CommandDriver<RemoteReturnInboundTransaction>::run},
        {139, "RemoteMailCmd", &CommandDriver<RemoteMailInboundTransaction>::run},
        {149, "ForwardMailCmd", &CommandDriver<ForwardMailInboundTransaction>::run},
        {141, "QueryMClusterCmd", &CommandDriver<QueryMClusterCmdInboundTransaction>::run},
        {135, "RemoteCmd", &CommandDriver<RemoteCmdInboundTransaction>::run},
        {142, "ScheddRemoteCmd", &CommandDriver<ScheddRemoteCmdInboundTransaction>::run},
        {143, "MoveJobCmd", &CommandDriver<MoveJobInboundTransaction>::run},
        {144, "RemoveMovedJobCmd", &CommandDriver<RemoveMovedJobInboundTransaction>::run},
        {146, "RemoteCkptUpdate", &CommandDriver<ScheddRemoteCkptUpdateInboundTransaction>::run},
        {138, "ForwardRemoteJobCmd", &CommandDriver<ForwardRemoteJobInboundTransaction>::run},
        {58, "CopyOutputFilesCmd", &CommandDriver<CopyOutputFilesInboundTx>::run},
        {148, "RemoveDuplicateRemoteJobCmd", &CommandDriver<RemoveDuplicateRemoteJobInboundTransaction>::run},
        {152, "ClearJobQueueKeyCmd", &CommandDriver<ClearJobQueueKeyInboundTransaction>::run},
        {155, "FairShareOrderCmd", &CommandDriver<FairShareOrderInboundTransaction>::run},
        {156, "MoveSpoolJobsCmd", &CommandDriver<MoveSpoolJobsInboundTransaction>::run},
        {102, "HierarchicalFailureCmd", &CommandDriver<HierarchicalFailureIn>::run},
        {158, "HierarchicalStatusCmd", &CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run},
        {160, "HierarchicalAcctCmd", &CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run},
        {164, "MpichReadyCmd", &CommandDriver<MpichReadyInboundTransaction>::run},
        {166, "MpichTerminateStepCmd", &CommandDriver<MpichTerminateStepInboundTransaction>::run},
        {173, "DistributeJobCmd", &CommandDriver<DistributeJobInboundTransaction>::run},
        {108, "SendJobMapCmd", &CommandDriver<SendJobMapInboundTransaction>::run},
        {109, "LocalResourcesTx", &CommandDriver<LocalResourcesInboundTransaction>::run},
        {116, "RefetchJobsTx", &CommandDriver<RefetchJobsInboundTx>::run},
    };
    int n = 0;
    for (const Entry& e : table) n += d.registerCommand(e.code, e.name, e.run) ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------- 30

void GetJobidInboundTransaction::do_command()
{
    KvDaemon& d = daemon();
    int drained = d.scheddState.load() == 1 || d.scheddState.load() == 2;
    string host = drained ? string("Drained") : string(d.hostName());
    int number = drained ? -1 : d.createCluster();
    if (!drained && machine) d.noteKeyDrawn(number, machine->name.chars());
    KwStream& s = *stream;
    s.encode();
    if (!(status = s.route(host))) {
        dprintfx(D_ALWAYS, 0, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.chars(), number);
        return;
    }
    if (!(status = s.route(number)) || !(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "GET_JOBID: Error routing jobid %d.\n", number);
        return;
    }
    if (drained) dprintfx(D_ALWAYS, 0, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    else dprintfx(D_SCHEDD, 0, "GET_JOBID: Returned jobid %d.\n", number);
}

// ---------------------------------------------------------------- 34

void JobArrivedInboundTransaction::do_command()
{
    dprintfx(0, 0x200, "@@@ JobArrived\n");
    daemon().jobArrivedFromSubmit(*stream, machine);
}

// ---------------------------------------------------------------- 152

void ClearJobQueueKeyInboundTransaction::do_command()
{
    static const char* const fn = "virtual void ClearJobQueueKeyInboundTransaction::do_command()";
    KwStream& s = *stream;
    s.decode();
    int key = 0;
    status = s.route(key);
    if (status) s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving jobqueue_key.\n", fn);
        return;
    }
    dprintfx(0, 0x8, "%s: Clearing jobqueue_key %d.\n", fn, key);
    // Only the host that drew the key may give it back.
    if (!s.identity().valid() || !daemon().keyDrawnBy(key, machine ? machine->name.chars() : nullptr)) {
        refusal(*this, "ClearJobQueueKeyCmd", "the job number was not handed to this host");
        return;
    }
    if (daemon().clearJobQueueKey(key) != 0)
        refusal(*this, "ClearJobQueueKeyCmd", "the job number is in use or was never given out");
}

// ---------------------------------------------------------------- 25

void SendAllJobsInboundTransaction::log_trans_start()
{
    daemon().drainNegotiator();
    InboundCmTransAction::log_trans_start();
}

void SendAllJobsInboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendAllJobsInboundTransaction::do_command()";
    dprintfx(0, 0x200, "@@@ SEND_ALL_JOBS from CM\n");
    KwStream& s = *stream;
    s.decode();
    s.skiprecord();
    int count = daemon().sendAllJobs(s);
    s.encode();
    Element* e = Element::allocate_int(count);
    status = e->route(s);
    e->deallocate();
    if (status) status = s.endofrecord(TRUE);
    if (status) dprintfx(D_SCHEDD, 0, "%s: %s completed, sent %d jobs.\n", fn, "SendAllJobs", count);
    else
        dprintfx(D_ALWAYS, 0, "%s: Error encountered routing job list to %s, for transaction %s.\n", fn, peerName(),
                 "SendAllJobs");
}

// ---------------------------------------------------------------- 118

int EnableNegotiatorQueueInboundTransaction::commandFilter()
{
    // Only the current negotiator releases the notices held for it.
    return daemon().negotiatorFilter(machine);
}

void EnableNegotiatorQueueInboundTransaction::do_command()
{
    dprintfx(0, 0x200, "@@@ EnableNegotiatorQueue\n");
    KwStream& s = *stream;
    s.decode();
    s.skiprecord();
    s.encode();
    int one = 1;
    status = s.route(one);
    if (status) status = s.endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, 0, "%s: Failed to send acknowledgement to %s.\n",
                 "virtual void EnableNegotiatorQueueInboundTransaction::do_command()", peerName());
    daemon().releaseNegotiatorNotices();
}

// ---------------------------------------------------------------- 59

void SendExecutableInboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendExecutableInboundTransaction::do_command()";
    KwStream& s = *stream;
    s.decode();
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, 0, "SEND_EXECUTABLE: Cannot receive step id.\n");
        return;
    }
    s.skiprecord();
    KvDaemon& d = daemon();
    ScheddStep* ss = d.findStep(stepId, "SendExCmd::do_command->findStep");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "SEND_EXECUTABLE: Invalid step %s.\n", stepId.chars());
        status = 0;
        return;
    }
    // The executable goes only to an authenticated machine the step was
    // sent to.
    if (!s.identity().valid() || !d.peerRunsStep(ss, machine)) {
        refusal(*this, "SendExecutable", "the sender is not a machine of the step");
        ss->rel_stepRef(fn);
        status = 0;
        return;
    }
    dprintfx(0, 0x200, "@@@  SEND_EXECUTABLE to starter stepid %s\n", stepId.chars());
    Step* st = ss->step();
    int index = 0;
    if (Task* t = st->masterTask())
        if (TaskVars* tv = t->taskVars()) index = tv->executableIndex;
    Job* job = st->job();
    string path = spoolExecName(d.spoolDirectory().chars(), job ? job->jobqueue_key : 0, index);
    KvStep* ks = ss->step();
    dprintfx(D_LOCKING, 0, "%s: Getting share of executable lock, value = %d\n", fn,
             ks->executableLock.internal()->value.load());
    ks->executableLock.pr();
    dprintfx(D_LOCKING, 0, "%s: Got share of executable lock, value = %d\n", fn,
             ks->executableLock.internal()->value.load());
    int fd = kw_open_existing(path.chars(), O_RDONLY);
    int code = fd >= 0 ? 1 : 0;
    if (fd < 0) dprintfx(D_ALWAYS, 0, "SEND_EXECUTABLE: Step %s cannot find executable.\n", stepId.chars());
    s.encode();
    if (!s.route(code) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", stepId.chars());
        status = 0;
    } else {
        dprintfx(D_ALWAYS, 0, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", stepId.chars());
    }
    if (code == 0) {
        dprintfx(D_ALWAYS, 0, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n", stepId.chars(),
                 path.chars(), "");
    } else if (status) {
        unsigned long long bytes = 0;
        const char* base = strrchr(path.chars(), '/');
        if (!SpoolFileTransfer::send(s, fd, base ? base + 1 : path.chars(), bytes)) {
            dprintfx(D_ALWAYS, 0, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n", stepId.chars(),
                     path.chars(), errno);
            status = 0;
        } else {
            dprintfx(D_SCHEDD, 0, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n", stepId.chars(),
                     bytes);
        }
    }
    if (fd >= 0) ::close(fd);
    dprintfx(D_LOCKING, 0, "%s: Releasing executable lock, value = %d\n", fn,
             ks->executableLock.internal()->value.load());
    ks->executableLock.v();
    ss->rel_stepRef(fn);
}

// ---------------------------------------------------------------- 81

void SendCredentialsInboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendCredentialsInboundTransaction::do_command()";
    KwStream& s = *stream;
    s.decode();
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, 0, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n", peerName(), errno);
        return;
    }
    s.skiprecord();
    dprintfx(0, 0x200, "@@@ SendCredentials stepid %s\n", stepId.chars());
    KvDaemon& d = daemon();
    ScheddStep* ss = d.findStep(stepId, "SendCredCmd::do_command->findStep");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", stepId.chars(),
                 peerName());
        status = 0;
        return;
    }
    if (!s.identity().valid() || !d.peerRunsStep(ss, machine)) {
        refusal(*this, "SendCredentials", "the sender is not a machine of the step");
        ss->rel_stepRef(fn);
        status = 0;
        return;
    }
    Job* job = ss->step()->job();
    Credential* c = job ? job->credential() : nullptr;
    s.encode();
    s.setRouteFlag(0x25000051);
    Element* e = c;
    status = c != nullptr && s.route(static_cast<Element* const&>(e)) && s.endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, 0, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", peerName(),
                 stepId.chars());
    ss->rel_stepRef(fn);
}
