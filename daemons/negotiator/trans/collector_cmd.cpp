/*
 * Takes in what daemons report about their own machine and applies it to that machine's cmMachine
 * record. Larger reports go in two stages: the inbound transaction reads the record into a buffer
 * and queues a local transaction, which later decodes the buffer into the machine.
 * ScheddInfoCommand, the resets and the shutdowns work on the machine directly from the
 * connection. The do_command methods use the sender's machine without testing it, so they need a
 * transaction that has one; log_trans_start raises an exception otherwise.
 */
#include "trans/collector_cmd.h"

#include <cstdlib>

#include "cm/cm.h"
#include "kwapi/config/fair_share.h"
#include "model/cm_machine.h"
#include "trans/negotiator_cmd.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_glue.h"
#include "foundation/objects/element.h"
#include "foundation/objects/kw_config.h"
#include "foundation/objects/kw_specification.h"
#include "records/machine/kw_cluster.h"

namespace {

// Reads one opaque buffer off the stream; null when it cannot be read.
datum* read_buffer(KwStream& s)
{
    // The zeroed datum has a null dptr, so the failure path can free it even when nothing was
    // read. On success the caller owns both the datum and its bytes and must release them with
    // free.
    datum* d = static_cast<datum*>(calloc(1, sizeof(datum)));
    if (d == nullptr)
        return nullptr;
    s.decode();
    if (!s.route(d)) {
        free(d->dptr);
        free(d);
        return nullptr;
    }
    s.skiprecord();
    return d;
}

int command_code(InboundTransAction& t) { return t.transactionCode(); }

}  // namespace

void InboundColTransAction::log_trans_start()
{
    InboundTransAction::log_trans_start();
    cmMachine* m = sender_machine(*this);
    if (m == nullptr)
        KWEXCEPT("InboundColTransAction created with kwmachine NULL.");
    if (command_code(*this) == CMD_RemoteScheddReset) {
        // Another cluster's job queue daemon was reset for the main
        // cluster: the main cluster's central manager is alive.
        cm::markMainClusterHeardFrom();
        return;
    }
    // Setting a bit reads and rewrites the whole of stateFlags, which the reset and shutdown
    // handlers also change, so it is done under the machine's lock.
    m->lockMachine("void InboundColTransAction::log_trans_start()");
    m->stateFlags |= cmMachine::HEARD_FROM;
    m->unlockMachine("void InboundColTransAction::log_trans_start()");
}

MachineReportLocalTransaction::MachineReportLocalTransaction(int code, cmMachine* m, datum* d)
    : OutboundTransAction(code, KW_SOCK_STREAM), machine(m), buffer(d)
{
    // The transaction can run after the connection that queued it is finished; this reference
    // keeps the machine record until the destructor.
    machine->get_ref("MachineReportLocalTransaction");
}

MachineReportLocalTransaction::~MachineReportLocalTransaction()
{
    // The bytes are freed here and not in do_command, so a transaction that is dropped before it
    // runs frees them too.
    if (buffer) {
        free(buffer->dptr);
        free(buffer);
    }
    machine->rel_ref("MachineReportLocalTransaction");
}

void ScheddInfoLocalTransaction::do_command()
{
    // Decodes from memory instead of a socket; ScheddInfoCommand passes its live connection to the
    // same scheddInfo.
    KwStream s(buffer, XDR_DECODE);
    machine->scheddInfo(s);
    status = 1;
}

void StartdInfoLocalTransaction::do_command()
{
    KwStream s(buffer, XDR_DECODE);
    machine->startdInfo(s);
    status = 1;
}

void SendAllAdaptersLocalTransaction::do_command()
{
    KwStream s(buffer, XDR_DECODE);
    machine->adapterInfo(s);
    status = 1;
}

void ScheddInfoInboundTransaction::do_command()
{
    static const char* const fn = "virtual void ScheddInfoInboundTransaction::do_command()";
    cmMachine* m = sender_machine(*this);
    datum* d = read_buffer(*stream);
    if (d == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot receive context buffer from schedd at %s\n", peerName());
        return;
    }
    dprintfx(0, D_PERF_HI, "@@@ ScheddInfo %s\n", m->name.chars());
    // From here the queued transaction owns the buffer, and this method must not touch it again.
    // The answer below therefore says that the report was read, not that it has been applied.
    m->localQueueFor()->enQueue(new ScheddInfoLocalTransaction(m, d), m);
    if (remoteVersion() > 129) {
        int interval = FairShare::isOn ? FairShare::fair_share_interval.load() : 0;
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", fn, interval, m->name.chars());
        stream->encode();
        // A failed answer is only logged and status still ends as 1, because the report is already
        // queued by then.
        if (!stream->route(interval))
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", fn, interval,
                     m->name.chars());
        else if (!stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", fn, m->name.chars());
    }
    status = 1;
}

void StartdInfoInboundTransaction::do_command()
{
    cmMachine* m = sender_machine(*this);
    datum* d = read_buffer(*stream);
    if (d == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot receive context buffer from startd at %s\n", peerName());
        return;
    }
    dprintfx(0, D_PERF_HI, "@@@ StartdInfo machine %s\n", m->name.chars());
    m->localQueueFor()->enQueue(new StartdInfoLocalTransaction(m, d), m);
    status = 1;
}

void SendAllAdaptersInboundTransaction::set_thread_control() { kw_thread_lose_control(); }

void SendAllAdaptersInboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendAllAdaptersInboundTransaction::do_command()";
    cmMachine* m = sender_machine(*this);
    datum* d = read_buffer(*stream);
    if (d == nullptr) {
        dprintfx(D_ALWAYS, 0, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 peerName());
        return;
    }
    dprintfx(0, D_PERF_HI, "@@@ SendAllAdapters machine %s\n", m->name.chars());
    m->localQueueFor()->enQueue(new SendAllAdaptersLocalTransaction(m, d), m);
    if (remoteVersion() < 91)
        return;
    KwCluster* c = KwConfig::this_cluster;
    // Without a cluster record both values are sent as 0, so the peer still gets two complete
    // items.
    const int items[2][2] = {{KWS_CLUSTER_SCHEDULER_TYPE, c ? c->schedulerType : 0},
                             {KWS_CLUSTER_PREEMPTION_SUPPORT, c ? c->preemptionSupport : 0}};
    stream->encode();
    for (const auto& item : items) {
        // An item is its identifier followed by an integer element. The element is not written
        // once the identifier has failed, but it is deallocated either way.
        int id = item[0];
        Element* e = Element::allocate_int(item[1]);
        status = xdr_int(stream->xdr(), &id) && stream->route(e);
        e->deallocate();
        if (!status) {
            dprintfx(D_ALWAYS, 0, "%s: Unable to send data (%s).\n", fn,
                     specification_name(static_cast<KW_Specification>(id)));
            return;
        }
    }
    // The end mark stands where the next identifier would be, so the reader can stop without being
    // told how many items there are.
    int end = 4001;
    status = xdr_int(stream->xdr(), &end) && stream->endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, 0, "%s: Unable to send data.\n", fn);
}

void ScheddInfoCommand::do_command()
{
    cmMachine* m = sender_machine(*this);
    dprintfx(0, D_PERF_HI, "@@@ ScheddInfo  machine %s\n", m->name.chars());
    // The report is applied straight from the stream; the rest of the record is skipped only when
    // scheddInfo succeeds.
    status = m->scheddInfo(*stream);
    if (status)
        stream->skiprecord();
}

namespace {

const MachineLockTexts kResetLock = {
    " LOCK: Requested lock for kwmachine for machine %s in ScheddResetCommand::do_command\n",
    " LOCK: Acquired lock for kwmachine for machine %s in ScheddResetCommand::do_command\n",
    " LOCK: Released lock for kwmachine for machine %s in ScheddResetCommand::do_command\n\n"};
const MachineLockTexts kStartdShutdownLock = {
    " LOCK: Requested lock for kwmachine for machine %s in StartdShutdownCommand::do_command\n",
    " LOCK: Acquired lock for kwmachine for machine %s in StartdShutdownCommand::do_command\n",
    " LOCK: Released lock for kwmachine for machine %s in StartdShutdownCommand::do_command\n\n"};

}  // namespace

void ScheddResetCommand::do_command()
{
    static const char* const fn = "ScheddResetCommand::do_command";
    cmMachine* m = sender_machine(*this);
    stream->decode();
    // No field of the record is read: the sending machine and the transaction code are all the
    // reset needs.
    stream->skiprecord();
    dprintfx(D_FULLDEBUG, 0, "Got ScheddReset command from %s\n", m->name.chars());
    dprintfx(0, D_PERF_HI, "@@@ ScheddReset machine %s\n", m->name.chars());
    // Tested before any lock is taken, so a fenced daemon's reset can neither clear the machine's
    // state nor mark it connected.
    if (m->fenced) {
        dprintfx(D_ALWAYS, 0, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", m->name.chars());
        return;
    }
    int code = command_code(*this);
    // Update Queues comes before the machine's lock here and in the schedd shutdown below; taking
    // them the other way round elsewhere could deadlock.
    queues_lock(fn);
    m->lockMachine(kResetLock);
    m->state = 0;
    // Code 180 runs through the same reset without this mark, since it concerns another cluster's
    // daemon. schedd_reset is given the code as well, to tell the two apart.
    if (code == CMD_ScheddReset)
        m->stateFlags |= cmMachine::CONNECTED;
    m->schedd_reset(code);
    queues_unlock(fn);
    m->unlockMachine(kResetLock);
    status = 1;
}

void ScheddShutdownCommand::do_command()
{
    static const char* const fn = "ScheddShutdownCommand::do_command";
    cmMachine* m = sender_machine(*this);
    stream->decode();
    stream->skiprecord();
    dprintfx(D_ALWAYS, D_PERF_HI, "@@@ ScheddShutdown machine %s\n", m->name.chars());
    queues_lock(fn);
    m->lockMachine(fn);
    m->timeStamp = Timer::now();
    cmMachine::mapInputChanged();
    m->stateFlags &= ~cmMachine::CONNECTED;
    // schedd_down runs only for a daemon that scheddUp still reports as up; for one already down,
    // the time stamp and the cleared bit are still recorded.
    if (m->scheddUp())
        m->schedd_down();
    queues_unlock(fn);
    m->unlockMachine(fn);
    status = 1;
}

void StartdShutdownCommand::do_command()
{
    static const char* const fn = "StartdShutdownCommand::do_command";
    cmMachine* m = sender_machine(*this);
    stream->decode();
    stream->skiprecord();
    dprintfx(D_ALWAYS, D_PERF_HI, "@@@ StartdShutdown machine %s\n", m->name.chars());
    // The serverpath lock is taken before the machine's lock and held until after it is released,
    // so it covers the call to update_serverpath.
    cm* d = cm::thecm;
    if (d)
        traced_read_lock(d->serverpathLock, fn, "serverpath");
    m->lockMachine(kStartdShutdownLock);
    m->timeStamp = Timer::now();
    cmMachine::mapInputChanged();
    m->set_startd_running(0);
    m->stateFlags &= ~cmMachine::STARTD_UP;
    m->set_startd_state("Down");
    // The machine is already marked down when this is called. The result is kept in a local so
    // that do_update_serverpath can run after both locks are released.
    int apply = m->update_serverpath();
    m->unlockMachine(kStartdShutdownLock);
    if (d)
        traced_release(d->serverpathLock, fn, "serverpath");
    if (apply)
        m->do_update_serverpath();
    status = 1;
}
