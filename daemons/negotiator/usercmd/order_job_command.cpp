/*
 * Sets or clears the ordered mark on the chosen steps and files them anew to match. do_command
 * answers the administrator, collects steps from the job and step lists and works through them
 * under the queues lock. check_step turns away steps that need no change, and process_step makes
 * the change. A step leaves the dispatch queues and class lists before its mark or priority
 * changes, then returns to the places it came from.
 */
#include "usercmd/order_job_command.h"

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "trans/outbound_step_trans_action.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"
#include "scaleacross/send_job_map_outbound_transaction.h"

namespace {

const char* const DO_COMMAND = "OrderJobCommand::do_command";

}  // namespace

// Besides the four states, a step in any other state counts while its real resources are charged.
// process_step asks once, before the change, and uses that answer for both removal and return.
int order_dispatch_filed(cmStep* s)
{
    const int st = s->state();
    return st == Step::IDLE || st == Step::NOT_QUEUED || st == Step::PREEMPTED || st == Step::PREEMPT_PENDING ||
           s->realResourcesCharged;
}

// Builds a mask of the lists that gave the step up, which order_return_to_class_lists needs to
// restore the same filing. A step without a class record simply adds no bit for it.
int order_take_from_class_lists(cmStep* s)
{
    int filed = 0;
    if (AuxClassRec* u = s->uclass_rec) {
        if (u->removeQueued(s))
            filed |= ORDER_FILED_QUEUED;
        if (u->removeNotQueued(s))
            filed |= ORDER_FILED_USER_NOT_QUEUED;
    }
    if (AuxClassRec* g = s->gclass_rec)
        if (g->removeNotQueued(s))
            filed |= ORDER_FILED_GROUP_NOT_QUEUED;
    return filed;
}

// The records need no null test because a bit is set only through a record that was there. The
// mask must therefore come from order_take_from_class_lists for this same step; 0 does nothing.
void order_return_to_class_lists(cmStep* s, int filed)
{
    if (filed & ORDER_FILED_QUEUED)
        s->uclass_rec->addQueued(s);
    if (filed & ORDER_FILED_USER_NOT_QUEUED)
        s->uclass_rec->addNotQueued(s);
    if (filed & ORDER_FILED_GROUP_NOT_QUEUED)
        s->gclass_rec->addNotQueued(s);
}

OrderJobCommand::~OrderJobCommand()
{
    // process_step only raises negotiationRequested; the thread itself is tapped once, when the
    // command object ends.
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}

int OrderJobCommand::check_step(cmStep* s)
{
    // Set before the tests, so a step that is turned away still counts as found.
    found = 1;
    const char* id = s->id().chars();
    if (step_is_finished(s->state())) {
        dprintfx(D_ALWAYS, 0, "Step %s is completed or removed\n", id);
        return 0;
    }
    const int ordered = (s->stepFlags & Step::ORDERED) != 0;
    if (command_type != ORDER && !ordered) {
        dprintfx(D_ALWAYS, 0, "Step %s not ordered\n", id);
        return 0;
    }
    if (command_type == ORDER && ordered) {
        dprintfx(D_ALWAYS, 0, "Step %s already ordered\n", id);
        return 0;
    }
    return 1;
}

int OrderJobCommand::process_step(cmStep* s)
{
    static const char* const fn = "virtual int OrderJobCommand::process_step(cmStep*)";
    cm* d = cm::thecm;
    const char* id = s->id().chars();
    s->writeLock(fn);
    dprintfx(D_QUEUE, 0, "Ordering step %s\n", id);
    trace_step_queues("\n\n", "Queues before order step\n", s);
    const int offDispatch = order_dispatch_filed(s);
    if (offDispatch)
        d->dequeue_step(s);
    // The class lists sort by the mark: the step leaves them first.
    const int filed = order_take_from_class_lists(s);
    const int queued = (filed & ORDER_FILED_QUEUED) != 0;
    if (command_type == ORDER) {
        s->stepFlags |= Step::ORDERED;
        dprintfx(D_FULLDEBUG, 0, "Ordered step %s\n", id);
    } else {
        s->stepFlags &= ~Step::ORDERED;
        dprintfx(D_FULLDEBUG, 0, "Unordered step %s\n", id);
    }
    // A fixed priority stays as it is. Otherwise it is worked out after the mark has changed, and
    // the old queue key is saved only if the value differs: with q_sysprio 100 and a new 120,
    // prev_q_sysprio becomes 100. A later result of 120 leaves both keys alone.
    if (!(s->stepFlags & Step::SYSPRIO_FIXED)) {
        s->sysprio = s->calculate_sysprio();
        if (s->sysprio != s->q_sysprio) {
            s->prev_q_sysprio = s->q_sysprio;
            s->q_sysprio = s->sysprio;
        }
    }
    order_return_to_class_lists(s, filed);
    // Among the user's steps of the class the priority keys follow the
    // user's own order; they are exchanged while the step is off the
    // dispatch queues.
    if (queued)
        d->reposition(s);
    if (offDispatch)
        d->enqueue_step(s);
    d->negotiationRequested = 1;
    trace_step_queues("\n\n", "Queues after order step\n", s, "\n\n");
    s->unlock(fn);
    // The daemon is told after the step's write lock is released; a step whose daemon is not known
    // skips this message but still has its job map queued.
    if (cmMachine* m = d->scheddMachine(s)) {
        m->enqueueToSchedd(new JobFlagsCommand(s));
        m->rel_ref(fn);
    }
    SendJobMapOutboundTransaction::queueJobMap(s);
    return 1;
}

void OrderJobCommand::do_command()
{
    static const char* const fn = "virtual void OrderJobCommand::do_command()";
    dprintfx(D_FULLDEBUG, 0, "Got OrderJob command\n");
    dprintfx(0, D_PERF_HI, "@@@ OrderJob\n");
    KwFavorjobParms* p = new KwFavorjobParms();
    p->get_ref(fn);
    const int reply = answer_administrator_request(p, "Error found processing OrderJob command\n",
                                                   "Vorlane administrator must issue ORDER_JOB command\n");
    if (reply != NO_ANSWER)
        answered = reply;
    if (reply != 0) {
        p->rel_ref(fn);
        return;
    }
    if (p->favorType != ORDER && p->favorType != UNORDER) {
        dprintfx(D_ALWAYS, 0, "Unknown order step command flag\n");
        p->rel_ref(fn);
        return;
    }
    // Stored before the scans, because check_step compares each step's mark with it.
    command_type = static_cast<unsigned int>(p->favorType);
    Vector<cmStep*> steps(0, 5);
    take_list(job_list, p->jobList);
    if (job_list.size() != 0)
        scan_cmdjoblist(&steps);
    take_list(step_list, p->stepList);
    if (step_list.size() != 0)
        scan_cmdsteplist(&steps);
    // Held over the whole list, so no other holder of this lock meets a step that is between
    // removal and return.
    queues_lock(DO_COMMAND);
    process_step_list(&steps);
    queues_unlock(DO_COMMAND);
    p->rel_ref(fn);
}
