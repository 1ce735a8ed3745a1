// The flat copies of queried jobs and steps.
#include "listing/kwq_step.h"

#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"

KWQ_JOB* Create_KWQ_JOB(Job* job)
{
    if (!job) return nullptr;
    _kwq_job* j = new _kwq_job();
    j->id_host = job->scheddHost().length() ? job->scheddHost().chars() : job->submitHost().chars();
    j->job_number = job->number();
    j->owner = job->credential() ? job->credential()->uname.chars() : "";
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* js = job->stepList.steps.next(cur); js; js = job->stepList.steps.next(cur)) {
        Step* s = dynamic_cast<Step*>(js);
        if (!s) continue;
        _kwq_step k;
        k.step_number = s->number;
        k.state = s->state();
        unsigned int f = s->stepFlags;
        if (f & Step::USER_HOLD) k.flags |= KWQ_USER_HOLD;
        if (f & Step::SYSTEM_HOLD) k.flags |= KWQ_SYSTEM_HOLD;
        if (f & Step::MOVEJOB_HOLD) k.flags |= KWQ_MOVEJOB_HOLD;
        if (s->ckptRunning) k.flags |= KWQ_CHECKPOINTING;
        k.preempt_text = s->preemptionText.chars();
        k.q_sysprio = s->q_sysprio;
        // The step's own priority: the central manager's priority orders
        // change it; its variables keep what the job command file asked.
        k.user_priority = s->prio;
        k.step_type = s->mode;
        k.queue_date = s->queue_date;
        if (StepVars* v = s->stepVars()) {
            k.class_name = v->jobClass.chars();
            k.cluster_option = v->cluster_option.chars();
        }
        Step::MachineCursor mc = nullptr;
        for (KwMachine* m = s->getFirstMachine(mc); m; m = s->getNextMachine(mc)) k.machines.push_back(m->name.chars());
        if (j->queue_date == 0 || (k.queue_date && k.queue_date < j->queue_date)) j->queue_date = k.queue_date;
        j->steps.push_back(k);
    }
    for (_kwq_step& k : j->steps) k.job = j;
    return j;
}

void Free_KWQ_JOB(KWQ_JOB* job) { delete job; }
