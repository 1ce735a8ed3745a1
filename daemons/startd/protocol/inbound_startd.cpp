#include "protocol/inbound_startd.h"

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "protocol/starter_commands.h"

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
    reg<3>(d, "JobStart");
    reg<17>(d, "RmStartdFilesTx");
    reg<28>(d, "XEvent");
    reg<31>(d, "queryJobs");
    reg<35>(d, "ExtendWallClockLimits");
    reg<45>(d, "DrainStartd");
    reg<46>(d, "ResumeStartd");
    reg<47>(d, "FlushStartd");
    reg<48>(d, "SuspendStartd");
    reg<50>(d, "VerifyStartdCmd");
    reg<53>(d, "KillJob");
    reg<55>(d, "VerifyJob");
    reg<56>(d, "VacateJob");
    reg<61>(d, "AcctEventStartd");
    d.registerCommand(63, "JobStatus", &CommandDriver<StatusUpdateInboundTransaction>::run);
    reg<64>(d, "InitiateExec");
    reg<67>(d, "CMnotifyStartd");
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
    d.registerCommand(103, "HierarchicalMessageCmd", &CommandDriver<HierarchicalMessageIn>::run);
    d.registerCommand(117, "UserTasksTerminatedTx", &CommandDriver<UserTasksTerminatedInboundTransaction>::run);
    reg<129>(d, "AvailableStarterCmd");
    reg<130>(d, "SpawnParallelTaskManager");
    reg<156>(d, "MoveSpoolJobsCmd");
    reg<158>(d, "HierarchicalStatusCmd");
    reg<160>(d, "HierarchicalAcctCmd");
    reg<167>(d, "SpawnMpichParallelTaskCmd");
}
