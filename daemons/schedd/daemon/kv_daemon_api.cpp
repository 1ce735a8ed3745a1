// The notices to the API processes of interactive jobs, and the ending of
// the other coscheduled steps of a job.
#include "daemon/kv_daemon.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/job/job_step.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/api_notify_outbound_transaction.h"
#include "trans/vimbre_event_outbound_transaction.h"

namespace {

// The machine of the step's submitting host, referenced; null when there
// is none.
KwMachine* submitting_machine(Job* job)
{
    if (job == nullptr || job->submitHost().empty()) return nullptr;
    return dynamic_cast<KwMachine*>(Machine::get_machine(job->submitHost().chars()));
}

}  // namespace

void KvDaemon::tellAPI(ScheddStep* ss)
{
    KvStep* st = ss ? ss->step() : nullptr;
    if (st == nullptr) return;
    const char* state = st->stateName();
    Job* job = st->job();
    KwMachine* m = submitting_machine(job);
    const char* host = job ? job->submitHost().chars() : "";
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "tellAPI: Unable to send state %s to %s.\n", state, host);
        return;
    }
    VimbreEventOutboundTransaction* t = new VimbreEventOutboundTransaction(ss, *this);
    m->queueTransaction("API", job->apiPort, t, KW_SOCK_STREAM, 0);
    dprintfx(D_SCHEDD, 0, "tellAPI: Sent state %s to %s.\n", state, host);
    m->rel_ref("tellAPI");
}

void KvDaemon::tellISS(ScheddStep* ss)
{
    KvStep* st = ss ? ss->step() : nullptr;
    if (st == nullptr) return;
    Job* job = st->job();
    KwMachine* m = submitting_machine(job);
    const char* host = job ? job->submitHost().chars() : "";
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", host);
        return;
    }
    APINotifyOutboundTransaction* t = new APINotifyOutboundTransaction(ss, *this, m);
    if (m->queueTransaction("API", job->apiPort, t, KW_SOCK_STREAM, 0))
        dprintfx(D_SCHEDD, 0, "tellISS: Sending APINotifyOutboundTx to %s.\n", host);
    else
        dprintfx(D_ALWAYS, 0, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", host);
    m->rel_ref("tellISS");
}

void KvDaemon::terminateCoscheduleSteps(ScheddStep* ss, int status)
{
    static const char* const fn = "void KvDaemon::terminateCoscheduleSteps(ScheddStep*, Status::state_code)";
    ScheddJob* rec = ss ? ss->job() : nullptr;
    KvStep* st = ss ? ss->step() : nullptr;
    Job* job = st ? st->job() : nullptr;
    if (rec == nullptr || job == nullptr) return;
    rec->get_ref(fn);
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* js = job->getFirstCoscheduleStep(cur); js; js = job->getNextCoscheduleStep(cur)) {
        Step* other = dynamic_cast<Step*>(js);
        ScheddStep* os = other ? findStep(other->id(), fn) : nullptr;
        if (os == nullptr) continue;
        if (os == ss) {
            os->rel_stepRef(fn);
            continue;
        }
        // The reference found goes to the thread, which drops it.
        int* code = new int(status);
        int rc = startInBackground([os, code] { terminateCoscheduleStepThread(os, code); },
                                   "terminateCoscheduleStepThread");
        if (rc < 0) {
            dprintfx(D_ALWAYS, 0, "%s: Cannot start thread to terminate step %s.  rc = %d\n", fn,
                     other->id().chars(), rc);
            delete code;
            os->rel_stepRef(fn);
        }
    }
    schedd_job_release(rec, fn);
}

void KvDaemon::terminateCoscheduleStepThread(void* step, void* status)
{
    static const char* const fn = "static void KvDaemon::terminateCoscheduleStepThread(void*, void*)";
    ScheddStep* ss = static_cast<ScheddStep*>(step);
    int* code = static_cast<int*>(status);
    int s = *code;
    delete code;
    ss->Lock(fn);
    KvStep* st = ss->step();
    int act = 0;
    switch (st ? st->state() : -1) {
    case Step::IDLE: case Step::REJECT_PENDING: case Step::VACATE_PENDING: case Step::HOLD: case Step::NOT_QUEUED:
        act = s != Status::VACATED;
        break;
    case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::PREEMPTED: case Step::PREEMPT_PENDING:
    case Step::RESUME_PENDING:
        act = 1;
        break;
    default: break;
    }
    KvDaemon* d = theKvDaemon;
    if (act && d) {
        if (s == Status::REMOVED) {
            dprintfx(D_ALWAYS, 0,
                     "%s: Step %s is being removed because a coschedule step was removed by a Vorax_startd or "
                     "Vorax_starter process\n",
                     fn, ss->id().chars());
            d->removeStep(ss);
        } else if (s == Status::VACATED) {
            dprintfx(D_ALWAYS, 0,
                     "%s: Step %s is being vacated because a coschedule step was rejected or vacated by a "
                     "Vorax_startd or Vorax_starter process\n",
                     fn, ss->id().chars());
            d->vacateStep(ss);
        }
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}
