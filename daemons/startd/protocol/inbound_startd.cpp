#include "protocol/inbound_startd.h"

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
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "protocol/send_context_outbound_transaction.h"
#include "protocol/starter_commands.h"
#include "protocol/startd_job_cmd.h"
#include "protocol/startd_job_start_order.h"

int InboundStartd::commandFilter()
{
    return Startd::theStartd != nullptr ? Startd::theStartd->isShuttingDown() : 0;
}

void RequestUpdateInboundTransaction::do_command()
{
    dprintfx(D_ALWAYS, 0, "@@@ SendContextCmd\n");
    stream->decode();
    stream->skiprecord();
    Startd* d = Startd::theStartd;
    if (d != nullptr && d->machine() != nullptr) {
        d->machine()->machineLock.pr();
        d->machine()->setChangebits();
        d->machine()->machineLock.v();
        d->earlyUpdate();
    }
    status = 1;
}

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
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family)
            continue;
        if (family == AF_INET)
            found = reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        else
            found = memcmp(&reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
    freeifaddrs(all);
    return found;
}

int connection_is_local(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (fd < 0 || getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_UNIX)
        return 1;
    return is_local_address(StartdJobStartOrder::numericPeer(fd));
}

int from_local_master(KwStream& s, const char* what)
{
    const Identity& id = s.identity();
    Startd* d = Startd::theStartd;
    int local = id.source() == Identity::PEERCRED ||
                (id.source() == Identity::MUNGE &&
                 (strcmp(id.host(), "localhost") == 0 || (d && strcmp(id.host(), d->hostName()) == 0)) &&
                 connection_is_local(s.get_fd()));
    int ok = local && d != nullptr && d->privilegedUid(id.uid());
    if (!ok)
        dprintfx(D_ALWAYS, 0, "%s from %s refused: only this machine's master may order it.\n", what,
                 id.getIdentity());
    return ok;
}

namespace {

void answer(KwStream* s, int v, int& status)
{
    s->encode();
    status = s->route(v) && s->endofrecord(TRUE);
}

}  // namespace

namespace {

// Reads the (empty) order, obeys it when the local master sent it, answers.
template <class Action>
int obey_master_order(KwStream* s, const char* what, Action act)
{
    dprintfx(D_ALWAYS, 0, "@@@ %s\n", what);
    s->decode();
    s->skiprecord();
    int ok = from_local_master(*s, what);
    // The order itself sends the machine's new state.
    if (ok)
        act(Startd::theStartd->starter_table);
    int status = 0;
    answer(s, ok ? 1 : -1, status);
    return status;
}

}  // namespace

void DrainInboundTransaction::do_command()
{
    status = obey_master_order(stream, "DrainStartd",
                               [](StarterTable& t) { t.drain(StarterTable::DRAIN_ORDINARY); });
}

void ResumeInboundTransaction::do_command()
{
    status = obey_master_order(stream, "ResumeStartd", [](StarterTable& t) { t.resume(); });
}

void VerifyActiveInboundTransaction::do_command()
{
    static const char* const fn = "virtual void VerifyActiveInboundTransaction::do_command()";
    dprintfx(D_ALWAYS, 0, "@@@ VerifyStartdCmd\n");
    stream->decode();
    stream->skiprecord();
    status = 1;
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return;
    d->configReadLock(fn);
    std::string cm = d->cmHost;
    d->configUnlock(fn);
    const Identity& id = stream->identity();
    std::string peer = StartdJobStartOrder::numericPeer(stream->get_fd());
    if (id.source() != Identity::MUNGE || !d->privilegedUid(id.uid()) || !StartdJobStartOrder::isAddressOf(peer, cm)) {
        dprintfx(D_ALWAYS, 0, "VERIFY_ACTIVE: request from %s (%s) refused: not the central manager %s.\n",
                 id.getIdentity(), peer.empty() ? "unknown address" : peer.c_str(), cm.c_str());
        return;
    }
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
    dprintfx(D_ALWAYS, 0, "@@@ CMnotifyStartd cm %s\n", cmName.chars());
    Startd* d = Startd::theStartd;
    if (d == nullptr || !from_local_master(*stream, "CMnotifyStartd"))
        return;
    // A host name: letters, digits, '.', '-', ':' (an address), '_'.
    std::string name = cmName.chars();
    int valid = !name.empty() && name.size() < 256;
    for (char c : name)
        valid = valid && (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_');
    if (!valid) {
        dprintfx(D_ALWAYS, 0, "CM_NOTIFY: \"%s\" is not a host name; the central manager is not changed.\n",
                 cmName.chars());
        return;
    }
    dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Received new central manager %s.\n", cmName.chars());
    d->configWriteLock(fn);
    d->centralManagerChange(name);
    d->configUnlock(fn);
    d->queueCollector(new SendAllAdaptersOutboundTransaction(d->machine()));
    d->earlyUpdate();
}

namespace {

// A command whose handling is not built in this daemon yet: the request is
// read off, the refusal logged with the command's name, and the sender
// told -1.
template <int Code>
class NotYetServed : public InboundStartd {
public:
    NotYetServed(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override
    {
        const CommandTableEntry* e =
            NetProcess::theNetProcess ? NetProcess::theNetProcess->commandTable()->lookup(Code) : nullptr;
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 12,
                 "%1$s: %2$s requests are not served by this daemon yet; request from %3$s refused.\n",
                 dprintf_command(), e ? e->name.chars() : "unknown", peerName());
        stream->decode();
        if (!stream->skiprecord()) {
            status = 0;
            return;
        }
        int answer = -1;
        stream->encode();
        status = xdr_int(stream->xdr(), &answer) && stream->endofrecord(TRUE);
    }
};

template <int Code>
void reg(Startd& d, const char* name)
{
    d.registerCommand(Code, name, &CommandDriver<NotYetServed<Code>>::run);
}

}  // namespace

void register_startd_commands(Startd& d)
{
    d.registerCommand(3, "JobStart", &CommandDriver<JobStartInboundTransaction>::run);
    reg<17>(d, "RmStartdFilesTx");
    reg<28>(d, "XEvent");
    reg<31>(d, "queryJobs");
    reg<35>(d, "ExtendWallClockLimits");
    d.registerCommand(45, "DrainStartd", &CommandDriver<DrainInboundTransaction>::run);
    d.registerCommand(46, "ResumeStartd", &CommandDriver<ResumeInboundTransaction>::run);
    reg<47>(d, "FlushStartd");
    reg<48>(d, "SuspendStartd");
    d.registerCommand(50, "VerifyStartdCmd", &CommandDriver<VerifyActiveInboundTransaction>::run);
    d.registerCommand(53, "KillJob", &CommandDriver<KillJobCommand>::run);
    d.registerCommand(55, "VerifyJob", &CommandDriver<VerifyJobCommand>::run);
    d.registerCommand(56, "VacateJob", &CommandDriver<VacateJobCommand>::run);
    reg<61>(d, "AcctEventStartd");
    d.registerCommand(63, "JobStatus", &CommandDriver<StatusUpdateInboundTransaction>::run);
    reg<64>(d, "InitiateExec");
    d.registerCommand(67, "CMnotifyStartd", &CommandDriver<CMnotifyCommand>::run);
    reg<76>(d, "PassOpenSocketStartd");
    d.registerCommand(80, "SendContextCmd", &CommandDriver<RequestUpdateInboundTransaction>::run);
    reg<82>(d, "DaemonInfoCmd");
    reg<85>(d, "DrainClass");
    reg<86>(d, "ResumeClass");
    d.registerCommand(88, "SendJobStepCmd", &CommandDriver<SendJobStepInboundTransaction>::run);
    reg<89>(d, "CompleteJob");
    reg<90>(d, "StepLimitCmd");
    reg<92>(d, "SwitchTableFailureCmd");
    reg<93>(d, "CkptUpdate");
    reg<94>(d, "CkptOrder");
    reg<95>(d, "JobPreempt");
    reg<96>(d, "JobResume");
    reg<97>(d, "QueryWlmStatCmd");
    d.registerCommand(103, "HierarchicalMessageCmd", &CommandDriver<StartdHierarchicalMessageIn>::run);
    d.registerCommand(117, "UserTasksTerminatedTx", &CommandDriver<UserTasksTerminatedInboundTransaction>::run);
    d.registerCommand(129, "AvailableStarterCmd", &CommandDriver<AvailableStarterInboundTransaction>::run);
    reg<130>(d, "SpawnParallelTaskManager");
    reg<156>(d, "MoveSpoolJobsCmd");
    reg<158>(d, "HierarchicalStatusCmd");
    reg<160>(d, "HierarchicalAcctCmd");
    reg<167>(d, "SpawnMpichParallelTaskCmd");
}
