// A small daemon for the transaction tests: it registers a few codes on a
// KwNetProcess and writes what it sees, one line per event, to an events
// file the test reads.
//
//   helper_trans_daemon --events FILE --log FILE --ready FILE
//                       [--host NAME] [--addr ADDR] [--port N] [--unix PATH]
//                       [--dgram N] [--peer ADDR=HOST]... [--udgram PATH]
//                       [--limits TOTAL,RESERVED,PER_PEER,AUTH_MS,FIRST_MS]
//                       [--admin USER] [--letters LETTERS] [--comm DIR]
//                       [--cm HOST] [--lifeline FD] [-- DAEMON OPTIONS...]
//   helper_trans_daemon --send CODE VALUE unix:PATH | tcp:ADDR:PORT [--from ADDR]
//   helper_trans_daemon --send-many N CODE VALUE unix:PATH | tcp:ADDR:PORT [--from ADDR]
//
// The words after "--" are the daemon's own command line (the options the
// master passes), read by KwNetProcess::initialize. The daemon serves the
// echo under codes 180 to 184 too, each with a privilege class (below);
// --cm names the central manager of its DAEMON_ONLY_FROM_CM code.
// --lifeline names a pipe whose other end the test holds: when it reaches
// its end (the test is gone, however it ended) the daemon ends at once.
//
// With --send the program is a client instead: it sends one echo of VALUE
// under CODE, as the user it runs as (speaking from ADDR over TCP), and
// exits 0 when the daemon answered, 1 when not. With --send-many it opens
// N connections at once, each sending one echo and holding its connection
// open until every other one is answered or has failed (at most 15 s), and
// exits with the number answered.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "foundation/concurrency/thread.h"
#include "kwapi/trans/command_driver.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "records/machine/machine.h"
#include "kwapi/net/net_process.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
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
        event("echo conn=%d route=0x%08x version=%d value=%d text=%s refs=%d machine=%s user=%s current=%d",
              NetProcess::connectionSerial(), routeFlag(), remoteVersion(), value, text.chars(), display_ref(),
              machine ? machine->name.chars() : "(null)", stream->userName(),
              Thread::origin_thread->current_thread()->transaction() == this ? 1 : 0);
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
    std::string host, addr, unixPath, readyFile, unixDgramPath, comm;
    int port = 0, dgram = 0;
    std::vector<int> limitWords;
    std::vector<std::pair<std::string, std::string>> peers;
    int configs = 0;

    std::string cm;

    const char* myName() override { return "trans_daemon"; }
    // The central manager is the one named by --cm.
    int commandPeerFits(CommandPrivilege::Peer rule, KwStream& s, Machine* m) override
    {
        if (rule == CommandPrivilege::PEER_CENTRAL_MANAGER) return peerIsHost(s, cm.c_str());
        return KwNetProcess::commandPeerFits(rule, s, m);
    }
    const char* netprocessUnixDgramPath() override { return unixDgramPath.empty() ? nullptr : unixDgramPath.c_str(); }
    void setLetters(const char* l) { optionLetters = l; }
    int initialize(int argc, char** argv) override
    {
        event("hook initialize");
        if (KwNetProcess::initialize(argc, argv) < 0) return -1;
        event("options f=%d d=%d c=%s C=%s", foreground(), drainedStart(), commOption().chars(),
              coreDirectory().chars());
        registerCommand(CMD_JobStart, "JobStart", &CommandDriver<EchoTransaction>::run);
        registerCommand(CMD_JobNew, "JobNew", &CommandDriver<FilteredTransaction>::run);
        registerCommand(CMD_JobCompleted, "JobCompleted", &CommandDriver<FailingTransaction>::run);
        registerCommand(CMD_QueryJobs, "QueryJobs", &CommandDriver<CountsTransaction>::run);
        registerCommand(CMD_XEvent, "XEvent", &CommandDriver<EchoTransaction>::run);
        registerCommand(CMD_HierarchicalMessageCmd, "HierarchicalMessageCmd",
                        &CommandDriver<HierarchicalMessageIn>::run);
        // The echo once more under each privilege class.
        const std::pair<int, const CommandPrivilege*> classed[] = {
            {180, &CommandPrivilege::DAEMON_ONLY_LOCAL},    {181, &CommandPrivilege::DAEMON_ONLY_FROM_CM},
            {182, &CommandPrivilege::DAEMON_ONLY_ANY_HOST}, {183, &CommandPrivilege::USER_REQUEST},
            {184, &CommandPrivilege::QUERY}};
        for (const auto& c : classed)
            registerCommand(c.first, c.second->name(), &CommandDriver<EchoTransaction>::run, *c.second);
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
        if (!comm.empty()) setCommSetting(comm.c_str());
        if (limitWords.size() == 5) {
            ConnectionLimits l;
            l.total = limitWords[0];
            l.reserved = limitWords[1];
            l.perPeer = limitWords[2];
            l.authTimeoutMs = limitWords[3];
            l.firstRecordMs = limitWords[4];
            setConnectionLimits(l);
        }
        return KwNetProcess::config();
    }
    int init_params() override
    {
        event("hook init_params");
        return 0;
    }
    int init_userid() override
    {
        event("hook init_userid");
        return KwNetProcess::init_userid();
    }
    int init_printer(int mode) override
    {
        event("hook init_printer %d", mode);
        return KwNetProcess::init_printer(mode);
    }
    int do_sec_setup() override { return hook("do_sec_setup"); }
    int init_spool() override { return hook("init_spool"); }
    int init_execute() override { return hook("init_execute"); }
    int init_accounting() override { return hook("init_accounting"); }
    int init_queues() override { return hook("init_queues"); }
    int hook(const char* name)
    {
        event("hook %s", name);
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

// The client's echo: an int and a string, then the daemon's answer.
class EchoOut : public OutboundTransAction {
public:
    EchoOut(int code, int v) : OutboundTransAction(code, KW_SOCK_STREAM), value(v)
    {
        sourceDaemon = KW_ROUTE_SCHEDD;
        targetDaemon = KW_ROUTE_NEGOTIATOR;
    }
    void do_command() override
    {
        if (!status) return;
        string text("hello");
        status = stream->route(value) && stream->route(text) && stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        status = stream->route(answer) && stream->skiprecord();
    }
    int value;
    int answer = -1;
};

// A queue to target ("unix:PATH" or "tcp:ADDR:PORT") with one attempt per
// transaction, speaking from from over TCP; null for a bad target.
MachineQueue* client_queue(const std::string& target, const char* from)
{
    MachineQueue::setDefaultRetry(1, 0, 0);
    MachineQueue::setDefaultConnectTimeout(2000);
    if (from != nullptr) MachineQueue::setDefaultSourceAddress(from);
    if (target.compare(0, 5, "unix:") == 0) return new MachineQueue("helper-target", target.substr(5).c_str());
    if (target.compare(0, 4, "tcp:") == 0) {
        size_t colon = target.rfind(':');
        return new MachineQueue(MachineQueue::STREAM_QUEUE, "helper-target", target.substr(4, colon - 4).c_str(),
                                std::atoi(target.c_str() + colon + 1));
    }
    return nullptr;
}

int send_one(int code, int value, const std::string& target, const char* from)
{
    Machine* m = Machine::get_machine("helper-target");
    MachineQueue* q = client_queue(target, from);
    if (q == nullptr) return 2;
    EchoOut* t = new EchoOut(code, value);
    t->get_ref(nullptr);
    int answered = q->enQueue(t, m) == 1 && q->drain(10000) && t->answer == value + 1;
    t->rel_ref(nullptr);
    delete q;
    return answered ? 0 : 1;
}

// The echoes of --send-many: how many were answered and how many are gone
// without an answer.
struct Gate {
    std::mutex mtx;
    std::condition_variable cv;
    int n = 0;
    int answered = 0;
    int failed = 0;
};

// An echo that keeps its connection open, once answered, until every
// other echo of the gate is settled.
class HeldEcho : public EchoOut {
public:
    HeldEcho(Gate* g, int code, int v) : EchoOut(code, v), gate(g) {}
    ~HeldEcho() override
    {
        if (counted) return;
        std::lock_guard<std::mutex> l(gate->mtx);
        gate->failed++;
        gate->cv.notify_all();
    }
    void do_command() override
    {
        EchoOut::do_command();
        if (!status || answer != value + 1) return;
        std::unique_lock<std::mutex> l(gate->mtx);
        counted = true;
        gate->answered++;
        gate->cv.notify_all();
        // The other queues' senders need the thread control meanwhile.
        int had = Thread::loseControl();
        gate->cv.wait_for(l, std::chrono::seconds(15), [this] { return gate->answered + gate->failed >= gate->n; });
        l.unlock();
        if (had) Thread::gainControl();
    }
    Gate* gate;
    bool counted = false;
};

int send_many(int n, int code, int value, const std::string& target, const char* from)
{
    if (n < 1 || n > 100) return 255;
    Machine* m = Machine::get_machine("helper-target");
    Gate gate;
    gate.n = n;
    std::vector<MachineQueue*> queues;
    for (int i = 0; i < n; i++) {
        MachineQueue* q = client_queue(target, from);
        if (q == nullptr) return 255;
        queues.push_back(q);
    }
    for (int i = 0; i < n; i++) queues[i]->enQueue(new HeldEcho(&gate, code, value + i), m);
    for (MachineQueue* q : queues) q->drain(30000);
    for (MachineQueue* q : queues) delete q;
    std::lock_guard<std::mutex> l(gate.mtx);
    return gate.answered;
}

// Ends this process when fd reaches its end. The watching thread takes
// no signals: they stay with the daemon's own handling.
void watch_lifeline(int fd)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([fd] {
        char b;
        for (;;) {
            ssize_t n = read(fd, &b, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) _exit(3);
        }
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 6 && std::strcmp(argv[1], "--send-many") == 0)
        return send_many(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5],
                         argc >= 8 && std::strcmp(argv[6], "--from") == 0 ? argv[7] : nullptr);
    if (argc >= 5 && std::strcmp(argv[1], "--send") == 0)
        return send_one(std::atoi(argv[2]), std::atoi(argv[3]), argv[4],
                        argc >= 7 && std::strcmp(argv[5], "--from") == 0 ? argv[6] : nullptr);
    TestDaemon* d = new TestDaemon();
    const char* logFile = nullptr;
    std::vector<char*> daemonArgs = {argv[0]};
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--") == 0) {
            for (int j = i + 1; j < argc; j++) daemonArgs.push_back(argv[j]);
            break;
        }
        if (i + 1 >= argc) break;
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--events") g_events = std::fopen(v.c_str(), "a");
        else if (k == "--log") logFile = argv[i + 1];
        else if (k == "--ready") d->readyFile = v;
        else if (k == "--host") d->host = v;
        else if (k == "--addr") d->addr = v;
        else if (k == "--port") d->port = std::atoi(v.c_str());
        else if (k == "--dgram") d->dgram = std::atoi(v.c_str());
        else if (k == "--unix") d->unixPath = v;
        else if (k == "--udgram") d->unixDgramPath = v;
        else if (k == "--admin") d->setAdminAccount(v.c_str());
        else if (k == "--letters") d->setLetters(v.c_str());
        else if (k == "--comm") d->comm = v;
        else if (k == "--cm") d->cm = v;
        else if (k == "--lifeline") watch_lifeline(std::atoi(v.c_str()));
        else if (k == "--limits") {
            for (size_t at = 0; at <= v.size();) {
                size_t comma = v.find(',', at);
                if (comma == std::string::npos) comma = v.size();
                d->limitWords.push_back(std::atoi(v.substr(at, comma - at).c_str()));
                at = comma + 1;
            }
        }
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
    daemonArgs.push_back(nullptr);
    int rc = d->main(static_cast<int>(daemonArgs.size()) - 1, daemonArgs.data());
    event("exit %d", rc);
    delete d;
    return rc;
}
