#include "cm/negotiator_cmd.h"

#include "foundation/wire/all_commands.h"
#include "cm/cm.h"
#include "cm/cm_step.h"
#include "kwapi/trans/command_driver.h"
#include "records/machine/kw_machine.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

InboundScheddTransAction::~InboundScheddTransAction()
{
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}

void refuse_transaction(InboundTransAction& t)
{
    int code = t.transactionCode();
    t.stream->decode();
    t.stream->skiprecord();
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 3,
             "%1$s: Command %2$s (%3$d) from %4$s is not served by this negotiator yet; the transaction is refused.\n",
             dprintf_command(), transaction_name(static_cast<AllCommands>(code)), code, t.peerName());
    t.status = 0;
}

void refuse_status_update(cmStep* s, int code)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 9,
             "%1$s: The %2$s report for step %3$s is not applied: step status handling is not available yet.\n",
             dprintf_command(), transaction_name(static_cast<AllCommands>(code)), s ? s->id().chars() : "");
}

void register_negotiator_commands(cm& d)
{
    d.registerCommand(7, "JobNew", &CommandDriver<JobNewCommand>::run);
    d.registerCommand(8, "JobRemoved", &CommandDriver<JobRemovedCommand>::run);
    d.registerCommand(9, "JobStarted", &CommandDriver<JobStartedCommand>::run);
    d.registerCommand(10, "JobCompleted", &CommandDriver<JobCompletedCommand>::run);
    d.registerCommand(11, "JobRejected", &CommandDriver<JobRejectedCommand>::run);
    d.registerCommand(12, "JobVacated", &CommandDriver<JobVacatedCommand>::run);
    d.registerCommand(14, "GetActiveScheddsCmd", &CommandDriver<GetActiveScheddsInboundTransaction>::run);
    d.registerCommand(18, "QueryClusters", &CommandDriver<QueryClusters>::run);
    d.registerCommand(19, "ScheddInfo", &CommandDriver<ScheddInfoInboundTransaction>::run);
    d.registerCommand(20, "StartdInfo", &CommandDriver<StartdInfoInboundTransaction>::run);
    d.registerCommand(21, "CleanMachCmd", &CommandDriver<CleanMachCommand>::run);
    d.registerCommand(22, "ScheddReset", &CommandDriver<ScheddResetCommand>::run);
    d.registerCommand(23, "ScheddInfo", &CommandDriver<ScheddInfoCommand>::run);
    d.registerCommand(24, "ScheddShutdown", &CommandDriver<ScheddShutdownCommand>::run);
    d.registerCommand(27, "StartdShutdown", &CommandDriver<StartdShutdownCommand>::run);
    d.registerCommand(31, "QueryJobs", &CommandDriver<QueryJobs>::run);
    d.registerCommand(32, "QueryMachines", &CommandDriver<QueryMachines>::run);
    d.registerCommand(35, "ModifyJob", &CommandDriver<ModifyJobInboundTransaction>::run);
    d.registerCommand(38, "Prio", &CommandDriver<PrioCommand>::run);
    d.registerCommand(39, "Remove", &CommandDriver<RemoveCommand>::run);
    d.registerCommand(40, "Hold", &CommandDriver<HoldCommand>::run);
    d.registerCommand(41, "OrderUser", &CommandDriver<OrderUserCommand>::run);
    d.registerCommand(42, "OrderJob", &CommandDriver<OrderJobCommand>::run);
    d.registerCommand(82, "DaemonInfo", &CommandDriver<DaemonInfoInboundTransaction>::run);
    d.registerCommand(84, "Start", &CommandDriver<StartCommand>::run);
    d.registerCommand(90, "StepLimitCmd", &CommandDriver<StepLimitInboundTransaction>::run);
    d.registerCommand(93, "CkptUpdate", &CommandDriver<CmCkptUpdateInboundTransaction>::run);
    d.registerCommand(95, "PreemptJob", &CommandDriver<PreemptJobInboundTransaction>::run);
    d.registerCommand(98, "PreemptedJob", &CommandDriver<JobPreemptedInboundTransaction>::run);
    d.registerCommand(99, "ResumedJob", &CommandDriver<JobResumedInboundTransaction>::run);
    d.registerCommand(114, "StartingJob", &CommandDriver<JobStartingInboundTransaction>::run);
    d.registerCommand(119, "QueryClasses", &CommandDriver<QueryClassesInboundTransaction>::run);
    d.registerCommand(120, "SendAllAdapters", &CommandDriver<SendAllAdaptersInboundTransaction>::run);
    d.registerCommand(123, "MakeReservation", &CommandDriver<MakeReservationInboundTransaction>::run);
    d.registerCommand(124, "ChangeReservation", &CommandDriver<ChangeReservationInboundTransaction>::run);
    d.registerCommand(125, "RemoveReservation", &CommandDriver<RemoveReservationInboundTransaction>::run);
    d.registerCommand(126, "JobBind", &CommandDriver<JobBindInboundTransaction>::run);
    d.registerCommand(127, "QueryReservations", &CommandDriver<QueryReservationsInboundTransaction>::run);
    d.registerCommand(132, "ReservationSync", &CommandDriver<ReservationSyncInboundTransaction>::run);
    d.registerCommand(134, "RunScheduler", &CommandDriver<RunSchedulerInboundTransaction>::run);
    d.registerCommand(143, "MoveJob", &CommandDriver<MoveJobInboundTransaction>::run);
    d.registerCommand(147, "QueryJobSchedd", &CommandDriver<QueryJobs>::run);
    d.registerCommand(150, "QueryHexaspanOne", &CommandDriver<QueryHexaspanOne>::run);
    d.registerCommand(153, "sendFairShareData", &CommandDriver<SendFairShareDataInboundTransaction>::run);
    d.registerCommand(154, "QueryFairShare", &CommandDriver<QueryFairShareInboundTransaction>::run);
    d.registerCommand(155, "FairShareOrder", &CommandDriver<FairShareOrderInboundTransaction>::run);
    d.registerCommand(156, "MoveSpoolJobs", &CommandDriver<MoveSpoolJobsInboundTransaction>::run);
    d.registerCommand(169, "SendDaemonsRunsHere", &CommandDriver<SendCMDaemonsRunsHereInboundTransaction>::run);
    d.registerCommand(171, "RecurringJobArrived", &CommandDriver<RecurringJobArrivedCommand>::run);
    d.registerCommand(172, "MetaCmd", &CommandDriver<MetaInboundTransaction>::run);
    d.registerCommand(174, "RemoteJobRejected", &CommandDriver<JobRejectedCommand>::run);
    d.registerCommand(175, "RemoteJobStarted", &CommandDriver<JobStartedCommand>::run);
    d.registerCommand(176, "RemoteJobRemoved", &CommandDriver<JobRemovedCommand>::run);
    d.registerCommand(177, "RemoteJobVacated", &CommandDriver<JobVacatedCommand>::run);
    d.registerCommand(178, "RemoteJobCompleted", &CommandDriver<JobCompletedCommand>::run);
    d.registerCommand(179, "RemoteStartingJob", &CommandDriver<JobStartingInboundTransaction>::run);
    d.registerCommand(180, "RemoteScheddReset", &CommandDriver<ScheddResetCommand>::run);
    d.registerCommand(183, "DistributeFailCmd", &CommandDriver<DistributeFailInboundTransaction>::run);
    d.registerCommand(184, "PollingLocalCMCmd", &CommandDriver<PollingLocalCMInboundTransaction>::run);
    d.registerCommand(185, "LocalCMResetCmd", &CommandDriver<LocalCMResetInboundTransaction>::run);
    d.registerCommand(186, "LocalCMShutdownCmd", &CommandDriver<LocalCMShutdownInboundTransaction>::run);
    // Code 21 is registered a second time with the same name and class.
    d.registerCommand(21, "CleanMachCmd", &CommandDriver<CleanMachCommand>::run);
}
