/*
 * Takes a report that a step ran into a wall-clock limit, checks that the step uses the reporting
 * machine, and queues the order for the startd of the step's first machine. The step is held by a
 * reference and its write lock while it is checked and marked, and both are given up before the
 * answer goes out.
 */
#include "trans/step_limit_inbound_transaction.h"

#include <cerrno>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/step_limit_outbound_transaction.h"
#include "trans/negotiator_cmd.h"

void StepLimitInboundTransaction::do_command()
{
    static const char* const fn = "virtual void StepLimitInboundTransaction::do_command()";
    stream->decode();
    // If either read fails the command ends with status 0 and the sender gets no answer.
    if (!(status = stream->route(stepId))) {
        dprintfx(D_ALWAYS, 0, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        return;
    }
    if (!(status = stream->route(limitType))) {
        dprintfx(D_ALWAYS, 0, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        return;
    }
    stream->skiprecord();
    // Reduces the received number to one of two types; limitType itself keeps what was sent. A
    // received 7, say, is logged and passed on as LIMIT_WALL_CLOCK_SOFT.
    const int hard = limitType == StepLimitOutboundTransaction::LIMIT_WALL_CLOCK_HARD;
    const int type = hard ? StepLimitOutboundTransaction::LIMIT_WALL_CLOCK_HARD
                          : StepLimitOutboundTransaction::LIMIT_WALL_CLOCK_SOFT;
    limitName = StepLimitOutboundTransaction::limitName(type);
    dprintfx(D_FULLDEBUG, 0, "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
             limitName, stepId.chars());

    cm* d = cm::thecm;
    dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    cmStep* s = d ? d->global_steppath.find_r(const_cast<char*>(stepId.chars())) : nullptr;
    dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", fn);
    int taken = 0;
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0, "Step %s not found by StepLimit command.\n", stepId.chars());
    } else {
        cmMachine* sender = sender_machine(*this);
        s->writeLock(fn);
        // Only a machine the step runs on watches its limits.
        if (!s->usesMachine(sender)) {
            dprintfx(D_ALWAYS, 0, "StepLimit for step %s from %s ignored: the step does not run on that machine.\n",
                     stepId.chars(), peerName());
        } else if (cmMachine* first = s->firstMachine()) {
            taken = 1;
            dprintfx(D_ALWAYS, 0, "Step %s exceeded the %s limit\n", stepId.chars(), limitName);
            if (!hard)
                s->soft_limit_reached = 1;
            first->enqueueToStartd(new StepLimitOutboundTransaction(type, s->id(), KW_ROUTE_NEGOTIATOR, KW_ROUTE_STARTD));
        }
        // The unlock comes first because the lock is reached through the step, which may go away
        // with the last reference.
        s->unlock(fn);
        s->rel_ref(fn);
    }
    // A failed answer is only logged: an order queued above stays queued, and status is left
    // alone.
    stream->encode();
    if (!stream->route(taken) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "StepLimit: Can't send ack. errno = %d\n", errno);
}
