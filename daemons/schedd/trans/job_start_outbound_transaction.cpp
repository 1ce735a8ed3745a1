// The start order of one step to one machine's execution daemon.
#include "trans/job_start_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/attributed_list.h"
#include "foundation/objects/context.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_glue.h"
#include "queue/schedd_job.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/transaction_route_filter.h"

JobStartOutboundTransaction::JobStartOutboundTransaction(ScheddStep* ss, int i, KvDaemon* d)
    : OutboundStepTransAction(CMD_JobStart, KW_SOCK_STREAM, ss, 0), daemon(d), machineIndex(i)
{
    maxTries = START_TRIES;
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_STARTD;
    // The mark is tied to the object and not to one try, so it stays set while the order is sent
    // again. The destructor clears it for the same machineIndex, which therefore must not change
    // during the object's life.
    if (step) step->setMachineFlag(machineIndex, ScheddStep::START_QUEUED);
}

JobStartOutboundTransaction::~JobStartOutboundTransaction()
{
    if (step) step->clearMachineFlag(machineIndex, ScheddStep::START_QUEUED);
}

// Gives an empty string, not null, when the step or the machine is missing, so the result can go
// straight into a log format or a name comparison.
const char* JobStartOutboundTransaction::machineName() const
{
    KwMachine* m = step ? step->machineList(machineIndex) : nullptr;
    return m ? m->name.chars() : "";
}

string JobStartOutboundTransaction::dispatchText() const
{
    int t = step->step()->dispatchTime;
    return t == 0 ? string("UNKNOWN") : KvDaemon::localDate(t);
}

// Asked for the elements of the job while do_command routes it under the filter; nonzero lets an
// element through, 0 leaves it out. With no element or no step there is nothing to compare, and
// the element passes.
int JobStartOutboundTransaction::enableRoute(Element* e)
{
    if (e == nullptr || step == nullptr) return 1;
    const char* id = step->id().chars();
    const char* to = machineName();
    switch (e->sub_type()) {
    case KWT_MACHINE: {
        KwMachine* m = dynamic_cast<KwMachine*>(e);
        // Machines are matched by name, not by address; nameCompare gives 0 for equal names.
        return m != nullptr && Machine::nameCompare(m->name.chars(), to) == 0;
    }
    case KWT_NODE: {
        Node* n = dynamic_cast<Node*>(e);
        if (n == nullptr) return 0;
        UiLink<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>* cur = nullptr;
        // A node passes as soon as one of its machines has the target's name. If a node runs on
        // machines A and B, it travels in the orders to both, but not in an order to C.
        while (auto* a = n->machineList().associations.next(cur))
            if (a->object && Machine::nameCompare(a->object->name.chars(), to) == 0) {
                dprintfx(D_SCHEDD, 0, "JOB_START: Step %s sending node %s to Startd on %s.\n", id, n->name.chars(),
                         to);
                return 1;
            }
        return 0;
    }
    case KWT_STEP: {
        Step* s = dynamic_cast<Step*>(e);
        // A job can hold several steps; only the one whose id equals this order's step is sent.
        if (s == nullptr || strcmpx(s->id().chars(), id) != 0) return 0;
        dprintfx(D_SCHEDD, 0, "JOB_START: Sending step %s to Startd %s.\n", id, to);
        return 1;
    }
    case KWT_MACHINE_INDEX0_ELEMENT: return machineIndex == 0;
    case KWT_TASK: {
        // Of a parallel step the master task runs on its master machine
        // only; every machine runs the other tasks.
        Task* t = dynamic_cast<Task*>(e);
        if (t != nullptr && t->isMaster()) {
            if (machineIndex != 0) return 0;
            dprintfx(D_SCHEDD, 0, "JOB_START: Step %s sending the Master task to Startd on %s.\n", id, to);
            return 1;
        }
        dprintfx(D_SCHEDD, 0, "JOB_START: Step %s sending the slave task to Startd on %s.\n", id, to);
        return 1;
    }
    // Kinds of element not named above pass unfiltered. A new kind that concerns only some
    // machines needs a case of its own, or it goes to all of them.
    default: return 1;
    }
}

void JobStartOutboundTransaction::reject(const string& why)
{
    dprintfx(D_ALWAYS, 0, "JOB_START: Rejecting step %s.\n", step->id().chars());
    KwMachine* m = step->machineList(machineIndex);
    // Without a daemon, or without a machine at this index, only the log line above is written and
    // the step is left as it is.
    if (daemon && m) daemon->forceReject(step, m, why);
}

void JobStartOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void JobStartOutboundTransaction::do_command()";
    const char* id = step->id().chars();
    dprintfx(D_SCHEDD, 0, "JOB_START: Sending step %s (dispatched at %s) to Startd on %s.\n", id,
             dispatchText().chars(), machineName());
    KwStream& s = *stream;
    Job* job = step->step()->job();
    ScheddJob* record = step->job();
    s.setRouteFlag(routeFlag());
    int sent = 0;
    if (job != nullptr) {
        // The shared lock keeps the job record steady while the job is encoded. It is released
        // before the end of the record is sent and the answer awaited, so a slow machine does not
        // hold up those who want to change the job.
        if (record) record->ShareLock(fn);
        {
            // The inner block limits the filter to this one routing: the scope ends with it,
            // before the lock is released.
            TransactionRouteFilter only(*this);
            RouteFilter::Scope scope(&only);
            Element* e = job;
            sent = s.route(e);
        }
        if (record) record->UnLock(fn);
    }
    // sent is still 0 when the step has no job, so that case fails the try just as a broken send
    // does.
    if (!sent) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s cannot send job to Startd on %s.\n", id, machineName());
        status = 0;
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s unable to send data to Startd.\n", id);
        status = 0;
        return;
    }
    s.decode();
    int a = 0;
    if (!s.route(a) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s cannot receive ack from Startd on %s.\n", id, machineName());
        status = 0;
        return;
    }
    // The exchange is complete from here on, whatever the answer. A refusal is settled by
    // rejecting the step below, not by sending the order again, so status stays 1.
    status = 1;
    answer = a;
    string why;
    // Only -1 and 0 refuse the start. Any other value, 1 as well as -2, leaves through the last
    // branch without a rejection.
    if (a == -1) {
        why.sprintf("Step %s was already dispatched on %s.", id, machineName());
        dprintfx(D_ALWAYS, 0, "JOB_START: %s.\n", why.chars());
    } else if (a == 0) {
        why.sprintf("Startd on %s is unable to start job step %s.", machineName(), id);
        dprintfx(D_SCHEDD, 0, "JOB_START: %s.\n", why.chars());
    } else {
        return;
    }
    reject(why);
}

OutboundTransAction::_reinit_rc JobStartOutboundTransaction::reInit(int)
{
    // The object's own count is used and the argument ignored. With maxTries at 3, the fourth
    // failure makes tries 4, and that is the number the rejection text gives.
    tries++;
    if (tries <= maxTries) return REINIT_RESEND;
    string why;
    why.sprintf("Step %s failed to send job to Startd on %s %d times.", step->id().chars(), machineName(), tries);
    dprintfx(D_ALWAYS, 0, "JOB_START: %s\n", why.chars());
    reject(why);
    return REINIT_GIVE_UP;
}

void JobStartOutboundTransaction::cancel_requeue()
{
    static const char* const fn = "virtual void JobStartOutboundTransaction::cancel_requeue()";
    dprintfx(D_ALWAYS, 0, "JOB_START: Rejecting step %s.\n", step->id().chars());
    // The step's lock is taken only when there is a daemon to carry out the rejection, and it is
    // held until the daemon is done with the step.
    if (daemon == nullptr) return;
    step->Lock(fn);
    daemon->purgeReject(step, machineIndex);
    step->UnLock(fn);
}
