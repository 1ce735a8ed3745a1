#include "protocol/startd_job_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "core/startd.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/status/status_file.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "protocol/local_job_start_transaction.h"
#include "protocol/startd_job_start_order.h"
#include "protocol/node_orders.h"
#include "protocol/startd_outbound_transaction.h"
#include "records/job/job.h"
#include "steps/startd_step.h"

std::string StartdJobCmd::terminatedStatusPath(const string& stepId)
{
    Startd* d = Startd::theStartd;
    return std::string(d != nullptr ? d->executeDirectory().chars() : ".") + "/terminated/" + StatusFile::PREFIX + "." +
           stepId.chars();
}

int StartdJobCmd::statusFileExists(const string& stepId)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || !StartdStep::validStepId(stepId))
        return 0;
    std::string name = std::string(d->executeDirectory().chars()) + "/" + StatusFile::PREFIX + "." + stepId.chars();
    struct stat st;
    return lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string StartdJobCmd::dispatchText(int when)
{
    if (when == 0)
        return "UNKNOWN";
    time_t t = when;
    struct tm tm;
    char text[64];
    if (localtime_r(&t, &tm) == nullptr || strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &tm) == 0)
        return std::to_string(when);
    return text;
}

int StartdJobCmd::fromStepsScheduler(StartdStep* s, const std::string& peer, const std::string& nodeAbove)
{
    std::string host = s->_schedd_host.chars();
    if (StartdJobStartOrder::isAddressOf(peer, host) ||
        (!nodeAbove.empty() && StartdJobStartOrder::isAddressOf(peer, nodeAbove)))
        return 1;
    dprintfx(D_ALWAYS, 0, "Order about step %s from %s refused: not the step's job queue daemon %s.\n",
             s->id().chars(), peer.empty() ? "an unknown peer" : peer.c_str(), host.c_str());
    return 0;
}

namespace {

// Looks the ended step up in "terminated": 1 when its status file is there
// and, for want >= 0, carries that dispatch time.
int endedHere(const string& stepId, int want)
{
    if (!StartdStep::validStepId(stepId))
        return 0;
    std::string name = StartdJobCmd::terminatedStatusPath(stepId);
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    if (want < 0)
        return 1;
    StatusFile f(name.c_str());
    int when = 0;
    return f.restore(StatusFile::DISPATCH_TIME, &when) == 0 && when == want;
}

// The final status of a step that ended here, sent once more; fromHierarchy
// is 1 for an order that came down the tree of execution daemons.
void reportEnded(const string& stepId, int fromHierarchy)
{
    if (Startd* d = Startd::theStartd)
        d->reconstruct_terminated_step(StartdJobCmd::terminatedStatusPath(stepId).c_str(), fromHierarchy);
}

}  // namespace

void StartdJobCmd::deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc)
{
    Startd* d = Startd::theStartd;
    dprintfx(D_HIERARCHICAL, 0, "H_JOBCMD: received transaction from schedd for step %s.\n", stepId.chars());
    step = nullptr;
    if (d != nullptr && StartdStep::validStepId(stepId)) {
        // The starter table first, then the steps rebuilt from
        // "terminated" whose final status is still on its way.
        StepGate::Held gate(d->HIC, stepId.chars(), StepGate::Held::LOOKUP);
        step = d->starter_table.getEntry(stepId);
        if (step == nullptr)
            step = d->starter_table.getHicEntry(stepId);
    }
    // A step that hears from its job queue daemon is not asked about for
    // a while: the pending check counts from now.
    if (step != nullptr) {
        step->stepLock.p();
        step->_pending_state_timer = Timer::now();
        step->stepLock.v();
    }
    rc = HierarchicalData::DELIVERED;
    std::string above = hc.level() > 0 ? hc.from().chars() : "";
    if (step != nullptr && command != CMD_RmStartdFilesTx &&
        !fromStepsScheduler(step, StartdHierarchicalMessageIn::currentPeer(), above)) {
        rc = REFUSED_SENDER;
        StarterTable::release(step);
        step = nullptr;
        if (sem)
            sem->v();
        return;
    }
    switch (command) {
    case CMD_HierarchicalRemoveStepCmd:
        dprintfx(D_HIERARCHICAL, 0, "H_REMOVE: received transaction from schedd for step %s.\n", stepId.chars());
        if (step != nullptr) {
            step->childrenStatusLock.p();
            step->cleanHierarchicalStatus();
            step->childrenStatusLock.v();
        }
        removeStep();
        break;
    case CMD_PreemptJob:
    case CMD_JobResume: {
        const int preempt = command == CMD_PreemptJob;
        dprintfx(D_HIERARCHICAL, 0,
                 preempt ? "H_PREEMPT: received transaction from schedd for step %s.\n"
                         : "H_RESUME: received transaction from schedd for step %s.\n",
                 stepId.chars());
        if (step == nullptr) {
            dprintfx(D_ALWAYS, 0,
                     preempt ? "H_PREEMPT_JOB: Unable to locate job data for step %s.\n"
                             : "H_RESUME_JOB: Unable to locate job data for step %s.\n",
                     stepId.chars());
            break;
        }
        // The collection's bookkeeping comes first: the daemon's order is
        // statusLock, childrenStatusLock, then the step's lock.
        StartdStep::StatusView view = step->statusView();
        step->stepLock.p();
        int ending = step->preemptEnding(view);
        step->stepLock.v();
        if (ending) {
            dprintfx(D_ALWAYS, 0,
                     preempt ? "Step %s is either terminated or in the process of termination. Skipping preemption.\n"
                             : "Step %s is either terminated or in the process of termination. Skipping "
                               "unpreemption.\n",
                     stepId.chars());
            break;
        }
        Job* j = step->job();
        const int topOfParallel = preempt && step->mode == Step::PARALLEL && (j == nullptr || !j->isInteractive()) &&
                                  step->_tree_level == 0 && step->_child_count >= 1;
        step->childrenStatusLock.p();
        step->cleanHierarchicalStatus();
        step->_hier_pending_state = preempt && !topOfParallel ? Status::PREEMPTED : Status::NO_COLLECTION;
        if (topOfParallel)
            step->_status_reports++;
        step->childrenStatusLock.v();
        if (topOfParallel)
            break;   // the nodes below preempt the step's tasks
        dprintfx(D_STARTD | D_HIERARCHICAL, 0,
                 preempt ? "H_PREEMPT_JOB: Received preempt order for step %s.\n"
                         : "H_RESUME_JOB: Received resume order for step %s.\n",
                 stepId.chars());
        preempt_held_step(step, preempt);
        break;
    }
    case CMD_RmStartdFilesTx:
        dprintfx(D_HIERARCHICAL, 0, "H_RMFILES: received transaction from schedd for step %s.\n", stepId.chars());
        if (step != nullptr) {
            dprintfx(D_HIERARCHICAL, 0,
                     "H_RMFILES: Remove Status file transaction  is received but step object is found %s.\n",
                     stepId.chars());
            StepGate::Held gate(d->HIC, stepId.chars(), StepGate::Held::LOOKUP);
            step->childrenStatusLock.p();
            step->cleanHierarchicalStatus();
            step->childrenStatusLock.v();
        }
        rc = rmStartdFiles(StartdHierarchicalMessageIn::currentPeer(), above);
        break;
    case CMD_KillJob: {
        dprintfx(D_HIERARCHICAL, 0, "H_KILL: received transaction from schedd for step %s.\n", stepId.chars());
        int again = 0;
        if (step != nullptr) {
            // A second remove order for the same step, or one for a step
            // that has ended, changes nothing.
            step->childrenStatusLock.p();
            again = step->_hier_pending_state == Status::REMOVED || step->isTerminated();
            if (!again) {
                step->cleanHierarchicalStatus();
                step->_hier_pending_state = Status::REMOVED;
            }
            step->childrenStatusLock.v();
        }
        if (!again)
            killJob(rc);
        break;
    }
    case CMD_CompleteJob: {
        dprintfx(D_HIERARCHICAL, 0, "H_COMPLETE: received transaction from schedd for step %s.\n", stepId.chars());
        int again = 0;
        if (step != nullptr) {
            // A second complete order for the step tells its starter
            // nothing new; a step that has ended is told all the same.
            step->childrenStatusLock.p();
            again = step->_hier_pending_state == Status::COMPLETED;
            if (!again) {
                step->cleanHierarchicalStatus();
                step->_hier_pending_state = Status::COMPLETED;
            }
            step->childrenStatusLock.v();
        }
        if (!again)
            completeJob(rc);
        break;
    }
    case CMD_VerifyJob:
        dprintfx(D_HIERARCHICAL, 0, "H_VERIFY: received transaction from schedd for step %s.\n", stepId.chars());
        verifyJob(rc);
        break;
    case CMD_VacateJob: {
        dprintfx(D_HIERARCHICAL, 0, "H_VACATE: received transaction from schedd for step %s.\n", stepId.chars());
        int ended = 0;
        if (step != nullptr) {
            // A collection open for an earlier order is given up: the
            // statuses the vacate brings make a collection of their own.
            step->childrenStatusLock.p();
            ended = step->isTerminated();
            if (!ended) {
                step->cleanHierarchicalStatus();
                step->_hier_pending_state = Status::VACATED;
            }
            step->childrenStatusLock.v();
        }
        if (!ended)
            vacateJob(rc);
        break;
    }
    default:
        // Every command the job queue daemon sends down the tree is one of
        // the above: another code is logged and changes nothing.
        dprintfx(D_HIERARCHICAL, 0, "H_JOBCMD: received unknown command code from schedd for step %s.\n",
                 stepId.chars());
        break;
    }
    // The operation may have rebuilt an ended step into the Hic table.
    if (step == nullptr && d != nullptr && StartdStep::validStepId(stepId)) {
        StepGate::Held gate(d->HIC, stepId.chars(), StepGate::Held::LOOKUP);
        step = d->starter_table.getHicEntry(stepId);
    }
    // The children the command did not reach will not report.
    if (step != nullptr && machineList != nullptr) {
        step->childrenStatusLock.p();
        step->anyChildrenFailed(machineList);
        step->childrenStatusLock.v();
    }
    StarterTable::release(step);
    step = nullptr;
    if (sem)
        sem->v();
}

void StartdJobCmd::removeStep()
{
    dprintfx(D_HIERARCHICAL, 0, "H_REMOVE_STEP: Received Hierarchical Remove Step order for step %s.\n",
             stepId.chars());
    Startd* d = Startd::theStartd;
    if (d == nullptr || step == nullptr || step->dispatchTime != dispatchTime) {
        dprintfx(D_ALWAYS, 0, "H_REMOVE_STEP: Unable to locate job data for step %s dispatched at %s.\n",
                 stepId.chars(), dispatchText(dispatchTime).c_str());
        return;
    }
    step->statusLock.pr();
    int ended = step->isTerminated();
    step->statusLock.v();
    if (ended) {
        dprintfx(D_HIERARCHICAL, 0,
                 "H_REMOVE_STEP: The Schedd does not recognize terminated job step %s.  Files for this job step "
                 "will be removed from the Vorlane execute directory.\n",
                 stepId.chars());
        d->delete_status_files(stepId);
        return;
    }
    dprintfx(D_HIERARCHICAL, 0,
             "H_REMOVE_STEP: The Schedd does not recognize job step %s. The job step will be removed from this "
             "node.\n",
             stepId.chars());
    // On the delivering thread: the removal only signals the step's
    // starter, and no thread has to be found for it.
    d->starter_table.terminate_job(0, stepId);
}

int StartdJobCmd::rmStartdFiles(const std::string& peer, const std::string& nodeAbove)
{
    dprintfx(D_HIERARCHICAL, 0, "H_RM_STARTD_FILES: Received RmStartdFiles order for step %s.\n", stepId.chars());
    // The job queue daemon has ended this dispatch of the step: where it
    // still runs here, it is vacated (by the step's own job queue daemon or
    // the node above only).
    Startd* d = Startd::theStartd;
    if (d != nullptr && step != nullptr && step->dispatchTime == dispatchTime &&
        fromStepsScheduler(step, peer, nodeAbove)) {
        // A step that ended here may still be on its way out of the table
        // when its final status has been taken: it is not vacated, and its
        // files, which its end moves to "terminated" under the same lock,
        // go there.
        step->statusLock.p();
        const int ended = step->isTerminated();
        if (ended)
            step->_flags |= StartdStep::FILES_RELEASED;
        step->statusLock.v();
        if (!ended) {
            dprintfx(D_HIERARCHICAL, 0,
                     "H_RM_STARTD_FILES: The Schedd has terminated job step %s (dispatched at %s). The job step will "
                     "be removed from this node.\n",
                     stepId.chars(), dispatchText(dispatchTime).c_str());
            d->starter_table.vacate_order(step);
        }
    }
    return removeEndedFiles(stepId, dispatchTime, peer, nodeAbove);
}

int StartdJobCmd::removeEndedFiles(const string& stepId, int dispatchTime, const std::string& peer,
                                   const std::string& nodeAbove)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || !StartdStep::validStepId(stepId))
        return NOT_HELD;
    // A running step keeps its files: only an ended step's files, in
    // "terminated", of the same dispatch, are removed.
    std::string name = terminatedStatusPath(stepId);
    struct stat st;
    if (stat(name.c_str(), &st) != 0)
        return HierarchicalData::DELIVERED;   // nothing left to remove
    StatusFile f(name.c_str());
    // Only the step's own job queue daemon (the host its file names, else
    // the host of its id), or the node above in the tree, has them go.
    string host;
    if (f.restore(StatusFile::SCHEDD_HOST, &host) != 0 || host.empty())
        host = f.scheddHost();
    if (!StartdJobStartOrder::isAddressOf(peer, host.chars()) &&
        (nodeAbove.empty() || !StartdJobStartOrder::isAddressOf(peer, nodeAbove))) {
        dprintfx(D_ALWAYS, 0, "Order about step %s from %s refused: not the step's job queue daemon %s.\n",
                 stepId.chars(), peer.empty() ? "an unknown peer" : peer.c_str(), host.chars());
        return REFUSED_SENDER;
    }
    int when = 0;
    if (dispatchTime != 0 && (f.restore(StatusFile::DISPATCH_TIME, &when) != 0 || when != dispatchTime)) {
        dprintfx(D_ALWAYS, 0, "RmStartdFiles: the files of step %s belong to another dispatch; they stay.\n",
                 stepId.chars());
        return NOT_HELD;
    }
    d->delete_status_files(stepId);
    return HierarchicalData::DELIVERED;
}

void StartdJobCmd::killJob(int& rc)
{
    dprintfx(D_HIERARCHICAL, 0, "H_KILL_JOB: Received remove order for step %s.\n", stepId.chars());
    if (!statusFileExists(stepId)) {
        rc = NOT_HELD;
        dprintfx(D_HIERARCHICAL, 0, "H_KILL_JOB: Startd has no info on step %s.\n", stepId.chars());
    }
    if (Startd* d = Startd::theStartd)
        d->starter_table.terminate_job(1, stepId);
}

void StartdJobCmd::verifyJob(int& rc)
{
    Startd* d = Startd::theStartd;
    rc = NOT_HELD;
    if (d == nullptr)
        return;
    if (step != nullptr && step->dispatchTime == dispatchTime) {
        rc = HierarchicalData::DELIVERED;
        step->processStatus();
        return;
    }
    if (step == nullptr && LocalJobStartTransaction::inFlight(stepId, dispatchTime)) {
        // Its start order was taken and is being carried out: the step's
        // statuses follow once it is in the table.
        dprintfx(D_ALWAYS, 0, "VERIFY_JOB: Step %s (dispatched at %s) is being started here.\n", stepId.chars(),
                 dispatchText(dispatchTime).c_str());
        rc = HierarchicalData::DELIVERED;
        return;
    }
    if (step == nullptr && endedHere(stepId, dispatchTime)) {
        rc = ENDED_REPORTED;
        reportEnded(stepId, 1);
        return;
    }
    dprintfx(D_ALWAYS, 0, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", stepId.chars(),
             dispatchText(dispatchTime).c_str());
    // Another dispatch of the step runs here: the job queue daemon no
    // longer knows it.
    if (step != nullptr)
        d->starter_table.terminate_job(0, stepId);
}

void StartdJobCmd::vacateJob(int& rc)
{
    Startd* d = Startd::theStartd;
    dprintfx(D_HIERARCHICAL, 0, "H_VACATE_JOB: Received vacate order for step %s.\n", stepId.chars());
    if (d == nullptr)
        return;
    if (step != nullptr) {
        d->starter_table.vacate_order(step);
        return;
    }
    dprintfx(D_ALWAYS, 0, "H_VACATE_JOB: Step %s can not be found in the Starter table.\n", stepId.chars());
    if (endedHere(stepId, -1))
        reportEnded(stepId, 1);
    else
        rc = NOT_HELD;
}

void StartdJobCmd::completeJob(int& rc)
{
    if (step == nullptr) {
        if (endedHere(stepId, dispatchTime != 0 ? dispatchTime : -1)) {
            rc = COMPLETE_ENDED;
            dprintfx(D_ALWAYS, 0, "H_COMPLETE_JOB: Step %s has already terminated.\n", stepId.chars());
            reportEnded(stepId, 1);
        } else {
            rc = NOT_HELD;
            dprintfx(D_ALWAYS, 0, "H_COMPLETE_JOB: Unable to locate job data for step %s.\n", stepId.chars());
        }
        return;
    }
    if (step->_flags & StartdStep::HIC_HELD) {
        // Rebuilt from "terminated": its starter is gone and its final
        // status is on its way already.
        rc = COMPLETE_ENDED;
        dprintfx(D_ALWAYS, 0, "H_COMPLETE_JOB: Step %s has already terminated.\n", stepId.chars());
        return;
    }
    CompleteJobOutboundTransaction* t = new CompleteJobOutboundTransaction(step);
    t->get_ref("void StartdJobCmd::completeJob(int&)");
    step->queueToStarter(t);
}

// ---------------------------------------------------------------- direct forms

namespace {

// Reads the step id of a direct order; its refusal, when the sender may
// not order about a step held here, is logged and the step not returned.
// ok is 0 when nothing could be read.
StartdStep* readOrder(KwStream& s, string& stepId, const char* readError, const char* entry, int* dispatch,
                      int& ok)
{
    s.decode();
    ok = s.route(stepId);
    if (!ok) {
        // The text may name the error number.
        dprintfx(D_ALWAYS, 0, readError, errno);
        return nullptr;
    }
    if (dispatch != nullptr && !s.route(*dispatch)) {
        dprintfx(D_ALWAYS, 0, "VERIFY_JOB: Cannot read dispatch time for step %s\n", stepId.chars());
        ok = 0;
        return nullptr;
    }
    s.skiprecord();
    dprintfx(0, D_PERF_HI, entry, stepId.chars());
    // The order's class admits only a daemon of a job queue daemon's
    // machine; of those, only the step's own job queue daemon is heard.
    Startd* d = Startd::theStartd;
    if (d == nullptr || !StartdStep::validStepId(stepId)) {
        dprintfx(D_ALWAYS, 0, "Order about step %s from %s refused: not a step id.\n", stepId.chars(),
                 s.identity().getIdentity());
        ok = 0;
        return nullptr;
    }
    StartdStep* step = d->starter_table.getEntry(stepId);
    if (step != nullptr && !StartdJobCmd::fromStepsScheduler(step, StartdJobStartOrder::numericPeer(s.get_fd()), "")) {
        StarterTable::release(step);
        ok = 0;
        return nullptr;
    }
    return step;
}

int answer(KwStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

}  // namespace

void RmStartdFilesInboundTransaction::do_command()
{
    string stepId;
    int ok = 0;
    StartdStep* s = readOrder(*stream, stepId, "REMOVE_FILES: Cannot read step id\n", "@@@ RmStartdFilesTx stepid %s\n",
                              nullptr, ok);
    status = 1;
    if (!ok)
        return;
    // A step still running here keeps its files: the order carries no
    // dispatch time, so files in "terminated" under its id may not be
    // taken for an ended dispatch while it runs.
    int running = 0;
    if (s != nullptr) {
        s->statusLock.pr();
        running = !s->isTerminated();
        s->statusLock.v();
    }
    StarterTable::release(s);
    if (running) {
        dprintfx(D_ALWAYS, 0, "REMOVE_FILES: step %s still runs here; its files stay.\n", stepId.chars());
        return;
    }
    // Only an ended step's files in "terminated" go, of any dispatch, and
    // only for the job queue daemon the step's file names.
    StartdJobCmd::removeEndedFiles(stepId, 0, StartdJobStartOrder::numericPeer(stream->get_fd()), "");
}

void KillJobCommand::do_command()
{
    string stepId;
    int ok = 0;
    StartdStep* s = readOrder(*stream, stepId, "TERMINATE_JOB: Cannot read sid\n", "@@@ KillJob stepid %s\n", nullptr,
                              ok);
    status = 1;
    if (!ok)
        return;
    StarterTable::release(s);
    if (!answer(*stream, StartdJobCmd::statusFileExists(stepId) ? 1 : 0))
        dprintfx(D_ALWAYS, 0, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", stepId.chars(), errno);
    Startd::theStartd->starter_table.terminate_job(1, stepId);
}

void VerifyJobCommand::do_command()
{
    string stepId;
    int ok = 0, when = 0;
    StartdStep* s = readOrder(*stream, stepId, "VERIFY_JOB: Cannot read step id\n", "@@@ VerifyJob stepid %s\n",
                              &when, ok);
    status = 1;
    if (!ok)
        return;
    int reply = 0;
    if (s != nullptr)
        reply = s->dispatchTime == when ? 1 : 0;
    else if (LocalJobStartTransaction::inFlight(stepId, when))
        reply = 3;
    else if (endedHere(stepId, when))
        reply = 2;
    // A step whose start order is being carried out is held (1).
    if (!answer(*stream, reply == 3 ? 1 : reply)) {
        dprintfx(D_ALWAYS, 0, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n", stepId.chars(), errno);
        StarterTable::release(s);
        return;
    }
    Startd* d = Startd::theStartd;
    if (reply == 1) {
        s->processStatus();
    } else if (reply == 2) {
        reportEnded(stepId, 0);
    } else if (reply == 3) {
        dprintfx(D_ALWAYS, 0, "VERIFY_JOB: Step %s (dispatched at %s) is being started here.\n", stepId.chars(),
                 StartdJobCmd::dispatchText(when).c_str());
    } else {
        dprintfx(D_ALWAYS, 0, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", stepId.chars(),
                 StartdJobCmd::dispatchText(when).c_str());
        if (s != nullptr)
            d->starter_table.terminate_job(0, stepId);
    }
    StarterTable::release(s);
}

void VacateJobCommand::do_command()
{
    string stepId;
    int ok = 0;
    StartdStep* s = readOrder(*stream, stepId, "VACATE_JOB: Can't receive sid\n", "@@@ VacateJob stepid %s\n", nullptr,
                              ok);
    status = 1;
    if (!ok)
        return;
    int ended = s == nullptr && endedHere(stepId, -1);
    int v = s != nullptr || ended ? 1 : -1;
    stream->encode();
    const char* failed = nullptr;
    if (!stream->route(v))
        failed = "VACATE_JOB: Job %s Can't send ack. errno = %d\n";
    else if (!stream->endofrecord(TRUE))
        failed = "VACATE_JOB: Job %s Cannot send ack. errno = %d\n";
    if (failed != nullptr) {
        dprintfx(D_ALWAYS, 0, failed, stepId.chars(), errno);
        StarterTable::release(s);
        return;
    }
    dprintfx(D_STARTD, 0, "VACATE_JOB: Received vacate order for step %s.\n", stepId.chars());
    if (s != nullptr) {
        Startd::theStartd->starter_table.vacate_order(s);
    } else {
        dprintfx(D_ALWAYS, 0, "VACATE_JOB: Step %s can not be found in the Starter table.\n", stepId.chars());
        if (ended)
            reportEnded(stepId, 0);
    }
    StarterTable::release(s);
}

void CompleteJobInboundCommand::do_command()
{
    int ok = 0;
    StartdStep* s = readOrder(*stream, stepId, "COMPLETE_JOB: Cannot read Step id. errno = %d\n",
                              "@@@ CompleteJob stepid %s\n", nullptr, ok);
    status = 1;
    if (!ok)
        return;
    dprintfx(D_STARTD, 0, "COMPLETE_JOB: received transaction from schedd for step %s.\n", stepId.chars());
    if (s != nullptr) {
        answer = 1;
    } else if (endedHere(stepId, -1)) {
        answer = 2;
        dprintfx(D_ALWAYS, 0, "COMPLETE_JOB: Step %s has already terminated.\n", stepId.chars());
    } else {
        answer = 0;
        dprintfx(D_ALWAYS, 0, "COMPLETE_JOB: Unable to locate job data for step %s.\n", stepId.chars());
    }
    // The order is carried out whether or not the answer reached the job
    // queue daemon.
    if (!::answer(*stream, answer))
        dprintfx(D_ALWAYS, 0, "COMPLETE_JOB: Job %s Cannot send ack. errno = %d\n", stepId.chars(), errno);
    if (answer == 1) {
        CompleteJobOutboundTransaction* t = new CompleteJobOutboundTransaction(s);
        t->get_ref("virtual void CompleteJobInboundCommand::do_command()");
        s->queueToStarter(t);
    } else if (answer == 2) {
        reportEnded(stepId, 0);
    }
    StarterTable::release(s);
}

void InitiateExecInboundCommand::do_command()
{
    int ok = 0;
    StartdStep* s = readOrder(*stream, stepId, "EXEC_START: Cannot read Step id. errno = %d\n",
                              "@@@ InitiateExec stepid %s\n", nullptr, ok);
    status = 1;
    if (!ok)
        return;
    dprintfx(0x100000, 0, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job %s.\n", stepId.chars());
    if (s != nullptr) {
        // Queued before the answer goes: the job queue daemon's next order
        // about the step comes after it.
        reply = 1;
        InitiateExecOutboundTransaction* t = new InitiateExecOutboundTransaction(s);
        t->get_ref("virtual void InitiateExecInboundCommand::do_command()");
        s->queueToStarter(t);
    } else {
        dprintfx(D_ALWAYS, 0, "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n",
                 stepId.chars());
    }
    if (!answer(*stream, reply))
        dprintfx(D_ALWAYS, 0, "EXEC_START: Can't send ack. errno = %d\n", errno);
    StarterTable::release(s);
}
