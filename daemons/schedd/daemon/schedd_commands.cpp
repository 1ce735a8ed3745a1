// The job queue daemon's command table and inbound transactions.
#include "daemon/schedd_commands.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/int_answer.h"
#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/limit_format.h"
#include "kwapi/spool/spool_file.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "step/schedd_job_start_order.h"
#include "kwapi/trans/trans_glue.h"
#include "multicluster/copy_output_files_transactions.h"
#include "multicluster/mail_inbound_transactions.h"
#include "multicluster/move_job_inbound_transaction.h"
#include "multicluster/query_cmd_outbound_transactions.h"
#include "multicluster/remote_cmd_inbound_transaction.h"
#include "multicluster/remote_job_inbound_transaction.h"
#include "multicluster/remote_return_inbound_transaction.h"
#include "multicluster/remove_duplicate_remote_job_inbound_transaction.h"
#include "multicluster/schedd_remote_cmd_inbound_transaction.h"
#include "queue/schedd_job.h"
#include "queue/spool_file_transfer.h"
#include "records/command/cmd_parms.h"
#include "records/command/daemon_info_parms.h"
#include "records/job/credential.h"
#include "records/job/step.h"
#include "records/job/task.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"
#include "step/schedd_step.h"
#include "trans/ckpt_inbound_transactions.h"
#include "trans/cluster_failure_inbound_transaction.h"
#include "trans/cm_notify_inbound_transaction.h"
#include "trans/distribute_job_inbound_transaction.h"
#include "trans/local_resources_inbound_transaction.h"
#include "trans/fair_share_order_inbound_transaction.h"
#include "trans/move_spool_jobs_inbound_transaction.h"
#include "trans/query_inbound_transaction.h"
#include "trans/refetch_jobs_inbound_tx.h"
#include "trans/remote_cm_contact_inbound_transaction.h"
#include "trans/send_job_map_inbound_transaction.h"
#include "trans/transaction_route_filter.h"

namespace {

// Binds the numbered commands this daemon serves to transaction classes and to the rule for who
// may send them, and holds the bodies of many of those classes. registerAll hands the table to the
// daemon; a transaction object then works on its KwStream through a few hooks. commandFilter can
// turn the sender away, log_trans_start can drain a queue or take the configuration lock,
// do_command reads the request, acts through the one KvDaemon and may answer, and log_trans_end
// gives back what the start took. The outcome is left in status, where 0 means failure. Handlers
// that look a step up hold a reference to it and must release it on each way out.
KvDaemon& daemon() { return *KvDaemon::theKvDaemon; }

// A starter asks for a step's program and credentials only for the
// dispatch the step is under: a step put back to Idle (its dispatch given
// up, say by the verification after a restart) or ended has none, and the
// starter of that dispatch gets nothing to run.
int underDispatch(ScheddStep* ss)
{
    // The listed states are the ones in which a starter may still act for the step.
    // COMPLETE_PENDING and VACATE_PENDING are not among them, so a step on its way out yields 0
    // just as an IDLE or COMPLETED one does, and so would a state added later without a case here.
    switch (ss->step()->state()) {
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::PREEMPT_PENDING:
    case Step::PREEMPTED:
    case Step::RESUME_PENDING: return 1;
    default: return 0;
    }
}

// Why a starter's request for the step is refused, or null: the sender
// must be a machine of the step and the step under a dispatch. The step
// is read under its lock.
const char* starter_request_refused(KvDaemon& d, ScheddStep* ss, Machine* peer)
{
    static const char* const fn = "const char* starter_request_refused(KvDaemon&, ScheddStep*, Machine*)";
    // Both tests run under one hold of the step lock, so they judge the same moment of the step.
    // The caller must not depend on the lock afterwards: it is given back before the return, and
    // what stays with the caller is its reference to the step.
    ss->Lock(fn);
    // The machine test comes first and decides the reason given: a foreign machine asking for an
    // idle step is told it is not a machine of the step, not that the step has no dispatch. Both
    // reasons are string literals, so the returned pointer stays valid after the unlock.
    const char* why = !d.peerRunsStep(ss, peer) ? "the sender is not a machine of the step"
                      : !underDispatch(ss)      ? "the step is not under a dispatch"
                                                : nullptr;
    ss->UnLock(fn);
    return why;
}

}  // namespace

// Writes the log message and nothing more: status, the stream and any references are left to the
// caller. SendExecutable, for example, sets status to 0 after calling this, while CompleteJob goes
// on to send its answer of -1.
void refusal(InboundTransAction& t, const char* what, const char* why)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(), what,
             t.peerName(), why);
}

void refuse_schedd_transaction(InboundTransAction& t)
{
    // The code is taken before the stream is touched, for the log message below. The unread
    // request record is then skipped unexamined, since no handler here knows its layout.
    int code = t.transactionCode();
    t.stream->decode();
    t.stream->skiprecord();
    dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 1,
             "%1$s: Command %2$s (%3$d) from %4$s is not served by this job queue daemon yet; the transaction is "
             "refused.\n",
             dprintf_command(), transaction_name(static_cast<AllCommands>(code)), code, t.peerName());
    // Marks the transaction as failed; no answer is written to the sender.
    t.status = 0;
}

// A result other than 0 means the sender is refused, which is how CheckedCmOrder below reads it.
// Classes derived from this one inherit the test, so an order of the negotiator needs no sender
// check in its own do_command.
int InboundCmTransAction::commandFilter() { return daemon().negotiatorFilter(machine); }

// The negotiator's request for every reservation at a reset (131): the
// queues to the negotiator are drained first, then both lists are
// exchanged on this connection. No acknowledgement follows.
namespace {
class SendAllReservationsInboundTransaction : public InboundCmTransAction {
public:
    SendAllReservationsInboundTransaction(KwStream& s, Machine* m) : InboundCmTransAction(s, m) {}
    void log_trans_start() override
    {
        // The drain stands ahead of the base call and ahead of do_command, so notices already
        // queued go out before the lists are exchanged. If the exchange came first, an older
        // notice could reach the negotiator after the newer full list.
        daemon().drainNegotiator();
        InboundCmTransAction::log_trans_start();
    }
    void do_command() override
    {
        dprintfx(0, D_PERF_HI, "@@@ SEND_ALL_RESERVATIONS from CM\n");
        dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
        KwStream& s = *stream;
        s.decode();
        // The request carries nothing but its end of record. When that cannot be read the exchange
        // is not begun and status 0 reports the failure.
        if (!s.skiprecord()) {
            dprintfx(D_ALWAYS, 0, "RES:  Error receiving first endofrecord.\n");
            status = 0;
            return;
        }
        s.encode();
        // The stream has been turned to sending by now; syncReservations carries on from there,
        // and its result becomes the status of the transaction.
        status = daemon().syncReservations(s);
    }
};
}  // namespace

namespace {

// 45, 46, 47: this machine's master drains, resumes or flushes the daemon
// (the command table lets only a daemon of this machine send them). Nothing
// is read after the code and nothing is answered; the change runs under the
// configuration write lock, taken when the transaction starts and given
// back when it ends, so none overlaps another or a reconfiguration.
class ScheddStateInboundTransaction : public InboundTransAction {
public:
    // Keeps the two names as bare pointers, without a copy. They must outlive the transaction,
    // which holds for the string literals that the hook macro supplies.
    ScheddStateInboundTransaction(KwStream& s, Machine* m, const char* start, const char* end)
        : InboundTransAction(s, m), startName(start), endName(end)
    {
    }
    void log_trans_start() override
    {
        InboundTransAction::log_trans_start();
        // The flag is read before the lock is asked for. Since the stop keeps the configuration
        // lock to its end, a transaction that asked for it then would wait behind the whole
        // shutdown. Returning here leaves writeLocked at 0, which do_command and log_trans_end
        // both go by.
        KvDaemon& d = daemon();
        // The stop holds the configuration lock to the end.
        if (d.shuttingDownFlag.load()) return;
        d.configWriteLock(startName);
        writeLocked = 1;
    }
    void log_trans_end() override
    {
        // Tests the transaction's own record and not the shutdown flag, which may have changed
        // since the start. Unlocking by the flag could release a lock that was not taken, or keep
        // one that was. The lock goes back before the base hook runs, the reverse of the order at
        // the start.
        if (writeLocked) {
            daemon().configUnlock(endName);
            writeLocked = 0;
        }
        InboundTransAction::log_trans_end();
    }
    void do_command() override
    {
        // The record is consumed and status set to 1 even when the daemon is stopping. In that
        // case the order is accepted but change is not called, because the write lock it relies on
        // is not held.
        stream->decode();
        stream->skiprecord();
        status = 1;
        if (writeLocked) change(daemon());
    }
    // Runs with the configuration write lock already held by this thread, so an override must not
    // ask for that lock again, nor release it.
    virtual void change(KvDaemon& d) = 0;
    const char* startName;
    const char* endName;
    // Set to 1 right after the lock is taken and back to 0 right after it is released, so it tells
    // exactly whether log_trans_end owes an unlock.
    int writeLocked = 0;
};

// Expands to two string literals with a comma between them and so fills two constructor arguments
// at once. With DrainInboundTransaction the first becomes "virtual void
// DrainInboundTransaction::log_trans_start()", which labels the lock, and the second the matching
// log_trans_end name, which labels the unlock. A call that uses it must leave both places to it.
#define VORAX_SCHEDD_STATE_HOOKS(cls) \
    "virtual void " #cls "::log_trans_start()", "virtual void " #cls "::log_trans_end()"

// Supplies just the change and the names for the lock calls; reading the record, locking and
// setting status stay in the base class. The flush and resume classes below are built the same
// way.
class DrainInboundTransaction : public ScheddStateInboundTransaction {
public:
    DrainInboundTransaction(KwStream& s, Machine* m)
        : ScheddStateInboundTransaction(s, m, VORAX_SCHEDD_STATE_HOOKS(DrainInboundTransaction))
    {
    }
    void change(KvDaemon& d) override { d.drainCommand(false); }
};

class FlushInboundTransaction : public ScheddStateInboundTransaction {
public:
    FlushInboundTransaction(KwStream& s, Machine* m)
        : ScheddStateInboundTransaction(s, m, VORAX_SCHEDD_STATE_HOOKS(FlushInboundTransaction))
    {
    }
    void change(KvDaemon& d) override { d.flushCommand(); }
};

class ResumeInboundTransaction : public ScheddStateInboundTransaction {
public:
    ResumeInboundTransaction(KwStream& s, Machine* m)
        : ScheddStateInboundTransaction(s, m, VORAX_SCHEDD_STATE_HOOKS(ResumeInboundTransaction))
    {
    }
    void change(KvDaemon& d) override { d.resumeCommand(); }
};

// 71 (Purge) from kwctl.
class ControlInboundTransaction : public InboundTransAction {
public:
    ControlInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    // Nothing is read from the stream here: controlCommand gets it untouched, decodes the request
    // itself and decides the status.
    void do_command() override { status = daemon().controlCommand(*stream); }
};

// The negotiator's orders on a step.
#define VORAX_SCHEDD_CM_ORDER(Cls, Call)                                   \
    class Cls : public InboundCmTransAction {                              \
    public:                                                                \
        Cls(KwStream& s, Machine* m) : InboundCmTransAction(s, m) {}       \
        void do_command() override { daemon().Call(*stream); }            \
    };

// In the classes made by this macro do_command hands over the stream still unread and does not set
// status itself. An order whose outcome has to show in status needs a written-out class, as
// RemoveReservationInboundTransaction below has. The sender test comes with the base class.
VORAX_SCHEDD_CM_ORDER(JobTerminateInboundTransaction, jobTerminateCommand)
VORAX_SCHEDD_CM_ORDER(JobRemoveInboundTransaction, jobRemoveCommand)
VORAX_SCHEDD_CM_ORDER(JobNotrunInboundTransaction, jobNotrunCommand)
VORAX_SCHEDD_CM_ORDER(JobFlagsInboundTransaction, jobFlagsCommand)
VORAX_SCHEDD_CM_ORDER(JobPrioInboundTransaction, jobPrioCommand)
// 124 and 126; 125 answers whether it was applied.
VORAX_SCHEDD_CM_ORDER(ChangeReservationInboundTransaction, changeReservationCommand)
VORAX_SCHEDD_CM_ORDER(JobBindInboundTransaction, jobBindCommand)

class RemoveReservationInboundTransaction : public InboundCmTransAction {
public:
    RemoveReservationInboundTransaction(KwStream& s, Machine* m) : InboundCmTransAction(s, m) {}
    // Unlike the macro's classes, this one takes the handler's result as its status.
    void do_command() override { status = daemon().removeReservationCommand(*stream); }
};

// 123 from any authenticated requester; the handler waits for the
// negotiator's answer on this thread.
class MakeReservationInboundTransaction : public InboundTransAction {
public:
    MakeReservationInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        // The outcome of the reservation is not reflected in status, which becomes 1 once the
        // handler returns. Since the handler waits for the negotiator meanwhile, this call can
        // hold the thread for some time.
        daemon().makeReservationCommand(*stream);
        status = 1;
    }
};


// An order taken only from the current central manager; any other sender
// is refused with a logged reason and nothing of the order is read.
class CheckedCmOrder : public InboundCmTransAction {
public:
    CheckedCmOrder(KwStream& s, Machine* m, const char* name) : InboundCmTransAction(s, m), what(name) {}
    // Adds the log message to the base test without changing its verdict: the same code is
    // returned, so 0 still lets the order through. It works before do_command has read anything,
    // which is why the reason names just the command and the sender.
    int commandFilter() override
    {
        int rc = InboundCmTransAction::commandFilter();
        if (rc != 0) refusal(*this, what, "the sender is not the central manager");
        return rc;
    }
    // Name of the command as the refusal message shows it. The pointer is kept as given; the
    // classes below pass string literals.
    const char* what;
};

class MachineFailureInboundTransaction : public CheckedCmOrder {
public:
    MachineFailureInboundTransaction(KwStream& s, Machine* m) : CheckedCmOrder(s, m, "MachineFailure") {}
    // The sending machine is passed along with the stream, which the modify, preempt and resume
    // orders below do not need.
    void do_command() override { daemon().machineFailureCommand(*stream, machine); }
};

class JobModifyInboundTransaction : public CheckedCmOrder {
public:
    JobModifyInboundTransaction(KwStream& s, Machine* m) : CheckedCmOrder(s, m, "JobModify") {}
    void do_command() override { daemon().jobModifyCommand(*stream); }
};

class JobPreemptInboundTransaction : public CheckedCmOrder {
public:
    JobPreemptInboundTransaction(KwStream& s, Machine* m) : CheckedCmOrder(s, m, "JobPreempt") {}
    void do_command() override { daemon().jobPreemptCommand(*stream); }
};

class JobResumeInboundTransaction : public CheckedCmOrder {
public:
    JobResumeInboundTransaction(KwStream& s, Machine* m) : CheckedCmOrder(s, m, "JobResume") {}
    void do_command() override { daemon().jobResumeCommand(*stream); }
};

// Usage reports run beside the other transactions, under the step lock
// alone, like the status reports.
class AcctUpdateInboundTransaction : public InboundTransAction {
public:
    AcctUpdateInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    // Gives up this thread's control before the command runs, so a slow report does not hold up
    // other transactions. The price is that acctUpdateCommand may overlap other handlers and
    // cannot count on being the one running; whatever it shares has to be protected by a lock.
    void set_thread_control() override { kw_thread_lose_control(); }
    void do_command() override { daemon().acctUpdateCommand(*stream, machine); }
};

class HierarchicalAcctUpdateInboundTransaction : public InboundTransAction {
public:
    HierarchicalAcctUpdateInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override { kw_thread_lose_control(); }
    // Same arrangement as the plain usage report, but for the message that arrives through the
    // hierarchical route. Stream and sending machine both go to the daemon, which does the
    // decoding.
    void do_command() override { daemon().hierarchicalAcctUpdate(*stream, machine); }
};

// Serves two codes of the table, 3 and 110. Both end in jobStartCommand with the stream unread,
// and both pass the same central manager test from the base class.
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
    // Control is given up here for the same reason as for usage reports, so two machines' status
    // reports can be worked on at once; the step lock is what keeps changes to one step in order.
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
// Sent by this machine's master only (the command table's class).
class AccountingSwitch : public InboundTransAction {
public:
    // The bit does two jobs: it is the mask changed in accountingFlags, and it picks the wording
    // of the messages, 1 for accounting and anything else for reservation accounting. A third
    // switch would therefore need its messages reworked too.
    AccountingSwitch(KwStream& s, Machine* m, int b, const char* sig) : InboundTransAction(s, m), bit(b), fn(sig) {}
    void do_command() override
    {
        KwStream& s = *stream;
        if (bit == 1) dprintfx(0, 0x200, "@@@ ControlAccounting\n");
        s.decode();
        Element* e = nullptr;
        // Decoding can report success and still leave no element, so both are tested. On failure
        // an element that was made is freed before the return, and no answer is sent.
        status = Element::route_decode(s, e) && e != nullptr;
        if (!status) {
            if (bit == 1)
                dprintfx(D_ALWAYS, 0, "%s: Error routing control value for ControlAccountingCommand", fn);
            else
                dprintfx(D_ALWAYS, 0, "%s: Error routing control value for ControlReservationAccountingCommand", fn);
            if (e) e->deallocate();
            return;
        }
        s.skiprecord();
        int v = 0;
        // Flags change only for an integer element that converts. Another type of element is read
        // and freed without effect, and the answer below still goes out, so the answer of 1
        // confirms receipt and not a change.
        if (e->type() == KWT_INTEGER && e->to_int(v)) {
            KvDaemon& d = daemon();
            if (v == 0) {
                dprintfx(D_ALWAYS, 0, bit == 1 ? "Request received to disable accounting\n"
                                               : "Request received to disable reservation accounting\n");
                // Clears this switch's bit and leaves the other alone. With accountingFlags at 9,
                // switching bit 1 off gives 8, so reservation accounting stays on; switching bit 8
                // off gives 1. Any value other than 0 takes the other branch and sets the bit.
                d.accountingFlags &= ~bit;
            } else {
                dprintfx(D_ALWAYS, 0, bit == 1 ? "Request received to resume accounting\n"
                                               : "Request received to resume reservation accounting\n");
                d.accountingFlags |= bit;
            }
            // Called after the flags hold their new value, also when the request asked for the
            // setting already in force.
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

// Uses bit 1 of accountingFlags, which also selects the trace line and the wording for plain
// accounting in the base class.
class ControlAccountingCommand : public AccountingSwitch {
public:
    ControlAccountingCommand(KwStream& s, Machine* m)
        : AccountingSwitch(s, m, 1, "virtual void ControlAccountingCommand::do_command()")
    {
    }
};

// Uses bit 8, a separate bit, so this switch and the one above can be set in any combination.
class ControlReservationAccountingCommand : public AccountingSwitch {
public:
    ControlReservationAccountingCommand(KwStream& s, Machine* m)
        : AccountingSwitch(s, m, 8, "virtual void ControlReservationAccountingCommand::do_command()")
    {
    }
};

}  // namespace

namespace {

// GetHistory (49) from the accounting merge: the request int (reservation
// history when not 0; senders above version 89 only), then the history
// file to an administrator. A sender that fails validation gets -2.
class GetHistoryInboundTransaction : public InboundTransAction {
public:
    GetHistoryInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        dprintfx(0, D_PERF_HI, "@@@ GetHistory\n");
        KwStream& s = *stream;
        const Identity& who = s.identity();
        // A sender who is no administrator is not turned away here. The result is logged and
        // passed to historyRetrieval, which has the stream and settles what such a sender gets.
        int authorized = who.valid() && who.isAdministrator();
        if (!authorized) dprintfx(D_ALWAYS, 0, "GET_HISTORY: Username failed to match admin names.\n");
        int reservation = 0;
        s.decode();
        // The integer must be read exactly when the peer sends it, or the two sides lose step. A
        // peer at version 89 sends none, and reservation stays 0 for the ordinary history; a peer
        // at version 90 sends it, and a failed read ends the transaction.
        if (s.peerVersion() > 89 && !s.route(reservation)) {
            status = 0;
            return;
        }
        s.skiprecord();
        status = daemon().historyRetrieval(s, machine, reservation, authorized);
    }
    // The code goes where the client expects the file size, so a negative value tells it that no
    // file follows. Status and return value agree on both paths: 0 when the code or the end of
    // record could not be sent, otherwise the result of endofrecord.
    int validateFailure() override
    {
        dprintfx(D_FULLDEBUG, 0, "GET_HISTORY: Validation check failed, returning %d size.\n", -2);
        KwStream& s = *stream;
        s.encode();
        int code = -2;
        if (!s.route(code)) {
            dprintfx(D_ALWAYS, 0, "GET_HISTORY: Cannot send file size.\n");
            status = 0;
            return 0;
        }
        status = s.endofrecord(TRUE);
        return status;
    }
};

}  // namespace

int ScheddCommands::registerAll(KvDaemon& d)
{
    // Who may send each code, checked before its transaction is built.
    // Daemon-only codes need root, the administrative account or this
    // daemon's user on the connection, and the sending machine the rule
    // names: the central manager for the negotiator's orders and requests,
    // a machine of the cluster for the execution daemons' and starters'
    // reports and requests, or for a scale-across step a machine of it in
    // another cluster (the handler then checks the machine is one of the
    // step's; a starter also hands mail for another cluster on), a job
    // queue daemon of the cluster for a job forwarded to an outbound one,
    // this machine for its master and this daemon itself, a daemon of a
    // configured remote cluster (one of that cluster's inbound or outbound
    // hosts, over TLS the cluster whose certificate it presented; the
    // handler learns which) for its jobs, output files, mail and answers,
    // any machine for the daemons of other clusters whose codes are not
    // built yet (SendJobMapCmd's handler then takes only this cluster's
    // central manager or the central manager of the cluster it names). A
    // central manager's first contact is a daemon's of a configured remote
    // cluster (its central manager host; over TLS that cluster's
    // certificate), which the handler takes only from the central manager
    // of the cluster it names.
    // User requests are served
    // for any authenticated user, the handler judging the identity against
    // the job's owner and the administrators; queries answer only what is
    // the requester's to see.
    const CommandPrivilege& fromCm = CommandPrivilege::DAEMON_ONLY_FROM_CM;
    // These references are short names for the last column of the table; they make no new
    // privilege. Choosing the wrong one changes who can reach a handler, and some handlers,
    // SendExecutable among them, rely on the command's class having admitted daemons alone.
    const CommandPrivilege& cluster = CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER;
    const CommandPrivilege& ofStep = CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE;
    const CommandPrivilege& local = CommandPrivilege::DAEMON_ONLY_LOCAL;
    const CommandPrivilege& anyHost = CommandPrivilege::DAEMON_ONLY_ANY_HOST;
    const CommandPrivilege& schedd = CommandPrivilege::DAEMON_ONLY_FROM_SCHEDD;
    const CommandPrivilege& remoteCluster = CommandPrivilege::DAEMON_ONLY_FROM_REMOTE_CLUSTER;
    const CommandPrivilege& user = CommandPrivilege::USER_REQUEST;
    const CommandPrivilege& query = CommandPrivilege::QUERY;
    // A row joins the code on the wire, the name, the driver for one transaction class and the
    // sender rule. Some classes serve two codes: 25 and 181 both run
    // SendAllJobsInboundTransaction, 118 and 182 both run EnableNegotiatorQueueInboundTransaction.
    // These tell the local form from the remote one by isRemote, and the two rows carry different
    // sender rules, so a change to such a class has to be checked against both.
    const CommandRegistration table[] = {
        {25, "SendAllJobs", &CommandDriver<SendAllJobsInboundTransaction>::run, fromCm},
        {181, "RemoteSendAllJobs", &CommandDriver<SendAllJobsInboundTransaction>::run, anyHost},
        {34, "JobArrived", &CommandDriver<JobArrivedInboundTransaction>::run, user},
        {3, "JobStart", &CommandDriver<JobStartInboundTransaction>::run, fromCm},
        {110, "ScaleAcrossDispatch", &CommandDriver<JobStartInboundTransaction>::run, fromCm},
        {4, "JobFlags", &CommandDriver<JobFlagsInboundTransaction>::run, fromCm},
        {5, "JobPrio", &CommandDriver<JobPrioInboundTransaction>::run, fromCm},
        {30, "GetJobid", &CommandDriver<GetJobidInboundTransaction>::run, user},
        {59, "SendExecutable", &CommandDriver<SendExecutableInboundTransaction>::run, ofStep},
        {6, "JobRemove", &CommandDriver<JobRemoveInboundTransaction>::run, fromCm},
        {133, "JobTerminate", &CommandDriver<JobTerminateInboundTransaction>::run, fromCm},
        {60, "AcctUpdate", &CommandDriver<AcctUpdateInboundTransaction>::run, ofStep},
        {49, "GetHistory", &CommandDriver<GetHistoryInboundTransaction>::run, user},
        {45, "DrainSchedd", &CommandDriver<DrainInboundTransaction>::run, local},
        {47, "FlushSchedd", &CommandDriver<FlushInboundTransaction>::run, local},
        {46, "ResumeSchedd", &CommandDriver<ResumeInboundTransaction>::run, local},
        {31, "Query", &CommandDriver<QueryInboundTransaction>::run, query},
        {71, "Purge", &CommandDriver<ControlInboundTransaction>::run, user},
        {65, "JobNotRun", &CommandDriver<JobNotrunInboundTransaction>::run, fromCm},
        {67, "CM_Notify", &CommandDriver<CMnotifyInboundTransaction>::run, local},
        {82, "DaemonInfo", &CommandDriver<DaemonInfoInboundTransaction>::run, query},
        {81, "SendCredentials", &CommandDriver<SendCredentialsInboundTransaction>::run, ofStep},
        {63, "JobStatus", &CommandDriver<StatusUpdateInboundTransaction>::run, ofStep},
        {89, "CompleteJob", &CommandDriver<CompleteJobInboundTransaction>::run, user},
        {88, "SendJobStep", &CommandDriver<SendJobStepInboundTransaction>::run, ofStep},
        {2, "MachineFailure", &CommandDriver<MachineFailureInboundTransaction>::run, fromCm},
        {187, "ClusterFailure", &CommandDriver<ClusterFailureInboundTransaction>::run, fromCm},
        {93, "CkptUpdate", &CommandDriver<ScheddCkptUpdateInboundTransaction>::run, ofStep},
        {94, "CkptOrder", &CommandDriver<ScheddCkptOrderInboundTransaction>::run, user},
        {35, "JobModify", &CommandDriver<JobModifyInboundTransaction>::run, fromCm},
        {96, "JobResume", &CommandDriver<JobResumeInboundTransaction>::run, fromCm},
        {95, "JobPreempt", &CommandDriver<JobPreemptInboundTransaction>::run, fromCm},
        {113, "ControlAccounting", &CommandDriver<ControlAccountingCommand>::run, local},
        {145, "ControlReservationAccounting", &CommandDriver<ControlReservationAccountingCommand>::run, local},
        {72, "JobCheck", &CommandDriver<JobCheckInboundTransaction>::run, query},
        {118, "EnableNegotiatorQueue", &CommandDriver<EnableNegotiatorQueueInboundTransaction>::run, fromCm},
        {182, "RemoteEnableNegotiatorQueue", &CommandDriver<EnableNegotiatorQueueInboundTransaction>::run,
         remoteCluster},
        {123, "MakeReservationCmd", &CommandDriver<MakeReservationInboundTransaction>::run, user},
        {124, "ChangeReservationCmd", &CommandDriver<ChangeReservationInboundTransaction>::run, fromCm},
        {125, "RemoveReservationCmd", &CommandDriver<RemoveReservationInboundTransaction>::run, fromCm},
        {126, "JobBindCmd", &CommandDriver<JobBindInboundTransaction>::run, fromCm},
        {131, "SendAllReservationsCmd", &CommandDriver<SendAllReservationsInboundTransaction>::run, fromCm},
        {137, "RemoteJobCmd", &CommandDriver<RemoteJobInboundTransaction>::run, remoteCluster},
        {136, "RemoteReturnCmd", &CommandDriver<RemoteReturnInboundTransaction>::run, remoteCluster},
        {139, "RemoteMailCmd", &CommandDriver<RemoteMailInboundTransaction>::run, remoteCluster},
        {149, "ForwardMailCmd", &CommandDriver<ForwardMailInboundTransaction>::run, cluster},
        {141, "QueryMClusterCmd", &CommandDriver<QueryMClusterCmdInboundTransaction>::run, query},
        {135, "RemoteCmd", &CommandDriver<RemoteCmdInboundTransaction>::run, user},
        {142, "ScheddRemoteCmd", &CommandDriver<ScheddRemoteCmdInboundTransaction>::run, remoteCluster},
        {143, "MoveJobCmd", &CommandDriver<MoveJobInboundTransaction>::run, fromCm},
        {144, "RemoveMovedJobCmd", &CommandDriver<RemoveMovedJobInboundTransaction>::run, schedd},
        {146, "RemoteCkptUpdate", &CommandDriver<ScheddRemoteCkptUpdateInboundTransaction>::run, schedd},
        {138, "ForwardRemoteJobCmd", &CommandDriver<ForwardRemoteJobInboundTransaction>::run, schedd},
        {58, "CopyOutputFilesCmd", &CommandDriver<CopyOutputFilesInboundTx>::run, remoteCluster},
        {148, "RemoveDuplicateRemoteJobCmd", &CommandDriver<RemoveDuplicateRemoteJobInboundTransaction>::run, fromCm},
        {152, "ClearJobQueueKeyCmd", &CommandDriver<ClearJobQueueKeyInboundTransaction>::run, user},
        {155, "FairShareOrderCmd", &CommandDriver<FairShareOrderInboundTransaction>::run, fromCm},
        {156, "MoveSpoolJobsCmd", &CommandDriver<MoveSpoolJobsInboundTransaction>::run, user},
        {102, "HierarchicalFailureCmd", &CommandDriver<ScheddHierarchicalFailureIn>::run, ofStep},
        {158, "HierarchicalStatusCmd", &CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run, ofStep},
        {160, "HierarchicalAcctCmd", &CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run, ofStep},
        {164, "MpichReadyCmd", &CommandDriver<MpichReadyInboundTransaction>::run, ofStep},
        {166, "MpichTerminateStepCmd", &CommandDriver<MpichTerminateStepInboundTransaction>::run, ofStep},
        {173, "DistributeJobCmd", &CommandDriver<DistributeJobInboundTransaction>::run, fromCm},
        {108, "SendJobMapCmd", &CommandDriver<SendJobMapInboundTransaction>::run, anyHost},
        {109, "LocalResourcesTx", &CommandDriver<LocalResourcesInboundTransaction>::run, remoteCluster},
        {116, "RefetchJobsTx", &CommandDriver<RefetchJobsInboundTx>::run, fromCm},
        {104, "RemoteCMContact", &CommandDriver<RemoteCMContactInboundTransaction>::run, remoteCluster},
    };
    // The array is passed whole, and the daemon's result is handed back unchanged to the caller of
    // registerAll.
    return d.registerCommands(table);
}

// ---------------------------------------------------------------- 30

void GetJobidInboundTransaction::set_thread_control() { kw_thread_lose_control(); }

// Hands out a new job number, or the pair "Drained" and -1 when the daemon takes no new jobs.
// Control was given up by set_thread_control above, so several of these can run at once and
// nothing in this body may assume it runs alone.
void GetJobidInboundTransaction::do_command()
{
    KvDaemon& d = daemon();
    // States 1 and 2 both stop the handing out of numbers. The client still gets a well-formed
    // answer of a host and a number, so it can tell a drained daemon from a broken connection.
    int drained = d.scheddState.load() == 1 || d.scheddState.load() == 2;
    string host = drained ? string("Drained") : string(d.hostName());
    // When drained, createCluster is not called and no number is used up.
    int number = drained ? -1 : d.createCluster();
    // The number is the asking user's (the command's class admits
    // authenticated senders only).
    if (!drained && machine) d.noteKeyDrawn(number, machine->name.chars(), stream->identity().uid());
    KwStream& s = *stream;
    s.encode();
    if (!(status = s.route(host))) {
        dprintfx(D_ALWAYS, 0, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.chars(), number);
        return;
    }
    // Host first, then number, then the end of record: the client reads them in this order. A
    // number already drawn is not taken back here when the sending fails.
    if (!(status = s.route(number)) || !(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "GET_JOBID: Error routing jobid %d.\n", number);
        return;
    }
    if (drained) dprintfx(D_ALWAYS, 0, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    else {
        dprintfx(D_SCHEDD, 0, "GET_JOBID: Returned jobid %d.\n", number);
        dprintfx(0, 0x200, "@@@ GetJobid jobid %d\n", number);
    }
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
    // The rest of the record is skipped only after the key was read; after a failed read the
    // handler gives up on the stream and returns.
    if (status) s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving jobqueue_key.\n", fn);
        return;
    }
    dprintfx(0, 0x200, "@@@ ClearJobQueueKeyCmd key %d\n", key);
    dprintfx(0, 0x8, "%s: Clearing jobqueue_key %d.\n", fn, key);
    // Only the user that drew the key, from the host it drew it on, may
    // give it back.
    if (!daemon().keyDrawnBy(key, machine ? machine->name.chars() : nullptr, s.identity().uid())) {
        refusal(*this, "ClearJobQueueKeyCmd", "the job number was not handed to this user on this host");
        return;
    }
    // The grant is dropped only once the number has really been cleared. If clearing fails because
    // the number is in use, the record of who drew it stays, so the same user can ask again later.
    if (daemon().clearJobQueueKey(key) != 0)
        refusal(*this, "ClearJobQueueKeyCmd", "the job number is in use or was never given out");
    else
        daemon().dropKeyGrant(key);
}

// ---------------------------------------------------------------- 25

void SendAllJobsInboundTransaction::log_trans_start()
{
    // Queued notices have to leave before the full job list is built, or an old notice could
    // arrive after the newer list. The local form drains the negotiator's queue. The remote form
    // touches just the queue of the cluster whose central manager is asking, and does nothing when
    // the machine is no such manager.
    if (!isRemote()) {
        daemon().drainNegotiator();
    } else if (KwMCluster* c = remoteClusterOfCentralManager(machine)) {
        // Only the asking cluster's queue: what it holds goes out first,
        // what is queued from now on waits for its 182.
        kw_thread_lose_control();
        // The drain can take a while, so control is given up around it and taken back straight
        // after; otherwise other transactions would stand still. The queue stays blocked
        // afterwards, until EnableNegotiatorQueueInboundTransaction calls unBlockAll for code 182.
        c->cmQueues.drainAndBlock(30000);
        kw_thread_gain_control();
        // remoteClusterOfCentralManager returned the cluster with a reference, which is released
        // here once the queue is no longer needed.
        c->rel_ref("virtual void SendAllJobsInboundTransaction::log_trans_start()");
    }
    InboundCmTransAction::log_trans_start();
}

// For the remote form 0 means "not refused yet": the cluster name is still unread, so do_command
// makes the test with isCentralManagerOf as soon as it has the name, before any job is sent.
int SendAllJobsInboundTransaction::commandFilter()
{
    // Another cluster's central manager is checked once it named itself.
    return isRemote() ? 0 : InboundCmTransAction::commandFilter();
}

// Decides element by element what goes out: 1 sends it, 0 leaves it out. Only machine records in
// the remote form are ever held back. With machineNames holding "n1" and "n2", the record of "n2"
// passes and that of "n3" does not; with an empty list no KwMachine passes.
int SendAllJobsInboundTransaction::enableRoute(Element* e)
{
    if (!isRemote() || e == nullptr || e->sub_type() != KWT_MACHINE) return 1;
    KwMachine* m = dynamic_cast<KwMachine*>(e);
    if (m == nullptr) return 1;
    for (int i = 0; i < machineNames.size(); i++)
        if (machineNames[i] == m->name) return 1;
    return 0;
}

void SendAllJobsInboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendAllJobsInboundTransaction::do_command()";
    const char* name = isRemote() ? "RemoteSendAllJobs" : "SendAllJobs";
    dprintfx(0, 0x200, "@@@ SEND_ALL_JOBS from CM\n");
    KwStream& s = *stream;
    s.decode();
    string cluster;
    // The cluster name is on the wire only in the remote form, and the local form must not try to
    // read it. Thanks to the short circuit, the local form goes straight to the end of the record.
    if (isRemote() && !s.route(cluster)) {
        dprintfx(D_ALWAYS, 0, "%s: Failed to receive cluster name.\n", fn);
        status = 0;
        return;
    }
    s.skiprecord();
    if (isRemote() && !isCentralManagerOf(cluster, machine)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(), name,
                 peerName(), "the sender is not the central manager of the cluster it names");
        status = 0;
        return;
    }
    // The jobs go out first and their count last, so the receiver can compare what it got with
    // what was sent. The count travels as an Element, allocated here and freed after routing
    // whether or not that worked.
    int count = 0;
    if (isRemote()) {
        count = daemon().remoteSendAllJobs(s, cluster);
    } else {
        count = daemon().sendAllJobs(s);
    }
    s.encode();
    Element* e = Element::allocate_int(count);
    status = e->route(s);
    e->deallocate();
    if (status) status = s.endofrecord(TRUE);
    if (status) dprintfx(D_SCHEDD, 0, "%s: %s completed, sent %d jobs.\n", fn, name, count);
    else
        dprintfx(D_ALWAYS, 0, "%s: Error encountered routing job list to %s, for transaction %s.\n", fn, peerName(),
                 name);
}

// ---------------------------------------------------------------- 118

int EnableNegotiatorQueueInboundTransaction::commandFilter()
{
    // 182 releases only the queue of the cluster whose central manager
    // sends it (none for any other sender); only the current negotiator
    // releases the notices held for it.
    if (isRemote()) return 0;
    // The same negotiator test that InboundCmTransAction makes. It is needed here because
    // releasing held notices for any other local sender would let them go before the negotiator
    // has its full list.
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
    // The release does not depend on the acknowledgement: a failed send is logged and the queue is
    // opened all the same. Otherwise one lost answer would leave the notices held until the next
    // request.
    if (!isRemote()) {
        daemon().releaseNegotiatorNotices();
        return;
    }
    KwMCluster* c = remoteClusterOfCentralManager(machine);
    if (c == nullptr) {
        dprintfx(D_SCHEDD, 0, "%s: %s is the central manager of no other configured cluster; nothing is released.\n",
                 "virtual void EnableNegotiatorQueueInboundTransaction::do_command()", peerName());
        return;
    }
    // Opens the queue that SendAllJobs with code 181 blocked, and passes the machine that asked.
    // The reference to the cluster is kept until this is done and released on the next line.
    c->cmQueues.unBlockAll(machine);
    c->rel_ref("virtual void EnableNegotiatorQueueInboundTransaction::do_command()");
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
    // findStep returns the step with a reference held for this handler. From here on each way out
    // has to call rel_stepRef, as the refusal path and the end of the function do.
    ScheddStep* ss = d.findStep(stepId, "SendExCmd::do_command->findStep");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "SEND_EXECUTABLE: Invalid step %s.\n", stepId.chars());
        status = 0;
        return;
    }
    // The executable goes only to a daemon (the command's class) on a
    // machine the step was sent to.
    if (const char* why = starter_request_refused(d, ss, machine)) {
        refusal(*this, "SendExecutable", why);
        ss->rel_stepRef(fn);
        status = 0;
        return;
    }
    dprintfx(0, 0x200, "@@@  SEND_EXECUTABLE to starter stepid %s\n", stepId.chars());
    Step* st = ss->step();
    // Index 0 stands when the step has no master task or that task has no variables, so a path can
    // still be formed. A missing job likewise gives key 0.
    int index = 0;
    if (Task* t = st->masterTask())
        if (TaskVars* tv = t->taskVars()) index = tv->executableIndex;
    Job* job = st->job();
    string path = spoolExecName(d.spoolDirectory().chars(), job ? job->jobqueue_key : 0, index);
    KvStep* ks = ss->step();
    // The executable lock is held from here over the open and the whole transfer, so the file
    // cannot be swapped by a holder of the exclusive lock while it is sent. No return stands
    // between here and the release at the end; one added later would have to release it as well.
    dprintfx(D_LOCKING, 0, "%s: Getting share of executable lock, value = %d\n", fn,
             ks->executableLock.internal()->value.load());
    ks->executableLock.pr();
    dprintfx(D_LOCKING, 0, "%s: Got share of executable lock, value = %d\n", fn,
             ks->executableLock.internal()->value.load());
    // Stays -1 when the file is missing or cannot be opened. Both cases give code 0 below, and the
    // close at the end is skipped.
    int fd = -1;
    if (access(path.chars(), F_OK) != 0)
        dprintfx(D_ALWAYS, 0, "SEND_EXECUTABLE: Step %s cannot find executable.\n", stepId.chars());
    else
        fd = kw_open_existing(path.chars(), O_RDONLY);
    // The starter gets 1 when a file follows and 0 when none does, so it knows whether to go on
    // reading. The file is opened before this is sent, so a 1 is not promised for a file that
    // turns out to be unreadable.
    int code = fd >= 0 ? 1 : 0;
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
    } else {
        // The file follows the status even when the status could not be
        // written: the peer then sees the connection fail.
        unsigned long long bytes = 0;
        // Only the last part of the path is sent as the name: a path ending in "/spool/abc" gives
        // "abc". A path without a slash is used as it is.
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

// ---------------------------------------------------------------- 82

DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction()
{
    // The request is owned by the transaction and is not freed in do_command, so this covers the
    // failed decode and the normal end alike. It may still be null when nothing was read.
    if (request) request->deallocate();
}

void DaemonInfoInboundTransaction::do_command()
{
    KwStream& s = *stream;
    s.decode();
    status = Element::route_decode(s, request) && request != nullptr;
    if (!status) {
        dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Cannot receive command parameters.\n");
        return;
    }
    s.skiprecord();
    dprintfx(0, 0x200, "@@@ DaemonInfo\n");
    // An element of another type makes the cast null and is treated like an unknown data type: it
    // is logged and no data is sent. The type of data is a bit test, so a request with further
    // bits set is still answered with the performance data.
    DaemonInfoParms* p = dynamic_cast<DaemonInfoParms*>(request);
    if (p != nullptr && (p->dataType & DaemonInfoParms::PERFORMANCE_DATA)) {
        status = daemon().performanceDataRequest(s);
    } else {
        dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Request for unknown data type.\n");
    }
}

// ---------------------------------------------------------------- 89

void CompleteJobInboundTransaction::do_command()
{
    KwStream& s = *stream;
    s.decode();
    if (!s.route(jobId)) {
        dprintfx(D_ALWAYS, 0, "CompleteJobCmd: Error receiving job id from API.\n");
        // Even a request that cannot be read gets the answer -1, so the client is not left
        // waiting. Status then tells whether that answer went out, not whether the job was
        // completed.
        status = send_int_answer(s, -1);
        return;
    }
    dprintfx(0, 0x200, "@@@ COMPLETE_JOB order from API stepid %s\n", jobId.chars());
    int submitTime = 0;
    // Clients below version 80 send no submission time. For version 79 nothing more is read and
    // submitTime stays 0; for version 80 it is read, and a failure there is answered with -1.
    if (remoteVersion() < 80) {
        dprintfx(D_SCHEDD, 0, "CompleteJobCmd: Received job id %s from API.\n", jobId.chars());
    } else if (!s.route(submitTime)) {
        dprintfx(D_ALWAYS, 0, "CompleteJobCmd: Error receiving job submission time from API.\n");
        status = send_int_answer(s, -1);
        return;
    } else {
        dprintfx(D_SCHEDD, 0, "CompleteJobCmd: Received job id %s submission time %s from API.\n", jobId.chars(),
                 KvDaemon::localDate(submitTime).chars());
    }
    s.skiprecord();
    // Starts as the failure answer. A refused request leaves it at -1, so the client learns of the
    // refusal as a failure while the reason goes to the log.
    int result = -1;
    // Judged on who the connection authenticated, never on the names the
    // request or the job record carry.
    if (!daemon().mayCompleteJob(s.identity(), jobId))
        refusal(*this, "CompleteJob", "only the job's owner, its API process or an administrator may complete a job");
    else
        result = daemon().completeJobCommand(jobId, submitTime);
    status = send_int_answer(s, result);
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
    // The credentials go out only after the same two tests as the executable. On refusal the
    // reference is released and nothing is written to the sender.
    if (const char* why = starter_request_refused(d, ss, machine)) {
        refusal(*this, "SendCredentials", why);
        ss->rel_stepRef(fn);
        status = 0;
        return;
    }
    Job* job = ss->step()->job();
    // The credential belongs to the job and is not freed here. The reference to the step is kept
    // until the sending is over, and is released below whether or not it worked.
    Credential* c = job ? job->credential() : nullptr;
    s.encode();
    s.setRouteFlag(0x25000051);
    Element* e = c;
    // The chain stops at the first failure, so a missing credential sends nothing and gives status
    // 0. The cast passes the pointer as a constant reference, which keeps the routing call from
    // replacing it.
    status = c != nullptr && s.route(static_cast<Element* const&>(e)) && s.endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, 0, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", peerName(),
                 stepId.chars());
    ss->rel_stepRef(fn);
}

void JobCheckInboundTransaction::do_command()
{
    // Starts at -1, and each failed read falls through to the common answer at the end. The client
    // therefore gets an integer in every case, including when there is no daemon object to ask.
    int result = -1;
    string id;
    int when = 0;
    stream->decode();
    if (!stream->route(id)) {
        dprintfx(D_ALWAYS, 0, "JobCheckCmd: Error receiving job id from API.\n");
    } else {
        dprintfx(0, D_PERF_HI, "@@@ JobCheck stepid %s\n", id.chars());
        if (!stream->route(when)) {
            dprintfx(D_ALWAYS, 0, "JobCheckCmd: Error receiving job submission time from API.\n");
        } else {
            char text[64];
            dprintfx(D_FULLDEBUG, 0, "JobCheckCmd: Received job id %s submission time %s from API.\n", id.chars(),
                     NLS_Time_r(when, text, sizeof text));
            if (KvDaemon::theKvDaemon) result = KvDaemon::theKvDaemon->jobCheckCommand(id, when);
        }
    }
    stream->encode();
    status = stream->route(result);
    if (status) status = stream->endofrecord(TRUE);
}

// ---------------------------------------------------------------- 88

namespace {

// The route word of a job sent to a starter for SendJobStep.
const unsigned int kJobToStarter = 0x25000058u;

}  // namespace

// Trims the job to the one step asked for. Elements other than steps pass, so the job's own data
// goes along. If the job has steps a.0, a.1 and a.2 and stepId is a.1, the result is 1 for a.1 and
// 0 for the other two.
int SendJobStepInboundTransaction::enableRoute(Element* e)
{
    if (e == nullptr || e->sub_type() != KWT_STEP) return 1;
    Step* st = dynamic_cast<Step*>(e);
    if (st == nullptr || strcmpx(st->id().chars(), stepId.chars()) != 0) return 0;
    dprintfx(D_SCHEDD, 0, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", stepId.chars(), peerName());
    return 1;
}

void SendJobStepInboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendJobStepInboundTransaction::do_command()";
    KwStream& s = *stream;
    s.decode();
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, 0, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n", errno);
        return;
    }
    s.skiprecord();
    dprintfx(0, D_PERF_HI, "@@@ SEND_JOB_STEP to startd stepid %s\n", stepId.chars());
    KvDaemon& d = daemon();
    ScheddStep* ss = d.findStep(stepId, fn);
    // An unknown step, a foreign machine and a step without a dispatch all lead to the same answer
    // of 0. The starter cannot tell them apart; the difference is in the daemon's log.
    int found = 1;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "SEND_JOB_STEP: Cannot find the data for step %s.\n", stepId.chars());
        found = 0;
    } else if (!d.peerRunsStep(ss, machine)) {
        // The job goes only to a daemon (the command's class) on a machine
        // the step was sent to, as for an unknown step.
        refusal(*this, "SendJobStep", "the sender is not a machine of the step");
        found = 0;
    } else if (!underDispatch(ss)) {
        refusal(*this, "SendJobStep", "the step is not under a dispatch");
        found = 0;
    }
    s.encode();
    if (!s.route(found) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", stepId.chars());
        status = 0;
    }
    if (!found) {
        // The step may have been found and then refused, so the reference is released only when
        // there is one.
        if (ss) ss->rel_stepRef(fn);
        return;
    }
    ScheddJob* record = ss->job();
    Job* job = ss->step()->job();
    // The share lock on the job record is held while the job is sent and until the starter's
    // acknowledgement is read, so the job does not change halfway through. A starter slow to
    // answer keeps writers of this job waiting that long.
    if (record) record->ShareLock(fn);
    s.setRouteFlag(kJobToStarter);
    int sent = 0;
    if (job != nullptr) {
        // The filter is built on this transaction, whose enableRoute picks the step. It is
        // declared before the scope that installs it and so is destroyed after it, which means the
        // scope does not outlive its filter. Both end with this block, before anything else is
        // routed.
        TransactionRouteFilter only(*this);
        RouteFilter::Scope scope(&only);
        Element* e = job;
        sent = s.route(e);
    }
    // Puts the route flag back before the end of record is sent and the acknowledgement is read.
    s.setRouteFlag(0);
    if (!sent || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", stepId.chars());
        status = 0;
    } else {
        // The direction turns to reading for the starter's acknowledgement. Its value is not
        // looked at: that it arrived is enough, and status takes the result of the read.
        s.decode();
        int ack = 0;
        if (!(status = s.route(ack)))
            dprintfx(D_ALWAYS, 0, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n", stepId.chars());
        else
            s.skiprecord();
    }
    if (record) record->UnLock(fn);
    ss->rel_stepRef(fn);
}

// ---------------------------------------------------------------- 164

void MpichReadyInboundTransaction::do_command()
{
    static const char* const fn = "virtual void MpichReadyInboundTransaction::do_command()";
    KwStream& s = *stream;
    s.decode();
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, 0, "MPICH_READY: Cannot receive step id.\n");
        return;
    }
    if (!(status = s.route(masterPort))) {
        dprintfx(D_ALWAYS, 0, "MPICH_READY: Cannot receive master port.\n");
        return;
    }
    s.skiprecord();
    dprintfx(D_FULLDEBUG | D_SCHEDD, 0, "MPICH_READY: Received port %d for step %s.\n", masterPort, stepId.chars());
    KvDaemon& d = daemon();
    ScheddStep* ss = d.findStep(stepId, "MpichReadyTx::do_command->findStep");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "MPICH_READY: Invalid step %s.\n", stepId.chars());
        return;
    }
    // The step lock covers the two tests and the change after them, so the step cannot leave its
    // dispatch between being judged and being given the port.
    ss->Lock(fn);
    // The port comes from the task manager on the step's master machine
    // alone (a daemon there, the command's class).
    if (!d.peerIsMasterMachine(ss, machine)) {
        refusal(*this, "MpichReady", "the sender is not the step's master machine");
    } else if (!underDispatch(ss)) {
        refusal(*this, "MpichReady", "the step is not under a dispatch");
    } else {
        // The port is stored in the step before tryToSendMasterPort is called with that step,
        // because the step is all that call is given to work from.
        ss->masterPort = masterPort;
        d.tryToSendMasterPort(ss);
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}

// ---------------------------------------------------------------- 166

void MpichTerminateStepInboundTransaction::do_command()
{
    static const char* const fn = "virtual void MpichTerminateStepInboundTransaction::do_command()";
    KwStream& s = *stream;
    s.decode();
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, 0, "MPICH_TERMINATE: Cannot receive step id.\n");
        return;
    }
    if (!(status = s.route(errorMessage))) {
        dprintfx(D_ALWAYS, 0, "MPICH_TERMINATE: Cannot receive Error Msg.\n");
        return;
    }
    s.skiprecord();
    dprintfx(D_FULLDEBUG | D_SCHEDD, 0, "%s: Received MPICH terminate message %s\n", stepId.chars(),
             errorMessage.chars());
    KvDaemon& d = daemon();
    ScheddStep* ss = d.findStep(stepId, "MpichTerm::do_command->findStep");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "MPICH_TERMINATE: Invalid step %s.\n", stepId.chars());
        return;
    }
    // A removal is step work: none begins once the daemon stops.
    if (!d.beginStepWork()) {
        dprintfx(D_ALWAYS, 0, "MPICH_TERMINATE: Step %s is not removed: the daemon is shutting down.\n",
                 stepId.chars());
        ss->rel_stepRef(fn);
        return;
    }
    // Taken after beginStepWork, not before, and held over the tests and the removal. A step that
    // loses its dispatch meanwhile is then refused and not removed a second time.
    ss->Lock(fn);
    // Only a starter on one of the step's machines (a daemon there, the
    // command's class) ends its run.
    if (!d.peerRunsStep(ss, machine)) {
        refusal(*this, "MpichTerminateStep", "the sender is not a machine of the step");
    } else if (!underDispatch(ss)) {
        refusal(*this, "MpichTerminateStep", "the step is not under a dispatch");
    } else {
        // The starter's message is attached before the removal starts, so it is already with the
        // step when removeStep works on it.
        ss->step()->messages(errorMessage);
        d.removeStep(ss);
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    d.endStepWork();
}
