/*
 * Changes the user priority of named jobs and steps. do_command decodes the request, gathers the
 * steps, answers from the permitted member that check_step set during the scans, and then has
 * process_step re-file the accepted steps under Update Queues. process_step takes a step off its
 * queues before the priority changes and puts it back after, then passes the new value on to the
 * job queue daemon.
 */
#include "usercmd/prio_command.h"

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/command/cmd_parms.h"
#include "trans/outbound_step_trans_action.h"
#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/send_job_map_outbound_transaction.h"

namespace {

const char* const kDoCommand = "virtual void PrioCommand::do_command()";

}  // namespace

PrioCommand::~PrioCommand()
{
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}

int PrioCommand::calc_new_prio(int current)
{
    // The sum is made in 64 bits, so a large adjustment cannot overflow before it is clamped. With
    // type 1, a current 90 and a value of 20 give 110, cut to 100; a value of -120 gives -30,
    // raised to 0.
    long long value = command_type != 0 ? static_cast<long long>(current) + command_value : command_value;
    if (value < 0)
        value = 0;
    if (value > 100)
        value = 100;
    return static_cast<int>(value);
}

void PrioCommand::do_command()
{
    dprintfx(D_FULLDEBUG, 0, "Got Prio command\n");
    dprintfx(0, D_PERF_HI, "@@@ Prio\n");
    KwPrioParms* p = new KwPrioParms();
    p->get_ref(kDoCommand);
    if (!decode_request(p)) {
        dprintfx(D_ALWAYS, 0, "Error found processing Prio command\n");
        p->rel_ref(kDoCommand);
        status = 0;
        return;
    }
    // Read as unsigned, a negative type becomes a very large number, so this one comparison
    // refuses it as well.
    if (static_cast<unsigned int>(p->prioType) > KwPrioParms::PRIO_ADJUST) {
        dprintfx(D_ALWAYS, 0, "Unknown priority command type\n");
        p->rel_ref(kDoCommand);
        status = 0;
        return;
    }
    take_list(step_list, p->stepList);
    take_list(job_list, p->jobList);
    command_type = static_cast<unsigned int>(p->prioType);
    command_value = p->value;
    Vector<cmStep*> steps(0, 5);
    if (job_list.size() > 0)
        scan_cmdjoblist(&steps);
    if (step_list.size() > 0)
        scan_cmdsteplist(&steps);
    // The answer must follow the scans, which settle permitted, but it does not wait for the
    // changes. If no step was examined, permitted is still 0 and the answer is -1.
    send_answer(permitted ? 0 : -1);
    queues_lock("PrioCommand::do_command");
    process_step_list(&steps);
    queues_unlock("PrioCommand::do_command");
    p->rel_ref(kDoCommand);
}

int PrioCommand::check_step(cmStep* s)
{
    found = 1;
    permitted = 1;
    return check_right_and_state(s, "User %s cannot change priority of step %s\n", &permitted);
}

int PrioCommand::process_step(cmStep* s)
{
    static const char* const fn = "virtual void PrioCommand::process_step(cmStep*)";
    cm* d = cm::thecm;
    if (d == nullptr)
        return 0;
    s->writeLock(fn);
    dprintfx(D_QUEUE, 0, "Changing prioity of step %s\n", s->id().chars());
    trace_step_queues("\n\n", "Queues before changing priority\n", s);
    d->dequeue_step(s);
    if (s->state() == Step::IDLE) {
        // Out of its user class queue and its queued counts (or its
        // records' not-queued lists): its filing admits it again in the
        // place its new priority gives it among the user's steps. A step
        // missing where its queued mark places it stops the daemon.
        d->leave_class_lists(s);
        s->prio = calc_new_prio(s->prio);
    } else {
        // A step that holds machines keeps its counts; it only moves in
        // its user class queue.
        AuxClassRec* a = s->uclass_rec;
        // Remembers whether the step really was in the class queue, so that one which was not
        // there is not added. The removal comes before the new priority, as the queue places the
        // step by it.
        int queued = a != nullptr && a->removeQueued(s);
        s->prio = calc_new_prio(s->prio);
        if (queued)
            a->addQueued(s);
    }
    d->enqueue_step(s);
    d->negotiationRequested = 1;
    trace_step_queues("\n\n", "Queues after changing priority\n", s, "\n\n");
    // Copied while the write lock is held, so the log line after the unlock reports the value set
    // here.
    int prio = s->prio;
    s->unlock(fn);
    if (cmMachine* schedd = d->scheddMachine(s)) {
        schedd->enqueueToSchedd(new JobPrioCommand(s));
        schedd->rel_ref(fn);
    }
    dprintfx(D_FULLDEBUG, 0, "Changed priority of step %s to %d\n", s->id().chars(), prio);
    KwCluster* k = KwConfig::this_cluster;
    if (k != nullptr && k->isScaleAcrossLocal())
        SendJobMapOutboundTransaction::queueJobMap(s);
    return 1;
}
