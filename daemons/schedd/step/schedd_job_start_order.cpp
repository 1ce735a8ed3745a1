// The start order of a step, sent down the tree of execution daemons.
#include "step/schedd_job_start_order.h"

#include "daemon/kv_daemon.h"
#include "daemon/schedd_commands.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/client/limit_format.h"
#include "foundation/objects/kw_specification.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

// Carries a step's start order to the execution daemons and handles the failures that come back
// for start orders, master port messages and later job commands. The order keeps a counted
// reference to its step and also copies the step's id, so the failure handlers look the step up
// again by id rather than through that pointer. Each handler walks the reported machine and code
// pairs, finds the machine object, changes step or machine state through the daemon, and releases
// the references it took. A sender check decides whether a peer may report such failures at all.
ScheddJobStartOrder::~ScheddJobStartOrder()
{
    if (orderStep) orderStep->rel_ref("void ScheddJobStartOrder::setStep(KvStep*)");
}

// The new step is referenced before the old one is released, so setting the same step twice cannot
// drop its last reference in between. The reference is given back by the next call or by the
// destructor, under the same label.
void ScheddJobStartOrder::setStep(KvStep* s)
{
    if (s) s->get_ref("void ScheddJobStartOrder::setStep(KvStep*)");
    if (orderStep) orderStep->rel_ref("void ScheddJobStartOrder::setStep(KvStep*)");
    orderStep = s;
    // A null step clears only the pointer: the job and stepId set earlier stay as they were.
    if (s) {
        setJob(s->job());
        stepId = s->id();
    }
}

// Sends the base order first, then up to two buffers from the step's attribute for clusterName.
// The extra part needs a step with variables, the SCALE_ACROSS flag and a non-empty cluster name;
// otherwise the result of the base encoding is returned unchanged.
int ScheddJobStartOrder::encode(KwStream& s)
{
    static const char* const fn = "virtual int ScheddJobStartOrder::encode(KwStream&)";
    int ok = JobStartOrder::encode(s);
    if (!ok) return 0;
    StepVars* vars = orderStep != nullptr ? orderStep->stepVars() : nullptr;
    if (vars == nullptr || !(vars->flags & StepVars::SCALE_ACROSS) || clusterName.empty()) return ok;
    // Held while the cluster attribute is looked up and its buffers are routed. Nothing between
    // here and the unlock returns, so a failed route still gives the lock back.
    orderStep->contextReadLock(&s);
    dprintfx(0, D_MUSTER_HI, "%s: Routing buffers for scale across step %s.\n", fn, orderStep->id().chars());
    KvStep::ClusterCursor cur = nullptr;
    // stepCluster sets the cursor that clusterAttribute then reads, so the cursor is used only
    // when the cluster was found. With no attribute nothing more is sent and ok stays as the base
    // left it.
    KvClusterAttribute* a = orderStep->stepCluster(clusterName, cur) ? orderStep->clusterAttribute(cur) : nullptr;
    if (a != nullptr) {
        const struct {
            int item;
            datum* buffer;
        } maps[] = {{KWS_JOBSTARTORDER_JOB_MAP, a->_job_map_buffer}, {KWS_JOBSTARTORDER_CREDENTIAL_MAP, a->_cred_map_buffer}};
        for (const auto& m : maps) {
            // A missing buffer is skipped together with its item number and does not count as a
            // failure.
            if (m.buffer == nullptr) continue;
            if (!ok) break;
            dprintfx(0, D_MUSTER_HI, "%s: Routing %s for scale across step %s.\n", fn,
                     specification_name(static_cast<KW_Specification>(m.item)), orderStep->id().chars());
            int item = m.item;
            // The item number goes ahead of its buffer. If it fails, the buffer is not tried, and
            // the check at the top of the loop stops the next entry.
            ok = s.route(item) && s.route(m.buffer);
        }
    }
    orderStep->contextUnLock(&s);
    return ok;
}

namespace {

// The first failed machine that is not to be retried (its code lacks
// 0x20) rejects the step there with the reason the format gives; the
// walk stops at it.
void reject_on_first_failure(HierarchicalData* order, ScheddStep* ss, const string& stepId,
                             int reasonStepFirst)
{
    // With codes 0x20, 0x04 and 0x08 on known machines, the first is passed over, the second
    // rejects the step and the third is never looked at. If every entry is retryable or names an
    // unknown machine, the step is not rejected here.
    for (int i = 0; i < order->errorCount(); i++) {
        string name;
        int code = 0;
        order->getErrorMachine(i, name, code);
        Machine* found = Machine::find_machine(name.chars());
        KwMachine* m = dynamic_cast<KwMachine*>(found);
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "The Machine object for machine(%s) is NOT found.\n", name.chars());
            // An object may be found and yet not be a KwMachine; its reference must still be
            // released.
            if (found) found->rel_ref(nullptr);
            continue;
        }
        if (code & 0x20) {
            found->rel_ref(nullptr);
            continue;
        }
        const char* error = HierarchicalData::hicErrorString(code);
        dprintfx(D_SCHEDD, 0, "The Step (%s) is being rejected due to error(%s) on node (%s).\n", stepId.chars(), error,
                 name.chars());
        string why;
        // The flag picks the wording and with it the argument order: step, error, machine in the
        // first text, but error, step, machine in the second.
        if (reasonStepFirst)
            why.sprintf("Sending Master Port Hierarchically for Job (%s) is failed due to error (%s) on (%s).\n",
                        stepId.chars(), error, name.chars());
        else
            why.sprintf("Hierarchical Job Start error (%s) for Job (%s) on (%s).\n", error, stepId.chars(),
                        name.chars());
        // m is the same object as found, so the reference is released only after the rejection has
        // used it.
        KvDaemon::theKvDaemon->forceReject(ss, m, why);
        found->rel_ref(nullptr);
        return;
    }
}

}  // namespace

// Makes two passes over the errors: the first resets the status of machines to be retried, the
// second rejects the step for the first machine that is not. Once findStep has succeeded, every
// way out must call rel_stepRef.
void ScheddJobStartOrder::reportFailure()
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    if (d == nullptr) return;
    static const char* const label = "HierarchicalJobStartFailed";
    ScheddStep* ss = d->findStep(stepId, label);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "The schedd Step is not found for the step (%s).\n", stepId.chars());
        return;
    }
    KvStep* st = ss->step();
    if (st == nullptr) {
        dprintfx(D_ALWAYS, 0, "The Step object is not found for the step (%s).\n", stepId.chars());
        ss->rel_stepRef(label);
        return;
    }
    // Machines that are to be tried again leave their status unset.
    ss->Lock(label);
    for (int i = 0; i < errorCount(); i++) {
        string name;
        int code = 0;
        getErrorMachine(i, name, code);
        Machine* found = Machine::find_machine(name.chars());
        KwMachine* m = dynamic_cast<KwMachine*>(found);
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "The Machine object for machine(%s) is NOT found.\n", name.chars());
        } else if (code & 0x20) {
            // A machine with no status entry in this step is passed over.
            if (Status* s = st->machineStatus(*m)) s->state(Status::NONE);
        }
        if (found) found->rel_ref(nullptr);
    }
    // The step lock is given up before the rejection pass, which runs without it.
    ss->UnLock(label);
    reject_on_first_failure(this, ss, stepId, 0);
    ss->rel_stepRef(label);
}

// Unlike a failed start order, this resets no machine status; it only runs the rejection walk,
// with the master port wording.
void ScheddMasterPort::reportFailure()
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    if (d == nullptr) return;
    static const char* const label = "MasterPortFailed";
    ScheddStep* ss = d->findStep(stepName, label);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "The schedd Step is not found for the step (%s).\n", stepName.chars());
        return;
    }
    reject_on_first_failure(this, ss, stepName, 1);
    ss->rel_stepRef(label);
}

// Treats each failed machine by the command that was sent. Only vacate, complete, kill and verify
// can change state, and only under the conditions in their cases; the other commands are just
// logged.
void ScheddJobCmd::reportFailure()
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    if (d == nullptr) return;
    static const char* const fn = "ScheddJobCmd::reportFailure";
    ScheddStep* ss = d->findStep(stepId, "HierarchicalJobStartFailed");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "H_FAILURE: The schedd Step is not found for the step (%s).\n", stepId.chars());
        return;
    }
    for (int i = 0; i < errorCount(); i++) {
        string name;
        int code = 0;
        getErrorMachine(i, name, code);
        Machine* found = Machine::find_machine(name.chars());
        KwMachine* m = dynamic_cast<KwMachine*>(found);
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "H_FAILURE:The Machine object for machine(%s) is NOT found.\n", name.chars());
            if (found) found->rel_ref(fn);
            continue;
        }
        dprintfx(D_ALWAYS, 0,
                 "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error code(%d)\n",
                 name.chars(), stepId.chars(), hicErrorString(code), code);
        // The library's codes are values, not a bit set: only "unreachable"
        // and "not held" say the machine will never report the step. Any
        // other refusal (an execution daemon that does not serve the
        // command) leaves the step to the machine's own reports.
        int lost = code == HIC_UNREACHABLE || code == HIC_NOT_HELD;
        // Taken anew for each machine and released after the switch. The cases leave by break, so
        // a return or continue added inside one would skip both the unlock and the release of the
        // machine.
        ss->Lock(fn);
        KvStep* st = ss->step();
        // A dispatch time of 0 matches any dispatch. Otherwise the times must be equal: a command
        // stamped 500 does not match a step now dispatched at 700, so it concerns an earlier
        // dispatch.
        int matches = dispatchTime == 0 || dispatchTime == st->dispatchTime;
        int index = ss->machineIndex(m);
        // A negative index means the machine is not in the step, and s is then null.
        Status* s = index >= 0 ? st->machineStatus(*m) : nullptr;
        // Two buffers, because some messages print both times and one buffer would be overwritten
        // by the second.
        char sent[64], held[64];
        const char* when = NLS_Time_r(dispatchTime, sent, sizeof sent);
        switch (command) {
        case CMD_VacateJob:
        case CMD_CompleteJob:
            // Only vacate is held to the dispatch time; complete goes on even when the times
            // differ.
            if (command == CMD_VacateJob && !matches) {
                dprintfx(0, 0x200000, "H_FAILURE: Vacate (dispatched at %s) does not match the step dispatch time(%s) for step (%s).\n",
                         when, NLS_Time_r(st->dispatchTime, held, sizeof held), stepId.chars());
            } else if (lost) {
                if (s == nullptr)
                    dprintfx(D_ALWAYS, 0, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n",
                             name.chars(), stepId.chars());
                else if (!s->isTerminated()) {
                    // The machine can no longer report the end itself, so the final status is set
                    // for it and passed on. A status already terminated is left alone, so a
                    // repeated failure does not pass it on again.
                    s->state(command == CMD_VacateJob ? Status::VACATED : Status::COMPLETED);
                    d->jobStatusCommand(m, ss);
                }
            }
            if (command == CMD_VacateJob)
                dprintfx(0, 0x200000, "H_FAILURE: Vacate (dispatched at %s) failed for step %s at machine (%s).\n", when,
                         stepId.chars(), name.chars());
            else
                dprintfx(0, 0x200000, "H_FAILURE: Complete failed for step %s at machine (%s).\n", stepId.chars(),
                         name.chars());
            break;
        case CMD_KillJob:
            // Neither the dispatch time nor the machine index is checked before this removal.
            if (lost) d->forceRemoveByMachine(ss, m);
            dprintfx(0, 0x200000, "H_FAILURE: Remove failed for step %s at machine (%s).\n", stepId.chars(), name.chars());
            break;
        case CMD_VerifyJob:
            // Being unreachable is not enough here: the machine must have answered that it does
            // not hold the step, for the current dispatch, and must belong to the step.
            if (matches && code == HIC_NOT_HELD && index >= 0) d->noVerification(ss, index);
            if (!matches)
                dprintfx(0, 0x200000, "H_FAILURE: Verify (dispatched at %s) does not match the step dispatch time(%s) for step (%s).\n",
                         when, NLS_Time_r(st->dispatchTime, held, sizeof held), stepId.chars());
            dprintfx(0, 0x200000, "H_FAILURE: Verify (dispatched at %s) failed for step %s at machine (%s).\n", when,
                     stepId.chars(), name.chars());
            break;
        case CMD_RmStartdFilesTx:
            dprintfx(0, 0x200000, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n", stepId.chars(), name.chars());
            break;
        case CMD_PreemptJob:
            dprintfx(0, 0x200000, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n", stepId.chars(), name.chars());
            break;
        case CMD_JobResume:
            dprintfx(0, 0x200000, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n", stepId.chars(), name.chars());
            break;
        case 161:
            dprintfx(0, 0x200000, "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n", stepId.chars(),
                     name.chars());
            break;
        default:
            dprintfx(0, 0x200000, "H_FAILURE: received unknown command code for step %s from machine (%s).\n", stepId.chars(),
                     name.chars());
            break;
        }
        ss->UnLock(fn);
        found->rel_ref(fn);
    }
    ss->rel_stepRef(fn);
}

// Accepts a peer that fits the cluster privilege at once; any other must be a machine running the
// step named in the data. Without a daemon or a stream the answer is 0, and refusal is not called.
int ScheddHierarchicalFailureIn::senderMayReport(HierarchicalData* d)
{
    static const char* const fn = "virtual int ScheddHierarchicalFailureIn::senderMayReport(HierarchicalData*)";
    KvDaemon* k = KvDaemon::theKvDaemon;
    if (k == nullptr || stream == nullptr) return 0;
    if (k->commandPeerFits(CommandPrivilege::PEER_CLUSTER, *stream, machine)) return 1;
    string id;
    // The three kinds of data keep the step id in different members. Any other type leaves id
    // empty, so no step is looked up and the sender is refused.
    if (auto* o = dynamic_cast<ScheddJobStartOrder*>(d)) id = o->stepId;
    else if (auto* c = dynamic_cast<ScheddJobCmd*>(d)) id = c->stepId;
    else if (auto* p = dynamic_cast<ScheddMasterPort*>(d)) id = p->stepName;
    ScheddStep* ss = id.length() > 0 ? k->findStep(id, fn) : nullptr;
    int ok = 0;
    if (ss) {
        // The step's machines are walked under its lock.
        ss->Lock(fn);
        ok = k->peerRunsStep(ss, machine);
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    // The same reason is given whether the step was not found or the sender does not run it.
    if (!ok) refusal(*this, "HierarchicalFailureCmd", "the sender is not a machine of the step");
    return ok;
}
