#include "kwapi/net/net_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/signalfd.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_printer.h"
#include "kwapi/net/kw_builtin_commands.h"
#include "kwapi/auth/kw_handshake.h"
#include "kwapi/net/kw_rate_limit.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "kwapi/trans/trans_glue.h"

NetProcess* NetProcess::theNetProcess = nullptr;

namespace {

thread_local int t_connection_serial = 0;
std::atomic<int> g_connection_serials{0};

const int kHookSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT};

sigset_t hook_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : kHookSignals) sigaddset(&set, s);
    return set;
}

// Waits until a listener's descriptor is readable (a peer to accept, a
// datagram): 1 then; 0 when the descriptor reports an error or hang-up
// instead; -1 when the listener is to stop (the wake pipe was closed, or
// the descriptor is gone).
int waitListener(int fd, int wakeFd)
{
    for (;;) {
        struct pollfd p[2];
        p[0].fd = fd;
        p[0].events = POLLIN;
        p[0].revents = 0;
        p[1].fd = wakeFd;
        p[1].events = POLLIN;
        p[1].revents = 0;
        int r = poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (p[1].revents != 0) return -1;
        if (p[0].revents & POLLNVAL) return -1;
        if (p[0].revents & POLLIN) return 1;
        if (p[0].revents & (POLLERR | POLLHUP)) return 0;
    }
}

// The socket object of a served connection. Its descriptor leaves the set
// of open connections before it is closed: once closed, the number may be
// handed to the next accepted connection at once, and that one must stay in
// the set (stopping shuts down every descriptor in it, and a descriptor the
// set has lost would keep the stop waiting for its peer).
class ServedSocket : public ConnectionSocket {
public:
    ServedSocket(int fd, std::mutex& m, std::set<int>& open) : ConnectionSocket(fd), mtx(m), openSet(open) {}
    ~ServedSocket() override { close(); }
    int close() override
    {
        if (fd() >= 0) {
            std::lock_guard<std::mutex> g(mtx);
            openSet.erase(fd());
        }
        return ConnectionSocket::close();
    }

private:
    std::mutex& mtx;
    std::set<int>& openSet;
};

}  // namespace

// Threads of the process object: the signal thread, the listener threads
// and the count of connection threads still running.
struct NetProcess::Threads {
    std::thread signalThread;
    std::vector<std::thread> listeners;
    std::mutex mtx;
    std::condition_variable cv;
    int connectionThreads = 0;
    std::set<int> openConnections;
    int wakePipe[2] = {-1, -1};   // closing the write end wakes the listeners
};

// ---------------------------------------------------------------- table

CommandTable::CommandTable() {}

int CommandTable::registerCommand(int code, const char* name, CommandRunFn run)
{
    if (code <= 0 || code >= COMMAND_TABLE_SIZE) return 0;
    entries[code].name = name ? name : "";
    entries[code].run = run;
    return 1;
}

const CommandTableEntry* CommandTable::lookup(int code) const
{
    if (code <= 0 || code >= COMMAND_TABLE_SIZE) return nullptr;
    if (entries[code].run == nullptr) return nullptr;
    return &entries[code];
}

int CommandTable::count() const
{
    int n = 0;
    for (int i = 0; i < COMMAND_TABLE_SIZE; i++)
        if (entries[i].run != nullptr) n++;
    return n;
}

// ---------------------------------------------------------------- listeners

ListenInfo::ListenInfo() : socket(nullptr), enabled(1), threadNumber(-1), state(0) {}

void ListenInfo::close()
{
    if (socket != nullptr) socket->close();
}

string* ListenInfo::identity() { return &ident; }

ListenInfo::~ListenInfo()
{
    if (socket != nullptr) {
        socket->close();
        delete socket;
    }
    socket = nullptr;
}

InetListenInfo::InetListenInfo() : port(0), descriptor(-1), serviceName(nullptr), datagram(0) {}

InetListenInfo::~InetListenInfo()
{
    if (serviceName != nullptr) std::free(serviceName);
}

string* InetListenInfo::identity()
{
    if (ident.empty()) ident.sprintf("port %d", port);
    return &ident;
}

UnixListenInfo::UnixListenInfo() : path(nullptr), descriptor(-1), unused(-1) {}

UnixListenInfo::~UnixListenInfo()
{
    if (path != nullptr) std::free(path);
}

// ---------------------------------------------------------------- process

NetProcess::NetProcess()
    : cmdTable(nullptr), streamPortSetting(-1), dgramPortSetting(0), idleTimeoutSec(300), maxConnections(256),
      recordDeadlineMs(300000), dgramRefusals(new KwRateLimiter(60000)),
      stopRequested(0), exitStatus(0),
      registeredSignals(0), signalThreadStarted(0), threads(new Threads())
{
    signalPipe[0] = signalPipe[1] = -1;
    theNetProcess = this;
}

NetProcess::~NetProcess()
{
    shutdown();
    stopListeners();
    if (threads->signalThread.joinable()) {
        if (signalPipe[1] >= 0) ::close(signalPipe[1]);
        signalPipe[1] = -1;
        threads->signalThread.join();
    }
    if (signalPipe[0] >= 0) ::close(signalPipe[0]);
    delete threads;
    delete cmdTable;
    delete dgramRefusals;
    if (theNetProcess == this) theNetProcess = nullptr;
}

int NetProcess::main(int argc, char** argv)
{
    // Every thread of the daemon starts with the hook signals blocked: they
    // are taken by the signal thread alone. Writes to a closed connection
    // report EPIPE instead of ending the process.
    sigset_t set = hook_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    Thread::gainControl();

    initCommandTable();
    if (initialize(argc, argv) < 0) {
        dprintfx(D_ALWAYS, 0, "%s: initialize failed; exiting.\n", myName());
        Thread::loseControl();
        return 1;
    }
    KwNetProcess* kw = dynamic_cast<KwNetProcess*>(this);
    if (config() < 0) {
        dprintfx(D_ALWAYS, 0, "%s: config failed; exiting.\n", myName());
        Thread::loseControl();
        return 1;
    }
    set_sigs();
    if (kw != nullptr) {
        kw->init_log();
        kw->init_cm();
    }
    // The signal thread starts once the daemon has chosen its signals.
    if (pipe(signalPipe) == 0) {
        threads->signalThread = std::thread([this] { signalThreadLoop(); });
        signalThreadStarted = 1;
    }
    startThreads();
    listen();

    // The main thread waits until the daemon is shut down.
    Thread::loseControl();
    {
        std::unique_lock<std::mutex> g(stopMtx);
        stopCv.wait(g, [this] { return stopRequested.load() != 0; });
    }
    stopListeners();
    return exitStatus;
}

void NetProcess::initCommandTable()
{
    if (cmdTable == nullptr) cmdTable = new CommandTable();
    kw_register_builtin_commands(cmdTable);
}

int NetProcess::registerCommand(int code, const char* name, CommandRunFn run)
{
    if (cmdTable == nullptr) cmdTable = new CommandTable();
    return cmdTable->registerCommand(code, name, run);
}

int NetProcess::initialize(int, char**) { return 0; }

int NetProcess::config()
{
    KwNetProcess* kw = dynamic_cast<KwNetProcess*>(this);
    if (kw != nullptr) kw->do_init_params();
    return 0;
}

void NetProcess::set_sigs()
{
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGINT);
}

void NetProcess::startThreads()
{
    startStreamConnectionThread();
    startDgramConnectionThread();
    startUnixConnectionThread();
}

void NetProcess::exit(int code)
{
    exitStatus = code;
    shutdown();
}

void NetProcess::usage() { dprintfx(D_ALWAYS, 0, "usage: %s [options]\n", myName()); }

int NetProcess::validate(KwStream& s, Socket*) { return s.identity().valid() ? 1 : 0; }

int NetProcess::protocol_recovery(NetRecordStream& s, InboundProtocol&)
{
    return s.skiprecord() ? 1 : 0;
}

const char* NetProcess::netprocessService() { return myName(); }

int NetProcess::netprocessStreamPort() { return streamPortSetting; }

const char* NetProcess::netprocessUnixPath()
{
    return unixPathSetting.empty() ? nullptr : unixPathSetting.chars();
}

const char* NetProcess::myName() { return dprintf_command(); }

const char* NetProcess::myDebugName() { return myName(); }

const char* NetProcess::hostName()
{
    if (hostNameSetting.empty()) {
        char buf[256];
        if (gethostname(buf, sizeof(buf)) == 0) {
            buf[sizeof(buf) - 1] = '\0';
            hostNameSetting = buf;
        } else {
            hostNameSetting = "localhost";
        }
    }
    return hostNameSetting.chars();
}

void NetProcess::setListenAddress(const char* addr)
{
    listenAddr = addr ? addr : "";
    MachineQueue::setDefaultSourceAddress(listenAddr.chars());
}

void NetProcess::addPeerAddress(const char* addr, const char* host)
{
    if (addr == nullptr || host == nullptr) return;
    string numeric;
    if (!kw_resolve_host(addr, numeric)) numeric = addr;
    kw_machine_add_address(host, numeric.chars());
}

string NetProcess::hostForAddress(const struct sockaddr* sa)
{
    string text = kw_address_text(sa);
    char host[NI_MAXHOST];
    if (sa != nullptr && sa->sa_family == AF_INET &&
        getnameinfo(sa, sizeof(struct sockaddr_in), host, sizeof(host), nullptr, 0, NI_NAMEREQD) == 0)
        return string(host);
    return text;
}

Machine* NetProcess::machineForPeer(const struct sockaddr* sa, int local)
{
    if (local) return kw_machine_for_host(hostName());
    // A sending address that the configuration gives to a machine (several
    // daemons on one host each have their own) names that machine.
    Machine* m = kw_machine_for_address(sa);
    if (m != nullptr) return m;
    string host = hostForAddress(sa);
    if (host.empty()) host = "unknown";
    m = kw_machine_for_host(host.chars());
    if (m != nullptr) {
        string text = kw_address_text(sa);
        if (!text.empty()) kw_machine_add_address(host.chars(), text.chars());
    }
    return m;
}

int NetProcess::connectionSerial() { return t_connection_serial; }

void NetProcess::shutdown()
{
    {
        std::lock_guard<std::mutex> g(stopMtx);
        stopRequested.store(1);
    }
    stopCv.notify_all();
}

// ---------------------------------------------------------------- signals

int NetProcess::registerSignal(int sig)
{
    if (sig <= 0 || sig >= 64) return -1;
    int known = 0;
    for (int s : kHookSignals)
        if (s == sig) known = 1;
    if (!known) return -1;
    registeredSignals |= (1ULL << sig);
    return 0;
}

void NetProcess::signalThreadLoop()
{
    sigset_t set = hook_signal_set();
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) {
        dprintfx(D_ALWAYS, 0, "%s: cannot take signals: %s\n", myName(), std::strerror(errno));
        return;
    }
    KwNetProcess* kw = dynamic_cast<KwNetProcess*>(this);
    for (;;) {
        struct pollfd p[2];
        p[0].fd = sfd;
        p[0].events = POLLIN;
        p[1].fd = signalPipe[0];
        p[1].events = POLLIN;
        int r = poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents != 0) break;   // the process object is going away
        if (!(p[0].revents & POLLIN)) continue;
        struct signalfd_siginfo info;
        if (read(sfd, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
        int sig = static_cast<int>(info.ssi_signo);
        if (registeredSignals & (1ULL << sig)) {
            dprintfx(D_FULLDEBUG, 0, "%s: received signal %d\n", myName(), sig);
            if (kw != nullptr) kw->dispatchSignal(sig);
            else if (sig == SIGTERM || sig == SIGINT) shutdown();
        } else {
            // Not taken by the daemon: the signal's default action.
            std::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
            pthread_sigmask(SIG_BLOCK, &one, nullptr);
        }
    }
    ::close(sfd);
}

// ---------------------------------------------------------------- accepting

int NetProcess::startStreamConnectionThread()
{
    int port = netprocessStreamPort();
    if (port < 0) return -1;
    streamListener.port = port;
    streamListener.address = listenAddr;
    return startStreamConnectionThread(&streamListener);
}

int NetProcess::startStreamConnectionThread(InetListenInfo* li)
{
    if (li == nullptr) return -1;
    string err;
    int bound = 0;
    int fd = kw_tcp_listen(li->address.chars(), li->port, 128, &bound, err);
    if (fd < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 10, "%1$s: Cannot listen on %2$s port %3$d: %4$s\n",
                 dprintf_command(), li->address.empty() ? "*" : li->address.chars(), li->port, err.chars());
        return -1;
    }
    li->port = bound;
    li->descriptor = fd;
    li->socket = new FileDesc(fd);
    li->state = 1;
    dprintfx(D_FULLDEBUG, 0, "%s: listening for stream connections on %s\n", myName(), li->identity()->chars());
    std::lock_guard<std::mutex> g(threads->mtx);
    if (threads->wakePipe[0] < 0 && pipe(threads->wakePipe) != 0) return -1;
    threads->listeners.emplace_back([this, li] { acceptStreamConnection(li); });
    return 0;
}

int NetProcess::startDgramConnectionThread()
{
    int port = netprocessDgramPort();
    if (port <= 0) return -1;
    string err;
    int bound = 0;
    int fd = kw_udp_bind(listenAddr.chars(), port, &bound, err);
    if (fd < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 10, "%1$s: Cannot listen on %2$s port %3$d: %4$s\n",
                 dprintf_command(), listenAddr.empty() ? "*" : listenAddr.chars(), port, err.chars());
        return -1;
    }
    dgramListener.port = bound;
    dgramListener.datagram = 1;
    dgramListener.descriptor = fd;
    dgramListener.socket = new FileDesc(fd);
    dgramListener.state = 1;
    std::lock_guard<std::mutex> g(threads->mtx);
    if (threads->wakePipe[0] < 0 && pipe(threads->wakePipe) != 0) return -1;
    threads->listeners.emplace_back([this] { dgramLoop(&dgramListener); });
    return 0;
}

int NetProcess::startUnixConnectionThread()
{
    const char* path = netprocessUnixPath();
    if (path == nullptr || path[0] == '\0') return -1;
    string err;
    int fd = kw_unix_listen(path, 128, err);
    if (fd < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 11, "%1$s: Cannot listen on Unix-domain socket %2$s: %3$s\n",
                 dprintf_command(), path, err.chars());
        return -1;
    }
    if (unixListener.path != nullptr) std::free(unixListener.path);
    unixListener.path = strdup(path);
    unixListener.descriptor = fd;
    unixListener.socket = new FileDesc(fd);
    unixListener.ident.sprintf("path %s", path);
    unixListener.state = 1;
    std::lock_guard<std::mutex> g(threads->mtx);
    if (threads->wakePipe[0] < 0 && pipe(threads->wakePipe) != 0) return -1;
    threads->listeners.emplace_back([this] { acceptUnixConnection(&unixListener); });
    return 0;
}

void NetProcess::acceptStreamConnection(InetListenInfo* li) { acceptLoop(li, 0); }

void NetProcess::acceptUnixConnection(UnixListenInfo* li) { acceptLoop(li, 1); }

void NetProcess::acceptLoop(ListenInfo* li, int unixDomain)
{
    int lfd = li->socket ? li->socket->fd() : -1;
    while (lfd >= 0 && !stopRequested.load() && li->state == 1) {
        if (waitListener(lfd, threads->wakePipe[0]) <= 0) break;
        struct sockaddr_storage peer;
        socklen_t len = sizeof(peer);
        std::memset(&peer, 0, sizeof(peer));
        int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                dprintfx(D_ALWAYS, 0, "%s: accept on %s: %s\n", myName(), li->identity()->chars(),
                         std::strerror(errno));
                usleep(100000);
                continue;
            }
            break;
        }
        {
            std::lock_guard<std::mutex> g(threads->mtx);
            if (threads->connectionThreads >= maxConnections) {
                dprintfx(D_ALWAYS, 0, "%s: %d connections open; connection on %s closed.\n", myName(),
                         threads->connectionThreads, li->identity()->chars());
                ::close(fd);
                continue;
            }
            threads->connectionThreads++;
            threads->openConnections.insert(fd);
        }
        ConnectionStart* cs = new ConnectionStart{this, fd, peer, unixDomain};
        int rc = Thread::start(Thread::default_attrs, &NetProcess::connectionThread, cs, 0, "connection");
        if (rc < 0) {
            delete cs;
            {
                std::lock_guard<std::mutex> g(threads->mtx);
                threads->openConnections.erase(fd);
                threads->connectionThreads--;
                threads->cv.notify_all();
            }
            ::close(fd);
        }
    }
    li->state = 2;
}

void NetProcess::connectionThread(void* arg)
{
    ConnectionStart* cs = static_cast<ConnectionStart*>(arg);
    NetProcess* self = cs->process;
    // The connection's socket object takes its descriptor out of the open
    // set as it closes it; by now the number may belong to another one.
    self->serveConnection(cs->fd, cs->peer, cs->unixDomain);
    delete cs;
    std::lock_guard<std::mutex> g(self->threads->mtx);
    self->threads->connectionThreads--;
    self->threads->cv.notify_all();
}

void NetProcess::dgramLoop(InetListenInfo* li)
{
    int fd = li->socket ? li->socket->fd() : -1;
    std::vector<char> buf(65536);
    while (fd >= 0 && !stopRequested.load()) {
        int w = waitListener(fd, threads->wakePipe[0]);
        if (w < 0) break;
        if (w == 0) {
            // A pending socket error: taking it clears it (no busy loop).
            int soerr = 0;
            socklen_t elen = sizeof(soerr);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &elen);
            continue;
        }
        struct sockaddr_storage peer;
        socklen_t len = sizeof(peer);
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0) continue;
        serveDatagram(buf.data(), static_cast<int>(n), peer);
    }
    li->state = 2;
}

void NetProcess::stopListeners()
{
    std::vector<std::thread> ls;
    {
        std::lock_guard<std::mutex> g(threads->mtx);
        if (threads->wakePipe[1] >= 0) {
            ::close(threads->wakePipe[1]);
            threads->wakePipe[1] = -1;
        }
        ls.swap(threads->listeners);
    }
    for (auto& t : ls)
        if (t.joinable()) t.join();
    streamListener.close();
    dgramListener.close();
    unixListener.close();
    if (unixListener.path != nullptr) unlink(unixListener.path);
    // Connections still open end now: their reads fail and their threads
    // finish the transaction at hand.
    std::unique_lock<std::mutex> g(threads->mtx);
    for (int fd : threads->openConnections) ::shutdown(fd, SHUT_RDWR);
    threads->cv.wait(g, [this] { return threads->connectionThreads == 0; });
    if (threads->wakePipe[0] >= 0) {
        ::close(threads->wakePipe[0]);
        threads->wakePipe[0] = -1;
    }
}

// ---------------------------------------------------------------- serving

void NetProcess::serveConnection(int fd, const struct sockaddr_storage& peer, int unixDomain)
{
    t_connection_serial = ++g_connection_serials;
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(&peer);
    string peerText = unixDomain ? string("local socket") : kw_address_text(sa);
    FileDesc* sock = new ServedSocket(fd, threads->mtx, threads->openConnections);
    sock->setTimeout(idleTimeoutSec > 0 ? idleTimeoutSec * 1000 : 0);
    sock->setReadDeadline(recordDeadlineMs);
    KwStream stream(sock, XDR_DECODE);

    string reason;
    // The credential has a time limit of its own.
    int shook = kw_server_handshake(stream, unixDomain ? KW_CONN_UNIX : KW_CONN_TCP, reason);
    sock->endRead();
    if (!shook) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 2,
                 "%1$s: Connection from %2$s refused: %3$s\n", dprintf_command(), peerText.chars(),
                 reason.chars());
        // Counted on the sender's record when it is a known machine; a
        // stranger that fails to authenticate gets no record (nor a name
        // lookup) of its own.
        Machine* m = unixDomain ? machineForPeer(sa, 1) : kw_machine_for_address(sa);
        kw_trans_count(m, 0);
        kw_trans_count(m, 1);
        kw_machine_release(m);
        stream.closeSocket();
        t_connection_serial = 0;
        return;
    }
    Machine* m = machineForPeer(sa, unixDomain);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: no machine record for %s; connection closed.\n", myName(), peerText.chars());
        stream.closeSocket();
        t_connection_serial = 0;
        return;
    }
    kw_trans_count(m, 0);
    dprintfx(D_STREAM, 0, "%s: connection %d from %s (%s), sender %s\n", myName(), t_connection_serial,
             kw_machine_name(m), peerText.chars(), stream.getIdentity());
    Thread* self = Thread::origin_thread ? Thread::origin_thread->current_thread() : nullptr;
    if (self) self->machine(m);
    runTransactions(stream, m);
    if (self) self->machine(nullptr);
    stream.closeSocket();
    kw_machine_release(m);
    t_connection_serial = 0;
}

void NetProcess::runTransactions(KwStream& s, Machine* m)
{
    FileDesc* sock = s.socket();
    while (!stopRequested.load()) {
        s.decode();
        unsigned int route = 0;
        int version = 0;
        if (!xdr_u_int(s.xdr(), &route) || !xdr_int(s.xdr(), &version)) break;   // peer gone
        int code = static_cast<int>(route & 0xFFFFFFu);
        if (code == CMD_EOTCmd) {
            s.skiprecord();
            break;
        }
        int rc = dispatch(s, m, route, version);
        // The next transaction's clock starts with its first byte.
        if (sock != nullptr) sock->endRead();
        if (!rc) break;
    }
    if (sock != nullptr && sock->readDeadlinePassed())
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 15,
                 "%1$s: Reading a transaction from %2$s took longer than %3$d seconds; connection closed.\n",
                 dprintf_command(), kw_machine_name(m), (recordDeadlineMs + 999) / 1000);
}

int NetProcess::dispatch(KwStream& s, Machine* m, unsigned int route, int version)
{
    int code = static_cast<int>(route & 0xFFFFFFu);
    const CommandTableEntry* e = cmdTable ? cmdTable->lookup(code) : nullptr;
    if (e == nullptr) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 3,
                 "%1$s: Received unknown command code %2$d (route word 0x%3$08x) from %4$s; connection closed.\n",
                 dprintf_command(), code, route, kw_machine_name(m));
        s.skiprecord();
        return 0;
    }
    s.setRouteFlag(route);
    s.setPeerVersion(version);
    // Only a daemon's version describes its machine: the form this daemon
    // uses with that machine's daemons follows it. A command or API client
    // on the machine may be older or newer and must not change it.
    if (kw_route_kind_is_daemon(static_cast<int>(route >> 28))) kw_machine_set_version(m, version);
    dprintfx(D_FULLDEBUG, 0, "%s: command %s (%d) from %s, version %d\n", myName(), e->name.chars(), code,
             kw_machine_name(m), version);
    int rc = e->run(s, m, nullptr);
    s.setRouteFlag(0);
    return rc;
}

void NetProcess::serveDatagram(const char* buf, int len, const struct sockaddr_storage& peer)
{
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(&peer);
    string peerText = kw_address_text(sa);
    // The stream works on a heap copy: a handler that turns the stream
    // round writes into it.
    datum d;
    d.dptr = static_cast<char*>(std::malloc(len > 0 ? len : 1));
    if (d.dptr == nullptr) return;
    std::memcpy(d.dptr, buf, len);
    d.dsize = len;
    serveDatagramStream(d, sa, peerText);
    std::free(d.dptr);
}

void NetProcess::serveDatagramStream(datum& d, const struct sockaddr* sa, const string& peerText)
{
    KwStream s(&d, XDR_DECODE);
    s.setPeerAddress(sa, sizeof(struct sockaddr_in));
    string reason;
    if (!kw_server_handshake(s, KW_CONN_DGRAM, reason)) {
        // A flood of bad datagrams (which cost the sender nothing) must not
        // flood the log: one line per address and window, with the count
        // of those left out.
        int suppressed = 0;
        if (!dgramRefusals->admit(std::string(peerText.chars()), suppressed)) return;
        if (suppressed == 0)
            dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 2,
                     "%1$s: Connection from %2$s refused: %3$s\n", dprintf_command(), peerText.chars(),
                     reason.chars());
        else
            dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 14,
                     "%1$s: Connection from %2$s refused: %3$s (%4$d more refusals from this address not logged "
                     "since the last one logged)\n",
                     dprintf_command(), peerText.chars(), reason.chars(), suppressed);
        return;
    }
    Machine* m = machineForPeer(sa, 0);
    if (m == nullptr) return;
    kw_trans_count(m, 0);
    unsigned int route = 0;
    int version = 0;
    if (xdr_u_int(s.xdr(), &route) && xdr_int(s.xdr(), &version) && (route & 0xFFFFFFu) != CMD_EOTCmd)
        dispatch(s, m, route, version);
    kw_machine_release(m);
}

// ---------------------------------------------------------------- KwNetProcess

KwNetProcess::KwNetProcess() : negotiatorQueue(nullptr), collectorQueue(nullptr)
{
    processUserName[0] = '\0';
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[1024];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &res) == 0 && res != nullptr) {
        std::strncpy(processUserName, res->pw_name, sizeof(processUserName) - 1);
        processUserName[sizeof(processUserName) - 1] = '\0';
    }
}

KwNetProcess::~KwNetProcess() {}

void KwNetProcess::form_logfilename(string& name) { name = ""; }

const char* KwNetProcess::get_debugflags() { return nullptr; }

int KwNetProcess::init_log()
{
    const char* flags = get_debugflags();
    Printer* p = Printer::defPrinter();
    if (p == nullptr) return 0;
    if (flags != nullptr && flags[0] != '\0') p->setDebugFlags(flags);
    // The log buffer keeps the selected lines while log output is switched
    // off (code 111); code 112 switches it, code 170 dumps it.
    long size = get_max_logbuffer_size();
    kw_set_log_buffer_size(size);
    p->setLogBuffer(size);
    return 0;
}

int KwNetProcess::check_path_permissions(string const&, unsigned int, unsigned int) { return 0; }

namespace {

// Hands t to queue q, or drops it (taking and releasing the reference the
// queue would have taken, which deletes an unheld transaction).
void queueOrDrop(MachineQueue* q, OutboundTransAction* t, const char* daemon, const char* which)
{
    if (q != nullptr) {
        q->enQueue(t, q->machine());
        return;
    }
    dprintfx(D_ALWAYS, 0, "%s: no %s queue; transaction dropped.\n", daemon, which);
    if (t != nullptr) {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
}

}  // namespace

void KwNetProcess::queueNegotiator(OutboundTransAction* t) { queueOrDrop(negotiatorQueue, t, myName(), "negotiator"); }

void KwNetProcess::queueCollector(OutboundTransAction* t) { queueOrDrop(collectorQueue, t, myName(), "collector"); }

int KwNetProcess::drainNegotiator()
{
    if (negotiatorQueue == nullptr) return 0;
    return negotiatorQueue->drain();
}

string* KwNetProcess::commDirectory()
{
    if (commDir.empty()) commDir = commSetting;
    return &commDir;
}

void KwNetProcess::handleSigint()
{
    dprintfx(D_ALWAYS, 0, "%s: shutting down on SIGINT\n", myName());
    shutdown();
}

void KwNetProcess::handleSigterm()
{
    dprintfx(D_ALWAYS, 0, "%s: shutting down on SIGTERM\n", myName());
    shutdown();
}

void KwNetProcess::handleSighup()
{
    dprintfx(D_ALWAYS, 0, "%s: reconfiguring on SIGHUP\n", myName());
    Thread::gainControl();
    config();
    Thread::loseControl();
}

void KwNetProcess::dispatchSignal(int sig)
{
    switch (sig) {
    case SIGHUP: handleSighup(); break;
    case SIGINT: handleSigint(); break;
    case SIGTERM: handleSigterm(); break;
    case SIGQUIT: handleSigquit(); break;
    case SIGTSTP: handleSigtstp(); break;
    case SIGUSR1: handleSigusr1(); break;
    case SIGUSR2: handleSigusr2(); break;
    case SIGCONT: handleSigcont(); break;
    case SIGPIPE: handleSigpipe(); break;
    default: break;
    }
}
