// MoveSpoolJobs (156): a job of a fenced job queue daemon's spool re-homed
// to the daemon that took it over.
#include "trans/move_spool_jobs_inbound_transaction.h"

#include <vector>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"

namespace {

const char* const kFn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";

// The answer: the code, and the end of the record when it was written.
void send_ack(KwStream& s, int ack)
{
    s.encode();
    if (s.route(ack)) {
        s.endofrecord(TRUE);
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    }
}

// Whether the daemon of the host is fenced: its machine record's mark, or,
// for a host without a record, the mark its machine stanza gives.
int old_daemon_fenced(const string& host)
{
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::find_machine(host.chars()));
    if (m == nullptr)
        return cmMachine::configuredFence(host.chars());
    int fenced = m->fenced;
    m->rel_ref(kFn);
    return fenced;
}

// Whether the step's filing is judged again under its user's limits: an
// Idle step and one a limit holds back, unless its dependency cannot be
// decided yet. A step in any other state keeps its filing and its place
// in the counts: it holds machines, waits on a hold, a start date or a
// dependency, or has ended, and none of that depends on its job queue
// daemon (a limit reached again must never hold back a step that is not
// Idle).
int refiled_with_user(cmStep* s)
{
    if ((s->stepFlags & STEP_DEPENDENCY) && !s->dependencyCanBeEvaluated())
        return 0;
    return s->state() == Step::IDLE || (s->state() == Step::NOT_QUEUED && (s->stepFlags & STEP_NOT_QUEUED_REASONS));
}

// The step leaves its place with its user, group and class records: a
// queued step its user class queue and the queued counts, a step held back
// its not-queued lists and the reasons. No step held back elsewhere is
// admitted for the room: the step is counted again at once.
void leave_user(cmStep* s)
{
    if (s->cmFlags & cmStep::QUEUED_STEP) {
        if (s->uclass_rec)
            s->uclass_rec->removeQueued(s);
        s->cmFlags &= ~cmStep::QUEUED_STEP;
        for (int* c : {s->user_rec ? &s->user_rec->steps_queued : nullptr,
                       s->group_rec ? &s->group_rec->steps_queued : nullptr,
                       s->uclass_rec ? &s->uclass_rec->steps_queued : nullptr,
                       s->gclass_rec ? &s->gclass_rec->steps_queued : nullptr})
            if (c != nullptr && *c > 0)
                (*c)--;
    } else {
        if (s->uclass_rec)
            s->uclass_rec->removeNotQueued(s);
        if (s->gclass_rec)
            s->gclass_rec->removeNotQueued(s);
        s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    }
}

// Files one step of the moved job again under its new job queue daemon.
void rehome_step(cm& d, cmStep* s)
{
    static const char* const fn = "void rehome_step(cm&, cmStep*)";
    if (!refiled_with_user(s)) {
        s->writeLock(fn);
        s->stepFlags &= ~Step::SCHEDD_DOWN_MARK;
        s->unlock(fn);
        return;
    }
    d.dequeue_step(s);
    s->writeLock(fn);
    leave_user(s);
    s->stepFlags &= ~Step::SCHEDD_DOWN_MARK;
    d.add_to_user(s);
    s->unlock(fn);
    d.enqueue_step(s);
}

}  // namespace

void MoveSpoolJobsInboundTransaction::do_command()
{
    cmMachine* sender = sender_machine(*this);
    const char* senderName = sender ? sender->name.chars() : peerName();
    dprintfx(D_FULLDEBUG, 0, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", senderName);
    dprintfx(0, D_PERF_HI, "@@@ MoveSpoolJobsCmd machine %s\n", senderName);

    string jobId, origScheddHost, scheddHost;
    stream->decode();
    if (!(status = stream->route(jobId))) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving job_id. \n", kFn);
        return;
    }
    if (!(status = stream->route(origScheddHost))) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving orig_schedd_host. \n", kFn);
        return;
    }
    if (!(status = stream->route(scheddHost))) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving schedd_host. \n", kFn);
        return;
    }
    stream->skiprecord();

    // A daemon takes jobs over only for itself: the new host must be the
    // sending machine, or anyone on the cluster could move another
    // daemon's jobs, with their steps' orders, to a host of its choice.
    if (sender == nullptr || !names_sending_host(scheddHost.chars(), sender->name.chars())) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Job %s names schedd %s but came from %s; sending ack = 3.\n", kFn,
                 jobId.chars(), scheddHost.chars(), senderName);
        send_ack(*stream, 3);
        return;
    }

    if (!old_daemon_fenced(origScheddHost)) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", kFn, origScheddHost.chars());
        dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", kFn, 4);
        send_ack(*stream, 4);
        return;
    }

    cmMachine* m = dynamic_cast<cmMachine*>(Machine::find_machine(scheddHost.chars()));
    if (m == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 scheddHost.chars());
        send_ack(*stream, 3);
        return;
    }
    if (m->fenced) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", kFn, scheddHost.chars());
        dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", kFn, 5);
        m->rel_ref(kFn);
        send_ack(*stream, 5);
        return;
    }

    cm* d = cm::thecm;
    int ack = 2;
    queues_lock("MoveSpoolJobsInboundCommand::do_command");
    cmJob* job = d ? d->jobpath.find(const_cast<char*>(jobId.chars())) : nullptr;
    if (job == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", jobId.chars());
    } else {
        // The job names its new daemon by the machine record's own name:
        // the daemon's steps are found by that name. Its steps are taken
        // under the job lock, and filed again after it is released (the
        // filing of a step may count it in its job).
        std::vector<cmStep*> steps;
        traced_write_lock(job->jobLock, kFn, "job lock");
        job->scheddHost(m->name);
        UiLink<JobStep>* cur = nullptr;
        for (JobStep* js = job->getFirstJobStep(cur); js != nullptr; js = job->getNextJobStep(cur)) {
            Step* st = dynamic_cast<Step*>(js);
            if (st == nullptr)
                continue;
            cmStep* s = d->global_steppath.find_r(const_cast<char*>(st->id().chars()));
            if (s != nullptr)
                steps.push_back(s);
        }
        traced_release(job->jobLock, kFn, "job lock");
        for (cmStep* s : steps) {
            rehome_step(*d, s);
            s->rel_ref(kFn);
        }
        job->rel_ref(kFn);
        d->negotiationRequested = 1;
        ack = 1;
    }
    m->rel_ref(kFn);
    queues_unlock("MoveSpoolJobsInboundTransaction::do_command");
    if (ack == 1)
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Job %s moved from schedd %s to schedd %s.\n", kFn, jobId.chars(),
                 origScheddHost.chars(), scheddHost.chars());
    send_ack(*stream, ack);
}
