/*
 * Sends one machine-down notice, reads the answer, and hands the notice back for keeping when it
 * cannot be delivered. do_command leaves the outcome in status; reInit chooses between another
 * send and keeping the notice, and cancel goes straight to keeping it. Both end in keepNotice,
 * where the kept flag lets a notice be handed back at most once.
 */
#include "trans/machine_down_command.h"

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "cm/monitor_machines.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"

MachineDownCommand::MachineDownCommand(cmStep* s, const Vector<string>& names)
    : OutboundStepTransAction(CMD_MachineFailure, KW_SOCK_STREAM, s), machines(names), acknowledgement(-1), kept(0)
{
    stepId = s->id();
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

void MachineDownCommand::do_command()
{
    const char* host = destName();
    dprintfx(D_FULLDEBUG, 0, "Sent MachineDown transaction for %s\n", stepId.chars());
    Element* id = Element::allocate_string(stepId);
    // status carries the first failure forward: a later part is still built and deallocated, but
    // it is written only while status is nonzero.
    if (status)
        status = id->route(*stream);
    id->deallocate();
    Element* names = Element::allocate_array(KWT_STRING, &machines);
    if (status)
        status = names != nullptr && names->route(*stream);
    if (names)
        names->deallocate();
    if (status) {
        status = stream->endofrecord(TRUE) ? 1 : 0;
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", -1);
    }
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Cannot send MachineDown command to schedd on %s\n", host);
        return;
    }
    // Read into a local first, so an answer that breaks off before its record ends does not change
    // acknowledgement.
    int ack = -1;
    stream->decode();
    status = stream->route(ack);
    if (status)
        status = stream->skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Error receiving MachineDown ack from %s\n", host);
        return;
    }
    acknowledgement = ack;
    dprintfx(D_FULLDEBUG, 0, "Received ack=%d from MachineDown for %s\n", ack, stepId.chars());
}

OutboundTransAction::_reinit_rc MachineDownCommand::reInit(int)
{
    cmMachine* m = destination_machine(*this);
    // Without a destination machine there is no daemon state to judge by, so the notice is sent
    // again.
    if (m == nullptr || check_schedd_queued(m, "MachineDownCommand::reInit"))
        return REINIT_RESEND;
    keepNotice();
    return REINIT_HANDED_ON;
}

void MachineDownCommand::cancel() { keepNotice(); }

void MachineDownCommand::keepNotice()
{
    // During shutdown the notice is not kept, and the flag stays 0.
    if (kept || cm::thecm == nullptr || cm::thecm->shuttingDown())
        return;
    kept = 1;
    cmMachine* m = destination_machine(*this);
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 42,
             "%1$s: The machine-down notice for step %2$s could not be delivered to the job queue daemon on %3$s; it is kept until that daemon is up.\n",
             dprintf_command(), stepId.chars(), m ? m->name.chars() : destName());
    cm::thecm->machineDownNotices.keep(step, machines);
}
