#include "kwapi/trans/machine_queue.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "kwapi/auth/kw_handshake.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"
#include "kwapi/trans/trans_glue.h"

namespace {

std::mutex g_defaults_mtx;
string g_source_address;
int g_retry_limit = MachineQueue::DEFAULT_RETRY_LIMIT;
int g_backoff_initial = MachineQueue::DEFAULT_BACKOFF_INITIAL_MS;
int g_backoff_max = MachineQueue::DEFAULT_BACKOFF_MAX_MS;
int g_connect_timeout = MachineQueue::DEFAULT_CONNECT_TIMEOUT_MS;

// The end-of-transmission transaction: the route word with code 0 alone in
// its record tells the receiver that the connection ends.
class EOTCmd : public OutboundTransAction {
public:
    explicit EOTCmd(SocketType t) : OutboundTransAction(CMD_EOTCmd, t) {}
    void do_command() override
    {
        if (stream != nullptr && status) status = stream->endofrecord(TRUE) ? 1 : 0;
    }
    void log_trans_start() override {}
    void log_trans_end() override {}
};

}  // namespace

void MachineQueue::setDefaultSourceAddress(const char* addr)
{
    std::lock_guard<std::mutex> g(g_defaults_mtx);
    g_source_address = addr ? addr : "";
}

void MachineQueue::setDefaultRetry(int attempts, int initialMs, int maxMs)
{
    std::lock_guard<std::mutex> g(g_defaults_mtx);
    g_retry_limit = attempts < 1 ? 1 : attempts;
    g_backoff_initial = initialMs < 0 ? 0 : initialMs;
    g_backoff_max = maxMs < g_backoff_initial ? g_backoff_initial : maxMs;
}

void MachineQueue::setDefaultConnectTimeout(int ms)
{
    std::lock_guard<std::mutex> g(g_defaults_mtx);
    g_connect_timeout = ms;
}

void MachineQueue::init(QueueKind k, const char* hostName)
{
    queueKind = k;
    host = hostName ? hostName : "";
    port = 0;
    destMachine = nullptr;
    {
        std::lock_guard<std::mutex> g(g_defaults_mtx);
        retryLimit = g_retry_limit;
        backoffInitialMs = g_backoff_initial;
        backoffMaxMs = g_backoff_max;
        connectTimeoutMs = g_connect_timeout;
    }
    ioTimeoutMs = DEFAULT_IO_TIMEOUT_MS;
    lingerMs = DEFAULT_LINGER_MS;
    connections = 0;
    busy = 0;
    stopping = 0;
    openFd = -1;
    eot = new EOTCmd(k == DGRAM_QUEUE ? KW_SOCK_DGRAM : KW_SOCK_STREAM);
    eot->get_ref(nullptr);
}

MachineQueue::MachineQueue(QueueKind k, const char* hostName, const char* addr, int p)
{
    init(k == DGRAM_QUEUE ? DGRAM_QUEUE : STREAM_QUEUE, hostName);
    address = addr ? addr : "";
    port = p;
}

MachineQueue::MachineQueue(const char* hostName, const char* path)
{
    init(UNIX_QUEUE, hostName);
    unixPath = path ? path : "";
}

MachineQueue::MachineQueue(const char* hostName)
{
    init(LOCAL_QUEUE, hostName);
}

MachineQueue::~MachineQueue()
{
    shutdown();
    eot->rel_ref(nullptr);
}

void MachineQueue::setBackoff(int initialMs, int maxMs)
{
    backoffInitialMs = initialMs < 0 ? 0 : initialMs;
    backoffMaxMs = maxMs < backoffInitialMs ? backoffInitialMs : maxMs;
}

int MachineQueue::queuedCount()
{
    std::lock_guard<std::mutex> g(mtx);
    return static_cast<int>(entries.size());
}

void MachineQueue::ensureThread()
{
    if (!sender.joinable()) sender = std::thread([this] { run(); });
}

int MachineQueue::enQueue(OutboundTransAction* t, Machine* m)
{
    if (t == nullptr) return 0;
    t->get_ref(nullptr);
    {
        std::unique_lock<std::mutex> g(mtx);
        if (!stopping) {
            if (destMachine == nullptr) destMachine = m;
            entries.push_back(Entry{t, 0});
            t->enqueued(this);
            dprintfx(D_FULLDEBUG, 0, "%s: queued %s (%d) for %s, %d waiting\n", __PRETTY_FUNCTION__,
                     transaction_name(static_cast<AllCommands>(t->getCommandCode())), t->getCommandCode(),
                     host.chars(), static_cast<int>(entries.size()));
            ensureThread();
            cv.notify_all();
            return 1;
        }
    }
    dprintfx(D_ALWAYS, 0, "%s: queue to %s is shut down; %s dropped.\n", __PRETTY_FUNCTION__, host.chars(),
             transaction_name(static_cast<AllCommands>(t->getCommandCode())));
    t->rel_ref(nullptr);
    return 0;
}

int MachineQueue::drain(int timeoutMs)
{
    std::unique_lock<std::mutex> g(mtx);
    auto done = [this] { return entries.empty() && !busy; };
    if (timeoutMs < 0) {
        idleCv.wait(g, done);
        return 1;
    }
    return idleCv.wait_for(g, std::chrono::milliseconds(timeoutMs), done) ? 1 : 0;
}

int MachineQueue::purgeAll()
{
    std::deque<Entry> dropped;
    {
        std::lock_guard<std::mutex> g(mtx);
        // The head is in flight while the sender is busy; it stays.
        if (busy && !entries.empty()) {
            Entry head = entries.front();
            entries.pop_front();
            dropped.swap(entries);
            entries.push_back(head);
        } else {
            dropped.swap(entries);
        }
        idleCv.notify_all();
    }
    for (Entry& e : dropped) {
        e.trans->dequeued();
        e.trans->rel_ref(nullptr);
    }
    return static_cast<int>(dropped.size());
}

void MachineQueue::shutdown()
{
    {
        std::lock_guard<std::mutex> g(mtx);
        stopping = 1;
        // An exchange in progress ends now: its reads and writes fail.
        if (openFd >= 0) ::shutdown(openFd, SHUT_RDWR);
        cv.notify_all();
    }
    if (sender.joinable()) sender.join();
    std::deque<Entry> left;
    {
        std::lock_guard<std::mutex> g(mtx);
        left.swap(entries);
        idleCv.notify_all();
    }
    for (Entry& e : left) {
        dprintfx(D_FULLDEBUG, 0, "%s: %s to %s dropped at shutdown\n", __PRETTY_FUNCTION__,
                 transaction_name(static_cast<AllCommands>(e.trans->getCommandCode())), host.chars());
        e.trans->cancel();
        e.trans->dequeued();
        e.trans->rel_ref(nullptr);
    }
}

// ---------------------------------------------------------------- sending

void MachineQueue::run()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> g(mtx);
            busy = 0;
            idleCv.notify_all();
            cv.wait(g, [this] { return stopping || !entries.empty(); });
            if (stopping) return;
            busy = 1;
        }
        if (queueKind == STREAM_QUEUE || queueKind == UNIX_QUEUE) {
            runStream();
            continue;
        }
        Entry head;
        {
            std::lock_guard<std::mutex> g(mtx);
            if (entries.empty()) continue;
            head = entries.front();
        }
        if (head.trans->isPurged()) {
            finishHead(0);
            continue;
        }
        if (queueKind == LOCAL_QUEUE) runLocal(head);
        else runDatagram(head);
    }
}

void MachineQueue::runLocal(Entry e)
{
    OutboundTransAction* t = e.trans;
    t->start();
    t->executeCommand(nullptr);
    kw_trans_count(destMachine, 4);
    if (t->status == 0) {
        kw_trans_count(destMachine, 5);
        failed("the local transaction failed");
        return;
    }
    finishHead(1);
}

void MachineQueue::runDatagram(Entry e)
{
    OutboundTransAction* t = e.trans;
    string err;
    string addr = address;
    if (addr.empty() && !kw_resolve_host(host.chars(), addr)) {
        err.sprintf("cannot resolve host %s", host.chars());
    }
    int fd = -1;
    if (err.empty()) {
        std::lock_guard<std::mutex> g(g_defaults_mtx);
        fd = kw_udp_connect(addr.chars(), port, g_source_address.chars(), err);
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, 0, "%s: cannot send a datagram to %s: %s\n", __PRETTY_FUNCTION__, host.chars(),
                 err.chars());
        kw_trans_count(destMachine, 0);
        kw_trans_count(destMachine, 1);
        failed(err.chars());
        return;
    }
    kw_trans_count(destMachine, 0);
    datum d;
    d.dptr = nullptr;
    d.dsize = 0;
    int sent = 0;
    {
        KwStream s(&d, XDR_ENCODE);
        string reason;
        t->start();
        if (kw_client_handshake(s, KW_CONN_DGRAM, reason)) {
            t->status = writeHeader(s, t);
            t->executeCommand(&s);
            if (t->status && d.dsize > 0 && d.dsize <= 65000) {
                sent = ::send(fd, d.dptr, static_cast<size_t>(d.dsize), 0) == d.dsize;
            } else if (d.dsize > 65000) {
                dprintfx(D_ALWAYS, 0, "%s: datagram of %d bytes for %s is too large\n", __PRETTY_FUNCTION__,
                         d.dsize, host.chars());
            }
        } else {
            dprintfx(D_ALWAYS, 0, "%s: no credential for a datagram to %s: %s\n", __PRETTY_FUNCTION__,
                     host.chars(), reason.chars());
        }
    }
    std::free(d.dptr);
    ::close(fd);
    kw_trans_count(destMachine, 4);
    if (!sent) {
        kw_trans_count(destMachine, 5);
        t->status = 0;
        failed("the datagram was not sent");
        return;
    }
    finishHead(1);
}

int MachineQueue::writeHeader(KwStream& s, OutboundTransAction* t)
{
    s.encode();
    unsigned int route = t->routeFlag();
    int version = KW_PROTOCOL_VERSION;
    int ok = xdr_u_int(s.xdr(), &route) && xdr_int(s.xdr(), &version);
    s.setRouteFlag(route);
    return ok ? 1 : 0;
}

KwStream* MachineQueue::openConnection()
{
    string err;
    int fd = -1;
    connections++;
    kw_trans_count(destMachine, 0);
    if (queueKind == UNIX_QUEUE) {
        fd = kw_unix_connect(unixPath.chars(), connectTimeoutMs, err);
    } else {
        string addr = address;
        if (addr.empty() && !kw_resolve_host(host.chars(), addr)) {
            err.sprintf("cannot resolve host %s", host.chars());
        } else {
            string src;
            {
                std::lock_guard<std::mutex> g(g_defaults_mtx);
                src = g_source_address;
            }
            fd = kw_tcp_connect(addr.chars(), port, src.chars(), connectTimeoutMs, err);
        }
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 4, "%1$s: Cannot connect to %2$s: %3$s\n", dprintf_command(),
                 host.chars(), err.chars());
        kw_trans_count(destMachine, 1);
        return nullptr;
    }
    FileDesc* sock = new ConnectionSocket(fd);
    sock->setTimeout(ioTimeoutMs);
    KwStream* s = new KwStream(sock, XDR_ENCODE);
    {
        std::lock_guard<std::mutex> g(mtx);
        openFd = fd;
        if (stopping) ::shutdown(fd, SHUT_RDWR);
    }
    string reason;
    if (!kw_client_handshake(*s, queueKind == UNIX_QUEUE ? KW_CONN_UNIX : KW_CONN_TCP, reason)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 5, "%1$s: Connection to %2$s refused: %3$s\n", dprintf_command(),
                 host.chars(), reason.chars());
        kw_trans_count(destMachine, 1);
        {
            std::lock_guard<std::mutex> g(mtx);
            openFd = -1;
        }
        delete s;
        return nullptr;
    }
    s->setPeerVersion(kw_machine_last_version(destMachine) > 0 ? kw_machine_last_version(destMachine)
                                                                : KW_PROTOCOL_VERSION);
    return s;
}

void MachineQueue::closeConnection(KwStream*& s, int sendEot)
{
    if (s == nullptr) return;
    if (sendEot) {
        eot->start();
        eot->status = writeHeader(*s, eot);
        eot->executeCommand(s);
        eot->dequeued();
    }
    {
        std::lock_guard<std::mutex> g(mtx);
        openFd = -1;
    }
    delete s;
    s = nullptr;
}

void MachineQueue::runStream()
{
    KwStream* s = openConnection();
    if (s == nullptr) {
        failed("cannot connect");
        return;
    }
    for (;;) {
        Entry head;
        {
            std::unique_lock<std::mutex> g(mtx);
            if (entries.empty() && !stopping && lingerMs > 0)
                cv.wait_for(g, std::chrono::milliseconds(lingerMs), [this] { return stopping || !entries.empty(); });
            if (entries.empty() || stopping) break;
            head = entries.front();
        }
        OutboundTransAction* t = head.trans;
        if (t->isPurged()) {
            finishHead(0);
            continue;
        }
        t->start();
        t->status = writeHeader(*s, t);
        s->setPeerVersion(kw_machine_last_version(destMachine) > 0 ? kw_machine_last_version(destMachine)
                                                                    : KW_PROTOCOL_VERSION);
        t->executeCommand(s);
        kw_trans_count(destMachine, 4);
        if (t->status == 0 || s->socket() == nullptr) {
            kw_trans_count(destMachine, 5);
            closeConnection(s, 0);
            failed("the exchange failed");
            return;
        }
        finishHead(1);
    }
    closeConnection(s, 1);
}

void MachineQueue::finishHead(int sent)
{
    Entry e;
    {
        std::lock_guard<std::mutex> g(mtx);
        if (entries.empty()) return;
        e = entries.front();
        entries.pop_front();
    }
    if (!sent) {
        dprintfx(D_FULLDEBUG, 0, "%s: purged %s to %s dropped\n", __PRETTY_FUNCTION__,
                 transaction_name(static_cast<AllCommands>(e.trans->getCommandCode())), host.chars());
    }
    e.trans->dequeued();
    e.trans->rel_ref(nullptr);
    std::lock_guard<std::mutex> g(mtx);
    idleCv.notify_all();
}

void MachineQueue::dropEntry(Entry e, const char* why)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 6,
             "%1$s: Transaction %2$s (%3$d) to %4$s dropped after %5$d attempts: %6$s\n", dprintf_command(),
             transaction_name(static_cast<AllCommands>(e.trans->getCommandCode())), e.trans->getCommandCode(),
             host.chars(), e.attempts, why);
    e.trans->dequeued();
    e.trans->rel_ref(nullptr);
}

void MachineQueue::failed(const char* why)
{
    Entry e;
    {
        std::lock_guard<std::mutex> g(mtx);
        if (entries.empty()) return;
        entries.front().attempts++;
        e = entries.front();
    }
    OutboundTransAction* t = e.trans;
    int again = !t->isPurged() && t->reInit(e.attempts) != OutboundTransAction::REINIT_GIVE_UP;
    if (again && e.attempts >= retryLimit) {
        // The bound is the queue's: the transaction learns that its send is
        // given up through cancel.
        t->cancel();
        again = 0;
        why = "retry limit reached";
    } else if (!again && !t->isPurged()) {
        why = "the transaction gave up";
    }
    if (!again) {
        {
            std::lock_guard<std::mutex> g(mtx);
            if (!entries.empty() && entries.front().trans == t) entries.pop_front();
        }
        dropEntry(e, why);
        std::lock_guard<std::mutex> g(mtx);
        idleCv.notify_all();
        return;
    }
    t->requeue();
    waitBackoff(e.attempts, t, why);
}

int MachineQueue::backoffFor(int attempts) const
{
    long long delay = backoffInitialMs;
    for (int i = 1; i < attempts && delay < backoffMaxMs; i++) delay *= 2;
    if (delay > backoffMaxMs) delay = backoffMaxMs;
    return static_cast<int>(delay);
}

int MachineQueue::waitBackoff(int attempts, OutboundTransAction* t, const char* why)
{
    int delay = backoffFor(attempts);
    dprintfx(D_FULLDEBUG, 0, "%s: %s to %s failed (%s); attempt %d of %d, next in %d ms\n", __PRETTY_FUNCTION__,
             transaction_name(static_cast<AllCommands>(t->getCommandCode())), host.chars(), why, attempts,
             retryLimit, delay);
    std::unique_lock<std::mutex> g(mtx);
    cv.wait_for(g, std::chrono::milliseconds(delay), [this] { return stopping != 0; });
    return static_cast<int>(delay);
}
