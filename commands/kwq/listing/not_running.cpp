// Why the named job steps are not running.
#include "listing/not_running.h"

#include <cstdlib>
#include <ctime>
#include <strings.h>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/display_record.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/limit_format.h"
#include "kwapi/config/config_store.h"
#include "listing/long_listing.h"
#include "listing/standard_listing.h"
#include "listing/step_status.h"
#include "listing/wlm_stat.h"
#include "records/command/query_parms.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"

int scheduler_is_api = 0;

namespace {

// The attributes the analysis reads.
const int kAnalysisSpecs[] = {22013, 22001, 22009, 23003, 22010, 6001,  40006, 23004, 40007, 40091,
                              40010, 40034, 40075, 40076, 40078, 40107, 40108, 40109, 42073, 42045};

std::string state_text(const _kwq_step* s)
{
    int running = 0, idle = 0;
    return GetStepStatus(s->state, s->flags, 1, &running, &idle, string(s->preempt_text.c_str()));
}

void state_line(const _kwq_step* s) { dprintfx(3, 0, "Step state                       : %1$s\n", state_text(s).c_str()); }

std::string time_text(int when)
{
    char buf[64];
    return NLS_Time_r(when, buf, sizeof buf);
}

}  // namespace

void Print_KWQDS_SimpleBanner(_kwq_step* s)
{
    NewLine();
    dprintfx(0x83, 0, 14, 579, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n", s->id_host.c_str(), s->job_number,
             s->step_number);
}

int NegotiatorFlagCheck(_kwq_step* s)
{
    if (!s) return -1;
    state_line(s);
    Step* st = s->step_obj;
    unsigned int f = st ? st->stepFlags : 0;
    bool toPreempt = st && st->preemptWaitList.size() > 0;
    if (!(f & (0x2000000u | 0x40000000u | 0x20000000u | 0x80u | 0x40u | 0x20u)) && !toPreempt) return 0;
    char* reason = GetNegotiatorMessage(st);
    if (reason && std::string(reason) != "\n") {
        dprintfx(3, 0, "%s", reason);
        if ((f & 0x40000000u) && st->dependency.length() > 0)
            dprintfx(0x83, 0, 14, 185, "The following dependency expression is associated with this job step: %1$s\n",
                     st->dependency.chars());
        StepVars* v = st->stepVars();
        if (v && (v->flags & StepVars::DSTG_APPLICATION) && v->userStepData->dstgDependency.length() > 0)
            dprintfx(0x83, 0, 14, 808,
                     "The following data staging dependency expression is associated with this job step: %1$s\n",
                     v->userStepData->dstgDependency.chars());
        std::free(reason);
        return 1;
    }
    std::free(reason);
    if (toPreempt) {
        dprintfx(0x83, 0, 14, 629,
                 "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n");
        for (int i = 0; i < st->preemptWaitList.size(); i++) dprintfx(3, 0, "\t%s\n", st->preemptWaitList[i].chars());
    }
    return 1;
}

void ShowDeferredDiag(_kwq_step* s)
{
    if (!s) return;
    state_line(s);
    if (s->hold_until > 0 && std::time(nullptr) < s->hold_until)
        dprintfx(0x83, 0, 14, 181, "The job is being held until %1$s\n", time_text(static_cast<int>(s->hold_until)).c_str());
    else
        dprintfx(0x83, 0, 14, 179,
                 "The kwq command is unable to determine the reason why this job step is in this state.\n");
}

void ShowNonWaitingDiag(_kwq_step* s)
{
    if (!s) return;
    state_line(s);
    dprintfx(0x83, 0, 14, 178,
             "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
             "this job step has not been started.\n");
}

int PrintConsResModifyHold(_kwq_step* s)
{
    if (!s || !s->step_obj || !(s->step_obj->stepFlags & Step::FLAG_MODIFY_HOLD)) return 0;
    dprintfx(0x83, 0, 14, 177, "The status of job step is : %1$s\n", state_text(s).c_str());
    NewLine();
    dprintfx(0x83, 0, 14, 810,
             "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the required consumable "
             "resources defined in either the\nresources or node_resources job command file keywords.\n\nIssue the "
             "kwmodify -k command to define the required consumable resources for those keywords.\n");
    NewLine();
    return 1;
}

void AnalyseStep(_kwq_step* s, int longFlag)
{
    if (!s) return;
    bool waiting = s->state == 0 || s->state == 18 || s->state == 19;
    if (longFlag) DisplayStepLong(4, s, 4, s->job ? s->job->job_obj : nullptr);
    Print_KWQDS_SimpleBanner(s);
    if (!waiting) {
        if (!(s->flags & KWQ_SYSTEM_HOLD) || !PrintConsResModifyHold(s)) ShowNonWaitingDiag(s);
        return;
    }
    if (s->state == 18) {
        ShowDeferredDiag(s);
        return;
    }
    if (scheduler_is_api) {
        NewLine();
        dprintfx(0x83, 0, 14, 688,
                 "The configuration keyword SCHEDULER_TYPE is set to API. kwq -s analysis may not be able to provide "
                 "valid diagnostic information when an External Scheduler is used.\n");
        NewLine();
    }
    string messages;
    if (s->step_obj) s->step_obj->getMessages(messages);
    int r = NegotiatorFlagCheck(s);
    // A scale-across step is scheduled, and so explained, by the main
    // cluster: a local cluster points there and says nothing more.
    KwCluster* here = KwConfig::this_cluster;
    StepVars* vars = s->step_obj ? s->step_obj->stepVars() : nullptr;
    if (strcasecmp(s->cluster_option.c_str(), "scale_across") == 0 && here != nullptr && here->isScaleAcrossLocal() &&
        vars != nullptr && (vars->flags & StepVars::SCALE_ACROSS)) {
        if (KwMCluster* main = KwMCluster::getMainCluster()) {
            dprintfx(0x83, 0, 14, 812, "This is a scale-across step: look on the main cluster %1$s for more information.\n",
                     main->name.chars());
            main->rel_ref("static KwMCluster* KwMCluster::getMainCluster()");
        }
        return;
    }
    if (messages.length() == 0) {
        if (!s->requested_res_id.empty()) {
            dprintfx(3, 0, "Requested reservation ID         : %s\n", s->requested_res_id.c_str());
            dprintfx(3, 0, "The reservation does not exist or cannot be used by the step due to permission or resource "
                           "type mismatch related to Hexaspan.\n");
        } else if (!s->reservation_id.empty()) {
            dprintfx(3, 0, "Reservation ID                   : %s\n", s->reservation_id.c_str());
            dprintfx(3, 0, "The step can only start after the reservation becomes active.\n");
        } else if (r == 0) {
            dprintfx(0x83, 0, 14, 821, "This step is waiting to be scheduled.\n");
        }
        return;
    }
    // The negotiator keeps no time of its last look at the step nor a
    // top-dog estimate in the step it sends: the time reads UNKNOWN.
    dprintfx(3, 0, "Considered for scheduling at     : %s\n", time_text(0).c_str());
    dprintfx(3, 0, "\n%s\n", messages.chars());
}

void Process_KWQDS_Query(char** jobs, int jobCount, char** steps, int stepCount, int longFlag)
{
    scheduler_is_api = strcasecmp(ConfigStore::instance().get_string("SCHEDULER_TYPE").c_str(), "API") == 0;
    KwQueryJobs query;
    if (jobCount >= 1) query.setRequest(QueryParms::QUERY_JOBID, jobs);
    if (stepCount >= 1) query.setRequest(QueryParms::QUERY_STEPID, steps);
    if (!longFlag)
        for (int code : kAnalysisSpecs) query.specificationVector().insert(code);
    int count = 0, err = 0;
    if (query_frame) query_frame->toNull();
    Element* e = query.getObjs(KW_CM, activeCM.c_str(), &count, &err);
    if (query_frame) query_frame->toStdout();
    if ((!e && (err == KWQ_NOTHING_MATCHED || err >= 0)) || (e && count == 0)) {
        dprintfx(0x83, 0, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        std::exit(0);
    }
    if (!e) {
        dprintfx(0x83, 0, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 MyName, "Vorax_negotiator", activeCM.c_str());
        std::exit(1);
    }
    for (int n = 0; e && n < count; e = query.nextObj(), n++) {
        KWQ_JOB* j = Create_KWQ_JOB(dynamic_cast<Job*>(e));
        if (!j) continue;
        for (_kwq_step& s : j->steps) AnalyseStep(&s, longFlag);
        Free_KWQ_JOB(j);
    }
}
