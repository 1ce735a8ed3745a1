// RecurringJobArrived (171): the next occurrence of a recurring job.
#include "trans/recurring_job_arrived_outbound_transaction.h"

#include <cstring>
#include <string>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "queue/schedd_job.h"
#include "trans/job_arrived_outbound_transaction.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

// The old number is replaced, not added to: for "c1.r.4" and 7 the text before the last r is
// "c1.", which gives "c1.r.7". An id such as "c1.12", with no r, gives "r.7".
string recurring_occurrence_id(const string& id, int n)
{
    const std::string text(id.chars());
    const size_t loc = text.rfind('r');
    std::string out = loc == std::string::npos || loc == 0 ? std::string() : text.substr(0, loc);
    out += "r." + std::to_string(n);
    return string(out.c_str());
}

RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(int limit, ScheddJob* j)
    : OutboundTransAction(CMD_RecurringJobArrived, KW_SOCK_STREAM), job(j->job()), jobRecord(j), attempts(0),
      attemptLimit(limit)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
    // The job pointer comes from the record and takes no reference of its own, so the one on the
    // record is what this transaction holds. The count returned is used only for the log.
    int n = jobRecord->get_ref("RecurringJobArrivedOutboundTransaction");
    if (!job->scheddHostName.empty())
        dprintfx(D_LOCKING, 0, "%s: Job %s, jobRef count incremented to %d.\n",
                 "RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(int, ScheddJob*)",
                 jobRecord->id().chars(), n);
}

RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction()
{
    schedd_job_release(jobRecord,
                       "virtual RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction()");
}

void RecurringJobArrivedOutboundTransaction::rebind(const string& id)
{
    static const char* const fn = "void RecurringJobArrivedOutboundTransaction::rebind(const string&)";
    KvDaemon* d = KvDaemon::theKvDaemon;
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s != nullptr; s = job->getNextJobStep(cur)) {
        KvStep* st = dynamic_cast<KvStep*>(s);
        ScheddStep* ss = st && d ? d->findStep(st, fn) : nullptr;
        // A step for which no schedd record is found still takes the id in memory, but it is not
        // written to the job store.
        if (ss == nullptr) {
            s->reservation_id = id;
            continue;
        }
        // The lock covers both the change and the store, so that the id written is the one just
        // set. If the store fails, that is logged, the new id stays in memory and the loop goes on
        // to the next step.
        ss->Lock(fn);
        s->reservation_id = id;
        if (d->storeStep(ss, fn) < 0)
            dprintfx(D_ALWAYS, 0, "RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step %s.\n",
                     s->id().chars());
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
}

void RecurringJobArrivedOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    const char* id = job->id().chars();
    dprintfx(D_SCHEDD, 0, "stepsHaveTerminated: Job %s requeued to CM.\n", id);
    if (!status) return;
    s.setRouteFlag(routeFlag());
    UiLink<JobStep>* cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    // The first step's id is the base for the new id of every step. It is kept as a copy because
    // rebind overwrites the field, and it is empty when the job has no step.
    const string was = first ? first->reservation_id : string();
    dprintfx(0, D_RESERVATION_HI, "RecurringJobArrivedOutboundTransaction::do_command(), step->reservation_id = %s.\n",
             was.chars());
    const int sent = send_job_to_negotiator(s, job);
    // The helper reports by its own return value, so status is cleared by hand here. A result of 0
    // means the job itself was not sent; any other value but 1 means the ending integer failed.
    if (sent != 1) {
        status = 0;
        if (sent == 0)
            dprintfx(D_ALWAYS, 0, "stepsHaveTerminated: Error requeue job %s to CM.\n", id);
        else
            dprintfx(D_ALWAYS, 0, "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n", id);
        return;
    }
    s.decode();
    int occurrence = 0;
    // No step is touched until the occurrence has arrived, so a failure up to here leaves the old
    // ids in place for the next try.
    status = s.route(occurrence);
    dprintfx(0, D_RESERVATION_HI, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", occurrence, status);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will retry.\n", id);
        return;
    }
    string fresh;
    // From "c1.r.4", occurrence 5 gives "c1.r.5"; a negative number leaves the new id empty.
    if (occurrence >= 0) {
        const char* text = was.chars();
        const char* r = strrchr(text, 'r');
        dprintfx(0, D_RESERVATION_HI, "stepsHaveTerminated: loc = %d.\n", r ? static_cast<int>(r - text) : -1);
        fresh = recurring_occurrence_id(was, occurrence);
    }
    // -1: the negotiator knows no such reservation and has unbound the
    // steps; they are unbound here too, not bound to an occurrence "-1"
    // that would orphan them after a restart.
    dprintfx(0, D_RESERVATION_HI, "stepsHaveTerminated: new_reservation_id = %s.\n", fresh.chars());
    // The steps are rebound before the acknowledgement is read. If that read fails, a resend
    // starts from the new id, which does no harm to its form: "c1.r.5" with occurrence 6 becomes
    // "c1.r.6".
    rebind(fresh);
    int ack = -1;
    // Only the arrival of the acknowledgement counts; its value is not looked at.
    status = s.route(ack);
    if (status) status = s.skiprecord();
    if (!status)
        dprintfx(D_ALWAYS, 0, "stepsHaveTerminated: Cannot receive acknowledgement for job %s from CM Will retry.\n",
                 id);
}

OutboundTransAction::_reinit_rc RecurringJobArrivedOutboundTransaction::reInit(int)
{
    static const char* const fn =
        "virtual OutboundTransAction::_reinit_rc RecurringJobArrivedOutboundTransaction::reInit(int)";
    attempts++;
    // With a limit of 2, the first two calls resend and the third gives up, after three sends.
    if (attempts <= attemptLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "stepsHaveTerminated(%s): Job %s tried to send to central manager %d times. Giving up.\n",
             fn, jobRecord->id().chars(), attempts);
    dprintfx(D_ALWAYS, 0, "stepsHaveTerminated(%s): Queuing ResetCMOutboundTransaction to central manager.\n", fn);
    if (KvDaemon::theKvDaemon) KvDaemon::theKvDaemon->resetCM();
    return REINIT_GIVE_UP;
}
