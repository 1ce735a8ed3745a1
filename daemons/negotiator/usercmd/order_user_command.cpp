#include "usercmd/order_user_command.h"

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "model/user_rec.h"
#include "usercmd/order_job_command.h"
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

const char* const DO_COMMAND = "OrderUserCommand::do_command";

enum { IN_QUEUED = 0x1, IN_USER_NOT_QUEUED = 0x2, IN_GROUP_NOT_QUEUED = 0x4, OFF_DISPATCH = 0x8 };

}  // namespace

OrderUserCommand::~OrderUserCommand()
{
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}

int OrderUserCommand::order_user_dequeue(Vector<cmStep*>* steps)
{
    static const char* const fn = "int OrderUserCommand::order_user_dequeue(Vector<cmStep*>*)";
    cm* d = cm::thecm;
    filed.assign(steps->size(), 0);
    for (int i = 0; i < steps->size(); i++) {
        cmStep* s = (*steps)[i];
        int where = 0;
        if (order_dispatch_filed(s)) {
            where |= OFF_DISPATCH;
            d->dequeue_step(s);
        }
        s->writeLock(fn);
        dprintfx(D_QUEUE, 0, "Ordering user %s; dequeuing step %s\n", s->user_rec ? s->user_rec->name : "",
                 s->id().chars());
        trace_queues("Queues before dequeue step", s);
        if (AuxClassRec* u = s->uclass_rec) {
            if (u->removeQueued(s))
                where |= IN_QUEUED;
            if (u->removeNotQueued(s))
                where |= IN_USER_NOT_QUEUED;
        }
        if (AuxClassRec* g = s->gclass_rec)
            if (g->removeNotQueued(s))
                where |= IN_GROUP_NOT_QUEUED;
        trace_queues("Queues after dequeue step", s);
        s->unlock(fn);
        filed[i] = where;
    }
    return 0;
}

int OrderUserCommand::order_user_enqueue(Vector<cmStep*>* steps)
{
    static const char* const fn = "int OrderUserCommand::order_user_enqueue(Vector<cmStep*>*)";
    cm* d = cm::thecm;
    for (int i = 0; i < steps->size(); i++) {
        cmStep* s = (*steps)[i];
        const int where = i < static_cast<int>(filed.size()) ? filed[i] : 0;
        s->writeLock(fn);
        dprintfx(D_QUEUE, 0, "Ordering user %s; enqueuing step %s\n", s->user_rec ? s->user_rec->name : "",
                 s->id().chars());
        trace_queues("Queues before enqueue step", s);
        if (where & IN_QUEUED)
            s->uclass_rec->addQueued(s);
        if (where & IN_USER_NOT_QUEUED)
            s->uclass_rec->addNotQueued(s);
        if (where & IN_GROUP_NOT_QUEUED)
            s->gclass_rec->addNotQueued(s);
        s->unlock(fn);
        if (where & OFF_DISPATCH)
            d->enqueue_step(s);
        d->negotiationRequested = 1;
        trace_queues("Queues after enqueue step", s);
        s->rel_ref(fn);
    }
    filed.clear();
    return 0;
}

void OrderUserCommand::do_command()
{
    static const char* const fn = "virtual void OrderUserCommand::do_command()";
    dprintfx(D_FULLDEBUG, 0, "Got OrderUser command\n");
    dprintfx(D_FULLDEBUG, 0, "@@@ OrderUser\n");
    KwFavoruserParms* p = new KwFavoruserParms();
    p->get_ref(fn);
    stream->decode();
    Element* const e = p;
    int decoded = stream->route(e);
    if (decoded)
        stream->skiprecord();
    // The requester is the connection's authenticated user; a request that
    // cannot be read, or comes without one, gets no answer.
    if (!decoded || !initialize_for_usercommand(p)) {
        dprintfx(D_ALWAYS, 0, "Error found processing OrderUser command\n");
        status = 0;
        p->rel_ref(fn);
        return;
    }
    const int admin = requesterIsAdministrator();
    if (!admin)
        dprintfx(D_ALWAYS, 0, "Vorlane administrator must issue ORDER_USER command\n");
    int reply = admin ? 0 : -1;
    stream->encode();
    status = stream->route(reply) && stream->endofrecord(TRUE);
    answered = reply;
    if (!admin) {
        p->rel_ref(fn);
        return;
    }
    const int type = p->favorType;
    if (type != ORDER && type != UNORDER) {
        dprintfx(D_ALWAYS, 0, "Unknown order user command flag\n");
        p->rel_ref(fn);
        return;
    }
    command_type = static_cast<unsigned int>(type);
    take_list(user_list, p->userList);
    if (user_list.size() == 0) {
        dprintfx(D_ALWAYS, 0, "No users in the userlist\n");
        p->rel_ref(fn);
        return;
    }
    cm* d = cm::thecm;
    queues_lock(DO_COMMAND);
    for (int i = 0; d != nullptr && i < user_list.size(); i++) {
        const char* name = user_list[i].chars();
        UserRec* u = d->do_get_user(name);
        const int ordered = (u->flags & UserRec::USER_ORDERED) != 0;
        if (type == ORDER && ordered) {
            dprintfx(D_ALWAYS, 0, "User %s already ordered\n", name);
            continue;
        }
        if (type == UNORDER && !ordered) {
            dprintfx(D_ALWAYS, 0, "User %s not ordered\n", name);
            continue;
        }
        Vector<cmStep*> steps(0, 5);
        d->scan_steps(&steps, u, this);
        order_user_dequeue(&steps);
        if (type == ORDER)
            u->flags |= UserRec::USER_ORDERED;
        else
            u->flags &= ~UserRec::USER_ORDERED;
        order_user_enqueue(&steps);
        steps.clear();
        dprintfx(D_FULLDEBUG, 0, type == ORDER ? "Ordered user %s\n" : "Unordered user %s\n", name);
    }
    queues_unlock(DO_COMMAND);
    p->rel_ref(fn);
}
