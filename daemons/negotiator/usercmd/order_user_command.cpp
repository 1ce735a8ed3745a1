/*
 * Favours named users, or takes the favour back, by changing a mark on the user's record and
 * re-sorting that user's steps around the change. do_command checks the requester, then for each
 * user gathers the steps, runs order_user_dequeue, changes the mark and runs order_user_enqueue,
 * all under Update Queues. The two passes share the step vector and the member filed, which notes
 * by position where each step stood, so they must run as a pair on the same unchanged vector.
 */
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

const char* const DO_COMMAND = "OrderUserCommand::do_command";

// Beside the class lists a step stood in: it was on a dispatch queue.
enum { OFF_DISPATCH = 0x8 };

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
        // Collects the places this step is taken from as bits. The class lists use 0x1, 0x2 and
        // 0x4, so OFF_DISPATCH at 0x8 cannot collide with them: a step on a dispatch queue and on
        // its class-user queue ends with 0x9.
        int where = 0;
        s->writeLock(fn);
        dprintfx(D_QUEUE, 0, "Ordering user %s; dequeuing step %s\n", s->user_rec ? s->user_rec->name : "",
                 s->id().chars());
        trace_step_queues("\n", "Queues before dequeue step\n", s);
        if (order_dispatch_filed(s)) {
            where |= OFF_DISPATCH;
            d->dequeue_step(s);
        }
        where |= order_take_from_class_lists(s);
        trace_step_queues("\n", "Queues after dequeue step\n", s, "\n");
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
        trace_step_queues("\n", "Queues before enqueue step\n", s);
        // Mirrors the dequeue pass: class lists first, dispatch queue last. Only a step that pass
        // took off the dispatch queues goes back on them.
        order_return_to_class_lists(s, where);
        if (where & OFF_DISPATCH)
            d->enqueue_step(s);
        d->negotiationRequested = 1;
        trace_step_queues("\n", "Queues after enqueue step\n", s, "\n");
        s->unlock(fn);
        // Gives back the reference the gathered vector held. It comes after the unlock because the
        // step may not outlive it, so nothing below may touch s.
        s->rel_ref(fn);
    }
    filed.clear();
    return 0;
}

void OrderUserCommand::do_command()
{
    static const char* const fn = "virtual void OrderUserCommand::do_command()";
    dprintfx(D_FULLDEBUG, 0, "Got OrderUser command\n");
    dprintfx(0, D_PERF_HI, "@@@ OrderUser\n");
    KwFavoruserParms* p = new KwFavoruserParms();
    p->get_ref(fn);
    const int reply = answer_administrator_request(p, "Error found processing OrderUser command\n",
                                                   "Vorlane administrator must issue ORDER_USER command\n");
    // Without an answer sent, answered keeps its starting -100, which tells that case from a
    // refusal of -1.
    if (reply != NO_ANSWER)
        answered = reply;
    if (reply != 0) {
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
        // A user already in the wanted state is skipped and the rest of the list goes on. A name
        // given twice in one request is therefore handled once, since its first pass has already
        // changed the mark.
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
