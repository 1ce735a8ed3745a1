// The job queue daemon: the orders that end or change a step from outside
// its own life cycle: the negotiator's terminate, remove, not-run, flags
// and priority orders, machine failures, the accounting updates of the
// execution daemons, and the removal, vacate and rejection of a step with
// the job commands they send to the step's machines.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "daemon/kv_daemon.h"

#include "records/command/cmd_parms.h"
#include "trans/schedd_hold_outbound_transaction.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/attributed_list.h"
#include "foundation/objects/element.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/fair_share.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "kwapi/spool/job_queue.h"
#include "queue/heartbeat_timer.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/ckpt_inbound_transactions.h"
#include "trans/job_status_outbound_transaction.h"

namespace {

// The answer to an order: one int, then the end of the record.
int answer(KwStream& s, int v)
{
    // The end of the record is sent only after the int went through, so 0 means that the other
    // side may not have its answer. The descriptor in the log line is -1 when the stream has no
    // socket.
    s.encode();
    int ok = s.route(v) && s.endofrecord(TRUE);
    if (ok)
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.socket() ? s.socket()->fd() : -1);
    return ok;
}

// The negotiator drops an unknown step from its queues when told it was
// removed.
void report_removed(KvDaemon& d, const string& stepId)
{
    dprintfx(D_SCHEDD, 0, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", stepId.chars());
    // Built from the id string because there is no step object to report from. If the queue
    // refuses the transaction, one reference is taken and dropped so that its count disposes of
    // it.
    JobStatusOutboundTransaction* t = new JobStatusOutboundTransaction(CMD_JobRemoved, stepId, 0);
    if (!d.queueJobUpdateToNegotiator(t)) {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
}

// The two strings that begin an order (the step id, then the user or the
// messages). 0, with the -1 answer written, when one cannot be read.
int read_order(KwStream& s, string& stepId, string& second, const char* noId, const char* entry, const char* noSecond)
{
    // On success the record is left open, since a caller may have more to read:
    // jobTerminateCommand takes the terminate type next and skips to the end of the record itself.
    // On failure the answer has been written, so the caller just returns.
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "%s", noId);
        answer(s, -1);
        return 0;
    }
    dprintfx(0, 0x200, entry, stepId.chars());
    if (!s.route(second)) {
        dprintfx(D_ALWAYS, 0, "%s", noSecond);
        answer(s, -1);
        return 0;
    }
    return 1;
}

// An order for a step the daemon does not hold is taken; the negotiator
// hears that the step is gone.
void unknown_step(KvDaemon& d, KwStream& s, bool terminate, const string& stepId)
{
    if (terminate) {
        dprintfx(D_SCHEDD, 0, "TERMINATE_STEP: No ScheddStep found for step %s.\n", stepId.chars());
        dprintfx(D_SCHEDD, 0, "TERMINATE_STEP: Assuming step %s already removed.\n", stepId.chars());
    } else {
        dprintfx(D_SCHEDD, 0, "REMOVE_STEP: No ScheddStep found for step %s.\n", stepId.chars());
        dprintfx(D_SCHEDD, 0, "REMOVE_STEP: Assuming step %s already removed.\n", stepId.chars());
    }
    answer(s, 1);
    report_removed(d, stepId);
}

const char* terminate_type_name(int t)
{
    // Serves the log line only; jobTerminateCommand acts on the number.
    switch (t) {
    case 0: return "REMOVE";
    case 1: return "VACATE";
    case 2: return "VACATE_AND_USER_HOLD";
    case 3: return "VACATE_AND_SYSTEM_HOLD";
    default: return "UNKNOWN";
    }
}

// Who cancelled the step, kept in its messages.
void record_canceller(KvStep* st, const string& user, const char* noUserLine)
{
    // An interactive job gets a whole sentence with the user and the time. Any other step keeps
    // the bare user name, and without a name nothing is stored.
    Job* job = st->job();
    if (job && job->isInteractive()) {
        time_t now = time(nullptr);
        // ctime_r needs room for 26 characters, its newline and end mark included.
        char when[64] = {0};
        ctime_r(&now, when);
        string text;
        dprintfToBuf(text, 0x82, 20, 47, "The job step was cancelled by %s at: %s\n", user.chars(), when);
        st->messages(text);
    } else if (user.empty()) {
        dprintfx(D_SCHEDD, 0, noUserLine, st->id().chars());
    } else {
        st->messages(user);
    }
}

int restartable(KvStep* st)
{
    // A step without variables counts as not restartable.
    StepVars* v = st->stepVars();
    return v && (v->flags & StepVars::RESTART);
}

}  // namespace

// ================================================================ 133, 6, 65

void KvDaemon::jobTerminateCommand(KwStream& s)
{
    // Reads the id, the user and the type in that order, closes the record and then acts under the
    // step's lock. A failed read or an empty id is answered with -1; all else gets 1, even a step
    // that is not held here or a type the switch does not know.
    static const char* const fn = "KvDaemon::TerminateCommand";
    string stepId, user;
    int type = 0;
    if (!read_order(s, stepId, user, "TERMINATE_STEP: Error receiving step id from CM.\n",
                    "@@@ TERMINATE_JOB from CM stepid %s\n", "TERMINATE_STEP: Error receiving user name from CM.\n"))
        return;
    if (!s.route(type)) {
        dprintfx(D_ALWAYS, 0, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
        answer(s, -1);
        return;
    }
    s.skiprecord();
    if (stepId.empty()) {
        dprintfx(D_FULLDEBUG, 0, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_SCHEDD, 0, "TERMINATE_STEP: Step %s will be terminated by %s.\n", stepId.chars(),
             terminate_type_name(type));
    ScheddStep* ss = findStep(stepId, "jobTerminateCommand->findStep");
    if (ss == nullptr) {
        unknown_step(*this, s, true, stepId);
        return;
    }
    ss->Lock(fn);
    KvStep* st = ss->step();
    record_canceller(st, user, "TERMINATE_STEP: No user name stored for terminated step %s.\n");
    Job* job = st->job();
    int interactive = job && job->isInteractive();
    // The type is changed before the switch, so whatever kind of vacate is ordered for an
    // interactive step ends in the removal.
    if (interactive && type != 0) {
        type = 0;
        dprintfx(D_ALWAYS, 0, "Interactive step %s can not be vacated, the step will be removed.\n", stepId.chars());
    }
    switch (type) {
    case 0:
        if (interactive && st->ckptRunning && st->stepVars() &&
            st->stepVars()->checkpoint != StepVars::CHECKPOINT_NO) {
            // The checkpoint under way is aborted on the step's first
            // machine; the step is removed when it ends or fails to start.
            ScheddCkptParms* abort = new ScheddCkptParms();
            abort->get_ref(fn);
            abort->abortCkpt(st);
            abort->rel_ref(fn);
            st->removeAfterCkpt = 1;
        } else {
            doJobRemoveCommand(ss);
        }
        break;
    case 1: vacateStep(ss); break;
    case 2:
    case 3:
        // The hold must come first, because vacateStep can bring the step back to idle at once and
        // looks at USER_HOLD there. Type 2 becomes hold type 0, the user hold, and type 3 becomes
        // 1, the system hold. The order came from the central manager, so holdStep is told not to
        // ask it for a hold.
        holdStep(ss, type == 2 ? 0 : 1, 0);
        vacateStep(ss);
        break;
    default: break;
    }
    ss->UnLock("KvDaemon::jobTerminateCommand");
    ss->rel_stepRef("KvDaemon::jobTerminateCommand");
    answer(s, 1);
}

// Does what jobTerminateCommand does for type 0, except that a running checkpoint does not put the
// removal off.
void KvDaemon::jobRemoveCommand(KwStream& s)
{
    static const char* const fn = "KvDaemon::jobRemoveCommand";
    string stepId, user;
    if (!read_order(s, stepId, user, "REMOVE_STEP: Error receiving step id from CM.\n", "@@@ JobRemove stepid %s\n",
                    "REMOVE_STEP: Error receiving user name from CM.\n"))
        return;
    s.skiprecord();
    if (stepId.empty()) {
        dprintfx(D_FULLDEBUG, 0, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_SCHEDD, 0, "REMOVE_STEP: Step %s queueing remove.\n", stepId.chars());
    ScheddStep* ss = findStep(stepId, "jobRemoveCommand->findStep");
    if (ss == nullptr) {
        unknown_step(*this, s, false, stepId);
        return;
    }
    ss->Lock(fn);
    record_canceller(ss->step(), user, "REMOVE_STEP: No user name stored for cancelled step %s.\n");
    doJobRemoveCommand(ss);
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    answer(s, 1);
}

// Records why a step cannot run and ends it. An empty id and an unknown step are both answered
// with 1, and unlike the terminate and remove orders nothing is reported to the negotiator as
// removed.
void KvDaemon::jobNotrunCommand(KwStream& s)
{
    static const char* const fn = "KvDaemon::jobNotrunCommand";
    string stepId, text;
    if (!read_order(s, stepId, text, "NOT_RUN: Cannot receive stepid from CM.\n", "@@@ JobNotRun stepid %s\n",
                    "NOT_RUN: Cannot receive messages from CM.\n"))
        return;
    s.skiprecord();
    dprintfx(D_FULLDEBUG, 0, "NOT_RUN: Received messages: %s", text.chars());
    dprintfx(D_SCHEDD, 0, "NOT_RUN: Marking step %s \"not runnable\".\n", stepId.chars());
    ScheddStep* ss = stepId.empty() ? nullptr : findStep(stepId, "jobNotrunCommand->findStep");
    if (ss == nullptr) {
        answer(s, 1);
        return;
    }
    ss->Lock(fn);
    KvStep* st = ss->step();
    if (!st->isTerminal()) {
        // An order that comes after the step ended changes nothing.
        st->completionCode = 1002;
        st->setExitCodeForDstgSteps();
        st->messages(text);
        // Set before the step changes state. completeNonRestartableJob uses the same mark to keep
        // the negotiator from being told twice.
        ss->setFlag(ScheddStep::NOT_TO_RUN);
        Job* job = st->job();
        // An interactive step is moved to NOT_RUN here, unless it is there already, and its API
        // process is told; any other step ends through completeStep.
        if (job && job->isInteractive()) {
            dprintfx(D_SCHEDD, 0, "NOT_RUN: Forwarding NOTRUN to API.\n");
            if (st->state() != Step::NOT_RUN) requeueStep(ss, Step::NOT_RUN);
            st->startTime = 0;
            tellAPI(ss);
        } else {
            completeStep(ss, Step::NOT_RUN);
        }
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    answer(s, 1);
}

// ================================================================ 4, 5

void KvDaemon::jobFlagsCommand(KwStream& s)
{
    // Reads the flags and, from newer peers, the hold times, applies them through requeueStepFlags
    // and stores the step. A read that fails returns without an answer, while an unknown or ended
    // step is answered with 1 after the negotiator has been told that it is removed.
    static const char* const fn = "void KvDaemon::jobFlagsCommand(KwStream&)";
    s.decode();
    string stepId;
    int flags = 0;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "JOB_FLAGS: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(0, 0x200, "@@@ JobFlags stepid %s\n", stepId.chars());
    if (!s.route(flags)) {
        dprintfx(D_ALWAYS, 0, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", stepId.chars());
        return;
    }
    dprintfx(D_SCHEDD, 0, "JOB_FLAGS: Step %s new flags %d.\n", stepId.chars(), flags);
    ScheddStep* ss = findStep(stepId, "jobFlagsCommand->findStep");
    if (ss == nullptr) {
        // The rest of the record is dropped unread, so that the stream is past it when the answer
        // is written.
        s.skiprecord();
        dprintfx(D_ALWAYS, 0, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", stepId.chars());
        report_removed(*this, stepId);
        answer(s, 1);
        return;
    }
    ss->Lock(fn);
    KvStep* st = ss->step();
    int state = st->state();
    if (state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED) {
        s.skiprecord();
        dprintfx(D_ALWAYS, 0, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", stepId.chars());
        tellCM(ss, Step::REMOVED);
    } else {
        unsigned int oldFlags = st->flags();
        // Held in two sets: the old values serve the way back if the store fails, the others are
        // the targets of the reads and keep the step's present times for a peer that sends none.
        int oldHold = st->userHoldTime, oldStart = st->userHoldStart, oldSystem = st->systemHoldStart;
        int holdTime = oldHold, holdStart = oldStart, systemStart = oldSystem;
        int version = s.peerVersion();
        const char* failed = nullptr;
        // The peer's version decides how many times are read: none below 160, two at 160 and three
        // from 161 on. Reading more than the peer wrote would run past its record, so a further
        // field needs its own version test. The chain stops at the first read that fails.
        if (version >= 160 && !s.route(holdTime)) failed = "JOB_FLAGS: Step %s cannot receive user_hold_time from CM.\n";
        else if (version >= 160 && !s.route(holdStart))
            failed = "JOB_FLAGS: Step %s cannot receive last_hold_time from CM.\n";
        else if (version >= 161 && !s.route(systemStart))
            failed = "JOB_FLAGS: Step %s cannot receive last_system_hold_time from CM.\n";
        if (failed) {
            dprintfx(D_ALWAYS, 0, failed, stepId.chars());
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
            return;
        }
        s.skiprecord();
        // The flags travel masked by the negotiator; the daemon's own bits
        // outside the mask stay.
        const unsigned int mask = 0x1ffd01fu;
        const unsigned int held = Step::MOVEJOB_HOLD | Step::SYSTEM_HOLD | Step::USER_HOLD | Step::FLAG_MODIFY_HOLD;
        // Old flags 0x21 and received flags 0x42 give 0x22: 0x20 lies outside the mask and stays,
        // 0x01 lies inside and is replaced, 0x02 is taken and 0x40 is dropped.
        requeueStepFlags(ss, (oldFlags & ~mask) | (static_cast<unsigned int>(flags) & mask), holdTime, holdStart,
                         systemStart);
        // An idle scale-across step put on hold no longer waits on the
        // local clusters: each drops its copy, and the step keeps none.
        StepVars* vars = st->stepVars();
        // Acts on the change into a hold only; a step that already had one of the four holds is
        // not withdrawn again. The state read before the requeue still serves, as requeueStepFlags
        // sets just flags and times.
        if (vars != nullptr && (vars->flags & StepVars::SCALE_ACROSS) && !(oldFlags & held) && (st->flags() & held) &&
            state == Step::IDLE) {
            dprintfx(D_ALWAYS, 0, "SA: Idle step %s is going to hold, remove it from all local clusters\n",
                     stepId.chars());
            withdrawFromClusters(ss);
        }
        if (storeStep(ss, "JOB_FLAGS") < 0) {
            dprintfx(D_ALWAYS, 0, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n", stepId.chars(), errno,
                     strerror(errno));
            // Goes back the way it came, with the four saved values, so the step in memory does
            // not keep flags that the job store failed to take.
            requeueStepFlags(ss, oldFlags, oldHold, oldStart, oldSystem);
        }
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    if (!answer(s, 1)) dprintfx(D_ALWAYS, 0, "JOB_FLAGS: Error sending ack to CM for step %s.\n", stepId.chars());
}

// Takes the step out of its queue, changes flags and hold times, and queues it again, so it is
// never in the queue half changed. The caller holds the step's lock.
void KvDaemon::requeueStepFlags(ScheddStep* ss, unsigned int flags, int userHoldTime, int lastHoldTime,
                                int lastSystemHoldTime)
{
    KvStep* st = ss->step();
    dequeueStep(ss);
    st->flags(flags);
    st->userHoldTime = userHoldTime;
    st->userHoldStart = lastHoldTime;
    st->systemHoldStart = lastSystemHoldTime;
    enqueueStep(ss);
}

// Once both reads have worked, every path ends in the same answer of 1, whether the step is
// unknown, ended, changed or could not be stored. A read that fails returns without an answer.
void KvDaemon::jobPrioCommand(KwStream& s)
{
    static const char* const fn = "void KvDaemon::jobPrioCommand(KwStream&)";
    s.decode();
    string stepId;
    int prio = 0;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "PRIO: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(0, 0x200, "@@@ JobPrio %s\n", stepId.chars());
    if (!s.route(prio)) {
        dprintfx(D_ALWAYS, 0, "PRIO: Step %s cannot receive priority from CM.\n", stepId.chars());
        return;
    }
    s.skiprecord();
    dprintfx(D_SCHEDD, 0, "PRIO: Step %s new priority %d.\n", stepId.chars(), prio);
    ScheddStep* ss = findStep(stepId, "jobPrioCommand->findStep");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", stepId.chars());
        report_removed(*this, stepId);
    } else {
        ss->Lock(fn);
        KvStep* st = ss->step();
        int state = st->state();
        if (state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED) {
            dprintfx(D_ALWAYS, 0, "PRIO: Step %s is REMOVED or COMPLETED.\n", stepId.chars());
            tellCM(ss, Step::REMOVED);
        } else {
            // The old priority is kept until the store has worked; if it fails, the step in memory
            // goes back to the value the job store was last given.
            int old = st->prio;
            st->prio = prio;
            if (storeStep(ss, "PRIO") < 0) {
                dprintfx(D_ALWAYS, 0, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n", stepId.chars(),
                         prio, errno, strerror(errno));
                st->prio = old;
            }
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    if (!answer(s, 1)) dprintfx(D_ALWAYS, 0, "PRIO: Error sending ack to CM for step %s.\n", stepId.chars());
}

// ================================================================ job commands

int KvDaemon::getDestinationNodes(int command, ScheddStep* ss, KwMachine* m, Status* s, SimpleVector<string>& dest,
                                  SimpleVector<string>& other)
{
    // Returns 1 when the machine needs nothing more for this command and 0 while it still owes a
    // report. Only a machine to be ordered now joins dest; one ordered earlier gives 0 without
    // joining. A missing status, or a command without an order bit, counts as done.
    static const char* const fn =
        "int KvDaemon::getDestinationNodes(int, ScheddStep*, ScheddMachine*, Status*, Vector<string>&, Vector<string>&)";
    if (s == nullptr || ScheddStep::orderBit(command) == 0) return 1;
    // What the command makes of a part that has ended or never began: a
    // remove counts it removed, a vacate frees it for the next start (a
    // part vacated meanwhile keeps that as an event of its usage), a
    // completion counts it completed.
    const int state = s->state();
    if (command == CMD_KillJob && (state == Status::NONE || state == Status::TERMINATED_VACATE)) {
        if (state == Status::TERMINATED_VACATE) s->addVacateEvent();
        ss->requeueStep(m, s, Status::REMOVED);
    } else if (command == CMD_VacateJob && (state == Status::COMPLETED || state == Status::TERMINATED_VACATE)) {
        if (state == Status::TERMINATED_VACATE) s->addVacateEvent();
        ss->requeueStep(m, s, Status::NONE);
    } else if (command == CMD_CompleteJob && (state == Status::NONE || state == Status::REMOVED)) {
        ss->requeueStep(m, s, Status::COMPLETED);
        return 1;
    }
    // A step that was never given its machines has nothing on them to remove.
    if (command == CMD_KillJob && !s->isTerminated() && (ss->step()->flags() & Step::NO_ALLOCATE)) return 1;
    // A machine whose status is final has nothing left to answer. A remove,
    // verify or vacate names it among the others, so that the execution
    // daemon above it in the step's tree does not wait for its report; a
    // completion reaches only machines still running, and names none.
    if (s->isTerminated()) {
        if (command != CMD_CompleteJob && !other.find(m->name)) other.insert(m->name);
        return 1;
    }
    // sendCommands can run again for the same command while the first order is still out, and this
    // mark keeps the machine from getting it twice. clearOrders drops the marks when the step goes
    // back to idle.
    if (ss->ordered(m->name, command)) {
        if (command == CMD_VerifyJob)
            dprintfx(D_SCHEDD, 0, "%s: Step %s previous verify request still queued to %s. Not queuing new one.\n",
                     fn, ss->id().chars(), m->name.chars());
        return 0;
    }
    if (command == CMD_KillJob)
        dprintfx(D_SCHEDD, 0, "%s: Step %s queueing remove order to %s.\n", fn,
                 ss->id().chars(), m->name.chars());
    else if (command == CMD_VacateJob)
        dprintfx(D_SCHEDD, 0, "%s: Step %s queueing vacate order to %s.\n", fn,
                 ss->id().chars(), m->name.chars());
    // Marked as it is listed, before anything is sent, so a machine met twice in one pass is
    // listed once.
    dest.insert(m->name);
    ss->markOrdered(m->name, command);
    return 0;
}

int KvDaemon::sendCommands(ScheddStep* ss, int command) { return sendCommands(ss, ss->step(), command); }

// Collects the machines that need the command and sends it to them together. The result is 1 only
// when each machine is done: for three machines that give 1, 0 and 1 it is 0, and the step has to
// wait. A step without machines gives 1 and can be completed at once.
int KvDaemon::sendCommands(ScheddStep* ss, KvStep* st, int command)
{
    SimpleVector<string> dest(0, 5), other(0, 5);
    int result = 1;
    // A machine named twice in the step that is still owed the command is
    // not among the others.
    auto send = [&]() {
        // With nobody to order, nothing is sent even if other holds names; those only travel along
        // with an order.
        if (dest.size() == 0) return;
        SimpleVector<string> left(0, 5);
        for (int i = 0; i < other.size(); i++)
            if (!dest.find(other[i])) left.insert(other[i]);
        sendHierJobCmd(st->id(), command, dest, &left, st->dispatchTime);
    };
    StepVars* vars = st->stepVars();
    if (vars != nullptr && (vars->flags & StepVars::SCALE_ACROSS)) {
        // One command per cluster, to that cluster's machines (with the
        // statuses the cluster's list shares with the step's).
        KvStep::ClusterCursor cc = nullptr;
        for (KwMCluster* c = st->firstStepCluster(cc); c; c = st->nextStepCluster(cc)) {
            KvClusterAttribute* a = st->clusterAttribute(cc);
            if (a == nullptr) continue;
            // The &= makes the call for every machine. A short-circuit test would stop at the
            // first one still owed and leave those after it without their order.
            for (const auto& p : KvStep::clusterMachines(a))
                result &= getDestinationNodes(command, ss, p.first, p.second, dest, other);
            send();
            // Emptied for the next cluster, whose command would otherwise name this cluster's
            // machines as well.
            dest.clear();
            other.clear();
        }
        return result;
    }
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = st->getFirstMachine(cur); m; m = st->getNextMachine(cur))
        result &= getDestinationNodes(command, ss, m, st->machineStatus(*m), dest, other);
    send();
    return result;
}

// ================================================================ removal

void KvDaemon::doJobRemoveCommand(ScheddStep* ss)
{
    KvStep* st = ss->step();
    dprintfx(D_SCHEDD, 0, "REMOVE_STEP: Step %s starting remove.\n", st->id().chars());
    int state = st->state();
    // NOT_RUN counts as ended here, so the case for it in removeStep is reached only when that
    // method is called directly.
    if (state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED ||
        state == Step::NOT_RUN) {
        dprintfx(D_SCHEDD, 0, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n", st->id().chars());
        return;
    }
    Job* job = st->job();
    if (job && job->isInteractive() && (st->flags() & Step::NO_ALLOCATE)) tellISS(ss);
    // Tested on the state the step had when the remove came, before removeStep changes it.
    if (state != Step::RUNNING) ss->setFlag(ScheddStep::REMOVE_COMMAND);
    removeStep(ss);
}

// Starts a removal or carries it on. For a step already REMOVE_PENDING it goes straight to
// sendCommands, which passes over machines already ordered and gives 1 once all are done; that
// call completes the step.
void KvDaemon::removeStep(ScheddStep* ss)
{
    KvStep* st = ss->step();
    switch (st->state()) {
    case Step::REMOVE_PENDING: break;
    case Step::REJECT_PENDING:
    case Step::VACATE_PENDING: requeueStep(ss, Step::REMOVE_PENDING); break;
    case Step::REMOVED: return;
    case Step::NOT_RUN: requeueStep(ss, Step::REMOVED); return;
    default:
        requeueStep(ss, Step::REMOVE_PENDING);
        // A call made while the step's transactions are being purged ends here; the call that
        // began the purge goes on to send the commands.
        if (ss->flags() & ScheddStep::PURGING) return;
        // What is still queued for the step (a verify or start order of one
        // machine, the order to start the tasks) is dropped unsent.
        if (int n = ss->activeTransactionCount()) {
            dprintfx(D_SCHEDD, 0, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n",
                     st->id().chars(), n);
            ss->setFlag(ScheddStep::PURGING);
            ss->purgeTransActions();
            ss->clearFlag(ScheddStep::PURGING);
        } else {
            dprintfx(D_SCHEDD, 0, "REMOVE_STEP: Step %s no transactions to be purged.\n", st->id().chars());
        }
        break;
    }
    // A result of 1 also covers a step without machines, or one whose machines never began: there
    // is no report to wait for, so it is completed now.
    if (sendCommands(ss, st, CMD_KillJob) == 1) completeStep(ss, Step::REMOVED);
}

// ================================================================ vacate

void KvDaemon::vacateStep(ScheddStep* ss)
{
    // Works in two halves. The first orders the vacate and returns while a machine still owes its
    // report. The second runs in the call that finds them all done and brings the step back to
    // idle, or ends it if it cannot be restarted.
    KvStep* st = ss->step();
    if (st->state() != Step::VACATE_PENDING) requeueStep(ss, Step::VACATE_PENDING);
    // A checkpoint requester waits, and the vacate-after-checkpoint mark
    // stays, until every machine is done: a checkpoint report arriving
    // meanwhile still answers the requester with the real outcome.
    if (sendCommands(ss, st, CMD_VacateJob) == 0) return;
    // With a dispatchCount of 0 a step that is not restartable still goes back to idle; only one
    // that has been dispatched is ended.
    if (st->dispatchCount >= 1 && !restartable(st)) {
        completeNonRestartableJob(ss, MAIL_COMPLETE_NONRESTARTABLE);
        return;
    }
    addVacatedFairShare(st);
    if (st->holdsVirtualAddresses()) st->releaseVirtualAddresses();
    st->vacateAfterCkpt = 0;
    st->removeAfterCkpt = 0;
    // The nodes are collected now, and the dispatch time below, because the step is about to leave
    // its machines, while the clean-up orders at the end still have to reach them for the dispatch
    // that ended.
    SimpleVector<SimpleVector<string> > nodes(0, 1);
    st->getStartdNodes(nodes);
    if (st->ckptReplyPort >= 0) tellCkptAPI(ss);
    int dispatch = st->dispatchTime;
    notifyUser(ss, MAIL_JOB_COMPLETION, Step::VACATED);
    // The step is out of its queue while it turns from a dispatched step into an idle one, and is
    // queued again once its flags are settled.
    dequeueStep(ss);
    ss->leaveMachines();
    st->restoreStepToIdle(true);
    // A wait for the clusters' machines ends with the dispatch it was for.
    st->flags(st->flags() & ~Step::WAIT_CLUSTER_MACHINES);
    st->cancelSATimer();
    enqueueStep(ss);
    // Marks left from this dispatch would make getDestinationNodes give 0 for the same machines
    // next time without an order being sent, and the step would wait for reports nobody owes.
    ss->clearOrders();
    if (st->flags() & Step::USER_HOLD) {
        st->vacateHoldMark = 1;
        dprintfx(D_ALWAYS, 0, "Vacate and Hold step %s\n", st->id().chars());
    }
    tellCM(ss, Step::VACATED, dispatch);
    storeStep(ss, "void KvDaemon::vacateStep(ScheddStep*)");
    resendRecoveredStep(ss);
    // One command for each group of nodes, with the saved dispatch time and not the step's present
    // one.
    for (int k = 0; k < nodes.size(); k++) sendHierJobCmd(st->id(), CMD_RmStartdFilesTx, nodes[k], dispatch);
}

void KvDaemon::addVacatedFairShare(KvStep* st)
{
    // A machine-line step that has run keeps the usage of the run it
    // leaves: it joins the table as a completed step's does.
    if (st->mode != Step::HEXASPAN || st->startTime <= 0 || !FairShare::isOn || !fairShareTable) return;
    // The total is brought up to date before the share is taken from the step. The table handed
    // back belongs to this method, which deletes it after the add.
    st->recalcUsageTotal();
    FairShareHashtable* used = st->getFairShareData("vacateStep", 1);
    if (!used) return;
    fairShareTable->add(used, "vacateStep");
    delete used;
}

// ================================================================ reject

void KvDaemon::rejectStep(ScheddStep* ss, int i)
{
    // Here i is the index of the rejecting machine, whose messages give the logged reason. As in
    // vacateStep, the machines are vacated first and the rest waits for the call that finds them
    // all done.
    KvStep* st = ss->step();
    if (Status* s = ss->machineStatus(i))
        if (s->messages.size() > 0) {
            string line;
            line.sprintf("REJECT_STEP: Step %s reject_count=%d rejected for this reason: ", st->id().chars(),
                         ss->rejectCount);
            for (int k = 0; k < s->messages.size(); k++) line += string("\t") + s->messages[k];
            dprintfx(D_ALWAYS, 0, "%s\n", line.chars());
        }
    // The first machine to reject is remembered, since the call that finishes may be for another
    // one: if machine 2 rejects and machine 0 follows, the report names machine 2.
    // backToIdleRejected sets the index back to -1.
    if (ss->rejectMachineIndex < 0) ss->rejectMachineIndex = i;
    if (sendCommands(ss, st, CMD_VacateJob) == 0) return;
    // All machines are done: the rejection counts once.
    ss->rejectCount++;
    // Gives 1 only when the step was cancelled. After a hold it gives 0, so the step still goes
    // back to idle below, with the hold flag on it.
    if (rejectLimitReached(ss)) return;
    SimpleVector<SimpleVector<string> > nodes(0, 1);
    st->getStartdNodes(nodes);
    if (st->holdsVirtualAddresses()) st->releaseVirtualAddresses();
    // The name is taken before backToIdleRejected, which takes the step off its machines and
    // resets the index.
    KwMachine* by = ss->machineList(ss->rejectMachineIndex);
    string reason = by ? by->name : string("");
    int dispatch = backToIdleRejected(ss, reason, "void KvDaemon::rejectStep(ScheddStep*, int)");
    for (int k = 0; k < nodes.size(); k++) sendHierJobCmd(st->id(), CMD_RmStartdFilesTx, nodes[k], dispatch);
}

// Expects the count to be raised already: with maxRejects at 3 the third rejection acts, with 0
// the first one does, and a negative value means no limit. A rejectAction of 0 cancels the step,
// any other value puts it on hold.
int KvDaemon::rejectLimitReached(ScheddStep* ss)
{
    KvStep* st = ss->step();
    if (maxRejects < 0 || ss->rejectCount < maxRejects) return 0;
    if (rejectAction == 0) {
        dprintfx(D_ALWAYS, 0, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n",
                 st->id().chars(), ss->rejectCount);
        completeNonRestartableJob(ss, MAIL_JOB_MAX_REJECTS);
        return 1;
    }
    holdStep(ss, rejectHoldType, 1);
    dprintfx(D_ALWAYS, 0, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n",
             st->id().chars(), ss->rejectCount);
    notifyUser(ss, MAIL_JOB_MAX_REJECTS, Step::REJECTED);
    // A step released from the hold later has the full number of rejections before it again.
    ss->rejectCount = 0;
    return 0;
}

// The common way back to idle for a rejection by a machine and for one by this daemon, which
// passes an empty machine name. Returns the dispatch time, read before removeDispatchData, for the
// caller's clean-up orders.
int KvDaemon::backToIdleRejected(ScheddStep* ss, const string& machine, const char* caller)
{
    KvStep* st = ss->step();
    int dispatch = st->dispatchTime;
    dequeueStep(ss);
    st->changeState(Step::IDLE);
    ss->leaveMachines();
    st->removeDispatchData();
    enqueueStep(ss);
    ss->clearOrders();
    ss->rejectMachineIndex = -1;
    tellCM(ss, machine, dispatch);
    if (st->ckptReplyPort >= 0) tellCkptAPI(ss);
    storeStep(ss, caller);
    resendRecoveredStep(ss);
    return dispatch;
}

void KvDaemon::resendRecoveredStep(ScheddStep* ss)
{
    // The flag is cleared before the job is announced, so a recovered step causes one announcement
    // and not another at each later return to idle.
    if (!(ss->flags() & ScheddStep::RECOVERED)) return;
    ss->clearFlag(ScheddStep::RECOVERED);
    ScheddJob* rec = ss->job();
    if (rec == nullptr) return;
    // The report just queued may reach a negotiator that no longer holds
    // the step (it learnt of it before the verification changed it, or
    // dropped it): the job goes to it again, as after a reset, so the step
    // is never left Idle where no negotiator sees it.
    dprintfx(D_ALWAYS, 0,
             "Step %s was under way when the daemon stopped and is Idle again; job %s is sent to the negotiator "
             "again.\n",
             ss->id().chars(), rec->id().chars());
    announceJob(rec, 0);
}

// Sends no vacate orders, unlike rejectStep. An interactive step ends as NOT_RUN, with its API
// process and the negotiator told; any other step counts towards the reject limit and, unless
// cancelled, goes back to idle.
void KvDaemon::scheddRejectStep(ScheddStep* ss)
{
    KvStep* st = ss->step();
    Job* job = st->job();
    if (job && job->isInteractive()) {
        if (st->ckptReplyPort >= 0) tellCkptAPI(ss);
        if (st->state() != Step::NOT_RUN) requeueStep(ss, Step::NOT_RUN);
        tellAPI(ss);
        tellCM(ss, Step::REMOVED);
        return;
    }
    ss->rejectCount++;
    if (rejectLimitReached(ss)) return;
    backToIdleRejected(ss, string(""), "void KvDaemon::scheddRejectStep(ScheddStep*)");
    notifyUser(ss, MAIL_JOB_NOT_RUNNABLE, Step::NOT_RUN);
}

// Ends a step that must not go back to idle; mailId selects the notice, so one path serves a
// vacated step that cannot restart and one rejected too often. User and negotiator hear of it
// first, as the removal may have to wait for machines.
void KvDaemon::completeNonRestartableJob(ScheddStep* ss, int mailId)
{
    KvStep* st = ss->step();
    dprintfx(D_ALWAYS, 0, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", st->id().chars());
    st->completionDate = static_cast<int>(time(nullptr));
    notifyUser(ss, mailId, Step::REMOVED);
    tellCM(ss, Step::REMOVED);
    // The negotiator has heard it once; the removal's own end does not
    // tell it again.
    ss->setFlag(ScheddStep::NOT_TO_RUN);
    doJobRemoveCommand(ss);
}

// A holdType of 1 is a system hold and any other value a user hold, each with its own start time.
// The step is out of its queue while the flag is set, and it is stored before the negotiator is
// asked to hold its copy.
void KvDaemon::holdStep(ScheddStep* ss, int holdType, int askCentralManager)
{
    KvStep* st = ss->step();
    dequeueStep(ss);
    if (holdType == 1) {
        st->flags(st->flags() | Step::SYSTEM_HOLD);
        st->systemHoldStart = static_cast<int>(time(nullptr));
    } else {
        st->flags(st->flags() | Step::USER_HOLD);
        st->userHoldStart = static_cast<int>(time(nullptr));
    }
    enqueueStep(ss);
    storeStep(ss, "KvDaemon::holdStep");
    if (!askCentralManager) return;
    // The negotiator holds its copy of the step too.
    KwHoldParms* p = new KwHoldParms();
    p->get_ref("void KvDaemon::holdStep(ScheddStep*, int, int)");
    // List 0 takes step ids; holdJob puts a job id in list 1.
    p->lists[0].insert(st->id());
    sendHoldCmd(p, holdType);
    p->rel_ref("void KvDaemon::holdStep(ScheddStep*, int, int)");
}

// Sends the request to the negotiator and changes nothing in the daemon's own steps, whereas
// holdStep sets the flag here first.
void KvDaemon::holdJob(const string& jobId, int holdType)
{
    KwHoldParms* p = new KwHoldParms();
    p->get_ref("void KvDaemon::holdJob(const string&, KwHoldType)");
    p->lists[1].insert(jobId);
    sendHoldCmd(p, holdType);
    p->rel_ref("void KvDaemon::holdJob(const string&, KwHoldType)");
}

void KvDaemon::sendHoldCmd(KwHoldParms* p, int holdType)
{
    p->commandType = 2;
    p->holdType = holdType;
    p->number = 58;
    // A negative administrator id counts as not set, and the effective user id of the process
    // takes its place; an empty name becomes root in the same way.
    p->userId = adminUid() >= 0 ? adminUid() : static_cast<int>(geteuid());
    p->userName = adminUserName().empty() ? string("root") : adminUserName();
    p->time = static_cast<int>(time(nullptr));
    enCryptData(p, p->encryptedData);
    queueNegotiator(new ScheddHoldOutboundTransaction(p));
}

// ================================================================ 2

int KvDaemon::updateStatusObjects(ScheddStep* ss, const SimpleVector<string>& names, std::vector<Status*>& changed,
                                  KwMachine** last)
{
    // Gives 1 when the change is stored, 0 when the store failed and the states were put back, -1
    // when a name is no machine of the step and -2 when there was nothing to change; the caller
    // sends this number as its answer. No status is touched until all the names are matched, so
    // one wrong name leaves the others unchanged.
    KvStep* st = ss->step();
    *last = nullptr;
    for (int k = 0; k < names.size(); k++) {
        KwMachine* found = nullptr;
        Status* s = nullptr;
        Step::MachineCursor cur = nullptr;
        for (KwMachine* m = st->getFirstMachine(cur); m && !found; m = st->getNextMachine(cur))
            if (Machine::namesHost(m->name.chars(), names[k].chars()) ||
                Machine::nameCompare(m->name.chars(), names[k].chars()) == 0) {
                found = m;
                s = st->machineStatus(*m);
            }
        if (found == nullptr || s == nullptr) {
            dprintfx(D_ALWAYS, 0, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n", names[k].chars(),
                     st->id().chars());
            changed.clear();
            *last = nullptr;
            return -1;
        }
        // A machine named twice is changed once (its former state kept).
        if (!s->isTerminated() && s->state() != Status::NONE && s->state() != Status::NO_COLLECTION &&
            std::find(changed.begin(), changed.end(), s) == changed.end()) {
            changed.push_back(s);
            *last = found;
        }
    }
    // Setting a state keeps the former one in old_state, on which the way back below and the one
    // in machineFailureCommand rely.
    for (Status* s : changed) s->state(Status::TERMINATED_VACATE);
    if (*last) {
        // Only the last status changed gets the text, which lists all the names received, also
        // those whose part had already ended. Its int3 is 1 during the store and 0 afterwards.
        if (Status* s = st->machineStatus(**last)) {
            s->int3 = 1;
            string text("The following machines failed while attempting to run the job step:\n");
            for (int k = 0; k < names.size(); k++) text += string("\t") + names[k] + string("\n");
            s->setMessage(text, Status::MSG_ERROR);
        }
    }
    // Two names whose parts have both ended already give -2, and nothing is stored.
    if (changed.empty()) return -2;
    int result = 1;
    if (storeStep(ss, "MACH_FAILURE") < 0) {
        for (Status* s : changed) {
            s->state(s->old_state);
            s->messages.clear();
            s->messageLevel = 0;
        }
        result = 0;
    }
    for (Status* s : changed) s->int3 = 0;
    return result;
}

// Reads two elements, the step id and the machine names. A message that cannot be read gets no
// answer and an unknown step gets -1; otherwise the answer is the result of updateStatusObjects.
// The peer's name is used for the log only.
void KvDaemon::machineFailureCommand(KwStream& s, Machine* peer)
{
    static const char* const fn = "MachineFailureInboundTx";
    const char* from = peer ? peer->name.chars() : "";
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) {
        dprintfx(D_ALWAYS, 0, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n", from);
        if (e) e->deallocate();
        return;
    }
    string stepId;
    e->to_string(stepId);
    e->deallocate();
    // Cleared so that the next decode does not get the element just given back.
    e = nullptr;
    dprintfx(0, 0x200, "@@@ MACHINE_FAILURE received from CM stepid %s\n", stepId.chars());
    dprintfx(D_SCHEDD, 0, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n", stepId.chars(), from);
    SimpleVector<string> names(0, 5);
    if (!Element::route_decode(s, e) || e == nullptr || !e->to_vector(names) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n", from);
        if (e) e->deallocate();
        return;
    }
    e->deallocate();
    string list;
    for (int k = 0; k < names.size(); k++) list += string(" ") + names[k];
    dprintfx(D_SCHEDD, 0, "MACH_FAILURE: Received %d failed machines:%s\n", names.size(), list.chars());
    ScheddStep* ss = findStep(stepId, fn);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", stepId.chars());
        answer(s, -1);
        return;
    }
    dprintfx(D_FULLDEBUG, 0, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", stepId.chars());
    ss->Lock(fn);
    if (ss->step() == nullptr) {
        dprintfx(D_ALWAYS, 0, "MACH_FAILURE: Could not find corresponding step for %s.\n", stepId.chars());
        answer(s, -1);
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
        return;
    }
    dprintfx(D_FULLDEBUG, 0, "MACH_FAILURE: Found corresponding step for %s.\n", stepId.chars());
    std::vector<Status*> changed;
    KwMachine* last = nullptr;
    int result = updateStatusObjects(ss, names, changed, &last);
    int sent = answer(s, result);
    if (!sent) dprintfx(D_ALWAYS, 0, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", stepId.chars());
    // The step is acted on only after the change is stored and the answer sent. One call is enough
    // for all the machines; it gets the last one changed, whose status carries the message.
    if (result == 1) {
        if (sent) {
            jobStatusCommand(last, ss);
        } else {
            // The negotiator did not hear the answer and will send the
            // order again: nothing of it stays.
            for (Status* st : changed) {
                st->state(st->old_state);
                st->messages.clear();
                st->messageLevel = 0;
            }
            // updateStatusObjects has already written the failure to the job store, so the states
            // put back must be written too.
            storeStep(ss, "MACH_FAILURE");
        }
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}

// ================================================================ 60

void KvDaemon::acctUpdateCommand(KwStream& s, Machine* peer)
{
    static const char* const fn = "AcctUpdateInboundTransaction";
    const char* from = peer ? peer->name.chars() : "";
    // The received status is made here with a usage record in it, ready for the decode to fill.
    // This order answers before it stores the usage; hierarchicalAcctUpdate stores first.
    Status* received = new Status();
    received->get_ref(nullptr);
    received->dispatchUsage(new DispatchUsage());
    s.decode();
    string stepId;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
        received->rel_ref(nullptr);
        return;
    }
    dprintfx(0, 0x200, "@@@ AcctUpdate stepid %s\n", stepId.chars());
    Element* slot = received;
    // The outcome is kept and tested later. A message that could not be decoded gets no answer,
    // but the step is still looked up for the log.
    int decoded = Element::route_decode(s, slot) && s.skiprecord();
    ScheddStep* ss = findStep(stepId, fn);
    int replied = 0;
    // Usage goes only into a step held for an authenticated machine of it.
    if (decoded) replied = answer(s, ss ? 1 : 0);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "ACCT_UPDATE: Cannot find step %s in the tree.\n", stepId.chars());
        received->rel_ref(nullptr);
        return;
    }
    ss->Lock(fn);
    KwMachine* machine = nullptr;
    // The status is picked by the name of the connected peer and not by anything in the message,
    // and only if the connection has a valid identity.
    Status* stored = s.identity().valid() ? usageStatus(ss, from, &machine) : nullptr;
    if (stored == nullptr) {
        dprintfx(D_ALWAYS, 0, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", stepId.chars(), from);
    } else if (!decoded || !replied || received->dispatchUsage() == nullptr) {
        dprintfx(D_ALWAYS, 0, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", stepId.chars(), from);
    } else {
        storeUsage(ss, machine, stored, received);
        dprintfx(D_SCHEDD, 0, "ACCT_UPDATE: Step %s received usage from Startd for %s.\n", stepId.chars(),
                 machine->name.chars());
        if (received->isTerminated())
            dprintfx(D_SCHEDD, 0, "ACCT_UPDATE: Step %s has the final usage of %s.\n", stepId.chars(),
                     machine->name.chars());
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    received->rel_ref(nullptr);
}

// Walks the step's machines to the first one that the given name fits. Null means that no machine
// fits, or that the one found has no status; without a fit, the caller's pointer is left as it
// was.
Status* KvDaemon::usageStatus(ScheddStep* ss, const char* machineName, KwMachine** which)
{
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = ss->step()->getFirstMachine(cur); m; m = ss->step()->getNextMachine(cur))
        if (Machine::namesHost(m->name.chars(), machineName)) {
            if (which) *which = m;
            return ss->step()->machineStatus(*m);
        }
    return nullptr;
}

// Both callers hold the step's lock, which this method needs because it changes the usage records
// and the usageUpdates counter.
void KvDaemon::storeUsage(ScheddStep* ss, KwMachine* machine, Status* stored, Status* received)
{
    DispatchUsage* in = received->dispatchUsage();
    if (in == nullptr) return;
    // The usage is copied into the object passed to assign, so a status without a usage record is
    // given one first; the machine's record below is treated the same way.
    if (stored->dispatchUsage() == nullptr) stored->dispatchUsage(DispatchUsage::make());
    in->assign(stored->dispatchUsage());
    // The machine's record of the same dispatch (its latest; made now for
    // a step read back from a job queue file of an older writer) takes the
    // usage too; it stays with the step when the machine leaves it.
    MachineUsage* mu = machine != nullptr ? ss->step()->addMachineUsage(machine->name) : nullptr;
    if (mu != nullptr) {
        if (mu->current() == nullptr) mu->addDispatchUsage(DispatchUsage::make());
        in->assign(mu->current());
    }
    // The total is worked out once per round of updates and not each time: with 4 machines the
    // fourth update does it and sets the counter back to 0.
    if (++ss->usageUpdates >= ss->step()->machineCount()) {
        ss->step()->recalcUsageTotal();
        ss->usageUpdates = 0;
    }
}

// ================================================================ 160

void KvDaemon::hierarchicalAcctUpdate(KwStream& s, Machine* peer)
{
    // Takes the usage of many machines in one list that pairs each with a status. The whole list
    // is refused with -1 if the step is not held here or the sender is not one of its machines. A
    // single entry with a foreign machine or no status is skipped, and the rest is still stored.
    static const char* const fn = "HierarchicalAcctUpdateInboundTransaction";
    const char* from = peer ? peer->name.chars() : "";
    s.decode();
    string stepId;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "H_ACCT_UPDATE: Error receiving step id from Startd on %s.\n", from);
        return;
    }
    dprintfx(0, 0x200, "@@@ HierarchicalAcctCmd stepid %s from %s\n", stepId.chars(), from);
    AttributedList<KwMachine, Status>* list = new AttributedList<KwMachine, Status>();
    list->get_ref(nullptr);
    Element* slot = list;
    if (!Element::route_decode(s, slot) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "H_ACCT_UPDATE: Error receiving step %s accounting from Startd on %s.\n",
                 stepId.chars(), from);
        list->rel_ref(nullptr);
        return;
    }
    ScheddStep* ss = findStep(stepId, fn);
    // Usage is taken only from an authenticated machine of the step (the
    // root of its tree of execution daemons).
    int known = 0;
    // A refusal is logged before the sender hears it.
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "H_ACCT_UPDATE: Could not find corresponding ScheddStep for %s .\n", stepId.chars());
    } else if (ss->step() == nullptr) {
        dprintfx(D_ALWAYS, 0, "H_ACCT_UPDATE: Could not find corresponding Step for %s .\n", stepId.chars());
    } else {
        dprintfx(D_FULLDEBUG, 0, "H_ACCT_UPDATE: Found corresponding ScheddStep for %s .\n", stepId.chars());
        // Tests the sender alone; the machines it reports for are matched one by one in the loop
        // below.
        known = s.identity().valid() && usageStatus(ss, from, nullptr) != nullptr;
        if (!known)
            dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(),
                     "HierarchicalAcctCmd", from, "the sender is not a machine of the step");
    }
    // The usage is stored before the answer: once answered, the execution
    // daemon sends the final statuses, perhaps on a new connection that
    // another thread serves, and the step must not complete (its history
    // written) without this usage.
    if (known) {
        ss->Lock(fn);
        UiLink<AttributedList<KwMachine, Status>::AttributedAssociation>* cur = nullptr;
        while (auto* a = list->associations.next(cur)) {
            KwMachine* which = nullptr;
            Status* stored = usageStatus(ss, a->object->name.chars(), &which);
            if (stored == nullptr) {
                dprintfx(D_ALWAYS, 0, "H_ACCT_UPDATE: %s Cannot find status object for machine %s.\n",
                         stepId.chars(), a->object->name.chars());
                continue;
            }
            if (a->attribute == nullptr) {
                dprintfx(D_ALWAYS, 0, "H_ACCT_UPDATE:%s Null Status is received for machine %s .\n", stepId.chars(),
                         a->object->name.chars());
                continue;
            }
            storeUsage(ss, which, stored, a->attribute);
            // storeUsage has returned without a change for an entry that carries no usage, so
            // nothing is logged as received.
            if (a->attribute->dispatchUsage() == nullptr) continue;
            dprintfx(D_SCHEDD, 0, "H_ACCT_UPDATE: Step %s received usage from Startd for %s.\n", stepId.chars(),
                     a->object->name.chars());
            if (a->attribute->isTerminated())
                dprintfx(D_SCHEDD, 0, "H_ACCT_UPDATE: Step %s has the final usage of %s.\n", stepId.chars(),
                         a->object->name.chars());
        }
        ss->UnLock(fn);
    }
    if (!answer(s, known ? 1 : -1))
        dprintfx(D_ALWAYS, 0, "H_ACCT_UPDATE: Error sending acknowledgement for step %s.\n", stepId.chars());
    // The refusals share this way out, so the step can be null here.
    if (ss) ss->rel_stepRef(fn);
    list->rel_ref(nullptr);
}

// ================================================================ CompleteJob

string KvDaemon::localDate(time_t t)
{
    char text[64] = "";
    struct tm parts;
    // localtime_r fills a structure on the stack, so threads do not share a buffer. If the time
    // cannot be converted, the text stays empty.
    if (localtime_r(&t, &parts) != nullptr) strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &parts);
    return string(text);
}

// Gives 1 to an administrator and to the job's owner, and 0 to an identity that is not valid. To
// be the owner, both the user name and the numeric id must agree with the job's credential; an
// empty name or a job without a credential gives 0.
int KvDaemon::mayCompleteJob(const Identity& who, const string& jobId)
{
    if (!who.valid()) return 0;
    if (who.isAdministrator()) return 1;
    ScheddJob* j = findJob(jobId);
    // An unknown job is left to completeJobCommand, which refuses it.
    if (j == nullptr) return 1;
    int allowed = 0;
    // The API process of an interactive job runs as the job's owner, so
    // its connection authenticates as the owner.
    if (KvJob* job = j->job())
        if (Credential* c = job->credential())
            allowed = who.userName()[0] != '\0' && strcmp(who.userName(), c->uname.chars()) == 0 && who.uid() == c->uid;
    schedd_job_release(j, "int KvDaemon::mayCompleteJob(const Identity&, const string&)");
    return allowed;
}

// Moves each step that has not ended to COMPLETE_PENDING and orders its machines to complete it;
// steps that have ended are only counted. Returns 0 after the last step, and -1 if the job is
// unknown, is already being completed or has another submission time, or if one of its steps
// cannot be found.
int KvDaemon::completeJobCommand(const string& jobId, time_t submitTime)
{
    static const char* const fn = "int KvDaemon::completeJobCommand(string&, time_t)";
    ScheddJob* j = findJob(jobId);
    if (j == nullptr) {
        dprintfx(D_ALWAYS, 0, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.chars());
        return -1;
    }
    // Lets one completion of a job run at a time: a second order finds the mark set and is turned
    // away without clearing it. The two refusals that follow have changed nothing, so they clear
    // it again.
    if (j->markCompleting() != 0) {
        dprintfx(D_ALWAYS, 0, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.chars());
        schedd_job_release(j, fn);
        return -1;
    }
    KvJob* job = j->job();
    if (job == nullptr) {
        dprintfx(D_ALWAYS, 0, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.chars());
        j->clearCompleting();
        schedd_job_release(j, fn);
        return -1;
    }
    // A submission time of 0 skips the check. Any other value must equal the job's own, which
    // tells it from another job with the same id.
    if (submitTime != 0) {
        if (submitTime != static_cast<time_t>(job->queued())) {
            dprintfx(D_ALWAYS, 0, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n", jobId.chars(),
                     localDate(job->queued()).chars());
            // A refused order leaves the job as it was.
            j->clearCompleting();
            schedd_job_release(j, fn);
            return -1;
        }
        dprintfx(D_SCHEDD, 0, "CompleteJobCmd: found job with id=%s submission time %s.\n", jobId.chars(),
                 localDate(job->queued()).chars());
    }
    // A heartbeat that might find the API process gone must not complete
    // the job a second time while this order runs.
    if (HeartbeatTimer* h = j->heartbeat()) {
        // The interval is set to 0 before the wait, and no step is touched until the timer is
        // inactive.
        h->update_interval(0);
        h->wait_till_inactive();
    }
    int result = 0;
    int n = 0;
    UiLink<JobStep>* cur = nullptr;
    // The counter n also bounds the walk, which ends after stepCount() steps even if the list goes
    // on.
    for (Step* s = job->getFirstJobStep(cur); s && n < job->stepCount(); s = job->getNextJobStep(cur), n++) {
        ScheddStep* ss = findStep(s->id(), "CompleteJobCmd");
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, 0, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", s->id().chars());
            // Steps handled before the missing one keep their new state; those after it are not
            // reached.
            result = -1;
            break;
        }
        KvStep* st = ss->step();
        ss->Lock(fn);
        int state = st->state();
        if (state != Step::REMOVED && state != Step::REMOVE_PENDING && state != Step::COMPLETED &&
            state != Step::NOT_RUN) {
            requeueStep(ss, Step::COMPLETE_PENDING);
            dprintfx(D_SCHEDD, 0, "CompleteJobCmd: Sending step %s to %d machines.\n", st->id().chars(),
                     st->machineCount());
            // A step without machines has nobody to report its end, so it is completed at once.
            if (st->machineCount() == 0) {
                completeStep(ss, Step::REMOVED);
            } else {
                // This loop only writes the log; the orders go out in sendCommands, which leaves
                // out machines that are already done.
                Step::MachineCursor mc = nullptr;
                for (KwMachine* m = st->getFirstMachine(mc); m; m = st->getNextMachine(mc))
                    dprintfx(D_SCHEDD, 0, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", m->name.chars());
                // Machines that cannot be given the order count the step as
                // completed there (ScheddJobCmd::reportFailure).
                if (sendCommands(ss, st, CMD_CompleteJob) == 1) completeStep(ss, Step::REMOVED);
            }
        } else {
            if (job->isInteractive() && (state == Step::NOT_RUN || state == Step::REMOVED)) tellAPI(ss);
            // A step that has ended was counted for its job when it ended;
            // one under removal is counted when the removal ends. Counting
            // it again here would end the job while other steps still run.
            if (state != Step::REMOVE_PENDING && !ss->completionCounted) {
                // The mark is set with the count, so a step counts once however often it is met.
                // When incrementCompletedCount returns 0, the thread that follows the end of the
                // steps is started.
                ss->completionCounted = 1;
                if (j->incrementCompletedCount() == 0) startStepsTerminatedThread(j);
            }
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    schedd_job_release(j, fn);
    return result;
}
