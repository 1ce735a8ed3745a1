#include "kwapi/net/net_process.h"

#include "kwapi/net/kw_version.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <sys/signalfd.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_printer.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "kwapi/net/kw_builtin_commands.h"
#include "kwapi/auth/kw_handshake.h"
#include "kwapi/auth/ssl_file_desc.h"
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
// The served connection's slot: 0 general, 1 reserved, 2 reserved on
// probation (a TCP peer not yet known to be privileged).
thread_local int t_reserved_slot = 0;
// The served connection's time to authenticate (0: the limits').
thread_local int t_auth_timeout_ms = 0;
// The connection being served came through a TLS listener.
thread_local int t_tls_connection = 0;
// The served connection's start (its slot and how its peer counts it).
thread_local void* t_start = nullptr;
std::atomic<int> g_connection_serials{0};

const int kHookSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT};

// How long a TCP peer's proof of a privileged user lets it go beyond its
// per-peer limit, and how many such peers are remembered.
const long long kProvenPeerMs = 600000;
const size_t kProvenPeersKept = 4096;

long long steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

// Waits until a datagram socket has a datagram: 1 then, 0 when the listener
// is to stop. A pending socket error is taken, which clears it (no busy loop).
int waitDatagram(int fd, int wakeFd)
{
    for (;;) {
        int w = waitListener(fd, wakeFd);
        if (w < 0) return 0;
        if (w > 0) return 1;
        int soerr = 0;
        socklen_t elen = sizeof(soerr);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &elen);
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
    int reservedInUse = 0;
    std::map<std::string, int> peerSlots;   // connections held per peer
    std::map<std::string, int> beyondSlots; // per peer, those beyond its limit awaiting their credential
    // TCP peers the kernel does not name whose credential proved a
    // privileged user, with the time of the last proof (steady clock, ms).
    std::map<std::string, long long> provenPeers;
    std::set<std::string> peersOnProbation;  // TCP peers in a reserved slot, not yet authenticated
    std::set<int> openConnections;
    int wakePipe[2] = {-1, -1};   // closing the write end wakes the listeners
};

// The addresses of host names, for the peer rules of the commands: those
// the configuration gives (addPeerAddress) and those the names resolve to,
// kept for a minute.
struct NetProcess::PeerAddresses {
    std::mutex mtx;
    std::map<std::string, std::set<std::string>> configured;
    struct Resolved {
        long long until = 0;
        std::set<std::string> addresses;
    };
    std::map<std::string, Resolved> resolved;

    static std::string key(const char* host)
    {
        std::string k = host != nullptr ? host : "";
        for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return k;
    }

    void add(const char* host, const char* numeric)
    {
        std::lock_guard<std::mutex> g(mtx);
        configured[key(host)].insert(numeric);
    }

    // 1 when numeric is an address of host.
    int holds(const char* host, const std::string& numeric)
    {
        std::string k = key(host);
        long long now = KwRateLimiter::steadyMs();
        {
            std::lock_guard<std::mutex> g(mtx);
            auto c = configured.find(k);
            if (c != configured.end() && c->second.count(numeric)) return 1;
            auto r = resolved.find(k);
            if (r != resolved.end() && r->second.until > now) return r->second.addresses.count(numeric) ? 1 : 0;
        }
        // Resolved outside the lock; a name that does not resolve is
        // remembered as having no address.
        Resolved fresh;
        fresh.until = now + 60000;
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        if (getaddrinfo(k.c_str(), nullptr, &hints, &res) == 0) {
            for (struct addrinfo* a = res; a != nullptr; a = a->ai_next) {
                string text = kw_numeric_address(a->ai_addr);
                if (!text.empty()) fresh.addresses.insert(text.chars());
            }
            freeaddrinfo(res);
        }
        int found = fresh.addresses.count(numeric) ? 1 : 0;
        std::lock_guard<std::mutex> g(mtx);
        if (resolved.size() > 4096) resolved.clear();
        resolved[k] = fresh;
        return found;
    }
};

// ---------------------------------------------------------------- table

const CommandPrivilege CommandPrivilege::UNCLASSIFIED(KIND_UNCLASSIFIED, PEER_ANY_HOST);
const CommandPrivilege CommandPrivilege::DAEMON_ONLY_ANY_HOST(KIND_DAEMON_ONLY, PEER_ANY_HOST);
const CommandPrivilege CommandPrivilege::DAEMON_ONLY_LOCAL(KIND_DAEMON_ONLY, PEER_LOCAL);
const CommandPrivilege CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER(KIND_DAEMON_ONLY, PEER_CLUSTER);
const CommandPrivilege CommandPrivilege::DAEMON_ONLY_FROM_CM(KIND_DAEMON_ONLY, PEER_CENTRAL_MANAGER);
const CommandPrivilege CommandPrivilege::DAEMON_ONLY_FROM_SCHEDD(KIND_DAEMON_ONLY, PEER_SCHEDD);
const CommandPrivilege CommandPrivilege::DAEMON_ONLY_FROM_REMOTE_CLUSTER(KIND_DAEMON_ONLY, PEER_REMOTE_CLUSTER);
const CommandPrivilege CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE(KIND_DAEMON_ONLY,
                                                                               PEER_CLUSTER_OR_STEP_MACHINE);
const CommandPrivilege CommandPrivilege::USER_REQUEST(KIND_USER_REQUEST, PEER_ANY_HOST);
const CommandPrivilege CommandPrivilege::QUERY(KIND_QUERY, PEER_ANY_HOST);

const char* CommandPrivilege::name() const
{
    switch (kind) {
    case KIND_UNCLASSIFIED: return "UNCLASSIFIED";
    case KIND_USER_REQUEST: return "USER_REQUEST";
    case KIND_QUERY: return "QUERY";
    case KIND_DAEMON_ONLY:
        switch (peer) {
        case PEER_ANY_HOST: return "DAEMON_ONLY_ANY_HOST";
        case PEER_LOCAL: return "DAEMON_ONLY_LOCAL";
        case PEER_CLUSTER: return "DAEMON_ONLY_FROM_CLUSTER";
        case PEER_CENTRAL_MANAGER: return "DAEMON_ONLY_FROM_CM";
        case PEER_SCHEDD: return "DAEMON_ONLY_FROM_SCHEDD";
        case PEER_REMOTE_CLUSTER: return "DAEMON_ONLY_FROM_REMOTE_CLUSTER";
        case PEER_CLUSTER_OR_STEP_MACHINE: return "DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE";
        }
        break;
    }
    return "UNKNOWN";
}

CommandTable::CommandTable() {}

int CommandTable::registerCommand(int code, const char* name, CommandRunFn run)
{
    return registerCommand(code, name, run, CommandPrivilege::UNCLASSIFIED);
}

int CommandTable::registerCommand(int code, const char* name, CommandRunFn run, const CommandPrivilege& who)
{
    if (code <= 0 || code >= COMMAND_TABLE_SIZE) return 0;
    entries[code].name = name ? name : "";
    entries[code].run = run;
    entries[code].privilege = who;
    return 1;
}

std::vector<int> CommandTable::codes() const
{
    std::vector<int> out;
    for (int i = 1; i < COMMAND_TABLE_SIZE; i++)
        if (entries[i].run != nullptr) out.push_back(i);
    return out;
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

InetListenInfo::InetListenInfo() : port(0), descriptor(-1), serviceName(nullptr), datagram(0), tls(0) {}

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

namespace {

int peer_is_cluster_daemon(KwStream& s)
{
    NetProcess* np = NetProcess::theNetProcess;
    const Identity& who = s.identity();
    if (np == nullptr || !who.valid() || !np->privilegedUid(static_cast<unsigned int>(who.uid()))) return 0;
    if (NetProcess::peerIsLocal(s)) return 1;
    for (const std::string& n : ConfigStore::instance().get_list("MACHINE_LIST"))
        if (np->peerIsHost(s, n.c_str())) return 1;
    return 0;
}

}  // namespace

NetProcess::NetProcess()
    : cmdTable(nullptr), streamPortSetting(-1), dgramPortSetting(0), idleTimeoutSec(300),
      recordDeadlineMs(300000), dgramRefusals(new KwRateLimiter(60000)), streamRefusals(new KwRateLimiter(60000)),
      peerAddresses(new PeerAddresses()), stopRequested(0), exitStatus(0),
      registeredSignals(0), signalThreadStarted(0), threads(new Threads())
{
    kw_peer_is_cluster_daemon = peer_is_cluster_daemon;
    signalPipe[0] = signalPipe[1] = -1;
    theNetProcess = this;
}

NetProcess::~NetProcess()
{
    shutdown();
    stopListeners();
    stopSignalThread();
    if (signalPipe[0] >= 0) ::close(signalPipe[0]);
    delete threads;
    delete cmdTable;
    delete dgramRefusals;
    delete streamRefusals;
    delete peerAddresses;
    if (theNetProcess == this) theNetProcess = nullptr;
}

void NetProcess::stopSignalThread()
{
    if (!threads->signalThread.joinable() || threads->signalThread.get_id() == std::this_thread::get_id()) return;
    if (signalPipe[1] >= 0) ::close(signalPipe[1]);
    signalPipe[1] = -1;
    threads->signalThread.join();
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
    if (initialize(argc, argv) < 0 || stopRequested.load()) {
        dprintfx(D_ALWAYS, 0, "%s: initialize failed; exiting.\n", myName());
        Thread::loseControl();
        return exitStatus != 0 ? exitStatus : 1;
    }
    KwNetProcess* kw = dynamic_cast<KwNetProcess*>(this);
    if (config() < 0) {
        dprintfx(D_ALWAYS, 0, "%s: config failed; exiting.\n", myName());
        Thread::loseControl();
        return 1;
    }
    if (kw != nullptr) {
        kw->readSkeletonSettings();
        if (kw->checkCommOption() < 0) {
            Thread::loseControl();
            return 1;
        }
        // The identity and the log come before the signals: a daemon that
        // changes its effective ids opens its log as the account it keeps.
        kw->init_userid();
        kw->init_printer(KW_PRINTER_DAEMON_LOG);
    }
    set_sigs();
    if (kw != nullptr) {
        struct SetUp {
            const char* name;
            int (KwNetProcess::*hook)();
        };
        static const SetUp setUps[] = {{"do_sec_setup", &KwNetProcess::do_sec_setup},
                                       {"init_spool", &KwNetProcess::init_spool},
                                       {"init_execute", &KwNetProcess::init_execute},
                                       {"init_accounting", &KwNetProcess::init_accounting},
                                       {"init_queues", &KwNetProcess::init_queues}};
        for (const SetUp& u : setUps) {
            if ((kw->*u.hook)() < 0) {
                dprintfx(D_ALWAYS, 0, "%s: %s failed; exiting.\n", myName(), u.name);
                Thread::loseControl();
                return 1;
            }
        }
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
    return registerCommand(code, name, run, CommandPrivilege::UNCLASSIFIED);
}

int NetProcess::registerCommand(int code, const char* name, CommandRunFn run, const CommandPrivilege& who)
{
    if (cmdTable == nullptr) cmdTable = new CommandTable();
    return cmdTable->registerCommand(code, name, run, who);
}

int NetProcess::registerCommands(const CommandRegistration* rows, size_t count)
{
    int n = 0;
    for (size_t i = 0; i < count; i++) {
        const CommandRegistration& r = rows[i];
        n += registerCommand(r.code, r.name, r.run, r.who) ? 1 : 0;
    }
    return n;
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
    Thread::origin_thread->signal_setup(SIGPIPE);
}

void NetProcess::startThreads()
{
    startStreamConnectionThread();
    startDgramConnectionThread();
    startUnixConnectionThread();
    startUnixDgramConnectThread();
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
    // Several connection threads may ask first at once.
    static std::mutex first;
    std::lock_guard<std::mutex> g(first);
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
    peerAddresses->add(host, numeric.chars());
}

namespace {

// The sending address of a stream: the peer of its socket, or the address
// a datagram came from. 0 when it has none.
int sender_address(KwStream& s, struct sockaddr_storage& ss)
{
    std::memset(&ss, 0, sizeof(ss));
    if (s.isMemory()) {
        const struct sockaddr* sa = s.peerAddress();
        if (sa == nullptr || s.peerAddressLength() == 0 || s.peerAddressLength() > sizeof(ss)) return 0;
        std::memcpy(&ss, sa, s.peerAddressLength());
        return 1;
    }
    int fd = s.get_fd();
    socklen_t len = sizeof(ss);
    return fd >= 0 && getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0 ? 1 : 0;
}

// The numeric sending address of a stream; empty when it has none or is a
// Unix-domain peer.
std::string sender_numeric(KwStream& s)
{
    struct sockaddr_storage ss;
    if (!sender_address(s, ss) || ss.ss_family == AF_UNIX) return std::string();
    string numeric = kw_numeric_address(reinterpret_cast<const struct sockaddr*>(&ss));
    return numeric.empty() ? std::string() : std::string(numeric.chars());
}

}  // namespace

int NetProcess::peerIsLocal(KwStream& s)
{
    Identity::Source src = s.identity().source();
    if (src == Identity::PEERCRED || src == Identity::PROCESS) return 1;
    struct sockaddr_storage ss;
    if (!sender_address(s, ss)) return 0;
    if (ss.ss_family == AF_UNIX) return 1;
    return kw_address_is_local(reinterpret_cast<const struct sockaddr*>(&ss));
}

int NetProcess::peerIsHost(KwStream& s, const char* host)
{
    if (host == nullptr || host[0] == '\0') return 0;
    int local = -1;
    return senderIsHost(s, sender_numeric(s), local, host);
}

int NetProcess::senderIsHost(KwStream& s, const std::string& numeric, int& local, const char* host)
{
    if (host == nullptr || host[0] == '\0') return 0;
    if (!numeric.empty() && peerAddresses->holds(host, numeric)) return 1;
    // A sender on this machine is the named host when the name is this
    // machine's.
    if (local < 0) local = peerIsLocal(s);
    return local && Machine::nameCompare(host, hostName()) == 0 ? 1 : 0;
}

int NetProcess::commandPeerFits(CommandPrivilege::Peer rule, KwStream& s, Machine*)
{
    ConfigStore& c = ConfigStore::instance();
    switch (rule) {
    case CommandPrivilege::PEER_ANY_HOST: return 1;
    case CommandPrivilege::PEER_LOCAL: return peerIsLocal(s);
    // The sender's address is read once for all the names of a list, not
    // once for every name: the machine list of a large cluster is long.
    case CommandPrivilege::PEER_CENTRAL_MANAGER: {
        const std::string numeric = sender_numeric(s);
        int local = -1;
        for (const std::string& n : c.get_list("CENTRAL_MANAGER_LIST"))
            if (senderIsHost(s, numeric, local, n.c_str())) return 1;
        return 0;
    }
    case CommandPrivilege::PEER_CLUSTER:
    case CommandPrivilege::PEER_CLUSTER_OR_STEP_MACHINE:
    case CommandPrivilege::PEER_SCHEDD: {
        if (peerIsLocal(s)) return 1;
        const std::string numeric = sender_numeric(s);
        int local = 0;
        for (const char* list : {"MACHINE_LIST", "CENTRAL_MANAGER_LIST"})
            for (const std::string& n : c.get_list(list))
                if (senderIsHost(s, numeric, local, n.c_str())) return 1;
        return 0;
    }
    case CommandPrivilege::PEER_REMOTE_CLUSTER: return remoteClusterOfPeer(s);
    }
    return 0;
}

int NetProcess::remoteClusterOfPeer(KwStream& s)
{
    string named = s.peerCluster();
    s.setPeerCluster("");
    string here = localClusterName();
    if (here.empty()) return 0;
    int tls = s.identity().source() == Identity::TLS;
    // Over TLS the handshake named the cluster (its certificate); the
    // sender must still speak from one of its hosts.
    if (tls && (named.empty() || named == here)) return 0;
    const std::string numeric = sender_numeric(s);
    int local = -1;
    for (KwMCluster* c : KwMCluster::allRegistered()) {
        int fits = 0;
        if (!(c->name == here) && (!tls || c->name == named)) {
            for (const Vector<string>* list : {&c->inbound_hosts, &c->outbound_hosts})
                for (int i = 0; i < list->size() && !fits; i++)
                    if (senderIsHost(s, numeric, local, KwMCluster::hostOfWord((*list)[i]).chars())) fits = 1;
            // The cluster's central manager is one of its daemons too.
            if (!fits && !c->cmName.empty() && senderIsHost(s, numeric, local, c->cmName.chars())) fits = 1;
        }
        if (fits && s.peerCluster().empty()) s.setPeerCluster(c->name.chars());
        c->rel_ref("std::vector<KwMCluster*> KwMCluster::allRegistered()");
    }
    return s.peerCluster().empty() ? 0 : 1;
}

const char* NetProcess::commandRefusal(const CommandTableEntry& e, KwStream& s, Machine* m)
{
    const Identity& who = s.identity();
    switch (e.privilege.kind) {
    case CommandPrivilege::KIND_UNCLASSIFIED: return nullptr;
    case CommandPrivilege::KIND_USER_REQUEST:
    case CommandPrivilege::KIND_QUERY: return who.valid() ? nullptr : "needs an authenticated sender";
    case CommandPrivilege::KIND_DAEMON_ONLY: break;
    }
    if (!who.valid() || !privilegedUid(static_cast<unsigned int>(who.uid())))
        return "is sent by daemons only";
    if (!commandPeerFits(e.privilege.peer, s, m)) {
        switch (e.privilege.peer) {
        case CommandPrivilege::PEER_LOCAL: return "is sent only by a daemon of this machine";
        case CommandPrivilege::PEER_CENTRAL_MANAGER: return "is sent only by the central manager";
        case CommandPrivilege::PEER_SCHEDD: return "is sent only by a job queue daemon";
        case CommandPrivilege::PEER_REMOTE_CLUSTER: return "is sent only by a daemon of a configured remote cluster";
        default: return "is sent only by a daemon of the cluster";
        }
    }
    return nullptr;
}

string NetProcess::hostForAddress(const struct sockaddr* sa)
{
    string host;
    if (kw_host_of_address(sa, host)) return host;
    return kw_address_text(sa);
}

namespace {

// The effective users setEuid found, latest last, and whether it switched.
struct EuidSwitch {
    uid_t was;
    int switched;
};
thread_local std::vector<EuidSwitch> t_euid_switches;

}  // namespace

int NetProcess::setEuid(unsigned int uid)
{
    uid_t was = geteuid();
    int switched = was != static_cast<uid_t>(uid);
    t_euid_switches.push_back({was, switched});
    if (!switched)
        return 0;
    return seteuid(static_cast<uid_t>(uid)) == 0 ? 0 : -1;
}

int NetProcess::unsetEuid()
{
    if (t_euid_switches.empty())
        return 0;
    EuidSwitch last = t_euid_switches.back();
    t_euid_switches.pop_back();
    if (!last.switched)
        return 0;
    return seteuid(last.was) == 0 ? 0 : -1;
}

int NetProcess::openUnixSocket(const string& path, uid_t owner, gid_t group, int& fd)
{
    fd = -1;
    if (path.length() >= static_cast<int>(sizeof(((struct sockaddr_un*)nullptr)->sun_path))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (setEuid(0) != 0) {
        int e = errno;
        unsetEuid();
        errno = e;
        return -1;
    }
    // The directory (COMM) may be writable by the administrative account:
    // the socket gets its mode and owner without anything done through its
    // path, so a link put there is replaced, never followed.
    int rc = -1;
    int err = 0;
    string why;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
    } else if (kw_unix_bind(fd, path.chars(), 0600, owner, group, 1, why) != 0 || ::listen(fd, 16) != 0) {
        err = errno;
        dprintfx(D_FULLDEBUG, 0, "%s: cannot open the Unix-domain socket %s: %s\n", dprintf_command(), path.chars(),
                 why.empty() ? std::strerror(err) : why.chars());
        close(fd);
        fd = -1;
    } else {
        rc = 0;
    }
    unsetEuid();
    errno = err;
    return rc;
}

int NetProcess::isLoopback(const struct sockaddr* sa)
{
    if (sa == nullptr) return 0;
    if (sa->sa_family == AF_INET)
        return ntohl(reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr) == INADDR_LOOPBACK;
    if (sa->sa_family == AF_INET6) {
        const struct in6_addr& a = reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return 1;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            return a.s6_addr[12] == 127 && a.s6_addr[13] == 0 && a.s6_addr[14] == 0 && a.s6_addr[15] == 1;
    }
    return 0;
}

Machine* NetProcess::machineForPeer(const struct sockaddr* sa, int local)
{
    if (local) return kw_machine_for_host(hostName());
    // A sending address that the configuration gives to a machine (several
    // daemons on one host each have their own) names that machine.
    Machine* m = kw_machine_for_address(sa);
    if (m != nullptr) return m;
    // A loopback peer is this host: it is known by the host's own name (the
    // name the configuration lists), not by what the reverse lookup of the
    // loopback address answers (localhost).
    string host = isLoopback(sa) ? string(hostName()) : hostForAddress(sa);
    if (host.empty()) host = "unknown";
    m = kw_machine_for_host(host.chars());
    if (m != nullptr) {
        string text = kw_address_text(sa);
        if (!text.empty()) kw_machine_add_address(host.chars(), text.chars());
    }
    return m;
}

int NetProcess::connectionSerial() { return t_connection_serial; }

void NetProcess::setConnectionLimits(const ConnectionLimits& l)
{
    std::lock_guard<std::mutex> g(threads->mtx);
    limits = l;
    if (limits.total < 1) limits.total = 1;
    if (limits.reserved < 0) limits.reserved = 0;
    // At most a quarter of the slots are kept back, so that a small daemon
    // still has room for everyone.
    if (limits.reserved > limits.total / 4) limits.reserved = limits.total / 4;
    if (limits.perPeer < 1) limits.perPeer = 1;
    if (limits.authTimeoutMs < 100) limits.authTimeoutMs = 100;
    if (limits.firstRecordMs < 0) limits.firstRecordMs = 0;
}

NetProcess::ConnectionLimits NetProcess::connectionLimits() const
{
    std::lock_guard<std::mutex> g(threads->mtx);
    return limits;
}

void NetProcess::setMaxConnections(int n)
{
    ConnectionLimits l = connectionLimits();
    l.total = n;
    setConnectionLimits(l);
}

int NetProcess::openConnectionCount()
{
    std::lock_guard<std::mutex> g(threads->mtx);
    return threads->connectionThreads;
}

int NetProcess::privilegedUid(unsigned int uid)
{
    return uid == 0 || uid == static_cast<unsigned int>(geteuid()) || uid == static_cast<unsigned int>(getuid());
}

void NetProcess::logRefusal(KwRateLimiter& limiter, const string& peerText, const char* reason)
{
    // A flood of refusals must not flood the log: one line per peer and
    // window, with the count of those left out.
    int suppressed = 0;
    if (!limiter.admit(std::string(peerText.chars()), suppressed)) return;
    if (suppressed == 0)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 2, "%1$s: Connection from %2$s refused: %3$s\n", dprintf_command(),
                 peerText.chars(), reason);
    else
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 14,
                 "%1$s: Connection from %2$s refused: %3$s (%4$d more refusals from this address not logged "
                 "since the last one logged)\n",
                 dprintf_command(), peerText.chars(), reason, suppressed);
}

int NetProcess::takeSlot(ConnectionStart& cs, ListenInfo* li)
{
    // Who the peer is before any credential, where the kernel knows it: the
    // uid of a Unix-domain peer, and of a TCP peer on this host (the owner
    // of its socket). Such a peer is counted by its uid on every endpoint;
    // any other TCP peer by its sending address.
    int uidKnown = 0;
    uid_t uid = static_cast<uid_t>(-1);
    string peerText;
    if (cs.unixDomain) {
        struct ucred cred;
        socklen_t clen = sizeof(cred);
        std::memset(&cred, 0, sizeof(cred));
        if (getsockopt(cs.fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
            ::close(cs.fd);
            return 0;
        }
        uid = cred.uid;
        uidKnown = 1;
        peerText.sprintf("local uid %u on %s", static_cast<unsigned int>(uid), li->identity()->chars());
    } else {
        const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(&cs.peer);
        if (kw_address_is_local(sa) && kw_tcp_local_peer_uid(cs.fd, &uid)) {
            uidKnown = 1;
            peerText.sprintf("local uid %u on %s", static_cast<unsigned int>(uid), li->identity()->chars());
        } else {
            peerText = kw_address_text(sa);
        }
    }
    int privileged = uidKnown && privilegedUid(static_cast<unsigned int>(uid));
    if (uidKnown)
        cs.peerKey = "uid " + std::to_string(static_cast<unsigned int>(uid));
    else
        cs.peerKey = peerText.chars();
    const char* refusal = nullptr;
    {
        std::lock_guard<std::mutex> g(threads->mtx);
        int& held = threads->peerSlots[cs.peerKey];
        int general = threads->connectionThreads - threads->reservedInUse;
        int probationLimit = limits.reserved / 2;
        cs.peerCount = PEER_COUNTED;
        if (!privileged && held >= limits.perPeer) {
            // A TCP peer the kernel does not name may be a machine whose
            // daemons and starters all speak from one address: once one of
            // its connections has proved a privileged user, up to a quarter
            // of all slots more wait for their credential (at least the
            // per-peer limit), and stay only if it is a privileged one.
            auto proven = threads->provenPeers.find(cs.peerKey);
            if (!uidKnown && proven != threads->provenPeers.end() && steady_ms() - proven->second < kProvenPeerMs &&
                threads->beyondSlots[cs.peerKey] < std::max(limits.perPeer, limits.total / 4))
                cs.peerCount = PEER_BEYOND;
            else
                refusal = "too many connections from this peer";
        }
        if (refusal != nullptr) {
            // counted nowhere
        } else if (general < limits.total - limits.reserved) {
            cs.reservedSlot = 0;
        } else if (threads->reservedInUse < limits.reserved && privileged) {
            cs.reservedSlot = 1;
        } else if (threads->reservedInUse < limits.reserved && !uidKnown &&
                   static_cast<int>(threads->peersOnProbation.size()) < probationLimit &&
                   threads->peersOnProbation.count(cs.peerKey) == 0) {
            // A TCP peer of another host is known only once it has
            // authenticated: it may take one reserved slot at a time, and
            // loses it unless it proves privileged.
            cs.reservedSlot = 2;
            threads->peersOnProbation.insert(cs.peerKey);
        } else {
            refusal = "all connection slots are in use";
        }
        if (refusal == nullptr) {
            // A peer that holds many slots, or one on probation, has less
            // time to present its credential.
            if (!privileged && (cs.reservedSlot == 2 || (limits.perPeer > 1 && held >= limits.perPeer / 2)))
                cs.authTimeoutMs = std::max(100, limits.authTimeoutMs / 4);
            if (cs.peerCount == PEER_BEYOND)
                threads->beyondSlots[cs.peerKey]++;
            else
                held++;
            threads->connectionThreads++;
            if (cs.reservedSlot) threads->reservedInUse++;
            threads->openConnections.insert(cs.fd);
        }
        if (held == 0) threads->peerSlots.erase(cs.peerKey);
        auto beyond = threads->beyondSlots.find(cs.peerKey);
        if (beyond != threads->beyondSlots.end() && beyond->second == 0) threads->beyondSlots.erase(beyond);
    }
    if (refusal != nullptr) {
        ::close(cs.fd);
        logRefusal(*streamRefusals, peerText, refusal);
        return 0;
    }
    return 1;
}

int NetProcess::settlePeerCount(int privileged, string& why)
{
    ConnectionStart* cs = static_cast<ConnectionStart*>(t_start);
    if (cs == nullptr || cs->peerCount == PEER_APART) return 1;
    if (!privileged) {
        if (cs->peerCount != PEER_BEYOND) return 1;
        why = "too many connections from this peer";
        return 0;
    }
    // A daemon's or an administrator's connection no longer counts against
    // the ordinary users of its peer, and the peer may go beyond its limit.
    std::lock_guard<std::mutex> g(threads->mtx);
    if (!cs->unixDomain && cs->peerKey.compare(0, 4, "uid ") != 0) {
        long long now = steady_ms();
        if (threads->provenPeers.size() >= kProvenPeersKept) {
            for (auto p = threads->provenPeers.begin(); p != threads->provenPeers.end();)
                p = now - p->second >= kProvenPeerMs ? threads->provenPeers.erase(p) : std::next(p);
        }
        if (threads->provenPeers.size() < kProvenPeersKept) threads->provenPeers[cs->peerKey] = now;
    }
    std::map<std::string, int>& counts = cs->peerCount == PEER_BEYOND ? threads->beyondSlots : threads->peerSlots;
    auto it = counts.find(cs->peerKey);
    if (it != counts.end() && --it->second <= 0) counts.erase(it);
    cs->peerCount = PEER_APART;
    return 1;
}

void NetProcess::releaseSlot(const ConnectionStart& cs)
{
    // under threads->mtx
    std::map<std::string, int>* counts = cs.peerCount == PEER_COUNTED  ? &threads->peerSlots
                                         : cs.peerCount == PEER_BEYOND ? &threads->beyondSlots
                                                                       : nullptr;
    if (counts != nullptr) {
        auto it = counts->find(cs.peerKey);
        if (it != counts->end() && --it->second <= 0) counts->erase(it);
    }
    if (cs.reservedSlot) threads->reservedInUse--;
    if (cs.reservedSlot == 2) threads->peersOnProbation.erase(cs.peerKey);
    threads->connectionThreads--;
}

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
        if (Thread::run_signal_handler(sig)) continue;   // a handler of the thread machinery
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

int NetProcess::startTlsConnectionThread(InetListenInfo* li)
{
    if (li == nullptr) return -1;
    li->tls = 1;
    return startStreamConnectionThread(li);
}

FileDesc* NetProcess::acceptTls(int fd, int, Identity&, string&, string& why)
{
    why = "this program has no TLS";
    ::close(fd);
    return nullptr;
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

int NetProcess::startUnixListener(UnixListenInfo& li, const char* path, int datagram)
{
    if (path == nullptr || path[0] == '\0') return -1;
    string err;
    int fd = datagram ? kw_unix_dgram_bind(path, err) : kw_unix_listen(path, 128, err);
    if (fd < 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 11, "%1$s: Cannot listen on Unix-domain socket %2$s: %3$s\n",
                 dprintf_command(), path, err.chars());
        return -1;
    }
    if (li.path != nullptr) std::free(li.path);
    li.path = strdup(path);
    li.descriptor = fd;
    li.socket = new FileDesc(fd);
    li.ident.sprintf("path %s", path);
    li.state = 1;
    std::lock_guard<std::mutex> g(threads->mtx);
    if (threads->wakePipe[0] < 0 && pipe(threads->wakePipe) != 0) return -1;
    UnixListenInfo* lp = &li;
    if (datagram)
        threads->listeners.emplace_back([this, lp] { unixDgramLoop(lp); });
    else
        threads->listeners.emplace_back([this, lp] { acceptUnixConnection(lp); });
    return 0;
}

int NetProcess::startUnixConnectionThread() { return startUnixListener(unixListener, netprocessUnixPath(), 0); }

int NetProcess::startUnixDgramConnectThread()
{
    return startUnixListener(unixDgramListener, netprocessUnixDgramPath(), 1);
}

void NetProcess::unixDgramLoop(UnixListenInfo* li)
{
    int fd = li->socket ? li->socket->fd() : -1;
    std::vector<char> buf(65536);
    while (fd >= 0 && !stopRequested.load()) {
        if (!waitDatagram(fd, threads->wakePipe[0])) break;
        struct iovec iov;
        iov.iov_base = buf.data();
        iov.iov_len = buf.size();
        union {
            char space[CMSG_SPACE(sizeof(struct ucred))];
            struct cmsghdr align;
        } control;
        struct msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof(control.space);
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n <= 0) continue;
        const struct ucred* cred = nullptr;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len == CMSG_LEN(sizeof(struct ucred)))
                cred = reinterpret_cast<const struct ucred*>(CMSG_DATA(c));
        if (cred == nullptr || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
            logRefusal(*dgramRefusals, string(li->identity()->chars()), "a datagram without the sender's credentials");
            continue;
        }
        serveUnixDatagram(buf.data(), static_cast<int>(n), cred->uid, cred->gid, cred->pid);
    }
    li->state = 2;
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
        // An answer in several records (a status code, then a file) is not
        // held back for the acknowledgement of the first: the connecting
        // side sends without delay too.
        if (!unixDomain) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        ConnectionStart* cs = new ConnectionStart{this, fd, peer, unixDomain, std::string(), 0, 0};
        if (!unixDomain) cs->tls = static_cast<InetListenInfo*>(li)->tls;
        if (!takeSlot(*cs, li)) {
            delete cs;
            continue;
        }
        int rc = Thread::start(Thread::default_attrs, &NetProcess::connectionThread, cs, 0, "connection");
        if (rc < 0) {
            {
                std::lock_guard<std::mutex> g(threads->mtx);
                threads->openConnections.erase(fd);
                releaseSlot(*cs);
                threads->cv.notify_all();
            }
            delete cs;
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
    t_reserved_slot = cs->reservedSlot;
    t_auth_timeout_ms = cs->authTimeoutMs;
    t_tls_connection = cs->tls;
    t_start = cs;
    self->serveConnection(cs->fd, cs->peer, cs->unixDomain);
    t_start = nullptr;
    t_tls_connection = 0;
    cs->reservedSlot = t_reserved_slot;   // 1 once a peer on probation proved privileged
    t_reserved_slot = 0;
    t_auth_timeout_ms = 0;
    std::lock_guard<std::mutex> g(self->threads->mtx);
    self->releaseSlot(*cs);
    self->threads->cv.notify_all();
    delete cs;
}

void NetProcess::dgramLoop(InetListenInfo* li)
{
    int fd = li->socket ? li->socket->fd() : -1;
    std::vector<char> buf(65536);
    while (fd >= 0 && !stopRequested.load()) {
        if (!waitDatagram(fd, threads->wakePipe[0])) break;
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
    unixDgramListener.close();
    if (unixListener.path != nullptr) unlink(unixListener.path);
    if (unixDgramListener.path != nullptr) unlink(unixDgramListener.path);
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
    string reason;
    ConnectionLimits lim = connectionLimits();
    // The credential has a time limit of its own.
    int authMs = t_auth_timeout_ms > 0 ? t_auth_timeout_ms : lim.authTimeoutMs;
    FileDesc* sock = nullptr;
    Identity tlsWho;
    string tlsCluster;
    if (t_tls_connection) {
        // The TLS handshake is the credential: its socket object carries
        // the connection from here on.
        sock = acceptTls(fd, authMs, tlsWho, tlsCluster, reason);
        if (SslFileDesc* tls = dynamic_cast<SslFileDesc*>(sock)) {
            std::mutex& m = threads->mtx;
            std::set<int>& open = threads->openConnections;
            tls->setCloseHook([&m, &open](int closed) {
                std::lock_guard<std::mutex> g(m);
                open.erase(closed);
            });
        }
        if (sock == nullptr) {
            {
                std::lock_guard<std::mutex> g(threads->mtx);
                threads->openConnections.erase(fd);
            }
            logRefusal(*streamRefusals, peerText, reason.chars());
            t_connection_serial = 0;
            return;
        }
    } else {
        sock = new ServedSocket(fd, threads->mtx, threads->openConnections);
    }
    sock->setTimeout(idleTimeoutSec > 0 ? idleTimeoutSec * 1000 : 0);
    sock->setReadDeadline(recordDeadlineMs);
    KwStream stream(sock, XDR_DECODE);

    int shook = 1;
    if (t_tls_connection) {
        stream.setIdentity(tlsWho);
        stream.setPeerCluster(tlsCluster.chars());
    } else {
        shook = kw_server_handshake(stream, unixDomain ? KW_CONN_UNIX : KW_CONN_TCP, reason, authMs);
    }
    sock->endRead();
    // A reserved slot is kept only for a peer whose credential names a
    // privileged user.
    if (shook && t_reserved_slot != 0) {
        if (!privilegedUid(static_cast<unsigned int>(stream.identity().uid()))) {
            shook = 0;
            reason = "the free connection slots are kept for administrators and daemons";
        } else if (t_reserved_slot == 2) {
            // Proven privileged: the address may put another peer on probation.
            std::lock_guard<std::mutex> g(threads->mtx);
            threads->peersOnProbation.erase(std::string(peerText.chars()));
            t_reserved_slot = 1;
        }
    }
    if (shook && !settlePeerCount(privilegedUid(static_cast<unsigned int>(stream.identity().uid())), reason))
        shook = 0;
    if (!shook) {
        logRefusal(*streamRefusals, peerText, reason.chars());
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
    // The first transaction must begin soon: a connection that holds a slot
    // and sends nothing is closed after the short first-record time.
    if (lim.firstRecordMs > 0 && (idleTimeoutSec <= 0 || lim.firstRecordMs < idleTimeoutSec * 1000))
        sock->setTimeout(lim.firstRecordMs);
    runTransactions(stream, m);
    if (self) self->machine(nullptr);
    stream.closeSocket();
    kw_machine_release(m);
    t_connection_serial = 0;
}

void NetProcess::runTransactions(KwStream& s, Machine* m)
{
    FileDesc* sock = s.socket();
    int begun = 0;
    // Set after each transaction: a sender may close its exchange with an
    // empty record (the execution daemon's status report does). One empty
    // record there is read as the end of the transaction before it, and the
    // connection goes on with the next one; anything else that is not a
    // route word still ends the connection.
    int mayEnd = 0;
    while (!stopRequested.load()) {
        s.decode();
        unsigned int route = 0;
        int version = 0;
        int first = sock != nullptr && !begun;
        unsigned long readFailures = s.connectionReadFailures();
        if (!xdr_u_int(s.xdr(), &route)) {
            if (mayEnd && s.connectionReadFailures() == readFailures && s.skiprecord()) {
                mayEnd = 0;
                continue;
            }
            if (first && errno == ETIMEDOUT)
                logRefusal(*streamRefusals, string(kw_machine_name(m)), "no transaction began in time");
            break;   // peer gone
        }
        if (first) {
            begun = 1;
            sock->setTimeout(idleTimeoutSec > 0 ? idleTimeoutSec * 1000 : 0);
        }
        if (!xdr_int(s.xdr(), &version)) break;
        int code = static_cast<int>(route & 0xFFFFFFu);
        if (code == CMD_EOTCmd) {
            s.skiprecord();
            break;
        }
        int rc = dispatch(s, m, route, version);
        // A handler may have handed the connection on (the execution
        // daemon's socket hand-offs): the stream then holds no socket.
        sock = s.socket();
        // The next transaction's clock starts with its first byte.
        if (sock != nullptr) sock->endRead();
        if (!rc) break;
        mayEnd = 1;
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
    // The sender must be one the command's class admits: else it is
    // answered as an unknown code is, with nothing executed. A connection
    // of the TLS listener serves the codes of other clusters' daemons only.
    const char* refusal = nullptr;
    if (s.identity().source() == Identity::TLS && e->privilege.peer != CommandPrivilege::PEER_REMOTE_CLUSTER)
        refusal = "is not served on the TLS listener of other clusters";
    else
        refusal = commandRefusal(*e, s, m);
    if (refusal != nullptr) {
        const Identity& who = s.identity();
        string peerText;
        peerText.sprintf("%s (uid %d) at %s", who.valid() ? who.getIdentity() : "an unauthenticated sender",
                         who.valid() ? static_cast<int>(who.uid()) : -1, kw_machine_name(m));
        string reason;
        reason.sprintf("%s (%d) %s", e->name.chars(), code, refusal);
        logRefusal(s.isMemory() ? *dgramRefusals : *streamRefusals, peerText, reason.chars());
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
        logRefusal(*dgramRefusals, peerText, reason.chars());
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

void NetProcess::serveUnixDatagram(const char* buf, int len, unsigned int uid, unsigned int gid, int pid)
{
    string peerText;
    peerText.sprintf("local uid %u", uid);
    // The same checks as for a Unix-domain stream: a credential the kernel
    // gives, of a user of this host; then only this daemon's own senders.
    struct passwd pw;
    struct passwd* res = nullptr;
    char pwbuf[4096];
    if (pid <= 0 || getpwuid_r(uid, &pw, pwbuf, sizeof(pwbuf), &res) != 0 || res == nullptr) {
        logRefusal(*dgramRefusals, peerText, "the sender has no user on this host");
        return;
    }
    if (!privilegedUid(uid)) {
        logRefusal(*dgramRefusals, peerText, "the sender is not an administrator or daemon of this process");
        return;
    }
    datum d;
    d.dptr = static_cast<char*>(std::malloc(len > 0 ? len : 1));
    if (d.dptr == nullptr) return;
    std::memcpy(d.dptr, buf, len);
    d.dsize = len;
    {
        KwStream s(&d, XDR_DECODE);
        Identity who;
        who.set(Identity::PEERCRED, uid, gid, res->pw_name, hostName());
        s.setIdentity(who);
        Machine* m = machineForPeer(nullptr, 1);
        if (m != nullptr) {
            kw_trans_count(m, 0);
            unsigned int route = 0;
            int version = 0;
            if (xdr_u_int(s.xdr(), &route) && xdr_int(s.xdr(), &version) && (route & 0xFFFFFFu) != CMD_EOTCmd)
                dispatch(s, m, route, version);
            kw_machine_release(m);
        }
    }
    std::free(d.dptr);
}

// ---------------------------------------------------------------- KwNetProcess

KwNetProcess::KwNetProcess()
    : configLock(1, 0), negotiatorQueue(nullptr), collectorQueue(nullptr), localStartdQueue(nullptr),
      optionLetters("fcC"), foregroundFlag(0),
      drainFlag(0), adminUidNum(-1), adminGidNum(-1)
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

KwNetProcess::~KwNetProcess()
{
    endClusterLink();
    // The local execution daemon's queue is this process's own.
    disableLocalStartdQueue();
    if (cmRecord) cmRecord->rel_ref("KwNetProcess::~KwNetProcess");
}

// ---------------------------------------------------------------- the central manager

std::pair<int, int> KwNetProcess::cmTimesFor(int heartbeat, int timeout)
{
    int hb = heartbeat <= 0 ? 300 : heartbeat;
    int to = timeout <= 0 ? 6 * hb : timeout * hb;
    return {hb, to};
}

void KwNetProcess::setNegotiatorQueue(MachineQueue* q)
{
    negotiatorQueue = q;
    watchCentralManager(q);
}

void KwNetProcess::setCollectorQueue(MachineQueue* q)
{
    collectorQueue = q;
    watchCentralManager(q);
}

void KwNetProcess::followCentralManager(MachineQueue* q)
{
    std::lock_guard<std::mutex> g(cmMutex);
    if (q && std::find(cmFollowers.begin(), cmFollowers.end(), q) == cmFollowers.end()) cmFollowers.push_back(q);
}

void KwNetProcess::watchCentralManager(MachineQueue* q)
{
    if (q) q->setUnreachableWatch([this](MachineQueue& from, int seconds) { centralManagerSilent(from, seconds); });
}

void KwNetProcess::centralManagerSilent(MachineQueue& q, int seconds)
{
    int threshold = cmTimeoutSeconds.load();
    if (seconds <= threshold) return;
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    {
        // One call per threshold period, whichever queue notices first.
        std::lock_guard<std::mutex> g(cmMutex);
        if (lastRecoveryMs != 0 && now - lastRecoveryMs < static_cast<long long>(threshold) * 1000) return;
        lastRecoveryMs = now;
    }
    cmRecovery(q.destName(), seconds);
}

void KwNetProcess::cmChange(string host)
{
    std::vector<MachineQueue*> queues;
    Machine* m = host.empty() ? nullptr : Machine::get_machine(host.chars());
    {
        std::lock_guard<std::mutex> g(cmMutex);
        cmInForce = host;
        if (cmRecord) cmRecord->rel_ref("KwNetProcess::cmChange");
        cmRecord = m;
        lastRecoveryMs = 0;
        queues = cmFollowers;
    }
    queues.push_back(negotiatorQueue);
    queues.push_back(collectorQueue);
    std::sort(queues.begin(), queues.end());
    queues.erase(std::unique(queues.begin(), queues.end()), queues.end());
    for (MachineQueue* q : queues)
        if (q) q->retarget(host.chars(), "", q->port(), m);
}

string KwNetProcess::centralManager()
{
    std::lock_guard<std::mutex> g(cmMutex);
    return cmInForce;
}

void KwNetProcess::form_logfilename(string& name)
{
    name = logStem.empty() ? "" : ConfigStore::instance().get_string((logStem + "_LOG").c_str()).c_str();
}

int KwNetProcess::init_printer(int mode)
{
    string name;
    form_logfilename(name);
    if (!name.empty()) {
        Printer* cur = Printer::defPrinter();
        PrinterObj* out = cur != nullptr ? cur->printerObj() : nullptr;
        const char* curName = out != nullptr ? out->getName() : nullptr;
        // A daemon that opened its log itself (or a second call) keeps it.
        if (curName == nullptr || name != curName) {
            KwPrinter* p = new KwPrinter();
            DaemonLog log;
            log.file = name.chars();
            log.debugFlags = get_debugflags();
            log.maxSize = get_max_log_size();
            log.truncateOnOpen = get_trunc_on_open();
            log.bufferSize = get_max_logbuffer_size();
            if (!p->initialize(mode, log)) {
                delete p;
                dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 203,
                         "%1$s: Cannot open the log file %2$s; the log stays where it was.\n", dprintf_command(),
                         name.chars());
                return -1;
            }
            p->catalog("vorax.cat", myName(), 0);
            Printer::setDefPrinter(p);
        }
    }
    return init_log();
}

const char* KwNetProcess::get_debugflags()
{
    if (logStem.empty()) return nullptr;
    debugFlagsText = ConfigStore::instance().get_string((logStem + "_DEBUG").c_str());
    return debugFlagsText.c_str();
}

long KwNetProcess::get_max_log_size()
{
    if (logStem.empty()) return 0;
    return static_cast<long>(ConfigStore::instance().get_int64(("MAX_" + logStem + "_LOG").c_str(), 67108864));
}

long KwNetProcess::get_max_logbuffer_size()
{
    return logStem.empty() ? 0 : ConfigStore::instance().get_int((logStem + "_LOG_BUFFER_SIZE").c_str(), 0);
}

int KwNetProcess::get_trunc_on_open()
{
    return logStem.empty() ? 0 : ConfigStore::instance().get_bool(("TRUNC_" + logStem + "_LOG_ON_OPEN").c_str(), 0);
}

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

int KwNetProcess::check_path_permissions(string const& path, unsigned int uid, unsigned int mode)
{
    struct stat st;
    const char* why = nullptr;
    if (lstat(path.chars(), &st) != 0)
        why = std::strerror(errno);
    else if (S_ISLNK(st.st_mode))
        why = "it is a symbolic link";
    else if (st.st_uid != uid)
        why = "it has another owner";
    else if ((st.st_mode & 07777 & ~mode & 0077) != 0)
        why = "its mode grants more than allowed";
    if (why == nullptr) return 0;
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 204,
             "%1$s: The path %2$s must be owned by uid %3$d with no permission beyond %4$04o: %5$s.\n",
             dprintf_command(), path.chars(), static_cast<int>(uid), mode, why);
    return -1;
}

void KwNetProcess::setAdminAccount(const char* user)
{
    adminUser = user != nullptr ? user : "";
    adminGroup = "";
    adminHome = "";
    adminUidNum = -1;
    adminGidNum = -1;
    if (adminUser.empty()) return;
    struct passwd pw;
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(adminUser.chars(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 205,
                 "%1$s: The administrative account %2$s given by VORAX_USER is not a user of this machine.\n",
                 dprintf_command(), adminUser.chars());
        return;
    }
    adminUidNum = static_cast<int>(res->pw_uid);
    adminGidNum = static_cast<int>(res->pw_gid);
    adminHome = res->pw_dir != nullptr ? res->pw_dir : "";
    struct group gr;
    struct group* gres = nullptr;
    std::vector<char> gbuf(16384);
    if (getgrgid_r(res->pw_gid, &gr, gbuf.data(), gbuf.size(), &gres) == 0 && gres != nullptr)
        adminGroup = gres->gr_name;
}

int KwNetProcess::init_userid()
{
    // The identity was read with the settings; init_userid itself only
    // makes sure it is there for the daemons that switch to it.
    if (adminUidNum < 0 && !adminUser.empty()) setAdminAccount(adminUser.chars());
    return 0;
}

int KwNetProcess::setAdminEffectiveIds()
{
    if (adminUidNum < 0) return -1;
    int rc = 0;
    if (getegid() != static_cast<gid_t>(adminGidNum) && setegid(static_cast<gid_t>(adminGidNum)) != 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 68,
                 "%1$s: 2539-442 Attention: Cannot set groupid to %2$d(%3$s). Attempting to continue...\n",
                 dprintf_command(), adminGidNum, adminGroup.chars());
        rc = -1;
    }
    if (geteuid() != static_cast<uid_t>(adminUidNum) && seteuid(static_cast<uid_t>(adminUidNum)) != 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 67,
                 "%1$s: 2539-441 Attention: Cannot set userid to %2$d(%3$s). Attempting to continue...\n",
                 dprintf_command(), adminUidNum, adminUser.chars());
        rc = -1;
    }
    return rc;
}

int KwNetProcess::privilegedUid(unsigned int uid)
{
    if (adminUidNum >= 0 && uid == static_cast<unsigned int>(adminUidNum)) return 1;
    return NetProcess::privilegedUid(uid);
}

int KwNetProcess::initialize(int argc, char** argv)
{
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
        progPath = argv[0];
        const char* slash = std::strrchr(argv[0], '/');
        progBase = slash != nullptr ? slash + 1 : argv[0];
    }
    for (int i = 1; i < argc && argv[i] != nullptr; i++) {
        const char* w = argv[i];
        if (w[0] != '-') continue;
        if (std::strcmp(w, "-v") == 0) {
            // The master's version listing runs every daemon with -v.
            kw_print_version(progBase.empty() ? myName() : progBase.chars());
            Printer::setDefPrinter(nullptr);
            std::fflush(nullptr);
            ::_exit(0);
        }
        if (std::strlen(w) != 2 || std::strchr(optionLetters.chars(), w[1]) == nullptr) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 200, "%1$s: Unknown option \"%2$s\".\n", dprintf_command(), w);
            usage();
            NetProcess::exit(1);
            return -1;
        }
        switch (w[1]) {
        case 'f': foregroundFlag = 1; break;
        case 'd': drainFlag = 1; break;
        case 'c':
            if (i + 1 < argc) commOptionDir = argv[++i];
            break;
        case 'C':
            if (i + 1 < argc) coreDir = argv[++i];
            break;
        default: break;
        }
    }
    return 0;
}

void KwNetProcess::usage()
{
    string synopsis;
    for (const char* l = optionLetters.chars(); *l != '\0'; l++) {
        if (!synopsis.empty()) synopsis += " ";
        char word[32];
        std::snprintf(word, sizeof(word), (*l == 'c' || *l == 'C') ? "[-%c <directory>]" : "[-%c]", *l);
        synopsis += word;
    }
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 201, "%1$s: Usage: %2$s %3$s\n", dprintf_command(),
             progBase.empty() ? myName() : progBase.chars(), synopsis.chars());
}

int KwNetProcess::checkCommOption()
{
    if (commOptionDir.empty()) return 0;
    string configured = *commDirectory();
    if (commOptionDir == configured) return 0;
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 202,
             "%1$s: The communication directory \"%2$s\" given with -c differs from the directory \"%3$s\" of the "
             "COMM keyword; exiting.\n",
             dprintf_command(), commOptionDir.chars(), configured.chars());
    return -1;
}

void KwNetProcess::check_orphan()
{
    // Only a daemon its master started (the master always passes -c)
    // belongs to a parent; one started by hand may well run under init.
    if (commOptionDir.empty() || getppid() != 1 || shuttingDown()) return;
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 78, "%1$s: 2539-452 %2$s is orphaned! Exiting...\n", dprintf_command(),
             myName());
    shutdown();
}

void KwNetProcess::configWriteLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
             configLock.state());
    configLock.p();
    dprintfx(D_LOCKING, 0, "%s: Got Configuration write lock, (Current state is %s)\n", fn, configLock.state());
}

void KwNetProcess::configReadLock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", fn,
             configLock.state());
    configLock.pr();
    dprintfx(D_LOCKING, 0, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", fn,
             configLock.state(), configLock.shared_locks());
}

void KwNetProcess::configUnlock(const char* fn)
{
    configLock.v();
    dprintfx(D_LOCKING, 0, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             fn, configLock.state(), configLock.shared_locks());
}

void KwNetProcess::readSkeletonSettings()
{
    // A keyword the configuration does not give keeps the value in force
    // (the default, or what the daemon set).
    ConfigStore& c = ConfigStore::instance();
    ConnectionLimits l = connectionLimits();
    if (c.has("CONNECTION_LIMIT")) l.total = c.get_int("CONNECTION_LIMIT");
    if (c.has("CONNECTION_RESERVED")) l.reserved = c.get_int("CONNECTION_RESERVED");
    if (c.has("CONNECTION_LIMIT_PER_PEER")) l.perPeer = c.get_int("CONNECTION_LIMIT_PER_PEER");
    if (c.has("CONNECTION_AUTH_TIMEOUT")) l.authTimeoutMs = c.get_int("CONNECTION_AUTH_TIMEOUT") * 1000;
    if (c.has("CONNECTION_FIRST_RECORD_TIMEOUT"))
        l.firstRecordMs = c.get_int("CONNECTION_FIRST_RECORD_TIMEOUT") * 1000;
    setConnectionLimits(l);
    if (c.has("VORAX_USER")) {
        std::string admin = c.get_string("VORAX_USER");
        if (admin != adminUser.chars() || adminUidNum < 0) setAdminAccount(admin.c_str());
    }
    cmTimeoutSeconds = cmTimesFor(c.get_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300),
                                  c.get_int("CENTRAL_MANAGER_TIMEOUT", 6))
                           .second;
    // Where this machine's master listens (KwMachine::queueStreamMaster).
    KwMachine::setMasterStreamPort(c.get_int("MASTER_STREAM_PORT", 9616));
}

void KwNetProcess::queueLocalStartd(OutboundTransAction* t, const char* path, int retryLimit)
{
    if (!localStartdQueue) {
        localStartdQueue = new MachineQueue("startd", path);
        localStartdQueue->setRetryLimit(retryLimit);
        localStartdQueue->setBackoff(50, 500);
        localStartdQueue->setAwaitPeerEnd(1);
    }
    localStartdQueue->enQueue(t, nullptr);
    // The queue's sender runs the transaction under the library's thread
    // control; the caller (perhaps inside an inbound transaction) gives it
    // up while it waits.
    kw_thread_lose_control();
    localStartdQueue->drain(-1);
}

void KwNetProcess::disableLocalStartdQueue()
{
    if (!localStartdQueue)
        return;
    localStartdQueue->shutdown();
    delete localStartdQueue;
    localStartdQueue = nullptr;
}

int KwNetProcess::mailAdministrators(const char* subject, const std::vector<std::string>& lines)
{
    string recipients;
    for (const std::string& a : ConfigStore::instance().get_list("VORAX_ADMIN")) {
        recipients += a.c_str();
        recipients += " ";
    }
    LocalMailer m;
    m.initialize(recipients, string(""), string(subject != nullptr ? subject : ""));
    for (const std::string& l : lines) {
        dprintfx(D_ALWAYS, 0, "%s", l.c_str());
        m.append_line("%s", l.c_str());
    }
    return m.send();
}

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
    readSkeletonSettings();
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
