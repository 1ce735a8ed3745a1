/*
 * Handles the commands that reach the master and builds those it sends. master_register_commands()
 * ties command codes to handler classes and sender privileges. A handler reads or skips its
 * record, keeps the outcome of the exchange in status and passes the work to Master::theMaster,
 * which it tests for null first. Where a reply is due, encode() turns the stream round after the
 * request has been consumed. The outbound classes run the other way: they write, end the record
 * and, if an answer is expected, call decode() to read it; some decide in reInit() whether to
 * resend.
 */
#include "master/control_command.h"

#include <cstdio>
#include <cstring>

#include "foundation/log/kw_catalog.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/concurrency/thread.h"
#include "foundation/objects/element.h"
#include "foundation/objects/kw_config.h"
#include "foundation/objects/kw_specification.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "records/command/cmd_parms.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "master/master.h"
#include "master/master_ckpt.h"

namespace {

const char* machineName(Machine* m) { return m != nullptr ? m->name.chars() : ""; }

// The line each control operation is logged with (user, uid, machine);
// an operation code outside the table has the line of unknown commands.
const char* operationLine(int op)
{
    // The caller uses these texts as formats with the same three arguments, so each must keep %s,
    // %d, %s in that order. Codes without a case, such as 9 or 16, are logged as unknown, and the
    // switch in ControlCommand::do_command() does nothing for them. A new operation needs a case
    // in both.
    switch (op) {
        case 1: return "Got SHUTDOWN command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 2: return "Got RECYCLE command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 3: return "Got RECONFIG command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 4: return "Got DRAIN command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 5: return "Got DRAINSTARTD command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 6: return "Got DRAINSCHEDD command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 7: return "Got DRAINCLASS command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 8: return "Got FLUSH command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 10: return "Got SUSPEND command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 11: return "Got RESUME command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 12: return "Got RESUMESTARTD command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 13: return "Got RESUMESCHEDD command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 14: return "Got RESUMECLASS command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 15: return "Got CAPTURE command from \"%s\" with uid = %d on machine \"%s\"\n";
        case 19: return "Got DUMPLOGS command from \"%s\" with uid = %d on machine \"%s\"\n";
        default: return "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n";
    }
}

}  // namespace

void master_register_commands(Master& m)
{
    // Who may send each code is part of its entry: the layer refuses any
    // other sender before a handler runs (see the header).
    typedef CommandPrivilege P;
    // Control is the one entry marked USER_REQUEST, so its handler makes its own administrator
    // test with master_control_permitted().
    const CommandRegistration entries[] = {
        {CMD_ProtocolReset, "ProtocolReset", &CommandDriver<MasterProtocolResetCommand>::run, P::DAEMON_ONLY_FROM_CLUSTER},
        {103, "HierarchicalMessage", &CommandDriver<HierarchicalMessageIn>::run, P::DAEMON_ONLY_FROM_CLUSTER},
        {102, "HierarchicalFailure", &CommandDriver<HierarchicalFailureIn>::run, P::DAEMON_ONLY_FROM_CLUSTER},
        {68, "CMheartbeat", &CommandDriver<CMheartbeatCommandIn>::run, P::DAEMON_ONLY_FROM_CM},
        {CMD_CM_Notify, "CMnotify", &CommandDriver<CMnotifyCommandIn>::run, P::DAEMON_ONLY_FROM_CM},
        {69, "CMrequest", &CommandDriver<CMrequestCommandIn>::run, P::DAEMON_ONLY_FROM_CLUSTER},
        {66, "CMtimeout", &CommandDriver<CMtimeoutCommand>::run, P::DAEMON_ONLY_LOCAL},
        {70, "CMretiring", &CommandDriver<CMretiringCommandIn>::run, P::DAEMON_ONLY_FROM_CM},
        {CMD_Purge, "Control", &CommandDriver<ControlCommand>::run, P::USER_REQUEST},
        {CMD_GetScheddListTx, "GetScheddListTx", &CommandDriver<GetScheddListInboundTransaction>::run, P::QUERY},
        {51, "RequestSchedType", &CommandDriver<RequestSchedTypeInboundTransaction>::run, P::QUERY},
        {121, "DisableSavelog", &CommandDriver<DisableSavelogCommandIn>::run, P::DAEMON_ONLY_LOCAL},
        {94, "CkptOrder", &CommandDriver<MasterCkptOrderInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
    };
    m.registerCommands(entries);
}

int master_control_permitted(KwStream& s)
{
    // The tests run left to right, so the name and the administrator right are asked only of a
    // valid identity. An empty user name is refused whatever the other two say.
    const Identity& id = s.identity();
    return id.valid() && id.userName()[0] != '\0' && id.isAdministrator();
}

// ---------------------------------------------------------------- 71

void ControlCommand::do_command()
{
    // This function holds its own reference to the record and must release it on every way out:
    // after a failed read, after a refusal and after the operation.
    CtlParms* record = new CtlParms(0);
    record->get_ref("ControlCommand::do_command");
    dprintfx(0, D_PERF_HI, "@@@ Control\n");
    stream->decode();
    // The decoder takes the pointer by reference. It starts at the record made here, whereas the
    // list reader at the end starts from null.
    Element* slot = record;
    status = Element::route_decode(*stream, slot) && stream->skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Master: Cannot receive command parameters, command not executed.\n");
        record->rel_ref("ControlCommand::do_command");
        return;
    }
    dprintfx(D_FULLDEBUG, 0, "Received Control command \n");
    // The sender is the identity the connection authenticated; the user
    // named inside the record is only reported.
    int permitted = master_control_permitted(*stream);
    if (!permitted)
        dprintfx(D_ALWAYS, 0, "Only the Vorlane administrator is permitted to issue control commands.\n");
    stream->encode();
    // The answer goes out before the operation runs, so 0 tells the sender that the command was
    // accepted, not that it succeeded. If sending it fails, status shows that, but a permitted
    // operation still goes ahead.
    int answer = permitted ? 0 : -1;
    status = stream->route(answer) && stream->endofrecord(TRUE);
    if (!permitted) {
        dprintfx(D_ALWAYS, 0, "Control command refused: sent by \"%s\", naming \"%s\" with uid = %d, from machine \"%s\"\n",
                 stream->identity().getIdentity(), record->senderName.chars(), record->senderUid,
                 machineName(machine));
        record->rel_ref("ControlCommand::do_command");
        return;
    }
    Master* m = Master::theMaster;
    int op = record->operation;
    dprintfx(D_ALWAYS, 0, operationLine(op), stream->identity().userName(), static_cast<int>(stream->identity().uid()),
             machineName(machine));
    // The number given to the drain and resume calls selects the daemons, as the log lines show: 1
    // for the schedd, 2 for the startd and 3, which is 1 + 2, for the plain DRAIN and RESUME. The
    // two class operations pass 2 along with the record, which holds their details.
    if (m != nullptr) switch (op) {
            case 1: m->shutdownCmd(); break;
            case 2: m->restart_master(); break;
            case 3: m->reconfigCmd(); break;
            case 4: m->sendDrainCommand(3); break;
            case 5: m->sendDrainCommand(2); break;
            case 6: m->sendDrainCommand(1); break;
            case 7: m->sendDrainClassCommand(2, record); break;
            case 8: m->sendFlushCommand(); break;
            case 10: m->sendSuspendCommand(); break;
            case 11: m->sendResumeCommand(3); break;
            case 12: m->sendResumeCommand(2); break;
            case 13: m->sendResumeCommand(1); break;
            case 14: m->sendResumeClassCommand(2, record); break;
            case 15: m->sendAcctEventCommand(record); break;
            case 19: m->sendDumplogsCommand(); break;
            default: break;
        }
    record->rel_ref("ControlCommand::do_command");
}

// ---------------------------------------------------------------- 66 to 70

namespace {
// The entry line (under the transaction trace) and the trace line of a
// central manager exchange; the sender's machine name.
const char* cmEntry(Machine* m, const char* entry, const char* trace)
{
    // Both texts are used as formats with the host as their only argument, so each must hold
    // exactly one %s. With no machine the host is an empty string, not null, and callers can print
    // it as it is.
    const char* host = machineName(m);
    dprintfx(0, D_PERF_HI, entry, host);
    dprintfx(D_FULLDEBUG, 0, trace, host);
    return host;
}

// A central manager exchange without a body: the entry lines, the end of
// the record, then the master's handler with the sender's machine name.
template <typename Handler>
int cmBodiless(Machine* m, KwStream& s, const char* entry, const char* trace, Handler h)
{
    // The message is the command code itself, so the handler is called whether or not the record's
    // end could be read; that result only goes back to the caller as its status. The handler must
    // be a Master method taking the host name.
    const char* host = cmEntry(m, entry, trace);
    int ok = s.skiprecord();
    if (Master::theMaster != nullptr) (Master::theMaster->*h)(host);
    return ok;
}
}  // namespace

void CMnotifyCommandIn::do_command()
{
    const char* host =
        cmEntry(machine, "@@@ CMnotify machine %s\n", "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n");
    Master* m = Master::theMaster;
    // The layer admitted a daemon of a central manager's machine. The
    // sending address (or the kernel, for a local socket) says whether it
    // is this machine's negotiator, never the name the address resolves to.
    if (m != nullptr && NetProcess::peerIsLocal(*stream)) {
        // From this machine the notice carries no name.
        status = stream->skiprecord();
        // The local notice ends here: with no name to read, neither the candidate test nor the
        // locked update below applies.
        m->cm_notify_local();
        return;
    }
    stream->decode();
    string cm;
    // A name that can't be read ends the command with status 0, before anything in the master has
    // changed.
    if (!(status = stream->route(cm))) {
        dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Cannot receive central manager name.\n");
        return;
    }
    stream->skiprecord();
    dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Received new central manager: %s\n", cm.chars());
    // The record has been consumed by now, so the stream is left in order even when there is no
    // master to tell.
    if (m == nullptr) return;
    // Every daemon of this machine follows the name: only a candidate of
    // the list is taken.
    if (m->cmrIndexOf(cm.chars()) < 0) {
        // A refusal only shows in the log: status keeps the success of reading the name, as the
        // exchange itself worked.
        dprintfx(D_ALWAYS, 0, "%s: CMnotify from \"%s\" on machine \"%s\" refused: %s is not in CENTRAL_MANAGER_LIST.\n",
                 dprintf_command(), stream->identity().getIdentity(), host, cm.chars());
        return;
    }
    static const char* const fn = "virtual void CMnotifyCommandIn::do_command()";
    // The write lock is taken after the candidate test, so the refusal above returns without
    // holding it. It covers the whole of cm_notify().
    m->configWriteLock(fn);
    m->cm_notify(cm);
    m->configUnlock(fn);
}

void CMheartbeatCommandIn::do_command()
{
    // Heartbeat, request and retiring notices differ only in their log texts and in the Master
    // method called with the sender's machine name.
    status = cmBodiless(machine, *stream, "@@@ CMheartbeat machine %s\n",
                        "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n",
                        &Master::cm_heartbeat);
}

void CMrequestCommandIn::do_command()
{
    status = cmBodiless(machine, *stream, "@@@ CMrequest machine %s\n",
                        "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n", &Master::cm_request);
}

void CMretiringCommandIn::do_command()
{
    status = cmBodiless(machine, *stream, "@@@ CMretiring machine %s\n",
                        "CMretiringCommand::do_command:Received CMretiring from machine = %s\n", &Master::cm_retiring);
}

void CMtimeoutCommand::do_command()
{
    cmEntry(machine, "@@@ CMtimeout machine %s\n", "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n");
    // This notice carries a body, the name of the manager that timed out, so it can't go through
    // cmBodiless(): cm_timeout() runs only once the name has been read.
    stream->decode();
    string cm;
    if (!(status = stream->route(cm))) {
        dprintfx(D_ALWAYS, 0, "CM_TIMEOUT: Cannot receive central manager name.\n");
        return;
    }
    stream->skiprecord();
    dprintfx(D_FULLDEBUG, 0, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n", cm.chars());
    if (Master::theMaster != nullptr) Master::theMaster->cm_timeout(cm);
}

// ---------------------------------------------------------------- 15

void GetScheddListInboundTransaction::do_command()
{
    // The request has no content to read, so its record is skipped before the stream is turned
    // round for the reply.
    stream->skiprecord();
    std::vector<std::string> names;
    // With no master object the list stays empty and the sender gets an empty array rather than an
    // error.
    if (Master::theMaster != nullptr) names = Master::theMaster->getActivePublicSchedds();
    dprintfx(0, D_PERF_HI, "@@@ GetScheddListTx\n");
    stream->encode();
    Vector<string> v;
    for (const std::string& n : names) v.insert(string(n.c_str()));
    Element* e = Element::allocate_array(KWT_STRING, &v);
    status = e->route(*stream);
    if (status) status = stream->endofrecord(TRUE);
    // The element is released whether or not the reply could be sent, so a failure must not return
    // before this point.
    e->deallocate();
}

// ---------------------------------------------------------------- 51

void RequestSchedTypeInboundTransaction::set_thread_control() { Thread::loseControl(); }

int RequestSchedTypeInboundTransaction::typeFor(int remoteVersion, int schedulerType, int preemption)
{
    // All three conditions must hold for 101 to be sent. Version 89 with type 1 and preemption 0
    // gets 101; version 90, or preemption 1, gets the plain 1; type 2 stays 2 for every version.
    return remoteVersion <= 89 && schedulerType == 1 && preemption != 1 ? 101 : schedulerType;
}

void RequestSchedTypeInboundTransaction::do_command()
{
    static const char* const fn = "virtual void RequestSchedTypeInboundTransaction::do_command()";
    stream->skiprecord();
    dprintfx(0, D_PERF_HI, "@@@ RequestSchedType\n");
    stream->encode();
    KwCluster* c = KwConfig::this_cluster;
    // Without a cluster record both values are sent as 0, so the reply keeps its form.
    int type = c != nullptr ? c->schedulerType : 0;
    int preempt = c != nullptr ? c->preemptionSupport : 0;
    // The reply is a run of pairs, a tag followed by its value, sent in this order.
    struct { int tag, value; } items[] = {
        {KWS_CLUSTER_SCHEDULER_TYPE, typeFor(remoteVersion(), type, preempt)},
        {KWS_CLUSTER_PREEMPTION_SUPPORT, preempt},
    };
    for (auto& it : items) {
        // route() serves both reading and writing and is handed a variable, so the tag is copied
        // into one; the error line below uses it again.
        int tag = it.tag;
        Element* e = Element::allocate_int(it.value);
        status = stream->route(tag) && e->route(*stream);
        // Released before status is tested, so the early return leaks nothing.
        e->deallocate();
        if (!status) {
            dprintfx(D_ALWAYS, 0, "%s: Unable to send data (%s).\n", fn,
                     specification_name(static_cast<KW_Specification>(tag)));
            return;
        }
    }
    // This number stands alone in the place of a tag, with no value after it, and closes the run
    // of pairs.
    int end = 4001;
    status = stream->route(end) && stream->endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, 0, "%s: Unable to send data.\n", fn);
}

// ---------------------------------------------------------------- 36

void MasterProtocolResetCommand::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ ProtocolReset\n");
    // The base class reads the message and sets status. Only when that worked are machineName and
    // number passed on to the master.
    InProtocolResetCommand::do_command();
    if (!status) {
        // Inside this class the plain name machineName means the member passed on below, so the
        // helper function needs the leading ::.
        dprintfx(D_ALWAYS, 0, "ProtocolReset from %s could not be read; nothing is forwarded.\n", ::machineName(machine));
        return;
    }
    if (Master::theMaster != nullptr) Master::theMaster->reset_protocol(machineName, number);
}

// ---------------------------------------------------------------- outbound

CMnotifyStreamCommandOut::CMnotifyStreamCommandOut(const string& cm, int target)
    : OutboundTransAction(CMD_CM_Notify, KW_SOCK_STREAM), centralManager(cm), retriesLeft(1)
{
    sourceDaemon = KW_ROUTE_MASTER;
    targetDaemon = target;
}

// Gives up the thread control, so a slow receiver doesn't keep other threads waiting for it.
void CMnotifyStreamCommandOut::set_thread_control() { Thread::loseControl(); }

void CMnotifyStreamCommandOut::do_command()
{
    if (!status) return;
    stream->encode();
    status = stream->route(centralManager) && stream->endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, 0, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
}

OutboundTransAction::_reinit_rc CMnotifyStreamCommandOut::reInit(int)
{
    // The shutdown test comes before the retry count, so a master that is ending gives up even
    // with a retry left.
    if (Master::theMaster != nullptr && Master::theMaster->isShuttingDown()) {
        dprintfx(D_ALWAYS, 0, "%s: Shutdown in progress, transaction will not be retried.\n",
                 "CMnotifyStreamCommandOut::reInit");
        return REINIT_GIVE_UP;
    }
    // retriesLeft starts at 1: the first failure finds 1, resends and leaves 0, and the second
    // finds 0 and gives up.
    return retriesLeft-- > 0 ? REINIT_RESEND : REINIT_GIVE_UP;
}

CMheartbeatCommandOut::CMheartbeatCommandOut(const std::string& host, SocketType type)
    : OutboundTransAction(CMD_CMheartbeat, type), destination(host)
{
    sourceDaemon = KW_ROUTE_MASTER;
    targetDaemon = KW_ROUTE_MASTER;
}

void CMheartbeatCommandOut::do_command()
{
    dprintfx(D_FULLDEBUG, 0, "Sending heartbeat to %s.\n", destination.c_str());
    // The heartbeat has no body, so ending the record sends it. An earlier failure in status is
    // kept and nothing is written.
    if (status) status = stream->endofrecord(TRUE) ? 1 : 0;
}

OutboundTransAction::_reinit_rc CMheartbeatCommandOut::reInit(int)
{
    // A failed datagram is replaced by a new heartbeat over a stream connection, and this one
    // gives up. The replacement is a stream itself, so if it fails too this branch is skipped and
    // no further one is queued.
    if (socketType == KW_SOCK_DGRAM && Master::theMaster != nullptr)
        Master::theMaster->queueToMaster(destination, new CMheartbeatCommandOut(destination, KW_SOCK_STREAM));
    return REINIT_GIVE_UP;
}

CMrequestCommandOut::CMrequestCommandOut() : OutboundTransAction(CMD_CMrequest, KW_SOCK_STREAM)
{
    sourceDaemon = KW_ROUTE_MASTER;
    targetDaemon = KW_ROUTE_MASTER;
}

void CMrequestCommandOut::do_command()
{
    if (status) status = stream->endofrecord(TRUE) ? 1 : 0;
}

CMretiringCommandOut::CMretiringCommandOut() : OutboundTransAction(CMD_CMretiring, KW_SOCK_STREAM)
{
    sourceDaemon = KW_ROUTE_MASTER;
    targetDaemon = KW_ROUTE_MASTER;
}

void CMretiringCommandOut::do_command()
{
    if (status) status = stream->endofrecord(TRUE) ? 1 : 0;
}

SendCMDaemonsRunsHereOutboundTransaction::SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
    : OutboundTransAction(CMD_SendDaemonsRunsHere, KW_SOCK_STREAM), startdRunsHere(startd), scheddRunsHere(schedd)
{
    sourceDaemon = KW_ROUTE_MASTER;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command()
{
    if (!status) return;
    stream->encode();
    // The two numbers carry no tags, so their order is the protocol: startd first, then schedd. A
    // failure on either stops before the record is ended.
    if (!(status = stream->route(startdRunsHere))) {
        dprintfx(D_ALWAYS, 0, "Cannot send startd_runs_here to Negotiator\n");
        return;
    }
    if (!(status = stream->route(scheddRunsHere))) {
        dprintfx(D_ALWAYS, 0, "Cannot send schedd_runs_here to Negotiator\n");
        return;
    }
    status = stream->endofrecord(TRUE);
}

SimpleMasterCommand::SimpleMasterCommand(int code, int target) : OutboundTransAction(code, KW_SOCK_STREAM)
{
    sourceDaemon = KW_ROUTE_MASTER;
    targetDaemon = target;
}

void SimpleMasterCommand::do_command()
{
    if (status) status = stream->endofrecord(TRUE) ? 1 : 0;
}

ControlRecordCommand::ControlRecordCommand(int code, CtlParms* r)
    : OutboundTransAction(code, KW_SOCK_STREAM), record(r)
{
    sourceDaemon = KW_ROUTE_MASTER;
    targetDaemon = KW_ROUTE_STARTD;
    // The command keeps its own reference because the creator may release the record before this
    // is sent, as ControlCommand does on leaving. The destructor gives it back. The record must
    // not be null.
    record->get_ref("ControlRecordCommand");
}

ControlRecordCommand::~ControlRecordCommand() { record->rel_ref("ControlRecordCommand"); }

void ControlRecordCommand::do_command()
{
    if (!status) return;
    status = record->route(*stream);
    if (status) status = stream->endofrecord(TRUE) ? 1 : 0;
}

DumplogsCommand::DumplogsCommand() : OutboundTransAction(CMD_DumpLogs, KW_SOCK_STREAM)
{
    sourceDaemon = KW_ROUTE_MASTER;
}

void DumplogsCommand::do_command()
{
    if (!status) return;
    status = stream->endofrecord(TRUE) ? 1 : 0;
    if (!status) return;
    // The request is an empty record; the stream must be turned round before the answer can be
    // read. Only its arrival counts, as the value read is not looked at.
    stream->decode();
    int answer = -1;
    status = stream->route(answer) && stream->skiprecord();
}

BinaryControlCommand::BinaryControlCommand(int code, int target, int on, int retries)
    : OutboundTransAction(code, KW_SOCK_STREAM), value(on), retriesLeft(retries)
{
    sourceDaemon = KW_ROUTE_MASTER;
    targetDaemon = target;
}

void BinaryControlCommand::do_command()
{
    if (!status) return;
    const char* name = transaction_name(static_cast<AllCommands>(commandCode));
    dprintfx(D_FULLDEBUG, 0, "Turning %s %s.\n", name, value == 1 ? "on" : "off");
    // Only a value of 1 is sent as 1. Any other, such as 2 or -1, goes out as 0 and is logged as
    // off.
    Element* e = Element::allocate_int(value == 1 ? 1 : 0);
    if (!e->route(*stream)) dprintfx(D_ALWAYS, 0, "Error sending control value for %s command\n", name);
    e->deallocate();
    if (!stream->endofrecord(TRUE)) dprintfx(D_ALWAYS, 0, "Unable to send endofrecord for %s command\n", name);
    stream->decode();
    int answer = -1;
    // Errors while sending are only logged above; success is judged by whether an answer and the
    // end of its record can be read. The answer's value is not examined.
    status = stream->route(answer);
    if (status) status = stream->skiprecord();
}

OutboundTransAction::_reinit_rc BinaryControlCommand::reInit(int)
{
    // With retries given as 2 there are two resends, so three attempts in all; 0 or less means the
    // first failure is final.
    if (retriesLeft <= 0) return REINIT_GIVE_UP;
    retriesLeft--;
    return REINIT_RESEND;
}

// ---------------------------------------------------------------- 121

void DisableSavelogCommandIn::do_command()
{
    static const char* const fn = "virtual void DisableSavelogCommandIn::do_command()";
    dprintfx(0, D_PERF_HI, "@@@ DisableSavelog\n");
    status = stream->skiprecord();
    Master* m = Master::theMaster;
    if (m == nullptr || m->reportSavelogError == 0) return;
    // Cleared before the mail goes out, so the notice is mailed once: a repeat finds 0 above and
    // returns, until something sets the field again.
    m->reportSavelogError = 0;
    Printer* p = Printer::defPrinter();
    vorax_catd cat = p != nullptr ? p->catalogHandle() : nullptr;
    const char* subject = vorax_catgets(cat, 20, 32, "Vorlane Problem\n");
    char body[1024];
    // snprintf cuts a longer text to 1023 characters and always ends it with a null.
    snprintf(body, sizeof body,
             vorax_catgets(cat, 20, 59,
                           "%1$s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving "
                           "log files is disabled.\n"),
             dprintf_command());
    dprintfx(D_ALWAYS, 0, "%s: There is an error attempting to write to the SAVELOG directory\n", fn);
    dprintfx(D_ALWAYS, 0, "%s: Saving log files is disabled\n", fn);
    m->mail_to_admin(subject, body, 0);
}

GetActiveScheddsOutboundTransaction::GetActiveScheddsOutboundTransaction()
    : OutboundTransAction(CMD_GetActiveScheddsCmd, KW_SOCK_STREAM)
{
    sourceDaemon = KW_ROUTE_MASTER;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
}

void GetActiveScheddsOutboundTransaction::do_command()
{
    if (!status) return;
    // The request is an empty record, and ending it is what sends it; without that there is no
    // reply to wait for.
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "Unable to send endofrecord to central manager for active schedd request.\n");
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, 0, "Requesting list of active schedds from central manager.\n");
    stream->decode();
    std::vector<std::string> names;
    for (;;) {
        // The pointer starts at null for each item, as the decoder supplies the element, which is
        // released on both paths below.
        Element* e = nullptr;
        if (!Element::route_decode(*stream, e)) {
            dprintfx(D_ALWAYS, 0, "Unable to receive active schedd name from central manager.\n");
            // The names gathered so far are in a local list, so a reply that breaks off part way
            // leaves the master's list as it was.
            status = 0;
            return;
        }
        // An integer in the place of a name marks the end of the list, so the reply needs no
        // count. Two names followed by an integer take three passes and leave by this break.
        if (e->type() == KWT_INTEGER) {
            e->deallocate();
            break;
        }
        string t;
        // The text is copied out before the element that holds it is released.
        e->to_string(t);
        e->deallocate();
        Machine* m = Machine::find_machine(t.chars());
        // A name for which no machine is found is left out without a message. For one that is
        // found, the lookup's reference is given back at once, since only the name is kept.
        if (m != nullptr) {
            names.push_back(t.chars());
            m->rel_ref("GetActiveScheddsOutboundTransaction");
        }
    }
    stream->skiprecord();
    // An empty result is not passed on: the master keeps the list it had.
    if (!names.empty()) {
        dprintfx(D_FULLDEBUG, 0, "Received %d active schedds from central manager.\n", static_cast<int>(names.size()));
        if (Master::theMaster != nullptr) Master::theMaster->setActiveSchedds(names);
    }
}
