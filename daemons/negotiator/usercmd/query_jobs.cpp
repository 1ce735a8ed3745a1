/*
 * Answers the job queries: do_command decodes the request into a QueryParms record, copies its
 * lists into the inherited ones and picks one of four paths by the query flags. The whole-queue
 * path sends job by job, while the other three collect steps and leave the sending to
 * common_ending. Steps travel in vectors whose entries each own a reference, so the step index
 * need not stay locked while the answer is built. The parms member stays set until the answer is
 * out, because check_step and specificationVector read it.
 */
#include "usercmd/query_jobs.h"

#include "model/class_rec.h"
#include "cm/cm.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "scheduler/top_dog.h"
#include "preempt/job_start_preempt_collection.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_glue.h"
#include "records/command/query_parms.h"
#include "records/job/credential.h"
#include "records/job/job.h"

namespace {

const char* const FN = "virtual void QueryJobs::do_command()";

void collect_step(cmStep* s, void* a, void*)
{
    // Taken inside the scan callback, so that the step stays valid in the list after the scan has
    // ended and the index may change again.
    s->get_ref(FN);
    static_cast<Vector<cmStep*>*>(a)->insert(s);
}

// Every step of the global step index, each with a reference.
void all_steps(Vector<cmStep*>& out)
{
    cm* d = cm::thecm;
    // Without a daemon object the list stays empty, and the callers answer with the ending integer
    // alone.
    if (d == nullptr)
        return;
    BTreeManager<cmStep, char>::Path p(0, 5);
    dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", FN);
    d->global_steppath.scan(p, &collect_step, &out, nullptr);
    dprintfx(D_LOCKING, 0, "%s: Released read lock for global_steppath\n", FN);
}

void copy_list(SimpleVector<string>& from, Vector<string>& to)
{
    to.clear();
    for (int i = 0; i < from.size(); i++)
        to.insert(from[i]);
}

int listed(Vector<string>& list, const char* name)
{
    for (int i = 0; i < list.size(); i++)
        if (strcmpx(list[i].chars(), name) == 0)
            return 1;
    return 0;
}

}  // namespace

void QueryJobs::set_thread_control() { kw_thread_lose_control(); }

void* QueryJobs::specificationVector() { return parms ? &parms->specificationVector() : nullptr; }

int QueryJobs::validateFailure()
{
    // The request is answered even when validation fails: the ending integer goes out with no job
    // before it.
    dprintfx(D_ALWAYS, 0, "Validation check failed for Query, returning null step\n");
    stream->encode();
    send_ending_integer();
    return status;
}

void QueryJobs::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ QueryJobs\n");
    int code = transactionCode();
    if (code == CMD_QueryJobSchedd)
        dprintfx(D_FULLDEBUG, 0, "Got QueryJobScheddCmd\n");
    else
        dprintfx(D_FULLDEBUG, 0, "Got Query jobs command\n");

    parms = new QueryParms(0);
    parms->get_ref(FN);
    stream->decode();
    Element* const e = parms;
    int decoded = stream->route(e);
    if (decoded)
        stream->skiprecord();
    // The requester is the connection's authenticated user; the name the
    // record carries is not taken.
    if (!decoded || !initialize_for_usercommand(parms)) {
        dprintfx(D_ALWAYS, 0, "Error found processing Query command\n");
        stream->encode();
        send_ending_integer();
        parms->rel_ref(FN);
        parms = nullptr;
        return;
    }

    copy_list(parms->list(QueryParms::USERS), user_list);
    copy_list(parms->list(QueryParms::HOSTS), host_list);
    copy_list(parms->list(QueryParms::STEPS), step_list);
    copy_list(parms->list(QueryParms::JOBS), job_list);
    copy_list(parms->list(QueryParms::CLASSES), class_list);
    copy_list(parms->list(QueryParms::RESERVATIONS), reservation_list);
    command_type = static_cast<unsigned int>(parms->queryFlags);
    dprintfx(D_ALWAYS, 0, "kwq: by %s from %s: start\n", requesterName.chars(), peerName());

    if (code == CMD_QueryJobs) {
        SimpleVector<int>& specs = parms->specificationVector();
        // An empty specification list counts as a request for everything and refreshes the queue
        // figures; otherwise one of the two listed numbers must be present. {40001, 40115}
        // refreshes at its second entry, {40001} alone does not. A CMD_QueryJobSchedd request
        // never gets here.
        int refresh = specs.size() == 0;
        for (int i = 0; i < specs.size() && !refresh; i++)
            refresh = specs[i] == 40114 || specs[i] == 40115;
        if (refresh && cm::thecm != nullptr)
            cm::thecm->update_queue_info();
    }

    // The first match wins: a request with both QUERY_ALL and QUERY_TOP_DOGS gets the whole queue.
    // The filters of passes_filters apply only on the last path, so they do not narrow the first
    // two.
    if (command_type & QueryParms::QUERY_ALL)
        whole_queue(code);
    else if (command_type & QueryParms::QUERY_TOP_DOGS)
        top_dogs();
    else if (step_list.size() != 0 || job_list.size() != 0)
        named_steps();
    else
        filtered_scan();

    dprintfx(D_ALWAYS, 0, "kwq: by %s from %s: end\n", requesterName.chars(), peerName());
    parms->rel_ref(FN);
    // Cleared together with the reference; check_step and specificationVector test for null and so
    // remain callable.
    parms = nullptr;
}

void QueryJobs::whole_queue(int code)
{
    Vector<cmStep*> steps(0, 64);
    all_steps(steps);
    stream->encode();
    unsigned int word = code == CMD_QueryJobSchedd ? 0x31000093u : 0x3100001fu;
    // Each job is held by a reference from the job index while it is
    // examined and sent: the steps' references do not keep their job.
    cmJob* previous = nullptr;
    for (int i = 0; i < steps.size(); i++) {
        cmJob* job = indexed_job(steps[i]);
        if (job == nullptr)
            continue;
        // Adjacent steps of one job lead to one send. For steps A.0, A.1, B.0 job A is examined at
        // A.0, the extra reference from A.1 is dropped at once, and A is let go when B.0 arrives.
        if (job == previous) {
            job->rel_ref(FN);
            continue;
        }
        if (previous != nullptr)
            previous->rel_ref(FN);
        // Recorded before check_job can skip the job, so that the reference is released on the
        // next change of job or after the loop.
        previous = job;
        if (!check_job(job))
            continue;
        dprintfx(D_FULLDEBUG, 0, "kwq: send job %s\n", job->id().chars());
        // A failed send ends the loop, but the code below still drops the last job, tries the
        // ending integer and releases the steps.
        status = route_job(job, word);
        if (!status)
            break;
    }
    if (previous != nullptr)
        previous->rel_ref(FN);
    dprintfx(D_FULLDEBUG, 0, "kwq: All steps sent\n");
    send_ending_integer();
    release_refs(&steps);
    stream->setRouteFlag(0);
}

void QueryJobs::top_dogs()
{
    static const char* const fn = "void QueryJobs::top_dogs()";
    // The top dogs of the last cycle's plan, which the negotiation thread
    // replaces under global_steppath at the end of each cycle.
    Vector<cmStep*> result(0, 5);
    cm* d = cm::thecm;
    if (d != nullptr) {
        traced_read_lock(d->global_steppath.lock, fn, "global_steppath");
        for (int i = 0; i < d->previous_top_dogs.size(); i++) {
            cmStep* s = d->previous_top_dogs[i]->step;
            // The reference has to be taken before the lock is released, since the next plan may
            // then replace these entries.
            s->get_ref(fn);
            result.insert(s);
        }
        traced_release(d->global_steppath.lock, fn, "global_steppath");
    }
    // Each is offered to the filter as the other paths' steps are (its
    // preemption wait list and class-limit mark brought up to date), once
    // the index is no longer held: the filter takes the job-start
    // collection's lock and the step's. A coscheduled set is planned one
    // top dog per member, so every member is on the list already.
    for (int i = 0; i < result.size(); i++) {
        cmStep* s = result[i];
        check_step(s);
        dprintfx(D_FULLDEBUG, 0, "TD: QUERY_TOP_DOG: step %s: start time = %d, considered at %d, is_top_dog = %d\n",
                 s->id().chars(), static_cast<int>(s->topDogStartTime), s->considered_at, s->topDogMark);
    }
    common_ending(result);
    dprintfx(D_FULLDEBUG, 0, "TD: QUERY_TOP_DOG: %d top dogs were found.\n", result.size());
}

void QueryJobs::named_steps()
{
    Vector<cmStep*> result(0, 16);
    // Both scans add to the same vector, so a request naming jobs and steps gets one answer. Their
    // entries must carry a reference, because common_ending releases one for each.
    if (job_list.size() != 0)
        scan_cmdjoblist(&result);
    if (step_list.size() != 0)
        scan_cmdsteplist(&result);
    common_ending(result);
}

// A filter counts only when its flag is set, and all set filters must pass: with QUERY_HOST and
// QUERY_CLASS a step on a listed host but in an unlisted class is refused. A set flag with an
// empty list refuses every step, as does a user filter on a job without a credential. The host
// compared is the one in the job's scheddHostName.
int QueryJobs::passes_filters(cmStep* s, Job* job)
{
    if ((command_type & QueryParms::QUERY_HOST) && !listed(host_list, job->scheddHostName.chars()))
        return 0;
    if (command_type & QueryParms::QUERY_USER) {
        Credential* c = job->credential();
        if (c == nullptr || !listed(user_list, c->uname.chars()))
            return 0;
    }
    if ((command_type & QueryParms::QUERY_CLASS) && !listed(class_list, s->className()))
        return 0;
    if ((command_type & QueryParms::QUERY_RESERVATION_ID) &&
        !listed(reservation_list, s->reservation_id.chars()))
        return 0;
    if ((command_type & QueryParms::QUERY_PARALLEL_MACHINE) && s->mode != Step::HEXASPAN)
        return 0;
    return 1;
}

void QueryJobs::filtered_scan()
{
    Vector<cmStep*> steps(0, 64);
    all_steps(steps);
    Vector<cmStep*> result(0, 16);
    for (int i = 0; i < steps.size(); i++) {
        cmStep* s = steps[i];
        cmJob* job = indexed_job(s);
        // The job is needed only for the filters, so its reference ends with this pass. A selected
        // step gets a second reference for the result before the scan's own is dropped below;
        // without it the result could hold a freed step.
        if (job != nullptr && passes_filters(s, job) && check_step(s)) {
            s->get_ref(FN);
            result.insert(s);
        }
        if (job != nullptr)
            job->rel_ref(FN);
        s->rel_ref(FN);
    }
    common_ending(result);
}

void QueryJobs::common_ending(Vector<cmStep*>& result)
{
    stream->encode();
    route_joblist(&result);
    send_ending_integer();
    // Released only after routing, which still reads the steps.
    release_refs(&result);
}

int QueryJobs::check_step(cmStep* s)
{
    static const char* const fn = "virtual int QueryJobs::check_step(cmStep*)";
    found = 1;
    // The wait list is built only when it is not current. The collection's lock is taken before
    // the step's and released after it; other code taking both must keep that order or risk a
    // deadlock.
    if (!s->preemptWaitListCurrent) {
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        traced_read_lock(c->lock, fn, "JobStartPreemptCollection");
        s->writeLock(fn);
        if (c->buildPreemptWaitList(s) > 0)
            s->clearMessages();
        s->unlock(fn);
        traced_release(c->lock, fn, "JobStartPreemptCollection");
    }
    if (parms != nullptr && (parms->option & 0x1)) {
        s->writeLock(fn);
        ClassRec* c = s->class_rec;
        // A negative limit means none. With a limit of 5 the mark is set at 5 running steps and
        // cleared at 4; with a limit of 0 it is set even when nothing runs. A step without a class
        // record has the mark cleared.
        if (c != nullptr && c->max_steps_running >= 0 && c->running_steps >= c->max_steps_running)
            s->stepFlags |= CLASS_LIMIT_REACHED;
        else
            s->stepFlags &= ~static_cast<unsigned int>(CLASS_LIMIT_REACHED);
        s->unlock(fn);
    }
    return 1;
}

int QueryJobs::enableRoute(Element* e)
{
    // This tests the query flags copied into command_type, not the record's separate option word
    // that check_step reads.
    if ((command_type & 0x1) != 0)
        return 1;
    return cmUserCommand::enableRoute(e);
}

int QueryJobs::check_job(Job* job)
{
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* js = job->stepList.steps.next(cur); js != nullptr; js = job->stepList.steps.next(cur)) {
        // Entries that are not cmStep objects are passed over and do not make the job fail.
        cmStep* s = dynamic_cast<cmStep*>(js);
        if (s != nullptr && !check_step(s))
            return 0;
    }
    return 1;
}
