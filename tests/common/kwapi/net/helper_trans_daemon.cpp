// A small daemon for the transaction tests: it registers a few codes on a
// KwNetProcess and writes what it sees, one line per event, to an events
// file the test reads.
//
//   helper_trans_daemon --events FILE --log FILE --ready FILE
//                       [--host NAME] [--addr ADDR] [--port N] [--unix PATH]
//                       [--dgram N] [--peer ADDR=HOST]...
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kwapi/trans/command_driver.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "records/machine/machine.h"
#include "kwapi/net/net_process.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "foundation/concurrency/semaphore.h"

namespace {

std::mutex g_events_mtx;
FILE* g_events = nullptr;

void event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void event(const char* fmt, ...)
{
    std::lock_guard<std::mutex> g(g_events_mtx);
    if (g_events == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(g_events, fmt, ap);
    va_end(ap);
    std::fputc('\n', g_events);
    std::fflush(g_events);
}

// Code 3: reads an int and a string, answers the int plus one.
class EchoTransaction : public InboundTransAction {
public:
    EchoTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~EchoTransaction() override { event("echo-destroyed value=%d", value); }
    void do_command() override
    {
        string text;
        stream->decode();
        status = stream->route(value) && stream->route(text) && stream->skiprecord();
        event("echo conn=%d route=0x%08x version=%d value=%d text=%s refs=%d machine=%s user=%s", NetProcess::connectionSerial(),
              routeFlag(), remoteVersion(), value, text.chars(), display_ref(), machine ? machine->name.chars() : "(null)",
              stream->userName());
        if (!status || stream->isMemory()) return;   // a datagram has no answer
        int answer = value + 1;
        stream->encode();
        status = stream->route(answer) && stream->endofrecord(TRUE);
    }
    int value = 0;
};

// Code 7: refused by its filter; do_command must never run.
class FilteredTransaction : public InboundTransAction {
public:
    FilteredTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~FilteredTransaction() override { event("filtered-destroyed"); }
    int commandFilter() override
    {
        // The record is still dropped so that the connection stays usable.
        stream->skiprecord();
        event("filter conn=%d", NetProcess::connectionSerial());
        return 1;
    }
    void do_command() override { event("filtered-ran"); }
};

// Code 10: fails (status 0) after reading its record.
class FailingTransaction : public InboundTransAction {
public:
    FailingTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->skiprecord();
        event("failing conn=%d", NetProcess::connectionSerial());
        status = 0;
    }
};

// Code 31: answers the sending machine's counts of kinds 0 to 5.
class CountsTransaction : public InboundTransAction {
public:
    CountsTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord();
        if (!status) return;
        stream->encode();
        for (int k = 0; k < 6 && status; k++) {
            int c = machine->transactionCounter().getCount(k);
            status = stream->route(c);
        }
        if (status) status = stream->endofrecord(TRUE);
        event("counts conn=%d machine=%s", NetProcess::connectionSerial(), machine->name.chars());
    }
};

// Job commands that arrive in a hierarchical message (103) are logged.
class EventJobCmd : public HierJobCmd {
public:
    static HierJobCmd* alloc() { return new EventJobCmd(); }
    void deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc) override
    {
        event("hier-deliver step=%s command=%d level=%d from=%s node=%s children=%d", stepId.chars(), command,
              hc.level(), hc.from().chars(), hc.destination(0).chars(), hc.childCount());
        rc = HierarchicalData::DELIVERED;
        if (sem) sem->v();
    }
};

class TestDaemon : public KwNetProcess {
public:
    std::string host, addr, unixPath, readyFile;
    int port = 0, dgram = 0;
    std::vector<std::pair<std::string, std::string>> peers;
    int configs = 0;

    const char* myName() override { return "trans_daemon"; }
    int initialize(int, char**) override
    {
        event("hook initialize");
        registerCommand(CMD_JobStart, "JobStart", &CommandDriver<EchoTransaction>::run);
        registerCommand(CMD_JobNew, "JobNew", &CommandDriver<FilteredTransaction>::run);
        registerCommand(CMD_JobCompleted, "JobCompleted", &CommandDriver<FailingTransaction>::run);
        registerCommand(CMD_QueryJobs, "QueryJobs", &CommandDriver<CountsTransaction>::run);
        registerCommand(CMD_XEvent, "XEvent", &CommandDriver<EchoTransaction>::run);
        registerCommand(CMD_HierarchicalMessageCmd, "HierarchicalMessageCmd",
                        &CommandDriver<HierarchicalMessageIn>::run);
        HierJobCmd::_allocFcn = &EventJobCmd::alloc;
        return 0;
    }
    int config() override
    {
        configs++;
        event("hook config %d", configs);
        setHostName(host.c_str());
        setListenAddress(addr.c_str());
        setStreamPort(port);
        setDgramPort(dgram);
        if (!unixPath.empty()) setUnixPath(unixPath.c_str());
        for (auto& p : peers) addPeerAddress(p.first.c_str(), p.second.c_str());
        return KwNetProcess::config();
    }
    int init_params() override
    {
        event("hook init_params");
        return 0;
    }
    void set_sigs() override
    {
        event("hook set_sigs");
        KwNetProcess::set_sigs();
    }
    int init_log() override
    {
        event("hook init_log");
        return 0;
    }
    int init_cm() override
    {
        event("hook init_cm");
        return 0;
    }
    void startThreads() override
    {
        event("hook startThreads");
        KwNetProcess::startThreads();
        // Hierarchical messages this daemon forwards go to daemons like it.
        HierarchicalCommunique::setPort(KW_ROUTE_STARTD, boundStreamPort());
        FILE* f = std::fopen((readyFile + ".tmp").c_str(), "w");
        if (f) {
            std::fprintf(f, "%d %d\n", boundStreamPort(), boundDgramPort());
            std::fclose(f);
            std::rename((readyFile + ".tmp").c_str(), readyFile.c_str());
        }
    }
    void handleSighup() override
    {
        event("signal SIGHUP");
        KwNetProcess::handleSighup();
    }
    void handleSigterm() override
    {
        event("signal SIGTERM");
        KwNetProcess::handleSigterm();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    TestDaemon* d = new TestDaemon();
    const char* logFile = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--events") g_events = std::fopen(v.c_str(), "a");
        else if (k == "--log") logFile = argv[i + 1];
        else if (k == "--ready") d->readyFile = v;
        else if (k == "--host") d->host = v;
        else if (k == "--addr") d->addr = v;
        else if (k == "--port") d->port = std::atoi(v.c_str());
        else if (k == "--dgram") d->dgram = std::atoi(v.c_str());
        else if (k == "--unix") d->unixPath = v;
        else if (k == "--peer") {
            size_t eq = v.find('=');
            if (eq != std::string::npos) d->peers.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        }
    }
    if (logFile != nullptr) {
        Printer* p = new Printer(new PrinterToFile(logFile, "a"), D_ALWAYS | D_LOCKING | 0x8 | D_STREAM | D_FULLDEBUG,
                                 D_PERF_HI);
        Printer::setDefPrinter(p);
        p->catalog("vorax.cat", "trans_daemon", 0);
    }
    int rc = d->main(argc, argv);
    event("exit %d", rc);
    delete d;
    return rc;
}
