// The job queue daemon: the negotiator's preempt (95) and resume (96)
// orders on a step. The order is acknowledged as soon as it is read; the
// step, when it can take it, goes to Preempt Pending or Resume Pending and
// the order goes on to the execution daemons of all its machines, whose
// status reports then carry the step to Preempted or back to Running.
#include <ctime>

#include "daemon/kv_daemon.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/job_status_outbound_transaction.h"
#include "trans/startd_preempt_outbound_transaction.h"
#include "trans/startd_resume_outbound_transaction.h"

namespace {

// The texts of the two orders.
struct OrderLines {
    const char* tag;            // "PREEMPT", "RESUME"
    const char* caller;         // findStep's caller name
    const char* fn;             // the routine's full name
    const char* ackFailed;      // the acknowledgement could not be sent
    const char* unknown;        // a step this daemon does not hold
    const char* notRunning;     // a refused state
    const char* instantiated;   // the communique of the hierarchical path
    const char* destination;    // each of its machines
};

const OrderLines preempt_lines = {
    "PREEMPT",
    "jobPreemptCommand->findStep",
    "void KvDaemon::jobPreemptCommand(KwStream&)",
    "PREEMPT: Error sending ack to CM for step %s.\n",
    "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
    "PREEMPT: Step %s not running.  Unable to preempt.\n",
    "H_JOB_PREEMPT: %s: Instantiated Hierachical Communique for step %s.\n",
    "H_JOB_PREEMPT: %s: Added destination machine %s for step %s.\n",
};
const OrderLines resume_lines = {
    "RESUME",
    "jobResumeCommand->findStep",
    "void KvDaemon::jobResumeCommand(KwStream&)",
    "RESUME: Error sending ack to CM for step %s.\n",
    "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
    "RESUME: Step %s not running or preempted.  Unable to resume.\n",
    "H_JOB_RESUME: %s: Instantiated Hierachical Communique for step %s.\n",
    "H_JOB_RESUME: %s: Added destination machine %s for step %s.\n",
};

const OrderLines& lines_of(int command) { return command == CMD_PreemptJob ? preempt_lines : resume_lines; }

// The order is taken (1) before the step is looked up.
void acknowledge(KwStream& s, const OrderLines& l, const string& stepId)
{
    s.skiprecord();
    s.encode();
    int one = 1;
    if (!s.route(one) || !s.endofrecord(TRUE)) dprintfx(D_ALWAYS, 0, l.ackFailed, stepId.chars());
}

// An order for a step this daemon does not hold: the negotiator hears the
// step is removed.
void report_unknown(KvDaemon& d, const OrderLines& l, const string& stepId)
{
    dprintfx(D_ALWAYS, 0, l.unknown, stepId.chars());
    JobStatusOutboundTransaction* t = new JobStatusOutboundTransaction(CMD_JobRemoved, stepId, 0);
    if (!d.queueJobUpdateToNegotiator(t)) {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
}

void carry_out(KvDaemon& d, int command, const string& stepId, const string& preempting)
{
    const OrderLines& l = lines_of(command);
    ScheddStep* ss = d.findStep(stepId, l.caller);
    if (ss == nullptr) {
        report_unknown(d, l, stepId);
        return;
    }
    ss->Lock(l.fn);
    d.preemptOrResumeStep(ss, command, preempting);
    ss->UnLock(l.fn);
    ss->rel_stepRef(l.fn);
}

}  // namespace

void KvDaemon::jobPreemptCommand(KwStream& s)
{
    dprintfx(D_SCHEDD, 0, "PREEMPT command received.\n");
    s.decode();
    string stepId, preempting;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "PREEMPT: Cannot receive stepid from CM.\n");
        return;
    }
    if (!s.route(preempting)) {
        dprintfx(D_ALWAYS, 0, "PREEMPT: Step %s cannot receive preempting step id from CM.\n", stepId.chars());
        return;
    }
    dprintfx(0, 0x200, "@@@ JobPreempt stepid %s\n", stepId.chars());
    acknowledge(s, preempt_lines, stepId);
    dprintfx(D_SCHEDD, 0, "Got PREEMPT command for step %s, preempting step %s.\n", stepId.chars(),
             preempting.chars());
    carry_out(*this, CMD_PreemptJob, stepId, preempting);
}

void KvDaemon::jobResumeCommand(KwStream& s)
{
    dprintfx(D_SCHEDD, 0, "RESUME command received.\n");
    s.decode();
    string stepId;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "RESUME: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(0, 0x200, "@@@ JobResume stepid %s\n", stepId.chars());
    acknowledge(s, resume_lines, stepId);
    dprintfx(D_SCHEDD, 0, "Got RESUME command for step %s.\n", stepId.chars());
    carry_out(*this, CMD_JobResume, stepId, string());
}

int KvDaemon::takesPreemptOrResume(int state)
{
    switch (state) {
    case Step::IDLE: case Step::COMPLETE_PENDING: case Step::REMOVE_PENDING: case Step::VACATE_PENDING:
    case Step::COMPLETED: case Step::REMOVED:
        return 0;
    default: return 1;
    }
}

int KvDaemon::preemptOrResumeStep(ScheddStep* ss, int command, const string& preempting)
{
    const OrderLines& l = lines_of(command);
    KvStep* st = ss->step();
    if (!takesPreemptOrResume(st->state())) {
        dprintfx(D_SCHEDD, 0, l.notRunning, st->id().chars());
        return 0;
    }
    const int preempt = command == CMD_PreemptJob;
    requeueStep(ss, preempt ? Step::PREEMPT_PENDING : Step::RESUME_PENDING);
    int n = st->machineCount();
    if (n > 0 && directStepOrders(st->oldestVersion)) {
        for (int i = 0; i < n; i++) {
            KwMachine* m = ss->machineList(i);
            if (m == nullptr) continue;
            OutboundTransAction* t = preempt ? static_cast<OutboundTransAction*>(new StartdPreemptOutboundTransaction(ss, i, this))
                                             : new StartdResumeOutboundTransaction(ss, i, this);
            MachineQueue* q = startdQueueFor(m->name);
            if (q == nullptr || !q->enQueue(t, m)) {
                dprintfx(D_ALWAYS, 0, "%s: Step %s: unable to queue the order to %s.\n", l.tag, st->id().chars(),
                         m->name.chars());
                if (q == nullptr) {
                    t->get_ref(nullptr);
                    t->rel_ref(nullptr);
                }
            }
        }
    } else if (n > 0) {
        dprintfx(D_HIERARCHICAL, 0, l.instantiated, l.fn, st->id().chars());
        SimpleVector<string> names(0, 5);
        for (int i = 0; i < n; i++) {
            KwMachine* m = ss->machineList(i);
            if (m == nullptr) continue;
            dprintfx(D_HIERARCHICAL, 0, l.destination, l.fn, m->name.chars(), st->id().chars());
            names.insert(m->name);
        }
        sendHierJobCmd(st->id(), command, names, 0);
    }
    if (preempt) {
        st->preemptingStep = preempting;
        st->preemptTime = static_cast<int>(time(nullptr));
    } else {
        st->preemptingStep = string();
    }
    storeStep(ss, l.fn);
    return 1;
}
