#include "trans/negotiator_cmd.h"

#include <algorithm>

#include "kwapi/client/limit_format.h"
#include "preempt/job_start_preempt_collection.h"
#include "scheduler/dstg_sched_helper.h"
#include "scheduler/scheduler.h"

#include "foundation/wire/all_commands.h"
#include "cm/cm.h"
#include "model/cm_step.h"
#include "model/cm_machine.h"
#include "model/class_rec.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "scheduler/scheduler.h"
#include "trans/outbound_step_trans_action.h"
#include "usercmd/cm_user_command.h"
#include "trans/send_cm_daemons_runs_here_inbound_transaction.h"
#include "foundation/concurrency/timer.h"
#include "kwapi/trans/command_driver.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_cluster.h"
#include "foundation/objects/kw_config.h"
#include "reservations/cm_reservation.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

InboundScheddTransAction::~InboundScheddTransAction()
{
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
    for (int i = 0; i < received.size(); i++)
        received[i]->rel_ref("InboundScheddTransAction::~InboundScheddTransAction()");
    received.clear();
}

cmMachine* sender_machine(InboundTransAction& t) { return dynamic_cast<cmMachine*>(t.machine); }

int names_sending_host(const char* named, const char* host)
{
    return Machine::namesHost(named, host);
}

int distributed_through(cmJob* job, const char* host)
{
    static const char* const fn = "int distributed_through(cmJob*, const char*)";
    KwCluster* k = KwConfig::this_cluster;
    if (k == nullptr || !k->scale_across_enabled || !k->isScaleAcrossLocal())
        return 0;
    UiLink<JobStep>* cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    if (first == nullptr || first->stepVars() == nullptr || !(first->stepVars()->flags & StepVars::SCALE_ACROSS_COPY))
        return 0;
    KwMCluster* self = k->getMCluster();
    if (self == nullptr)
        return 0;
    KwMCluster* main = KwMCluster::getMainCluster();
    int inbound = main != nullptr && self->isInboundHost(host, main->name.chars());
    if (main != nullptr)
        main->rel_ref(fn);
    self->rel_ref(fn);
    return inbound;
}

void drop_foreign_jobs(Vector<cmJob*>& jobs, const char* host)
{
    static const char* const fn = "void drop_foreign_jobs(Vector<cmJob*>&, const char*)";
    for (int i = 0; i < jobs.size(); i++) {
        if (!names_sending_host(jobs[i]->scheddHost().chars(), host) && !distributed_through(jobs[i], host)) {
            dprintfx(D_ALWAYS, 0, "Job %s names schedd %s but came from %s; it is discarded.\n", jobs[i]->id().chars(),
                     jobs[i]->scheddHost().chars(), host);
            jobs[i]->rel_ref(fn);
            jobs.remove(i);
            i--;
        }
    }
}

void InboundScheddTransAction::log_trans_start()
{
    InboundTransAction::log_trans_start();
    cmMachine* m = sender_machine(*this);
    if (m == nullptr)
        KWEXCEPT("InboundScheddTransAction created with kwmachine NULL.");
    if (m->fenced)
        return;
    int code = transactionCode();
    if (code < 174 || code > 179)
        m->schedd_up();
    else
        cm::markMainClusterHeardFrom();
}

namespace {

// The occurrence a recurring job's next run belongs to: the current one
// while it waits, else the one after it. -1, with an empty id, when the
// reservation is not known or has no occurrence (a one-time one).
int bind_to_occurrence(cmJob* job, string& occurrenceId)
{
    static const char* const fn = "int bind_to_occurrence(cmJob*, string&)";
    occurrenceId = "";
    UiLink<JobStep>* cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    cm* d = cm::thecm;
    string key = first ? first->reservation_id : string();
    cmReservation* r = d && key.length() ? d->global_reservation_path.find_r(&key) : nullptr;
    if (r == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "receive_steps: Can not find Reservation: %s for job %s \n", key.chars(),
                 job->id().chars());
        return -1;
    }
    int occurrence = -1;
    r->reservationLock.pr();
    if (Reservation* o = r->firstOccurrence) {
        occurrence = o->occurrenceID;
        occurrenceId = o->id;
        if (o->reservationStatus != RESERVATION_WAITING) {
            occurrence++;
            occurrenceId.sprintf("%s.%d", r->id.chars(), occurrence);
        }
    } else {
        dprintfx(D_FULLDEBUG, 0, "receive_steps: Reservation %s of job %s has no occurrence to bind to.\n",
                 r->id.chars(), job->id().chars());
    }
    r->reservationLock.v();
    r->rel_ref(fn);
    return occurrence;
}

}  // namespace

void InboundScheddTransAction::receive_steps(bool recurring)
{
    static const char* const fn = "virtual void InboundScheddTransAction::receive_steps(bool)";
    cm* d = cm::thecm;
    cmMachine* m = sender_machine(*this);
    int code = recurring ? CMD_RecurringJobArrived : CMD_JobNew;
    status = d ? d->receive_steps(*stream, &received, code) : 0;
    if (!status) {
        // A truncated or unreadable batch gets no answer; the daemon sends
        // it again. The jobs read so far are released by the destructor.
        return;
    }
    stream->skiprecord();
    drop_foreign_jobs(received, m->name.chars());
    m->lockMachine(fn);
    int up = m->scheddUp();
    m->unlockMachine(fn);
    stream->encode();
    if (recurring && up) {
        // Each job's steps are bound to the occurrence of its next run;
        // the daemon hears the number of the last job's.
        int occurrence = -1;
        for (int i = 0; i < received.size(); i++) {
            string id;
            occurrence = bind_to_occurrence(received[i], id);
            UiLink<JobStep>* cur = nullptr;
            for (Step* st = received[i]->getFirstJobStep(cur); st != nullptr; st = received[i]->getNextJobStep(cur)) {
                st->reservation_id = id;
                st->requested_reservation_id = "";
            }
        }
        if (!stream->route(occurrence))
            dprintfx(D_FULLDEBUG, 0, "receive_steps: Get error occurrence_id.\n");
    }
    for (int i = 0; up && i < received.size(); i++) {
        // The next run of a recurring job: filed anew in place of its
        // ended copy. A job held already goes too: its filing brings the
        // held steps into line with the daemon's copy and drops it.
        if (recurring)
            received[i]->jobFlags |= cmJob::RECURRING_RUN;
        d->addNewJob(received[i]);
    }
    // Under the external scheduler the jobs are filed before the daemon
    // hears they arrived, so that a query it makes next finds them.
    if (d->scheduler && d->scheduler->scheduler_type == Scheduler::API)
        d->processPendingWork();
    int ack = 1;
    status = stream->route(ack) && stream->endofrecord(TRUE);
    if (!up) {
        dprintfx(D_ALWAYS, 0, "Jobs from schedd %s are dropped: the schedd is held for down.\n", m->name.chars());
        for (int i = 0; i < received.size(); i++)
            dprintfx(D_FULLDEBUG, 0, "receive_steps:Deleting cm job %s because schedd is down\n",
                     received[i]->id().chars());
    }
}

void JobNewCommand::do_command()
{
    dprintfx(D_FULLDEBUG, 0, "Got JobNewCmd command from %s\n", peerName());
    receive_steps(false);
}

void RecurringJobArrivedCommand::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ RecurringJobArrived machine %s\n", peerName());
    dprintfx(D_FULLDEBUG, 0, "Got RecurringJobArrivedInboundTransaction command from %s\n", peerName());
    receive_steps(true);
}

namespace {

const char* notice_name(int code)
{
    switch (code) {
    case CMD_JobStarted: return "JobStarted";
    case CMD_JobCompleted: return "JobCompleted";
    case CMD_JobRejected: return "JobRejected";
    case CMD_JobVacated: return "JobVacated";
    case CMD_PreemptedJob: return "JobPreempted";
    case CMD_ResumedJob: return "JobResumed";
    case CMD_StartingJob: return "JobStarting";
    default: return "JobRemoved";
    }
}

// The frame's log lines of each step notice, which differ only in the
// notice's name: the entry line, the identifier, dispatch-time and
// not-found failures, and for the notices that have them the line before
// an identifier failure, the receipt trace and the received-identifier
// line.
struct NoticeTexts {
    const char* entry;
    const char* noStepid;
    const char* noDispatchTime;
    const char* notFound;
    const char* gotFor;
    const char* trace;
    const char* gotErrorCode;
};

const NoticeTexts& notice_texts(int code)
{
    static const NoticeTexts started = {"Got JobStarted command\n",
                                        "Cannot receive stepid for JobStarted command\n",
                                        "Cannot receive dispatch_time for step %s JobStarted command\n",
                                        "Step %s not found by JobStarted command.\n",
                                        "Got JobStarted command for %s\n",
                                        "@@@ RemoteJobStarted stepid %s\n",
                                        "Got JobStarted command for %s errorCode %d \n"};
    static const NoticeTexts completed = {"Got JobCompleted command\n",
                                          "Cannot receive stepid for JobCompleted command\n",
                                          "Cannot receive dispatch_time for step %s JobCompleted command\n",
                                          "Step %s not found by JobCompleted command.\n",
                                          nullptr,
                                          nullptr,
                                          nullptr};
    static const NoticeTexts removed = {"Got JobRemoved command\n",
                                        "Cannot receive stepid for JobRemoved command\n",
                                        "Cannot receive dispatch_time for step %s JobRemoved command\n",
                                        "Step %s not found by JobRemoved command.\n",
                                        nullptr,
                                        nullptr,
                                        nullptr};
    static const NoticeTexts rejected = {"Got JobRejected command\n",
                                         "Cannot receive stepid for JobRejected command\n",
                                         "Cannot receive dispatch_time for step %s JobRejected command\n",
                                         "Step %s not found by JobRejected command.\n",
                                         nullptr,
                                         nullptr,
                                         nullptr};
    static const NoticeTexts vacated = {"Got JobVacated command\n",
                                        "Cannot receive stepid for JobVacated command\n",
                                        "Cannot receive dispatch_time for step %s JobVacated command\n",
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    static const NoticeTexts preempted = {"Got JobPreempted command\n",
                                          "Cannot receive stepid for JobPreempted command\n",
                                          "Cannot receive dispatch_time for step %s JobPreempted command\n",
                                          "Step %s not found by JobPreempted command.\n",
                                          "Got JobPreempted command for %s\n",
                                          "@@@ PreemptedJob stepid %s\n",
                                          "Got JobPreempted command for %s errorCode %d \n"};
    static const NoticeTexts resumed = {"Got JobResumed command\n",
                                        "Cannot receive stepid for JobResumed command\n",
                                        "Cannot receive dispatch_time for step %s JobResumed command\n",
                                        "Step %s not found by JobResumed command.\n",
                                        "Got JobResumed command for %s\n",
                                        "@@@ ResumedJob stepid %s\n",
                                        "Got JobResumed command for %s errorCode %d \n"};
    static const NoticeTexts starting = {"Got JobStarting command\n",
                                         "Cannot receive stepid for JobStarting command\n",
                                         "Cannot receive dispatch_time for step %s JobStarting command\n",
                                         "Step %s not found by JobStarting command.\n",
                                         "Got JobStarting command for %s\n",
                                         "@@@ RemoteStartingJob stepid %s\n",
                                         "Got JobStarting command for %s errorCode %d \n"};
    switch (code) {
    case CMD_JobStarted: return started;
    case CMD_JobCompleted: return completed;
    case CMD_JobRejected: return rejected;
    case CMD_JobVacated: return vacated;
    case CMD_PreemptedJob: return preempted;
    case CMD_ResumedJob: return resumed;
    case CMD_StartingJob: return starting;
    default: return removed;
    }
}

// The states in which a rejection or a vacate is taken.
int leaves_machines(int st)
{
    return st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING ||
           st == Step::PREEMPTED || st == Step::PREEMPT_PENDING || st == Step::RESUME_PENDING;
}

}  // namespace

void count_running(cmStep* s, int on)
{
    if ((s->onRunningPath != 0) == (on != 0))
        return;
    s->onRunningPath = on;
    int d = on ? 1 : -1;
    if (s->user_rec)
        s->user_rec->running_steps += d;
    if (s->group_rec)
        s->group_rec->running_steps += d;
    if (s->uclass_rec)
        s->uclass_rec->running_steps += d;
    if (s->class_rec)
        s->class_rec->running_steps += d;
}

void back_to_idle(cmStep* s)
{
    count_running(s, 0);
    s->decrement_count();
    s->removeMachines();
    s->dispatched(0);
    if (s->state() != Step::IDLE)
        s->changeState(Step::IDLE);
}

namespace {

// The state change of a notice's do_work, with the queue moves, under
// the step's write lock for the change itself.
void requeue(cmStep* s, int newState, const char* fn)
{
    cm* d = cm::thecm;
    d->dequeue_step(s);
    s->writeLock(fn);
    s->changeState(newState);
    s->unlock(fn);
    d->enqueue_step(s);
    d->negotiationRequested = 1;
}

}  // namespace

void StepStatusCommand::do_command()
{
    static const char* const fn = "virtual void StepStatusCommand::do_command()";
    const char* what = notice_name(code);
    const NoticeTexts& texts = notice_texts(code);
    dprintfx(D_XDR, 0, texts.entry);
    stream->decode();
    string id;
    const int gotId = stream->route(id);
    if (!gotId) {
        if (texts.gotFor)
            dprintfx(D_ALWAYS, 0, texts.gotFor, id.chars());
        dprintfx(D_ALWAYS, 0, texts.noStepid);
        status = 0;
        return;
    }
    if (texts.trace)
        dprintfx(0, D_PERF_HI, texts.trace, id.chars());
    int dispatchTime = 0;
    if (remoteVersion() > 5 && !stream->route(dispatchTime)) {
        dprintfx(D_ALWAYS, 0, texts.noDispatchTime, id.chars());
        status = 0;
        return;
    }
    if (code == CMD_JobCompleted) {
        dprintfx(D_FULLDEBUG, 0, "Got JobCompleted command for %s\n", id.chars());
        dprintfx(0, D_PERF_HI, "@@@ JobCompleted stepid %s\n", id.chars());
    } else if (code == CMD_JobRemoved) {
        dprintfx(0, D_PERF_HI, "@@@ JobRemoved stepid %s\n", id.chars());
    }
    string rejecting;
    if (code == CMD_JobRejected && !stream->route(rejecting)) {
        dprintfx(D_ALWAYS, 0, "Cannot receive rejecting machine name for JobRejected command for step %s\n", id.chars());
        status = 0;
        return;
    }
    int holdFlag = 0;
    if (code == CMD_JobVacated && remoteVersion() > 191 && !stream->route(holdFlag)) {
        dprintfx(D_ALWAYS, 0, "Cannot receive hold_and_vacate flag for JobVacated command\n");
        status = 0;
        return;
    }
    int completion = 0;
    if (code == CMD_JobCompleted && !stream->route(completion)) {
        // Incomplete: no answer, nothing changed; the daemon sends it again.
        dprintfx(D_ALWAYS, 0, "Cannot receive JobCompleted completion code for step %s\n", id.chars());
        status = 0;
        return;
    }
    stream->skiprecord();
    stream->encode();
    int one = 1;
    if (stream->route(one))
        stream->endofrecord(TRUE);
    cm* d = cm::thecm;
    switch (code) {
    case CMD_JobRemoved:
        dprintfx(D_FULLDEBUG, 0, "Got JobRemoved command for %s\n", id.chars());
        break;
    case CMD_JobRejected:
        dprintfx(D_FULLDEBUG, 0, "Got JobRejected command for %s on machine \"%s\"\n", id.chars(),
                 rejecting.chars());
        dprintfx(0, D_PERF_HI, "@@@ RemoteJobRejected stepid %s  machine %s\n", id.chars(), rejecting.chars());
        break;
    case CMD_JobVacated:
        if (holdFlag)
            dprintfx(D_FULLDEBUG, 0, "Got JobHoldAndVacate command for %s\n", id.chars());
        else
            dprintfx(D_FULLDEBUG, 0, "Got JobVacated command for %s\n", id.chars());
        dprintfx(0, D_PERF_HI, "@@@ JobVacated stepid %s\n", id.chars());
        break;
    default:
        if (texts.gotErrorCode)
            dprintfx(D_FULLDEBUG, 0, texts.gotErrorCode, id.chars(), gotId);
        break;
    }
    const int traceLookup = code != CMD_JobRemoved;
    if (traceLookup)
        dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    cmStep* s = d ? d->global_steppath.find_r(const_cast<char*>(id.chars())) : nullptr;
    if (traceLookup)
        dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", fn);
    if (s == nullptr) {
        if (texts.notFound)
            dprintfx(D_ALWAYS, 0, texts.notFound, id.chars());
        return;
    }
    cmMachine* m = sender_machine(*this);
    Job* j = s->job();
    if (j == nullptr || !names_sending_host(j->scheddHost().chars(), m->name.chars())) {
        dprintfx(D_ALWAYS, 0, "%s for step %s from %s ignored: the step belongs to schedd %s.\n", what, id.chars(),
                 m->name.chars(), j ? j->scheddHost().chars() : "");
        s->rel_ref(fn);
        return;
    }
    s->writeLock(fn);
    int refused = 0;
    if (code != CMD_JobRemoved && remoteVersion() >= 6 && dispatchTime != s->dispatchTime) {
        char held[64], sent[64];
        dprintfx(D_ALWAYS, 0, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n", id.chars(),
                 NLS_Time_r(s->dispatchTime, held, sizeof held), NLS_Time_r(dispatchTime, sent, sizeof sent));
        refused = 1;
    } else if (code == CMD_JobStarted && s->state() != Step::PENDING && s->state() != Step::STARTING) {
        dprintfx(D_ALWAYS, 0, "Step %s not found in pending queue by JobStarted command.\n", id.chars());
        refused = 1;
    } else if (code == CMD_JobRejected && !leaves_machines(s->state())) {
        dprintfx(D_ALWAYS, 0, "Step %s found to be not pending or running by JobRejected command.\n", id.chars());
        refused = 1;
    } else if (code == CMD_JobVacated && !leaves_machines(s->state())) {
        dprintfx(D_ALWAYS, 0,
                 "Step %s found neither pending, starting, running, vacate pending preempt pending, preempted, nor resume pending by JobVacated command.\n",
                 id.chars());
        refused = 1;
    }
    if (!refused) {
        if (code == CMD_JobCompleted)
            s->receivedCompletionCode = completion;
        if (code == CMD_JobRejected)
            s->rejectingMachine = rejecting;
        if (code == CMD_JobVacated) {
            if (holdFlag && s->isUserHold()) {
                dprintfx(D_ALWAYS, 0, "Step %s already on user hold\n", id.chars());
                holdFlag = 0;
            }
            s->holdAndVacate = holdFlag ? 1 : 0;
        }
        int reported = code == CMD_JobStarted     ? Step::RUNNING
                       : code == CMD_JobCompleted ? Step::COMPLETED
                       : code == CMD_JobRemoved   ? Step::REMOVED
                       : code == CMD_PreemptedJob ? Step::PREEMPTED
                       : code == CMD_ResumedJob   ? Step::RUNNING
                       : code == CMD_StartingJob  ? Step::STARTING
                                                  : Step::IDLE;
        s->reportedState(reported);
        dprintfx(D_ALWAYS, 0, "KW: Step %s: %s from Schedd\n", id.chars(), Step::stateName(reported));
    }
    s->unlock(fn);
    if (refused) {
        s->rel_ref(fn);
        return;
    }
    d->pendingStatusUpdate(s, static_cast<AllCommands>(code));
}

namespace {

// The job-start collection while the backfill scheduler is in force (the
// caller holds its lock for write), else null.
JobStartPreemptCollection* backfill_collection()
{
    cm* d = cm::thecm;
    if (d == nullptr || d->scheduler == nullptr || d->scheduler->scheduler_type != Scheduler::BACKFILL)
        return nullptr;
    return JobStartPreemptCollection::theInstance();
}

// An immediate step that has ended leaves the immediate steps, with the
// list's reference: no cycle decides it any more, and while it is listed
// the pacing never waits between cycles.
void drop_immediate(cmStep* s)
{
    cm* d = cm::thecm;
    if (d == nullptr || !(s->stepFlags & Step::IMMEDIATE))
        return;
    for (int i = d->immediate_steps_list.size() - 1; i >= 0; i--) {
        if (d->immediate_steps_list[i] != s)
            continue;
        d->immediate_steps_list.remove(i);
        s->rel_ref("immediate_steps_list");
    }
}

}  // namespace

void JobStartedCommand::do_work(cmStep* s)
{
    static const char* const fn = "static void JobStartedCommand::do_work(cmStep*)";
    if (s->state() != Step::PENDING && s->state() != Step::STARTING) {
        dprintfx(D_ALWAYS, 0, "Step %s not found in pending queue by JobStarted command.\n", s->id().chars());
        return;
    }
    // A start its execution daemon was once found not to hold gave its
    // initiators back (cmMachine::repair_ghost_steps); running after all,
    // it is counted on its machines again.
    if (!s->realResourcesCharged) {
        s->writeLock(fn);
        s->increment_count();
        s->unlock(fn);
    }
    requeue(s, Step::RUNNING, fn);
    count_running(s, 1);
    if (JobStartPreemptCollection* c = backfill_collection())
        c->startSuccessEventHandler(s);
    // A running step is no longer idle: the start may leave room under an
    // idle limit. Each record marked at its maximum is tested again with
    // its dependent steps counted and, when it has room, admits the steps
    // it held back.
    if (UserRec* u = s->user_rec)
        if ((u->flags & UserRec::USER_FULL) && !u->isFullFor(1))
            u->check_maxqueued_user();
    if (GroupRec* g = s->group_rec)
        if ((g->flags & GroupRec::GROUP_FULL) && !g->isFullFor(1))
            g->check_maxqueued_group();
    if (AuxClassRec* a = s->uclass_rec)
        if (a->at_max_queued && a->test_maxqueued(1) != 0)
            a->check_maxqueued();
}

void JobPreemptedInboundTransaction::do_work(cmStep* s)
{
    static const char* const fn = "static void JobPreemptedInboundTransaction::do_work(cmStep*)";
    if (s->state() != Step::PREEMPT_PENDING) {
        dprintfx(D_ALWAYS, 0, "Step %s not found in preempt pending state by JobPreempted command.\n", s->id().chars());
        return;
    }
    // A data-staging step is not suspended: it stays Preempt Pending.
    if (s->stepVarsFlags() & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) {
        dprintfx(D_ALWAYS, 0, "Step %s cannot be preempted since it is data stage step.\n", s->id().chars());
        return;
    }
    JobStartPreemptCollection* c = backfill_collection();
    if (c != nullptr) {
        // With the backfill scheduler the suspended step's counts go now
        // (other schedulers keep the step's machines for it).
        s->writeLock(fn);
        s->preempt_used_resources();
        s->preemptStart = static_cast<int>(time(nullptr));
        s->unlock(fn);
    }
    requeue(s, Step::PREEMPTED, fn);
    dprintfx(D_FULLDEBUG, 0, "Step %s state changed to preempted\n", s->id().chars());
    count_running(s, 0);
    if (c != nullptr) {
        // The collection reads and unplans the step as its own: it is held
        // for write here, and left out of every lock the handler takes.
        s->writeLock(fn);
        c->preemptSuccessEventHandler(s);
        s->unlock(fn);
    }
}

void JobResumedInboundTransaction::do_work(cmStep* s)
{
    static const char* const fn = "static void JobResumedInboundTransaction::do_work(cmStep*)";
    if (s->state() != Step::RESUME_PENDING) {
        dprintfx(D_ALWAYS, 0, "Step %s not found in resume pending state by JobResumed command.\n", s->id().chars());
        return;
    }
    cm* d = cm::thecm;
    // Out of the timed queues before their keys move.
    d->dequeue_step(s);
    s->writeLock(fn);
    // Only the backfill scheduler keeps the step's end times, so only it
    // moves them by the time the step stood still.
    const long stopped = s->preemptStart > 0 ? Timer::now() - s->preemptStart : 0;
    if (stopped > 0 && d->scheduler != nullptr && d->scheduler->scheduler_type == Scheduler::BACKFILL) {
        const int by = static_cast<int>(std::min<long>(stopped, 2147483647L));
        s->adj_expected_end_time(by);
        s->adj_soft_limit_end_time(by);
    }
    s->changeState(Step::RUNNING);
    s->unlock(fn);
    d->enqueue_step(s);
    count_running(s, 1);
    // A victim chosen while it was resuming is ordered now.
    if (JobStartPreemptCollection* c = backfill_collection())
        c->startSuccessEventHandler(s);
    d->negotiationRequested = 1;
}

void JobStartingInboundTransaction::do_work(cmStep* s)
{
    static const char* const fn = "static void JobStartingInboundTransaction::do_work(cmStep*)";
    if (s->state() != Step::PENDING && s->state() != Step::RESUME_PENDING) {
        dprintfx(D_ALWAYS, 0, "Step %s not found in pending or resume pending state by JobStarting command.\n",
                 s->id().chars());
        return;
    }
    requeue(s, Step::STARTING, fn);
}

void JobCompletedCommand::do_work(cmStep* s)
{
    static const char* const fn = "static void JobCompletedCommand::do_work(cmStep*)";
    if (s->isTerminal()) {
        dprintfx(D_ALWAYS, 0,
                 "Step %s found neither pending, starting, running, preempted, preempt pending, resume pending, nor remove pending by JobCompleted command.\n",
                 s->id().chars());
        return;
    }
    cm* d = cm::thecm;
    dprintfx(D_QUEUE, 0, "Completing step %s\n", s->id().chars());
    trace_step_queues("\n", "Queues before completing step\n", s, "\n");
    d->dequeue_step(s);
    s->writeLock(fn);
    s->completionCode = static_cast<int>(s->receivedCompletionCode);
    s->receivedCompletionCode = 0;
    s->completionDate = Timer::now();
    d->rescan_machines_of(s);
    s->decrement_count();
    s->removeMachines();
    s->dispatched(0);
    s->changeState(Step::COMPLETED);
    drop_immediate(s);
    JobStartPreemptCollection* c = backfill_collection();
    StartingList::iterator waiter = c ? c->terminateSuccessEventHandler(s) : StartingList::iterator();
    s->unlock(fn);
    d->enqueue_step(s);
    if (c)
        c->postTerminateSuccessEventHandler(s, waiter);
    // The steps of a data-staging job that wait for this one; here, where
    // the negotiator applies the end under Update Queues, not beside a
    // cycle.
    DstgSchedHelper::instance()->checkDstgDependentSteps(s);
    d->negotiationRequested = 1;
    trace_step_queues("\n", "Queues after completing step\n", s, "\n");
}

void JobRemovedCommand::do_work(cmStep* s)
{
    static const char* const fn = "static void JobRemovedCommand::do_work(cmStep*)";
    if (s->isTerminal()) {
        if (s->state() != Step::REMOVED)
            dprintfx(D_ALWAYS, 0, "Step %s found already completed by JobRemoved command.\n", s->id().chars());
        return;
    }
    cm* d = cm::thecm;
    d->dequeue_step(s);
    s->writeLock(fn);
    d->rescan_machines_of(s);
    s->decrement_count();
    s->removeMachines();
    s->dispatched(0);
    s->changeState(Step::REMOVED);
    drop_immediate(s);
    JobStartPreemptCollection* c = backfill_collection();
    StartingList::iterator waiter = c ? c->terminateSuccessEventHandler(s) : StartingList::iterator();
    s->unlock(fn);
    d->enqueue_step(s);
    if (c)
        c->postTerminateSuccessEventHandler(s, waiter);
    // The steps of a data-staging job that wait for this one; here, where
    // the negotiator applies the end under Update Queues, not beside a
    // cycle.
    DstgSchedHelper::instance()->checkDstgDependentSteps(s);
    d->negotiationRequested = 1;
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

void register_negotiator_commands(cm& d)
{
    // Who may send each code. The job queue daemons' notices and reports
    // (schedd) and the reports of the daemons of a cluster machine
    // (cluster) are served only to a privileged sender from such a
    // machine; the twins used between clusters and the central managers'
    // own exchanges (other) come from a privileged sender of another
    // cluster. Every user request and query is served to any
    // authenticated user: a request's handler answers on the
    // connection's identity, a query answers what any user may see.
    const CommandPrivilege& schedd = CommandPrivilege::DAEMON_ONLY_FROM_SCHEDD;
    const CommandPrivilege& cluster = CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER;
    const CommandPrivilege& other = CommandPrivilege::DAEMON_ONLY_ANY_HOST;
    const CommandPrivilege& request = CommandPrivilege::USER_REQUEST;
    const CommandPrivilege& query = CommandPrivilege::QUERY;
    d.registerCommand(7, "JobNew", &CommandDriver<JobNewCommand>::run, schedd);
    d.registerCommand(8, "JobRemoved", &CommandDriver<JobRemovedCommand>::run, schedd);
    d.registerCommand(9, "JobStarted", &CommandDriver<JobStartedCommand>::run, schedd);
    d.registerCommand(10, "JobCompleted", &CommandDriver<JobCompletedCommand>::run, schedd);
    d.registerCommand(11, "JobRejected", &CommandDriver<JobRejectedCommand>::run, schedd);
    d.registerCommand(12, "JobVacated", &CommandDriver<JobVacatedCommand>::run, schedd);
    // Asked by the masters; the answer is the names of the machines whose
    // job queue daemon is up.
    d.registerCommand(14, "GetActiveScheddsCmd", &CommandDriver<GetActiveScheddsInboundTransaction>::run, query);
    d.registerCommand(18, "QueryClusters", &CommandDriver<QueryClusters>::run, query);
    d.registerCommand(19, "ScheddInfo", &CommandDriver<ScheddInfoInboundTransaction>::run, schedd);
    d.registerCommand(20, "StartdInfo", &CommandDriver<StartdInfoInboundTransaction>::run, cluster);
    d.registerCommand(21, "CleanMachCmd", &CommandDriver<CleanMachCommand>::run, request);
    d.registerCommand(22, "ScheddReset", &CommandDriver<ScheddResetCommand>::run, schedd);
    d.registerCommand(23, "ScheddInfo", &CommandDriver<ScheddInfoCommand>::run, schedd);
    d.registerCommand(24, "ScheddShutdown", &CommandDriver<ScheddShutdownCommand>::run, schedd);
    d.registerCommand(27, "StartdShutdown", &CommandDriver<StartdShutdownCommand>::run, cluster);
    d.registerCommand(31, "QueryJobs", &CommandDriver<QueryJobs>::run, query);
    d.registerCommand(32, "QueryMachines", &CommandDriver<QueryMachines>::run, query);
    d.registerCommand(35, "ModifyJob", &CommandDriver<ModifyJobInboundTransaction>::run, request);
    d.registerCommand(38, "Prio", &CommandDriver<PrioCommand>::run, request);
    d.registerCommand(39, "Remove", &CommandDriver<RemoveCommand>::run, request);
    d.registerCommand(40, "Hold", &CommandDriver<HoldCommand>::run, request);
    d.registerCommand(41, "OrderUser", &CommandDriver<OrderUserCommand>::run, request);
    d.registerCommand(42, "OrderJob", &CommandDriver<OrderJobCommand>::run, request);
    d.registerCommand(82, "DaemonInfo", &CommandDriver<DaemonInfoInboundTransaction>::run, query);
    d.registerCommand(84, "Start", &CommandDriver<StartCommand>::run, request);
    d.registerCommand(90, "StepLimitCmd", &CommandDriver<StepLimitInboundTransaction>::run, cluster);
    // A checkpoint's start and end, passed on by the step's job queue
    // daemon (the handler takes them from that daemon only).
    d.registerCommand(93, "CkptUpdate", &CommandDriver<CmCkptUpdateInboundTransaction>::run, schedd);
    d.registerCommand(95, "PreemptJob", &CommandDriver<PreemptJobInboundTransaction>::run, request);
    d.registerCommand(98, "PreemptedJob", &CommandDriver<JobPreemptedInboundTransaction>::run, schedd);
    d.registerCommand(99, "ResumedJob", &CommandDriver<JobResumedInboundTransaction>::run, schedd);
    d.registerCommand(114, "StartingJob", &CommandDriver<JobStartingInboundTransaction>::run, schedd);
    d.registerCommand(119, "QueryClasses", &CommandDriver<QueryClassesInboundTransaction>::run, query);
    d.registerCommand(120, "SendAllAdapters", &CommandDriver<SendAllAdaptersInboundTransaction>::run, cluster);
    // A make request is forwarded by the requester's job queue daemon,
    // which vouches for its owner and administrator flag.
    d.registerCommand(123, "MakeReservation", &CommandDriver<MakeReservationInboundTransaction>::run, schedd);
    d.registerCommand(124, "ChangeReservation", &CommandDriver<ChangeReservationInboundTransaction>::run, request);
    d.registerCommand(125, "RemoveReservation", &CommandDriver<RemoveReservationInboundTransaction>::run, request);
    d.registerCommand(126, "JobBind", &CommandDriver<JobBindInboundTransaction>::run, request);
    d.registerCommand(127, "QueryReservations", &CommandDriver<QueryReservationsInboundTransaction>::run, query);
    d.registerCommand(132, "ReservationSync", &CommandDriver<ReservationSyncInboundTransaction>::run, schedd);
    d.registerCommand(134, "RunScheduler", &CommandDriver<RunSchedulerInboundTransaction>::run, request);
    d.registerCommand(143, "MoveJob", &CommandDriver<MoveJobInboundTransaction>::run, request);
    d.registerCommand(147, "QueryJobSchedd", &CommandDriver<QueryJobs>::run, query);
    d.registerCommand(150, "QueryHexaspanOne", &CommandDriver<QueryHexaspanOne>::run, query);
    d.registerCommand(153, "sendFairShareData", &CommandDriver<SendFairShareDataInboundTransaction>::run, schedd);
    d.registerCommand(154, "QueryFairShare", &CommandDriver<QueryFairShareInboundTransaction>::run, query);
    d.registerCommand(155, "FairShareOrder", &CommandDriver<FairShareOrderInboundTransaction>::run, request);
    d.registerCommand(156, "MoveSpoolJobs", &CommandDriver<MoveSpoolJobsInboundTransaction>::run, cluster);
    d.registerCommand(169, "SendDaemonsRunsHere", &CommandDriver<SendCMDaemonsRunsHereInboundTransaction>::run,
                      cluster);
    d.registerCommand(171, "RecurringJobArrived", &CommandDriver<RecurringJobArrivedCommand>::run, schedd);
    d.registerCommand(172, "MetaCmd", &CommandDriver<MetaInboundTransaction>::run,
                      CommandPrivilege::DAEMON_ONLY_FROM_REMOTE_CLUSTER);
    d.registerCommand(174, "RemoteJobRejected", &CommandDriver<JobRejectedCommand>::run, other);
    d.registerCommand(175, "RemoteJobStarted", &CommandDriver<JobStartedCommand>::run, other);
    d.registerCommand(176, "RemoteJobRemoved", &CommandDriver<JobRemovedCommand>::run, other);
    d.registerCommand(177, "RemoteJobVacated", &CommandDriver<JobVacatedCommand>::run, other);
    d.registerCommand(178, "RemoteJobCompleted", &CommandDriver<JobCompletedCommand>::run, other);
    d.registerCommand(179, "RemoteStartingJob", &CommandDriver<JobStartingInboundTransaction>::run, other);
    d.registerCommand(180, "RemoteScheddReset", &CommandDriver<ScheddResetCommand>::run, other);
    // A distribution failure comes from the job queue daemon that holds the
    // job (the handler checks it is the daemon of the step's job).
    d.registerCommand(183, "DistributeFailCmd", &CommandDriver<DistributeFailInboundTransaction>::run, schedd);
    // The central managers of the set speak to each other (the handlers
    // check which cluster's central manager sent a notice).
    const CommandPrivilege remoteCM = CommandPrivilege::DAEMON_ONLY_FROM_REMOTE_CLUSTER;
    d.registerCommand(184, "PollingLocalCMCmd", &CommandDriver<PollingLocalCMInboundTransaction>::run, remoteCM);
    d.registerCommand(185, "LocalCMResetCmd", &CommandDriver<LocalCMResetInboundTransaction>::run, remoteCM);
    d.registerCommand(186, "LocalCMShutdownCmd", &CommandDriver<LocalCMShutdownInboundTransaction>::run, remoteCM);
    // Code 21 is registered a second time with the same name and class.
    d.registerCommand(21, "CleanMachCmd", &CommandDriver<CleanMachCommand>::run, request);
}

void JobRejectedCommand::do_work(cmStep* s)
{
    static const char* const fn = "static void JobRejectedCommand::do_work(cmStep*)";
    cm* d = cm::thecm;
    s->writeLock(fn);
    if (!leaves_machines(s->state())) {
        dprintfx(D_ALWAYS, 0, "Step %s found to be not pending or running by JobRejected command.\n", s->id().chars());
        s->unlock(fn);
        return;
    }
    d->dequeue_step(s);
    string name = s->rejectingMachine;
    if ((d->scheduler == nullptr || d->scheduler->scheduler_type != Scheduler::API) && !name.empty()) {
        // The rejecting machine among the step's machines; a single one
        // stands in for a name nobody knows.
        Step::MachineCursor mc = nullptr;
        KwMachine* only = nullptr;
        int count = 0, matched = 0;
        for (KwMachine* km = s->getFirstMachine(mc); km != nullptr; km = s->getNextMachine(mc)) {
            count++;
            only = km;
            if (strcmpx(km->name.chars(), name.chars()) == 0)
                matched = 1;
        }
        if (!matched) {
            dprintfx(D_ALWAYS, 0, "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
                     name.chars(), s->id().chars());
            if (s->nodeCount() == 1 && only != nullptr)
                name = only->name;
        }
        cmMachine* m = dynamic_cast<cmMachine*>(Machine::find_machine(name.chars()));
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "Cannot find cm_machine for rejecting machine %s\n", name.chars());
            if (count == 1 && (m = dynamic_cast<cmMachine*>(only)) != nullptr)
                m->get_ref(fn);
        }
        if (m != nullptr) {
            dprintfx(D_PROC, 0, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n",
                     s->id().chars(), m->name.chars());
            RejectedStepMach* r = new RejectedStepMach(s, m);
            if (!d->rejectQueue.enqueue(r))
                KWEXCEPT("Job %s for machine %s already in reject queue.", s->id().chars(), m->name.chars());
            s->rejections().insert_first(r);
            m->rel_ref(fn);
        }
    }
    back_to_idle(s);
    s->rejectingMachine = "";
    // A victim refused by its machine has gone as well: the start that
    // waits for it goes on.
    JobStartPreemptCollection* c = backfill_collection();
    StartingList::iterator waiter = c ? c->terminateSuccessEventHandler(s) : StartingList::iterator();
    s->unlock(fn);
    d->enqueue_step(s);
    if (c)
        c->postTerminateSuccessEventHandler(s, waiter);
    // The steps of a data-staging job that wait for this one; here, where
    // the negotiator applies the end under Update Queues, not beside a
    // cycle.
    DstgSchedHelper::instance()->checkDstgDependentSteps(s);
    d->negotiationRequested = 1;
}

void JobVacatedCommand::do_work(cmStep* s)
{
    static const char* const fn = "static void JobVacatedCommand::do_work(cmStep*)";
    cm* d = cm::thecm;
    s->writeLock(fn);
    if (s->holdAndVacate) {
        int st = s->state();
        if (st == Step::COMPLETED || st == Step::NOT_RUN || st == Step::REMOVED || st == Step::REMOVE_PENDING ||
            st == Step::CANCELED) {
            dprintfx(D_ALWAYS, 0, "Step %s is completed or removed\n", s->id().chars());
        } else if (s->isUserHold()) {
            dprintfx(D_ALWAYS, 0, "Step %s already on user hold\n", s->id().chars());
        } else {
            dprintfx(D_FULLDEBUG, 0, "processing hold_and_vacate for step %s.\n", s->id().chars());
            // A step on its machines is filed again below, and held there;
            // one that is not is filed again now, so that it leaves the
            // idle steps for Hold.
            const int refile = !leaves_machines(st);
            if (refile)
                d->dequeue_step(s);
            s->stepFlags |= Step::USER_HOLD;
            s->userHoldStart = Timer::now();
            if (refile)
                d->enqueue_step(s);
            d->negotiationRequested = 1;
            if (cmMachine* m = d->scheddMachine(s)) {
                m->enqueueToSchedd(new JobFlagsCommand(s));
                m->rel_ref(fn);
            }
        }
        s->holdAndVacate = 0;
    }
    if (leaves_machines(s->state())) {
        d->dequeue_step(s);
        s->restoreMark = 1;
        back_to_idle(s);
        s->unlock(fn);
        d->enqueue_step(s);
        d->negotiationRequested = 1;
        // A victim vacated for a waiting start has gone: the start goes on.
        JobStartPreemptCollection* c = backfill_collection();
        if (c != nullptr && c->findPreemptPendingStep(s) != c->preemptPendingSet.end()) {
            s->writeLock(fn);
            c->preemptSuccessEventHandler(s);
            s->unlock(fn);
        }
        // A local copy of a distributed step is there again for the main
        // cluster's next attempt.
        if ((s->stepVarsFlags() & STEPVARS_SCALE_ACROSS_MAPPED) && d->scaleAcrossRole() == cm::SCALE_ACROSS_LOCAL)
            d->distributed_step_arrived(s->id());
        return;
    }
    dprintfx(D_ALWAYS, 0,
             "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume pending by JobVacated command.\n",
             s->id().chars());
    s->unlock(fn);
}
