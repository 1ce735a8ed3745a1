#include "kwapi/trans/machine_queue.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/concurrency/thread.h"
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

// The queues whose sending thread runs, so that the process's end stops
// them before its static objects go. A sender enters itself before it
// runs and leaves as it ends, never with its queue's lock held; the end
// takes each queue's lock under this one.
struct SenderRegistry {
    std::mutex m;
    std::condition_variable ended;
    std::set<MachineQueue*> queues;
    int closed = 0;   // the process is ending: no sender runs any more

    static SenderRegistry& get()
    {
        static SenderRegistry* r = new SenderRegistry;   // lives to the end
        return *r;
    }
};
thread_local MachineQueue* t_sending_for = nullptr;

// The process's end: every sender stops (the exchange under way is cut
// off, what is queued stays unsent) and is waited for, boundedly.
void end_senders()
{
    SenderRegistry& r = SenderRegistry::get();
    std::unique_lock<std::mutex> g(r.m);
    r.closed = 1;
    for (MachineQueue* q : r.queues) q->beginShutdown();
    r.ended.wait_for(g, std::chrono::milliseconds(Thread::END_WAIT_MS), [&r] {
        return r.queues.empty() || (r.queues.size() == 1 && r.queues.count(t_sending_for) == 1);
    });
}

// The end-of-transmission transaction: the route word with code 0 alone in
// its record tells the receiver that the connection ends.
class EOTCmd : public OutboundTransAction {
public:
    explicit EOTCmd(SocketType t) : OutboundTransAction(CMD_EOTCmd, t) {}
    void do_command() override
    {
        if (stream != nullptr && status) status = stream->endofrecord(TRUE) ? 1 : 0;
        // On a TLS connection the end is followed by the TLS close notice.
        if (stream != nullptr && stream->socket() != nullptr) stream->socket()->closeNotice();
    }
    void log_trans_start() override {}
    void log_trans_end() override {}
};

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* codeName(OutboundTransAction* t)
{
    return transaction_name(static_cast<AllCommands>(t->getCommandCode()));
}

// Whether the peer has ended an idle stream connection: it closed or reset
// it, or sent something nobody asked for (the exchange is out of step). A
// write on such a connection still "succeeds" into the kernel's buffer and
// the transaction is lost unread, so the connection is not used again.
int idleConnectionEnded(int fd)
{
    if (fd < 0) return 1;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN | POLLRDHUP;
    p.revents = 0;
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n != 0;
}

// Waits, at most ms, until the peer closes its end of the connection on
// fd; whatever it still sends is read and dropped.
void waitForPeerEnd(int fd, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[256];
    for (;;) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        struct pollfd p;
        p.fd = fd;
        p.events = POLLIN | POLLRDHUP;
        p.revents = 0;
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0 || (r < 0 && (errno == EINTR || errno == EAGAIN))) continue;
        return;
    }
}

// A datagram socket connected to the Unix-domain socket at path.
int unixDgramConnect(const char* path, string& err)
{
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path == nullptr || std::strlen(path) >= sizeof sa.sun_path) {
        err = "socket path too long";
        return -1;
    }
    std::strcpy(sa.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err.sprintf("socket: %s", std::strerror(errno));
        return -1;
    }
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        err.sprintf("connect %s: %s", path, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

OutboundQueue* makePortQueue(const char* host, const char* service, int port, SocketType type)
{
    MachineQueue* q = new MachineQueue(type == KW_SOCK_DGRAM ? MachineQueue::DGRAM_QUEUE : MachineQueue::STREAM_QUEUE,
                                       host, "", 0);
    q->setQueueParameters(service, port, type);
    return q;
}

// An unheld transaction is deleted by the release of the reference taken.
void dropTransaction(OutboundTransAction* t)
{
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
}

// Machine records make their port queues through the interface.
const bool portQueueInstalled =
    (OutboundQueue::makePortQueue = &makePortQueue, OutboundQueue::dropTransaction = &dropTransaction, true);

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

void MachineQueue::initQueue(QueueKind k, const char* hostName)
{
    queueKind = k;
    host = hostName ? hostName : "";
    portNum = 0;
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
    awaitPeerEnd = 0;
    holdMs = 0;
    holding = 0;
    endHold = 0;
    connections = 0;
    keptConnection = 0;
    synchronous = 0;
    protocolVersion = 0;
    hasCurrent = 0;
    nextId = 1;
    busy = 0;
    drainers = 0;
    stopping = 0;
    senderState = 0;
    blocked = 0;
    generation = 0;
    openFd = -1;
    failingSinceMs = 0;
    refs = 0;
    disposeWhenSenderEnds = 0;
    endOfTransmission = new EOTCmd(socketType());
    endOfTransmission->get_ref(nullptr);
}

namespace {

// The reference the queue takes on its end-of-transmission transaction,
// traced under the constructor's name.
void trace_end_of_transmission(const char* constructor, OutboundTransAction* eot)
{
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n", constructor, eot->display_ref());
}

}  // namespace

MachineQueue::MachineQueue(QueueKind k, const char* hostName, const char* addr, int p)
{
    initQueue(k == DGRAM_QUEUE ? DGRAM_QUEUE : STREAM_QUEUE, hostName);
    trace_end_of_transmission("MachineQueue::MachineQueue(const char*, int, SocketType)", endOfTransmission);
    address = addr ? addr : "";
    portNum = p;
    get_ref(__PRETTY_FUNCTION__);
}

MachineQueue::MachineQueue(const char* hostName, const char* p)
{
    initQueue(UNIX_QUEUE, hostName);
    trace_end_of_transmission("MachineQueue::MachineQueue(const char*, SocketType)", endOfTransmission);
    unixPath = p ? p : "";
    get_ref(__PRETTY_FUNCTION__);
}

MachineQueue::MachineQueue(const char* p, SocketType type)
{
    initQueue(type == KW_SOCK_DGRAM ? UNIX_DGRAM_QUEUE : UNIX_QUEUE, "");
    trace_end_of_transmission("MachineQueue::MachineQueue(const char*, SocketType)", endOfTransmission);
    unixPath = p ? p : "";
    get_ref(__PRETTY_FUNCTION__);
}

MachineQueue::MachineQueue(const char* hostName)
{
    initQueue(LOCAL_QUEUE, hostName);
    trace_end_of_transmission(__PRETTY_FUNCTION__, endOfTransmission);
    get_ref(__PRETTY_FUNCTION__);
}

MachineQueue::~MachineQueue()
{
    shutdown();
    int n = endOfTransmission->display_ref() - 1;
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__, n);
    endOfTransmission->rel_ref(nullptr);
}

SocketType MachineQueue::socketType() const
{
    return queueKind == DGRAM_QUEUE || queueKind == UNIX_DGRAM_QUEUE ? KW_SOCK_DGRAM : KW_SOCK_STREAM;
}

const char* MachineQueue::hostName() const
{
    if (!host.empty() || destMachine == nullptr) return host.chars();
    return kw_machine_name(destMachine);
}

string MachineQueue::destName()
{
    std::lock_guard<std::mutex> g(mtx);
    return string(hostName());
}

string MachineQueue::queueName()
{
    string n;
    switch (queueKind) {
    case STREAM_QUEUE:
    case DGRAM_QUEUE:
        n.sprintf("port %d", portNum);
        break;
    case LOCAL_QUEUE:
        n.sprintf("local %s", host.chars());
        break;
    default:
        n.sprintf("path %s", unixPath.chars());
        break;
    }
    return n;
}

int MachineQueue::get_ref(const char*)
{
    int n;
    {
        std::lock_guard<std::mutex> g(refMtx);
        n = ++refs;
    }
    dprintfx(D_LOCKING, 0, "%s: Machine Queue %s reference count incremented to %d\n", __PRETTY_FUNCTION__,
             queueName().chars(), n);
    return n;
}

int MachineQueue::rel_ref(const char*)
{
    int n;
    {
        std::lock_guard<std::mutex> g(refMtx);
        n = --refs;
    }
    dprintfx(D_LOCKING, 0, "%s: Machine Queue %s reference count decremented to %d\n", __PRETTY_FUNCTION__,
             queueName().chars(), n);
    if (n < 0) std::abort();
    if (n == 0) {
        if (t_sending_for == this) {
            // Released on the queue's own sending thread, inside an
            // exchange (a transaction that goes takes the queue's owner
            // with it): the sender stops and disposes of the queue once it
            // has left its work, its last touch of the queue.
            {
                std::lock_guard<std::mutex> g(mtx);
                disposeWhenSenderEnds = 1;
            }
            beginShutdown();
        } else {
            delete this;
        }
    }
    return n;
}

void MachineQueue::releaseWhenDrained(const char* label)
{
    int idle;
    {
        std::lock_guard<std::mutex> g(mtx);
        idle = entries.empty() && !busy && !holding;
    }
    if (idle || synchronous) {
        rel_ref(label);
        return;
    }
    Thread::note_library_thread();
    std::thread([this] {
        drain(-1);
        rel_ref("void MachineQueue::releaseWhenDrained(const char*)");
    }).detach();
}

int MachineQueue::refCount()
{
    std::lock_guard<std::mutex> g(refMtx);
    return refs;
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

int MachineQueue::hasDestination() const
{
    switch (queueKind) {
    case STREAM_QUEUE:
    case DGRAM_QUEUE:
        return portNum > 0;
    case UNIX_QUEUE:
    case UNIX_DGRAM_QUEUE:
        return !unixPath.empty();
    default:
        return 1;
    }
}

void MachineQueue::ensureThread()
{
    if (synchronous || senderState != 0 || Thread::process_ending()) return;
    static std::once_flag registered;
    std::call_once(registered, [] { Thread::at_end_threads(&end_senders); });
    Thread::note_library_thread();
    senderState = 1;
    // Detached: the queue's shutdown waits for its end (senderState), so a
    // sender the process's end has stopped leaves nothing to be joined.
    std::thread([this] {
        SenderRegistry& r = SenderRegistry::get();
        int entered = 0;
        {
            std::lock_guard<std::mutex> g(r.m);
            if (!r.closed) {
                r.queues.insert(this);
                entered = 1;
            }
        }
        if (entered) {
            t_sending_for = this;
            run();
            t_sending_for = nullptr;
            // A connection over TLS left the library's state of this thread
            // behind: it goes while the process's end still waits for this
            // sender, since the library's own clean-up at the end no longer
            // knows the state of a thread that ends after it.
            Thread::release_thread_state();
            std::lock_guard<std::mutex> g(r.m);
            r.queues.erase(this);
            r.ended.notify_all();
        } else {
            // The process is ending: the queue sends nothing any more.
            beginShutdown();
        }
        // The last touch of the queue: its owner may destroy it from here
        // on, and so does the sender when the queue's last reference went
        // on this thread.
        int dispose;
        {
            std::lock_guard<std::mutex> g(mtx);
            senderState = 2;
            idleCv.notify_all();
            dispose = disposeWhenSenderEnds;
        }
        if (dispose) delete this;
    }).detach();
}

int MachineQueue::enQueue(OutboundTransAction* t, Machine* m)
{
    if (t == nullptr) return 0;
    t->get_ref(nullptr);
    unsigned long id = 0;
    {
        std::unique_lock<std::mutex> g(mtx);
        // Once the process is ending no sending thread starts: a queue
        // without one is shut down.
        if (!synchronous && senderState == 0 && Thread::process_ending()) stopping = 1;
        if (!stopping) {
            if (destMachine == nullptr) destMachine = m;
            id = nextId++;
            entries.push_back(Entry{t, 0, 0, id});
            t->enqueued(this);
            dprintfx(D_FULLDEBUG, 0, "%s: queued %s (%d) for %s, %d waiting\n", __PRETTY_FUNCTION__, codeName(t),
                     t->getCommandCode(), hostName(), static_cast<int>(entries.size()));
            ensureThread();
            cv.notify_all();
        }
    }
    if (id == 0) {
        dprintfx(D_ALWAYS, 0, "%s: queue to %s is shut down; %s dropped.\n", __PRETTY_FUNCTION__,
                 destName().chars(), codeName(t));
        t->rel_ref(nullptr);
        return 0;
    }
    if (synchronous) pump(id);
    return 1;
}

int MachineQueue::drain(int timeoutMs)
{
    std::unique_lock<std::mutex> g(mtx);
    auto done = [this] { return entries.empty() && !busy; };
    // A blocked queue sends nothing until it is released.
    if (blocked && !entries.empty()) return 0;
    // Someone waits for the end: the connection closes as soon as the
    // queue is empty instead of lingering (a lingering sender is woken).
    drainers++;
    cv.notify_all();
    // A queue shut down sends nothing more: what is left is not waited for.
    if (timeoutMs < 0)
        idleCv.wait(g, [this, &done] { return done() || blocked || stopping; });
    else
        idleCv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                        [this, &done] { return done() || blocked || stopping; });
    drainers--;
    return done() ? 1 : 0;
}

void MachineQueue::endHeldConnection()
{
    // The sender itself has no held connection to wait for.
    if (t_sending_for == this) return;
    // The sender may need the thread control for the end of transmission.
    ControlGivenUp free;
    std::unique_lock<std::mutex> g(mtx);
    idleCv.wait(g, [this] { return (entries.empty() && !busy) || blocked || stopping; });
    if (!holding) return;
    // Kept until the connection has ended: a transaction queued meanwhile
    // goes on it, but no new hold begins after it.
    endHold = 1;
    cv.notify_all();
    idleCv.wait(g, [this] { return (!holding && !busy) || stopping; });
    endHold = 0;
}

int MachineQueue::purgeAll()
{
    std::list<Entry> dropped;
    OutboundTransAction* inFlight = nullptr;
    {
        std::lock_guard<std::mutex> g(mtx);
        // The current entry is in flight while the sender is busy; it stays
        // and is not sent again.
        for (EntryRef it = entries.begin(); it != entries.end();) {
            EntryRef next = std::next(it);
            if (hasCurrent && it == current) {
                inFlight = it->trans;
                inFlight->get_ref(nullptr);
            } else {
                dropped.splice(dropped.end(), entries, it);
            }
            it = next;
        }
        idleCv.notify_all();
    }
    if (inFlight != nullptr) {
        inFlight->purge();
        inFlight->rel_ref(nullptr);
    }
    for (Entry& e : dropped) {
        e.trans->dequeued();
        e.trans->rel_ref(nullptr);
    }
    return static_cast<int>(dropped.size());
}

int MachineQueue::waitFor(OutboundTransAction* t, int timeoutMs)
{
    std::unique_lock<std::mutex> g(mtx);
    auto queued = [this, t] {
        for (const Entry& e : entries)
            if (e.trans == t) return true;
        return false;
    };
    auto gone = [this, &queued] { return !queued() || stopping; };
    if (timeoutMs < 0) idleCv.wait(g, gone);
    else idleCv.wait_for(g, std::chrono::milliseconds(timeoutMs), gone);
    if (!queued()) return 1;
    t->purge();
    auto sending = [this, t] { return hasCurrent && current->trans == t && busy && senderState == 1; };
    // Its reads and writes fail now; a purged transaction is not sent again.
    if (sending() && openFd >= 0) ::shutdown(openFd, SHUT_RDWR);
    cv.notify_all();
    idleCv.wait(g, [&] { return !queued() || !sending(); });
    return 0;
}

void MachineQueue::beginShutdown()
{
    std::lock_guard<std::mutex> g(mtx);
    stopping = 1;
    // An exchange in progress ends now: its reads and writes fail.
    if (openFd >= 0) ::shutdown(openFd, SHUT_RDWR);
    cv.notify_all();
    idleCv.notify_all();
}

void MachineQueue::shutdown()
{
    beginShutdown();
    if (t_sending_for != this) {
        // The sender finishes the exchange under way and ends.
        ControlGivenUp free;
        std::unique_lock<std::mutex> g(mtx);
        idleCv.wait(g, [this] { return senderState != 1; });
    }
    std::list<Entry> left;
    {
        std::lock_guard<std::mutex> g(mtx);
        left.swap(entries);
        hasCurrent = 0;
        idleCv.notify_all();
    }
    for (Entry& e : left) {
        dprintfx(D_FULLDEBUG, 0, "%s: %s to %s dropped at shutdown\n", __PRETTY_FUNCTION__, codeName(e.trans),
                 destName().chars());
        e.trans->cancel();
        e.trans->dequeued();
        e.trans->rel_ref(nullptr);
    }
}

void MachineQueue::blockQueue()
{
    std::lock_guard<std::mutex> g(mtx);
    if (!blocked)
        dprintfx(D_FULLDEBUG, 0, "%s: queue %s to %s held, %d waiting\n", __PRETTY_FUNCTION__, queueName().chars(),
                 hostName(), static_cast<int>(entries.size()));
    blocked = 1;
    idleCv.notify_all();
}

void MachineQueue::unBlockQueue(Machine* m)
{
    {
        std::lock_guard<std::mutex> g(mtx);
        if (m != nullptr) destMachine = m;
        if (blocked)
            dprintfx(D_FULLDEBUG, 0, "%s: queue %s to %s released, %d waiting\n", __PRETTY_FUNCTION__,
                     queueName().chars(), hostName(), static_cast<int>(entries.size()));
        blocked = 0;
        if (!entries.empty()) ensureThread();
        cv.notify_all();
    }
    if (synchronous) pump(0);
}

int MachineQueue::isBlocked()
{
    std::lock_guard<std::mutex> g(mtx);
    return blocked;
}

void MachineQueue::retarget(const char* newHost, const char* newAddress, int newPort, Machine* m)
{
    std::lock_guard<std::mutex> g(mtx);
    dprintfx(D_ALWAYS, 0, "%s: queue to %s (%s) now goes to %s port %d\n", __PRETTY_FUNCTION__, hostName(),
             queueName().chars(), newHost ? newHost : "", newPort);
    host = newHost ? newHost : "";
    address = newAddress ? newAddress : "";
    portNum = newPort;
    if (m != nullptr) destMachine = m;
    failingSinceMs = 0;
    generation++;
    cv.notify_all();
}

int MachineQueue::unreachableSeconds()
{
    std::lock_guard<std::mutex> g(mtx);
    return failingSinceMs == 0 ? 0 : static_cast<int>((nowMs() - failingSinceMs) / 1000);
}

int MachineQueue::peerUnreachable()
{
    std::lock_guard<std::mutex> g(mtx);
    return failingSinceMs != 0;
}

void MachineQueue::noteReached(int reached)
{
    {
        std::lock_guard<std::mutex> g(mtx);
        if (reached) {
            failingSinceMs = 0;
            return;
        }
        if (failingSinceMs == 0) failingSinceMs = nowMs();
    }
    if (unreachableWatch) unreachableWatch(*this, unreachableSeconds());
}

void MachineQueue::setQueueParameters(const char* name, int newPort, SocketType type)
{
    std::lock_guard<std::mutex> g(mtx);
    service = name ? name : "";
    portNum = newPort;
    if (queueKind == STREAM_QUEUE || queueKind == DGRAM_QUEUE) {
        QueueKind k = type == KW_SOCK_DGRAM ? DGRAM_QUEUE : STREAM_QUEUE;
        if (k != queueKind && !busy && !holding) {
            queueKind = k;
            endOfTransmission->rel_ref(nullptr);
            endOfTransmission = new EOTCmd(socketType());
            endOfTransmission->get_ref(nullptr);
        }
    }
    generation++;
    cv.notify_all();
}

// ---------------------------------------------------------------- sending

int MachineQueue::pickNext(long long& waitMs)
{
    waitMs = -1;
    hasCurrent = 0;
    if (blocked || stopping || !hasDestination()) return 0;
    long long now = nowMs();
    for (EntryRef it = entries.begin(); it != entries.end(); ++it) {
        if (it->notBefore <= now) {
            current = it;
            hasCurrent = 1;
            return 1;
        }
        long long w = it->notBefore - now;
        if (waitMs < 0 || w < waitMs) waitMs = w;
    }
    return 0;
}

void MachineQueue::run()
{
    std::unique_lock<std::mutex> g(mtx);
    for (;;) {
        busy = 0;
        idleCv.notify_all();
        long long waitMs = -1;
        while (!stopping && !pickNext(waitMs)) {
            if (waitMs < 0) cv.wait(g);
            else cv.wait_for(g, std::chrono::milliseconds(waitMs));
        }
        if (stopping) return;
        busy = 1;
        g.unlock();
        serviceCurrent();
        g.lock();
    }
}

void MachineQueue::pump(unsigned long id)
{
    std::unique_lock<std::mutex> g(mtx);
    for (;;) {
        int pending = 0;
        for (const Entry& e : entries)
            if (id == 0 || e.id == id) pending = 1;
        if (!pending || stopping) break;
        long long waitMs = -1;
        if (!pickNext(waitMs)) {
            // Blocked or without a destination: it waits on the queue.
            if (waitMs < 0) break;
            cv.wait_for(g, std::chrono::milliseconds(waitMs));
            continue;
        }
        busy = 1;
        g.unlock();
        serviceCurrent();
        g.lock();
        busy = 0;
        idleCv.notify_all();
    }
}

void MachineQueue::serviceCurrent()
{
    OutboundTransAction* t;
    {
        std::lock_guard<std::mutex> g(mtx);
        if (!hasCurrent) return;
        t = current->trans;
    }
    if (t->isPurged()) {
        finishCurrent(0);
        return;
    }
    if (queueKind == STREAM_QUEUE || queueKind == UNIX_QUEUE) runStream();
    else if (queueKind == LOCAL_QUEUE) runLocal();
    else runDatagram();
}

void MachineQueue::runLocal()
{
    OutboundTransAction* t = current->trans;
    t->start();
    t->setRefused(0);
    t->executeCommand(nullptr);
    kw_trans_count(destMachine, 4);
    if (t->status == 0 || t->isRefused()) {
        kw_trans_count(destMachine, 5);
        failed("the local transaction failed", t->isRefused());
        return;
    }
    finishCurrent(1);
}

void MachineQueue::runDatagram()
{
    OutboundTransAction* t = current->trans;
    string err;
    int fd = -1;
    if (queueKind == UNIX_DGRAM_QUEUE) {
        fd = unixDgramConnect(unixPath.chars(), err);
    } else {
        string addr;
        int port;
        {
            std::lock_guard<std::mutex> g(mtx);
            addr = address;
            port = portNum;
        }
        string dest = destName();
        if (addr.empty() && !kw_resolve_host(dest.chars(), addr)) {
            err.sprintf("cannot resolve host %s", dest.chars());
        } else {
            std::lock_guard<std::mutex> g(g_defaults_mtx);
            fd = kw_udp_connect(addr.chars(), port, g_source_address.chars(), err);
        }
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, 0, "%s: cannot send a datagram to %s: %s\n", __PRETTY_FUNCTION__, destName().chars(),
                 err.chars());
        kw_trans_count(destMachine, 0);
        kw_trans_count(destMachine, 1);
        failed(err.chars(), 0);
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
        t->setRefused(0);
        int kind = queueKind == UNIX_DGRAM_QUEUE ? KW_CONN_UNIX : KW_CONN_DGRAM;
        if (kw_client_handshake(s, kind, reason)) {
            t->status = writeHeader(s, t);
            t->executeCommand(&s);
            if (t->status && d.dsize > 0 && d.dsize <= 65000) {
                sent = ::send(fd, d.dptr, static_cast<size_t>(d.dsize), 0) == d.dsize;
            } else if (d.dsize > 65000) {
                dprintfx(D_ALWAYS, 0, "%s: datagram of %d bytes for %s is too large\n", __PRETTY_FUNCTION__,
                         d.dsize, destName().chars());
            }
        } else {
            dprintfx(D_ALWAYS, 0, "%s: no credential for a datagram to %s: %s\n", __PRETTY_FUNCTION__,
                     destName().chars(), reason.chars());
        }
    }
    std::free(d.dptr);
    ::close(fd);
    kw_trans_count(destMachine, 4);
    if (!sent) {
        kw_trans_count(destMachine, 5);
        t->status = 0;
        failed("the datagram was not sent", 0);
        return;
    }
    finishCurrent(1);
}

int MachineQueue::peerVersion()
{
    if (protocolVersion > 0) return protocolVersion;
    int v = kw_machine_last_version(destMachine);
    return v > 0 ? v : KW_PROTOCOL_VERSION;
}

int MachineQueue::writeHeader(KwStream& s, OutboundTransAction* t)
{
    s.encode();
    unsigned int route = t->routeFlag();
    int version = protocolVersion > 0 ? protocolVersion : KW_PROTOCOL_VERSION;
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
    string dest;
    string addr;
    int port;
    {
        std::lock_guard<std::mutex> g(mtx);
        dest = hostName();
        addr = address;
        port = portNum;
    }
    if (queueKind == UNIX_QUEUE) {
        fd = kw_unix_connect(unixPath.chars(), connectTimeoutMs, err);
    } else {
        if (addr.empty() && !kw_resolve_host(dest.chars(), addr)) {
            err.sprintf("cannot resolve host %s", dest.chars());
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
                 dest.chars(), err.chars());
        kw_trans_count(destMachine, 1);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(mtx);
        openFd = fd;
        if (stopping) ::shutdown(fd, SHUT_RDWR);
    }
    FileDesc* sock = nullptr;
    string reason;
    if (connector) {
        // The connector's handshake (TLS) is the connection's credential.
        sock = connector(fd, connectTimeoutMs, reason);
        if (sock == nullptr) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 5, "%1$s: Connection to %2$s refused: %3$s\n", dprintf_command(),
                     dest.chars(), reason.chars());
            kw_trans_count(destMachine, 1);
            std::lock_guard<std::mutex> g(mtx);
            openFd = -1;
            return nullptr;
        }
    } else {
        sock = new ConnectionSocket(fd);
    }
    sock->setTimeout(ioTimeoutMs);
    KwStream* s = new KwStream(sock, XDR_ENCODE);
    if (!connector && !kw_client_handshake(*s, queueKind == UNIX_QUEUE ? KW_CONN_UNIX : KW_CONN_TCP, reason)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 5, "%1$s: Connection to %2$s refused: %3$s\n", dprintf_command(),
                 dest.chars(), reason.chars());
        kw_trans_count(destMachine, 1);
        {
            std::lock_guard<std::mutex> g(mtx);
            openFd = -1;
        }
        delete s;
        return nullptr;
    }
    s->setPeerVersion(peerVersion());
    return s;
}

void MachineQueue::closeConnection(KwStream*& s, int sendEot)
{
    if (s == nullptr) return;
    if (sendEot) {
        endOfTransmission->start();
        endOfTransmission->status = writeHeader(*s, endOfTransmission);
        endOfTransmission->executeCommand(s);
        endOfTransmission->dequeued();
        int wait;
        {
            std::lock_guard<std::mutex> g(mtx);
            wait = awaitPeerEnd && !stopping && endOfTransmission->status != 0;
        }
        if (wait && s->socket() != nullptr) waitForPeerEnd(s->get_fd(), PEER_END_WAIT_MS);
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
    int gen;
    {
        std::lock_guard<std::mutex> g(mtx);
        gen = generation;
    }
    KwStream* s = openConnection();
    if (s == nullptr) {
        failed("cannot connect", 0);
        return;
    }
    int exchanges = 0;   // on this connection
    for (;;) {
        OutboundTransAction* t = current->trans;
        if (t->isPurged()) {
            finishCurrent(0);
        } else {
            t->start();
            t->setRefused(0);
            t->setEndsConnection(0);
            t->status = writeHeader(*s, t);
            s->setPeerVersion(peerVersion());
            keptConnection = exchanges++ > 0;
            t->executeCommand(s);
            kw_trans_count(destMachine, 4);
            int sound = t->status != 0 && s->socket() != nullptr;
            if (t->isRefused()) {
                // The peer answered: the connection serves the next ones.
                kw_trans_count(destMachine, 5);
                if (!sound) closeConnection(s, 0);
                failed("refused by the peer", 1);
                if (!sound) return;
            } else if (!sound) {
                kw_trans_count(destMachine, 5);
                closeConnection(s, 0);
                failed("the exchange failed", 0);
                return;
            } else {
                const int ends = t->peerEndsConnection();
                finishCurrent(1);
                // The peer closes this connection now: the next one would
                // be written into it and lost unread.
                if (ends) closeConnection(s, 0);
            }
        }
        std::unique_lock<std::mutex> g(mtx);
        long long waitMs = -1;
        int next = generation == gen && pickNext(waitMs);
        // Linger for more work only while nobody waits for the queue to
        // empty: a sender that drains gets its connection closed at once.
        if (!next && s != nullptr && generation == gen && !stopping && !blocked && !synchronous && lingerMs > 0 &&
            drainers == 0) {
            long long wait = waitMs >= 0 && waitMs < lingerMs ? waitMs : lingerMs;
            cv.wait_for(g, std::chrono::milliseconds(wait));
            next = generation == gen && pickNext(waitMs);
        }
        if (!next && s != nullptr && holdMs > 0 && generation == gen && !stopping && !blocked && !synchronous &&
            !endHold) {
            // The queue is idle while the connection waits for the next
            // transaction: a drain ends now.
            holding = 1;
            busy = 0;
            idleCv.notify_all();
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
            cv.wait_until(g, until, [&] {
                if (stopping || endHold || generation != gen) return true;
                next = pickNext(waitMs);
                return next != 0;
            });
            holding = 0;
            busy = 1;
        }
        if (!next) break;
        g.unlock();
        if (s == nullptr || idleConnectionEnded(s->get_fd())) {
            // The peer closed while the connection waited (a requester that
            // takes one answer per connection): the next one goes on a new
            // connection instead of being written into the dead one.
            dprintfx(D_FULLDEBUG, 0, "%s: %s ended the connection; %s goes on a new one\n", __PRETTY_FUNCTION__,
                     destName().chars(), codeName(current->trans));
            closeConnection(s, 0);
            g.lock();
            int ending = stopping;
            g.unlock();
            // A shutdown that cut the connection off: what is left is its.
            if (ending) return;
            s = openConnection();
            if (s == nullptr) {
                failed("cannot connect", 0);
                return;
            }
            exchanges = 0;
        }
    }
    closeConnection(s, 1);
}

void MachineQueue::finishCurrent(int sent)
{
    if (sent) noteReached(1);
    Entry e;
    {
        std::lock_guard<std::mutex> g(mtx);
        if (!hasCurrent) return;
        e = *current;
        entries.erase(current);
        hasCurrent = 0;
    }
    if (!sent) {
        dprintfx(D_FULLDEBUG, 0, "%s: purged %s to %s dropped\n", __PRETTY_FUNCTION__, codeName(e.trans),
                 destName().chars());
    }
    e.trans->dequeued();
    e.trans->rel_ref(nullptr);
    std::lock_guard<std::mutex> g(mtx);
    idleCv.notify_all();
}

void MachineQueue::dropEntry(Entry e, const char* why, int quietly)
{
    if (quietly) {
        dprintfx(D_FULLDEBUG, 0, "%s: %s (%d) to %s handed on after %d attempts; not sent again\n",
                 __PRETTY_FUNCTION__, codeName(e.trans), e.trans->getCommandCode(), destName().chars(), e.attempts);
    } else {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 6,
                 "%1$s: Transaction %2$s (%3$d) to %4$s dropped after %5$d attempts: %6$s\n", dprintf_command(),
                 codeName(e.trans), e.trans->getCommandCode(), destName().chars(), e.attempts, why);
    }
    e.trans->dequeued();
    e.trans->rel_ref(nullptr);
}

void MachineQueue::failed(const char* why, int refused)
{
    noteReached(refused);
    Entry e;
    {
        std::lock_guard<std::mutex> g(mtx);
        if (!hasCurrent) return;
        current->attempts++;
        e = *current;
    }
    OutboundTransAction* t = e.trans;
    OutboundTransAction::_reinit_rc rc =
        t->isPurged() ? OutboundTransAction::REINIT_GIVE_UP : t->reInit(e.attempts);
    int again = rc == OutboundTransAction::REINIT_RESEND;
    if (again && e.attempts >= retryLimit) {
        // The bound is the queue's: the transaction learns that its send is
        // given up through cancel.
        t->cancel();
        again = 0;
        why = "retry limit reached";
    } else if (rc == OutboundTransAction::REINIT_GIVE_UP && !t->isPurged()) {
        why = "the transaction gave up";
    }
    if (!again) {
        {
            std::lock_guard<std::mutex> g(mtx);
            if (hasCurrent && current->trans == t) {
                entries.erase(current);
                hasCurrent = 0;
            }
        }
        dropEntry(e, why, rc == OutboundTransAction::REINIT_HANDED_ON);
        std::lock_guard<std::mutex> g(mtx);
        idleCv.notify_all();
        return;
    }
    t->requeue();
    if (refused) {
        // Put off; the sender goes on with the entries behind it.
        int delay = backoffFor(e.attempts);
        dprintfx(D_FULLDEBUG, 0, "%s: %s to %s refused; attempt %d of %d, again in %d ms\n", __PRETTY_FUNCTION__,
                 codeName(t), destName().chars(), e.attempts, retryLimit, delay);
        std::lock_guard<std::mutex> g(mtx);
        if (hasCurrent && current->trans == t) {
            current->notBefore = nowMs() + delay;
            hasCurrent = 0;
        }
        return;
    }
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
             codeName(t), destName().chars(), why, attempts, retryLimit, delay);
    std::unique_lock<std::mutex> g(mtx);
    hasCurrent = 0;
    cv.wait_for(g, std::chrono::milliseconds(delay), [this] { return stopping != 0; });
    return static_cast<int>(delay);
}
