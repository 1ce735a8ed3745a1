#include "protocol/send_context_outbound_transaction.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/startd.h"
#include "core/startd_machine.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_cluster.h"
#include "foundation/objects/kw_config.h"

namespace {

const char* scheduler_name(int t)
{
    switch (t) {
    case 0: return "HOLD_AND_DEFER";
    case 1: return "BACKFILL";
    case 2: return "API";
    default: return "UNKNOWN";
    }
}

const char* preempt_name(int t)
{
    switch (t) {
    case 0: return "NONE";
    case 1: return "FULL";
    case 2: return "NO_ADAPTER";
    default: return "UNKNOWN";
    }
}

}  // namespace

// ------------------------------------------------------------ the buffer

MachineBuffer::MachineBuffer() : stream(nullptr)
{
    buf.dptr = nullptr;
    buf.dsize = 0;
    stream = new KwStream(&buf, XDR_ENCODE);
}

MachineBuffer::~MachineBuffer()
{
    stream->setFree();
    stream->route(&buf);
    delete stream;
    free(buf.dptr);
}

int MachineBuffer::fill(StartdMachine* m, unsigned int routeWord, int fullSet, const char* fn)
{
    if (m == nullptr)
        return 0;
    m->readLock(fn);
    if (fullSet)
        m->setChangebits();
    stream->setRouteFlag(routeWord);
    stream->encode();
    Element* e = m;
    int ok = stream->route(e);
    if (ok)
        ok = xdrbuf_flush(stream->xdr());
    stream->setRouteFlag(0);
    m->releaseLock(fn);
    return ok;
}

// ------------------------------------------------------------ 20

SendContextOutboundTransaction::SendContextOutboundTransaction(StartdMachine* m)
    : OutboundTransAction(CMD_StartdInfo, KW_SOCK_STREAM), retries(3), ok(0)
{
    sourceDaemon = KW_ROUTE_STARTD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
    dprintfx(D_STARTD, 0, "SEND_CONTEXT: Preparing machine context buffer to send to central manager.\n");
    ok = buffer.fill(m, StartdMachine::UPDATE_ROUTE, 1, __PRETTY_FUNCTION__);
    if (!ok)
        dprintfx(D_ALWAYS, 0, "SEND_CONTEXT: Failed to buffer machine context.\n");
}

void SendContextOutboundTransaction::do_command()
{
    if (!status)
        return;
    stream->encode();
    status = stream->route(buffer.data());
    if (!status) {
        dprintfx(D_ALWAYS, 0, "SEND_CONTEXT: Failed to send machine context to central manager.\n");
        return;
    }
    status = stream->endofrecord(TRUE) ? 1 : 0;
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    if (!status)
        dprintfx(D_ALWAYS, 0, "SEND_CONTEXT: Failed to send endofrecord to central manager.\n");
}

OutboundTransAction::_reinit_rc SendContextOutboundTransaction::reInit(int)
{
    int left = retries--;
    return left > 0 ? REINIT_RESEND : REINIT_GIVE_UP;
}

// ------------------------------------------------------------ 120

SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(StartdMachine* m)
    : OutboundTransAction(CMD_SendAllAdapters, KW_SOCK_STREAM), cmSchedulerType(-1), cmPreemptType(-1)
{
    sourceDaemon = KW_ROUTE_STARTD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
    dprintfx(0x100000, 0, "SendAllAdapters: Preparing machine object buffer with adapter list only to Central Manager.\n");
    static const char* const fn = "SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction()";
    if (!buffer.fill(m, 0x43000078u, 0, fn))
        dprintfx(D_ALWAYS, 0, "SendAllAdapters: Failed to buffer machine context.\n");
}

void SendAllAdaptersOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendAllAdaptersOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendAllAdaptersOutboundTransaction::do_command()";
    if (!status)
        return;
    dprintfx(0x100000, 0, "SendAllAdapters: Sending machine object buffer with adapter list only to Central Manager.\n");
    stream->encode();
    if (!stream->route(buffer.data()))
        dprintfx(D_ALWAYS, 0, "SendAllAdapters: Failed to send machine's adapter list to Central Manager.\n");
    else if (!stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "SendAllAdapters: Failed to send endofrecord to Central Manager.\n");
    stream->decode();
    for (;;) {
        int spec = 0;
        if (!stream->route(spec)) {
            dprintfx(D_ALWAYS, 0, "%s: Unable to route data specification.\n", fn);
            status = 0;
            return;
        }
        if (spec == 4001)
            break;
        Element* e = nullptr;
        if (!Element::route_decode(*stream, e) || e == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: Unable to receive data (%s).\n", fn,
                     specification_name(static_cast<KW_Specification>(spec)));
            status = 0;
            return;
        }
        int v = 0;
        if (spec == 17038 && e->to_int(v))
            cmSchedulerType = v;
        else if (spec == 17080 && e->to_int(v))
            cmPreemptType = v;
        e->deallocate();
    }
    stream->skiprecord();

    // An answer that names no scheduler type (a central manager of another
    // kind, or one that could not say) is no evidence of a mismatch: the
    // daemon keeps running and the next report asks again.
    if (cmSchedulerType < 0) {
        dprintfx(D_ALWAYS, 0, "%s: the answer of the Central Manager names no scheduler type; it is not compared.\n",
                 fn);
        return;
    }
    int localSched = ConfigStore::instance().scheduler_type();
    if (cmSchedulerType == localSched) {
        dprintfx(0x100000, 0, "%s: Central Manager scheduler type, %s, matches local scheduler type, %s.\n", fn,
                 scheduler_name(cmSchedulerType), scheduler_name(localSched));
    } else {
        dprintfx(D_ALWAYS, 0, "%s: Central Manager scheduler type, %s, does not match local scheduler type, %s.\n",
                 fn, scheduler_name(cmSchedulerType), scheduler_name(localSched));
        dprintfx(D_ALWAYS, 0, "%s: Initiating shutdown.\n", fn);
        if (Startd::theStartd)
            Startd::theStartd->sigShutdown();
        return;
    }
    if (localSched == 1 && cmPreemptType < 0) {
        dprintfx(D_ALWAYS, 0,
                 "%s: the answer of the Central Manager names no preempt support type; it is not compared.\n", fn);
    } else if (localSched == 1) {
        int localPreempt = ConfigStore::instance().get_int("PREEMPTION_SUPPORT");
        if (cmPreemptType == localPreempt) {
            dprintfx(0x100000, 0, "%s: Central Manager preempt support type, %s, matches local preempt support type, %s.\n",
                     fn, preempt_name(cmPreemptType), preempt_name(localPreempt));
        } else {
            dprintfx(D_ALWAYS, 0,
                     "%s: Central Manager preempt support type, %s, does not match local preempt support type, %s.\n", fn,
                     preempt_name(cmPreemptType), preempt_name(localPreempt));
            dprintfx(D_ALWAYS, 0, "%s: Initiating shutdown.\n", fn);
            if (Startd::theStartd)
                Startd::theStartd->sigShutdown();
        }
    }
}

// ------------------------------------------------------------ 27

void ShutdownSync::post()
{
    {
        ControlFreeLock g(m);
        posted = 1;
    }
    cv.notify_all();
}

int ShutdownSync::wait(int ms)
{
    ControlFreeLock g(m);
    return g.wait_for(cv, ms, [this] { return posted != 0; }) ? 1 : 0;
}

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(ShutdownSync* s)
    : OutboundTransAction(CMD_StartdShutdown, KW_SOCK_STREAM), sync(s)
{
    sourceDaemon = KW_ROUTE_STARTD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
}

StartdShutdownOutboundTransaction::~StartdShutdownOutboundTransaction() { release(); }

void StartdShutdownOutboundTransaction::release()
{
    if (sync != nullptr) {
        sync->post();
        sync = nullptr;
    }
}

void StartdShutdownOutboundTransaction::do_command()
{
    if (!status)
        return;
    status = stream->endofrecord(TRUE) ? 1 : 0;
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    if (status)
        release();
}

OutboundTransAction::_reinit_rc StartdShutdownOutboundTransaction::reInit(int)
{
    release();
    return REINIT_GIVE_UP;
}
