/*
 * Handles the execution daemon's machine-wide commands and registers its whole command table.
 * register_startd_commands ties each code to a handler and to the class of sender admitted, so a
 * handler starts with its sender already checked and adds only narrower tests. The handlers shown
 * read their record from the stream, set status, and act on the one shared Startd object, doing
 * without it when it is null. The two address functions tell whether a peer is on this host, by
 * socket family first and then by loopback and interface addresses.
 */
#include "protocol/inbound_startd.h"

#include "records/command/query_parms.h"

#include "core/startd.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <string>

#include "foundation/wire/identity.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "ckpt/startd_ckpt.h"
#include "kwapi/net/kw_rate_limit.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "protocol/hierarchical_acct_update_inbound_transaction.h"
#include "protocol/hierarchical_status_update_inbound_transaction.h"
#include "protocol/move_spool_jobs_inbound_transaction.h"
#include "protocol/pass_open_socket_command.h"
#include "protocol/send_context_outbound_transaction.h"
#include "protocol/starter_commands.h"
#include "protocol/startd_job_cmd.h"
#include "protocol/startd_job_start_order.h"
#include "protocol/node_orders.h"
#include "protocol/query_job_inbound_transaction.h"

// Nonzero refuses the command. Without a daemon object the filter lets it pass, which is why the
// handlers test theStartd themselves.
int InboundStartd::commandFilter()
{
    return Startd::theStartd != nullptr ? Startd::theStartd->isShuttingDown() : 0;
}

void RequestUpdateInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ SendContextCmd\n");
    // The request carries no fields, so the record is skipped before the sender is judged. status
    // is 1 from here on, for a refused sender too: the refusal shows in the log, not in the
    // status.
    stream->decode();
    stream->skiprecord();
    status = 1;
    Startd* d = Startd::theStartd;
    // Any authenticated user may ask; only an administrator (VORAX_ADMIN)
    // or a daemon of the cluster is obeyed.
    const Identity& id = stream->identity();
    if (d != nullptr && !id.isAdministrator() && !d->privilegedUid(static_cast<unsigned int>(id.uid()))) {
        string who;
        who.sprintf("%s (uid %d) at %s", id.getIdentity(), static_cast<int>(id.uid()), peerName());
        int suppressed = 0;
        // The limiter is keyed by the name, uid and host together, so one sender's repeated
        // refusals do not silence the line for another. It decides about the log line only; the
        // return below refuses the request either way.
        if (d->streamRefusalLimiter().admit(std::string(who.chars()), suppressed))
            dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 2, "%1$s: Connection from %2$s refused: %3$s\n", dprintf_command(),
                     who.chars(), "SendContextCmd (80) is obeyed for an administrator only");
        return;
    }
    // The change bits are set before the early update is asked for, so that the update finds them
    // set. The machine's lock is given back first and is not held across earlyUpdate.
    if (d != nullptr && d->machine() != nullptr) {
        d->machine()->readLock(__PRETTY_FUNCTION__);
        d->machine()->setChangebits();
        d->machine()->releaseLock(__PRETTY_FUNCTION__);
        d->earlyUpdate();
    }
}

// Text that is neither an IPv4 nor an IPv6 address gives 0, the empty string included, and so does
// a failure to list the interfaces: what cannot be established counts as not local.
int is_local_address(const std::string& numeric)
{
    std::string a = numeric;
    if (a.compare(0, 7, "::ffff:") == 0)
        a = a.substr(7);
    struct in_addr v4;
    struct in6_addr v6;
    int family = 0;
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) == 127)
            return 1;
        family = AF_INET;
    } else if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return 1;
        family = AF_INET6;
    } else {
        return 0;
    }
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return 0;
    int found = 0;
    for (struct ifaddrs* i = all; i != nullptr && !found; i = i->ifa_next) {
        // getifaddrs lists interfaces that have no address with a null ifa_addr, so the pointer is
        // tested before its family. The family test also makes the casts below valid.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family)
            continue;
        // Both sides are in network byte order, so they are compared without conversion.
        if (family == AF_INET)
            found = reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        else
            found = memcmp(&reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
    // The list belongs to the caller of getifaddrs; the loop ends through its condition and not by
    // a return, so this is reached on a match as well.
    freeifaddrs(all);
    return found;
}

// A negative descriptor or one without a peer gives 0. sockaddr_storage is large enough for any
// address family, so the family can be read before it is known.
int connection_is_local(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (fd < 0 || getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
        return 0;
    // A Unix-domain socket connects processes of one host and has no numeric address to compare,
    // so it is settled here.
    if (ss.ss_family == AF_UNIX)
        return 1;
    return is_local_address(StartdJobStartOrder::numericPeer(fd));
}

void DrainInboundTransaction::do_command()
{
    // Its class admits only a daemon of this machine (the master); the
    // order itself sends the machine's new state.
    status = obey_machine_order(stream, "@@@ DrainStartd\n",
                                [](StarterTable& t) { t.drain(StarterTable::DRAIN_ORDINARY); });
}

// Differs from the drain only in the trace line and the table call handed to obey_machine_order,
// whose result becomes the status in both.
void ResumeInboundTransaction::do_command()
{
    status = obey_machine_order(stream, "@@@ ResumeStartd\n", [](StarterTable& t) { t.resume(); });
}

void VerifyActiveInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ VerifyStartdCmd\n");
    stream->decode();
    stream->skiprecord();
    // Set before the daemon is looked for, so the command counts as done even when there is no
    // daemon to verify anything.
    status = 1;
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return;
    // Its class admits a daemon of the central manager in force only
    // (Startd::commandPeerFits).
    dprintfx(D_ALWAYS, 0, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
    dprintfx(D_ALWAYS, 0, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
    d->starter_table.verifySteps();
}

void CMnotifyCommand::do_command()
{
    static const char* const fn = "virtual void CMnotifyCommand::do_command()";
    stream->decode();
    if (!stream->route(cmName)) {
        dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Can't receive CM name from master.\n");
        status = 0;
        return;
    }
    stream->skiprecord();
    status = 1;
    dprintfx(0, D_PERF_HI, "@@@ CMnotifyStartd cm %s\n", cmName.chars());
    // Its class admits a daemon of this machine (the master) only.
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return;
    // A host name: letters, digits, '.', '-', ':' (an address), '_'.
    std::string name = cmName.chars();
    // Accepts 1 to 255 characters. An empty name fails here, since the loop below would have
    // nothing to reject.
    int valid = !name.empty() && name.size() < 256;
    // One bad character makes the name invalid for good: "cm-1.site" passes, "cm 1" fails at the
    // space. The cast matters because isalnum is undefined for negative values, which a plain char
    // can hold. A rejected name changes nothing, though status stays 1.
    for (char c : name)
        valid = valid && (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_');
    if (!valid) {
        dprintfx(D_ALWAYS, 0, "CM_NOTIFY: \"%s\" is not a host name; the central manager is not changed.\n",
                 cmName.chars());
        return;
    }
    dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Received new central manager %s.\n", cmName.chars());
    // The write lock covers the change of manager alone and is released before anything is queued.
    // The reports come after it because they are meant for the new manager.
    d->configWriteLock(fn);
    d->centralManagerChange(name);
    d->configUnlock(fn);
    d->queueCollector(new SendAllAdaptersOutboundTransaction(d->machine()));
    d->earlyUpdate();
}

void XEventCommand::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ XEvent\n");
    dprintfx(D_STARTD, 0, "X_EVENT_NOTIFICATION: Starting.\n");
    stream->decode();
    status = stream->skiprecord();
    // Runs whether or not the record could be skipped; a failed read shows only in status.
    if (Startd::theStartd != nullptr)
        Startd::theStartd->xEvent();
    dprintfx(D_STARTD, 0, "X_EVENT_NOTIFICATION: Completed.\n");
}

void DaemonInfoCommand::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ DaemonInfoCmd\n");
    QueryParms* q = new QueryParms(0);
    // The reference is taken before decoding and dropped on both ways out, so a new return in this
    // method must drop it too.
    q->get_ref("DaemonInfoCommand");
    Element* slot = q;
    stream->decode();
    // The decoder gets the pointer by reference and may put another object in it. Only a result
    // still in q counts, because the flags are read from q below.
    status = Element::route_decode(*stream, slot) && slot == q;
    if (!status) {
        dprintfx(D_ALWAYS, 0, "DaemonInfoCommand: Failure routing QueryParms.\n");
        // An object the decoder put in place of q has no other owner here, so it is discarded
        // separately; q itself goes through its reference.
        if (slot != nullptr && slot != q) slot->deallocate();
        q->rel_ref("DaemonInfoCommand");
        return;
    }
    stream->skiprecord();
    // Without QUERY_PERF, or without a daemon, nothing is sent back, yet status keeps the 1 from
    // the successful decode.
    if ((q->queryFlags & QueryParms::QUERY_PERF) && Startd::theStartd != nullptr) {
        Startd::theStartd->performanceDataRequest(*stream);
    } else {
        dprintfx(D_ALWAYS, 0, "DaemonInfoCommand: Query flag was not QUERY_PERF.\n");
        dprintfx(D_ALWAYS, 0, "DaemonInfoCommand: Transaction not performed.\n");
    }
    q->rel_ref("DaemonInfoCommand");
}

void register_startd_commands(Startd& d)
{
    // Who may send each code is part of its entry: the layer refuses any
    // other sender before a handler runs (see the header).
    typedef CommandPrivilege P;
    // Each entry holds the wire code, the name, the driver made for the handler's class, and the
    // senders admitted. The class can be wider than what the handler obeys: 80 is open to users
    // but acts for administrators and daemons, and 158 is open to the cluster but is taken from a
    // direct child only. Loosening a class therefore leaves the handler's own test, if it has one,
    // as the only check.
    const CommandRegistration entries[] = {
        {3, "JobStart", &CommandDriver<JobStartInboundTransaction>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {17, "RmStartdFilesTx", &CommandDriver<RmStartdFilesInboundTransaction>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {28, "XEvent", &CommandDriver<XEventCommand>::run, P::DAEMON_ONLY_LOCAL},
        {31, "queryJobs", &CommandDriver<QueryJobInboundTransaction>::run, P::QUERY},
        {35, "ExtendWallClockLimits", &CommandDriver<ExtendWallClockLimitsInboundTransaction>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {45, "DrainStartd", &CommandDriver<DrainInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
        {46, "ResumeStartd", &CommandDriver<ResumeInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
        {47, "FlushStartd", &CommandDriver<FlushInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
        {48, "SuspendStartd", &CommandDriver<SuspendInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
        {50, "VerifyStartdCmd", &CommandDriver<VerifyActiveInboundTransaction>::run, P::DAEMON_ONLY_FROM_CM},
        {53, "KillJob", &CommandDriver<KillJobCommand>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {55, "VerifyJob", &CommandDriver<VerifyJobCommand>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {56, "VacateJob", &CommandDriver<VacateJobCommand>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {61, "AcctEventStartd", &CommandDriver<AcctEventCommand>::run, P::DAEMON_ONLY_LOCAL},
        {63, "JobStatus", &CommandDriver<StatusUpdateInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
        {64, "InitiateExec", &CommandDriver<InitiateExecInboundCommand>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {67, "CMnotifyStartd", &CommandDriver<CMnotifyCommand>::run, P::DAEMON_ONLY_LOCAL},
        {76, "PassOpenSocketStartd", &CommandDriver<PassOpenSocketCommand>::run, P::USER_REQUEST},
        {80, "SendContextCmd", &CommandDriver<RequestUpdateInboundTransaction>::run, P::USER_REQUEST},
        {82, "DaemonInfoCmd", &CommandDriver<DaemonInfoCommand>::run, P::QUERY},
        {85, "DrainClass", &CommandDriver<DrainClassInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
        {86, "ResumeClass", &CommandDriver<ResumeClassInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
        {88, "SendJobStepCmd", &CommandDriver<SendJobStepInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
        {89, "CompleteJob", &CommandDriver<CompleteJobInboundCommand>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {90, "StepLimitCmd", &CommandDriver<StepLimitCommand>::run, P::DAEMON_ONLY_FROM_CM},
        {92, "SwitchTableFailureCmd", &CommandDriver<SwitchTableFailureInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
        {93, "CkptUpdate", &CommandDriver<StartdCkptUpdateInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
        {94, "CkptOrder", &CommandDriver<StartdCkptOrderInboundTransaction>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {95, "JobPreempt", &CommandDriver<JobPreemptCommand>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {96, "JobResume", &CommandDriver<JobResumeCommand>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {97, "QueryWlmStatCmd", &CommandDriver<WlmStatCommand>::run, P::QUERY},
        {103, "HierarchicalMessageCmd", &CommandDriver<StartdHierarchicalMessageIn>::run,
         P::DAEMON_ONLY_FROM_CLUSTER},
        {117, "UserTasksTerminatedTx", &CommandDriver<UserTasksTerminatedInboundTransaction>::run,
         P::DAEMON_ONLY_LOCAL},
        {129, "AvailableStarterCmd", &CommandDriver<AvailableStarterInboundTransaction>::run, P::DAEMON_ONLY_LOCAL},
        {130, "SpawnParallelTaskManager", &CommandDriver<SpawnParallelTaskManagerInboundTransaction>::run,
         P::USER_REQUEST},
        {156, "MoveSpoolJobsCmd", &CommandDriver<MoveSpoolJobsInboundTransaction>::run, P::DAEMON_ONLY_FROM_SCHEDD},
        {158, "HierarchicalStatusCmd", &CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run,
         P::DAEMON_ONLY_FROM_CLUSTER},
        {160, "HierarchicalAcctCmd", &CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run,
         P::DAEMON_ONLY_FROM_CLUSTER},
        {167, "SpawnMpichParallelTaskCmd", &CommandDriver<SpawnMpichParallelTaskInboundTransaction>::run,
         P::USER_REQUEST},
    };
    d.registerCommands(entries);
}
