#include "usercmd/preempt_job_inbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "trans/negotiator_cmd.h"

void PreemptJobInboundTransaction::do_command() { refuse_transaction(*this); }

int PreemptJobInboundTransaction::check_step(cmStep* s)
{
    if (!passes_host_filter(s))
        return 0;
    found = 1;
    const char* id = s->id().chars();
    int st = s->state();
    if (preempt_type == PREEMPT_RESUME) {
        if (st == Step::PREEMPTED)
            return 1;
        dprintfx(D_ALWAYS, 0, "Step %s found not preempted by Resume command.\n", id);
        return 0;
    }
    if (st != Step::PENDING && st != Step::STARTING && st != Step::RUNNING && st != Step::PREEMPTED &&
        st != Step::RESUME_PENDING) {
        dprintfx(D_ALWAYS, 0,
                 "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt command, so cannot preempt this step.\n",
                 id);
        return 0;
    }
    int type = ConfigStore::instance().scheduler_type();
    const int backfill = 1, api = 2;
    if (type != backfill && type != api)
        return 1;
    if (s->stepVarsFlags() & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) {
        dprintfx(D_ALWAYS, 0, "Step %s is data stage step, the step will not be preempted.\n", id);
        return 0;
    }
    if (s->preemptable == 0) {
        dprintfx(D_ALWAYS, 0, "Step %s has been marked non preemptable, the step will not be preempted.\n", id);
        return 0;
    }
    // No step carries the suspendable mark yet: it comes with the
    // execution daemons' suspend support.
    const int suspendable = 0;
    if (type != backfill || preempt_method != METHOD_SUSPEND || suspendable)
        return 1;
    dprintfx(D_ALWAYS, 0,
             "Step %s is not suspendable (running on non-darvo machine?), the step will not be preempted.\n", id);
    return 0;
}
