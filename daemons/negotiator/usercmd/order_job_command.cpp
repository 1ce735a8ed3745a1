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

namespace {

// With queue tracing on: an empty line, the heading and the step's queues.
void trace_queues(const char* heading, cmStep* s)
{
    if (!dprintf_flag_is_set(D_QUEUE, 0) || cm::thecm == nullptr)
        return;
    dprintfx(D_QUEUE, 0, "\n");
    dprintfx(D_QUEUE, 0, "%s\n", heading);
    cm::thecm->show_queues(s);
}

const char* const DO_COMMAND = "OrderJobCommand::do_command";

int finished(int st)
{
    return st == Step::REMOVE_PENDING || st == Step::COMPLETED || st == Step::REMOVED || st == Step::CANCELED ||
           st == Step::NOT_RUN;
}

}  // namespace

int order_dispatch_filed(cmStep* s)
{
    const int st = s->state();
    return st == Step::IDLE || st == Step::NOT_QUEUED || st == Step::PREEMPTED || st == Step::PREEMPT_PENDING ||
           s->realResourcesCharged;
}

OrderJobCommand::~OrderJobCommand()
{
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}

int OrderJobCommand::check_step(cmStep* s)
{
    found = 1;
    const char* id = s->id().chars();
    if (finished(s->state())) {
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
    dprintfx(D_QUEUE, 0, "Ordering step %s\n", id);
    trace_queues("Queues before order step", s);
    const int offDispatch = order_dispatch_filed(s);
    if (offDispatch)
        d->dequeue_step(s);
    s->writeLock(fn);
    // The class lists sort by the mark: the step leaves them first.
    AuxClassRec* u = s->uclass_rec;
    AuxClassRec* g = s->gclass_rec;
    const int queued = u != nullptr && u->removeQueued(s);
    const int userNotQueued = u != nullptr && u->removeNotQueued(s);
    const int groupNotQueued = g != nullptr && g->removeNotQueued(s);
    if (command_type == ORDER) {
        s->stepFlags |= Step::ORDERED;
        dprintfx(D_FULLDEBUG, 0, "Ordered step %s\n", id);
    } else {
        s->stepFlags &= ~Step::ORDERED;
        dprintfx(D_FULLDEBUG, 0, "Unordered step %s\n", id);
    }
    if (!(s->stepFlags & Step::SYSPRIO_FIXED)) {
        s->sysprio = s->calculate_sysprio();
        if (s->sysprio != s->q_sysprio) {
            s->prev_q_sysprio = s->q_sysprio;
            s->q_sysprio = s->sysprio;
        }
    }
    if (queued)
        u->addQueued(s);
    if (userNotQueued)
        u->addNotQueued(s);
    if (groupNotQueued)
        g->addNotQueued(s);
    s->unlock(fn);
    // Among the user's steps of the class the priority keys follow the
    // user's own order; they are exchanged while the step is off the
    // dispatch queues.
    if (queued)
        d->reposition(s);
    if (offDispatch)
        d->enqueue_step(s);
    d->negotiationRequested = 1;
    trace_queues("Queues after order step", s);
    if (cmMachine* m = d->scheddMachine(s)) {
        m->enqueueToSchedd(new JobFlagsCommand(s));
        m->rel_ref(fn);
    }
    return 1;
}

void OrderJobCommand::do_command()
{
    static const char* const fn = "virtual void OrderJobCommand::do_command()";
    dprintfx(D_FULLDEBUG, 0, "Got OrderJob command\n");
    dprintfx(D_FULLDEBUG, 0, "@@@ OrderJob\n");
    KwFavorjobParms* p = new KwFavorjobParms();
    p->get_ref(fn);
    stream->decode();
    Element* const e = p;
    int decoded = stream->route(e);
    if (decoded)
        stream->skiprecord();
    // The requester is the connection's authenticated user; a request that
    // cannot be read, or comes without one, gets no answer.
    if (!decoded || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, 0, "Error found processing OrderJob command\n");
        status = 0;
        p->rel_ref(fn);
        return;
    }
    const int admin = requesterIsAdministrator();
    if (!admin)
        dprintfx(D_ALWAYS, 0, "Vorlane administrator must issue ORDER_JOB command\n");
    int reply = admin ? 0 : -1;
    stream->encode();
    status = stream->route(reply) && stream->endofrecord(TRUE);
    answered = reply;
    if (!admin) {
        p->rel_ref(fn);
        return;
    }
    if (p->favorType != ORDER && p->favorType != UNORDER) {
        dprintfx(D_ALWAYS, 0, "Unknown order step command flag\n");
        p->rel_ref(fn);
        return;
    }
    command_type = static_cast<unsigned int>(p->favorType);
    Vector<cmStep*> steps(0, 5);
    take_list(job_list, p->jobList);
    if (job_list.size() != 0)
        scan_cmdjoblist(&steps);
    take_list(step_list, p->stepList);
    if (step_list.size() != 0)
        scan_cmdsteplist(&steps);
    queues_lock(DO_COMMAND);
    process_step_list(&steps);
    queues_unlock(DO_COMMAND);
    p->rel_ref(fn);
}
