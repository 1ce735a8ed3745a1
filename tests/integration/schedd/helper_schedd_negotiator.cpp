// A negotiator stand-in for the job queue daemon's tests. It serves the
// codes the job queue daemon sends to its negotiator and writes one line
// per event to an events file:
//   jobnew id=<job id> ending=<int>     JobNew (7), answered with --ack
//   info idle=.. pending=.. starting=.. running=.. total=..   ScheddInfo (19)
//   reset                                ScheddReset (22)
//   shutdown                             ScheddShutdown (24)
//   alljobs count=<n> ids=<id,...>       the answer to its SendAllJobs (25)
//   enabled <answer>                     the answer to its EnableNegotiatorQueue (118)
//   refused <code>                       a code the schedd refused
// With --resync every reset is answered with SendAllJobs and, after
// --enable-delay milliseconds, EnableNegotiatorQueue.
//
//   helper_schedd_negotiator --events FILE --ready FILE --addr A --port P
//       --schedd-port S [--ack N] [--resync] [--enable-delay MS] [--log FILE]
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/job.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

std::mutex g_mtx;
FILE* g_events = nullptr;
int g_ack = 1;
int g_resync = 0;
int g_enableDelay = 0;
int g_scheddPort = 0;

void event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void event(const char* fmt, ...)
{
    std::lock_guard<std::mutex> g(g_mtx);
    if (!g_events) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(g_events, fmt, ap);
    va_end(ap);
    std::fputc('\n', g_events);
    std::fflush(g_events);
}

class JobNewIn : public InboundTransAction {
public:
    JobNewIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        Element* e = nullptr;
        Element* ending = nullptr;
        status = Element::route_decode(s, e) && Element::route_decode(s, ending);
        Job* j = dynamic_cast<Job*>(e);
        int end = -1;
        if (ending) ending->to_int(end);
        if (status) status = s.skiprecord();
        if (status) event("jobnew id=%s ending=%d", j ? j->id().chars() : "?", end);
        if (ending) ending->deallocate();
        if (e) e->deallocate();
        if (!status) return;
        if (g_ack < 0) {
            status = 0;   // close without answering
            return;
        }
        s.encode();
        int a = g_ack;
        status = s.route(a) && s.endofrecord(TRUE);
    }
};

class InfoIn : public InboundTransAction {
public:
    InfoIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        datum d{nullptr, 0};
        status = s.route(&d) && s.skiprecord();
        if (!status) return;
        KwStream mem(&d, XDR_DECODE);
        mem.setRouteFlag(0x23000013);
        Element* e = nullptr;
        int ok = Element::route_decode(mem, e);
        KwMachine* m = dynamic_cast<KwMachine*>(e);
        if (ok && m)
            event("info idle=%d pending=%d starting=%d running=%d total=%d", m->idle_steps, m->pending_steps,
                  m->starting_steps, m->running_steps, m->total_steps);
        else
            event("info undecodable");
        free(d.dptr);
        s.encode();
        int zero = 0;
        status = s.route(zero) && s.endofrecord(TRUE);
    }
};

// SendAllJobs (25) to the job queue daemon: every job, then the count.
class SendAllJobsOut : public OutboundTransAction {
public:
    SendAllJobsOut() : OutboundTransAction(CMD_SendAllJobs, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        KwStream& s = *stream;
        if (!status || !(status = s.endofrecord(TRUE))) return;
        s.decode();
        std::string ids;
        int count = -1;
        for (int i = 0; i < 100000; i++) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) {
                status = 0;
                return;
            }
            if (e->type() == KWT_INTEGER) {
                e->to_int(count);
                e->deallocate();
                break;
            }
            if (Job* j = dynamic_cast<Job*>(e)) ids += (ids.empty() ? "" : ",") + std::string(j->id().chars());
            e->deallocate();
        }
        s.skiprecord();
        event("alljobs count=%d ids=%s", count, ids.c_str());
    }
};

class EnableOut : public OutboundTransAction {
public:
    EnableOut() : OutboundTransAction(CMD_EnableNegotiatorQueue, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        KwStream& s = *stream;
        if (!status || !(status = s.endofrecord(TRUE))) return;
        s.decode();
        int a = -1;
        status = s.route(a) && s.skiprecord();
        event("enabled %d", status ? a : -1);
    }
};

void resync()
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, "127.0.0.1", "127.0.0.1", g_scheddPort);
    q.setRetryLimit(3);
    q.setBackoff(100, 200);
    Machine* m = Machine::get_machine("localhost");
    q.enQueue(new SendAllJobsOut(), m);
    q.drain(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_enableDelay));
    q.enQueue(new EnableOut(), m);
    q.drain(10000);
    q.shutdown();
    if (m) m->rel_ref(nullptr);
}

class ResetIn : public InboundTransAction {
public:
    ResetIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord();
        event("reset");
        if (g_resync) std::thread(resync).detach();
    }
};

class ShutdownIn : public InboundTransAction {
public:
    ShutdownIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord();
        event("shutdown");
    }
};

class FakeNegotiator : public KwNetProcess {
public:
    std::string addr, readyFile;
    int port = 0;
    const char* myName() override { return "fake_negotiator"; }
    int initialize(int, char**) override
    {
        registerCommand(CMD_JobNew, "JobNew", &CommandDriver<JobNewIn>::run);
        registerCommand(CMD_ScheddInfo, "ScheddInfo", &CommandDriver<InfoIn>::run);
        registerCommand(CMD_ScheddReset, "ScheddReset", &CommandDriver<ResetIn>::run);
        registerCommand(CMD_ScheddShutdown, "ScheddShutdown", &CommandDriver<ShutdownIn>::run);
        return 0;
    }
    int config() override
    {
        setHostName(addr.c_str());
        setListenAddress(addr.c_str());
        setStreamPort(port);
        return KwNetProcess::config();
    }
    int init_params() override { return 0; }
    int init_log() override { return 0; }
    void startThreads() override
    {
        KwNetProcess::startThreads();
        FILE* f = std::fopen((readyFile + ".tmp").c_str(), "w");
        if (f) {
            std::fprintf(f, "%d\n", boundStreamPort());
            std::fclose(f);
            std::rename((readyFile + ".tmp").c_str(), readyFile.c_str());
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    FakeNegotiator* d = new FakeNegotiator();
    const char* logFile = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string k = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (k == "--resync") {
            g_resync = 1;
            continue;
        }
        i++;
        if (k == "--events") g_events = std::fopen(v.c_str(), "a");
        else if (k == "--log") logFile = argv[i];
        else if (k == "--ready") d->readyFile = v;
        else if (k == "--addr") d->addr = v;
        else if (k == "--port") d->port = std::atoi(v.c_str());
        else if (k == "--schedd-port") g_scheddPort = std::atoi(v.c_str());
        else if (k == "--ack") g_ack = std::atoi(v.c_str());
        else if (k == "--enable-delay") g_enableDelay = std::atoi(v.c_str());
    }
    if (logFile) {
        Printer* p = new Printer(new PrinterToFile(logFile, "a"), D_ALWAYS | D_FULLDEBUG, 0);
        Printer::setDefPrinter(p);
    }
    int rc = d->main(argc, argv);
    _exit(rc);
}
