// The daemon skeleton. Every daemon is one object of a class derived from
// KwNetProcess; NetProcess::main drives it through its hooks in one order
// for every daemon:
//
//   initCommandTable, initialize (options), config (which calls
//   init_params), init_userid, init_printer (log file, then init_log),
//   set_sigs, do_sec_setup, init_spool, init_execute, init_accounting,
//   init_queues, init_cm, startThreads, then the main thread waits until
//   the daemon is shut down.
//
// Signals are delivered to one signal thread, which calls the hooks
// (SIGHUP handleSighup, SIGTERM handleSigterm, SIGINT handleSigint, ...)
// for every signal the daemon registered with registerSignal, and the
// handlers registered with Thread::register_signal_handler. Listener
// threads accept connections on the stream (TCP), datagram (UDP) and
// Unix-domain endpoints; each accepted connection is served by a thread of
// its own, which runs its transactions one after the other through the
// command table.
#ifndef VORAX_KWAPI_NET_NET_PROCESS_H
#define VORAX_KWAPI_NET_NET_PROCESS_H

#include <sys/socket.h>
#include <sys/types.h>
#include <gdbm.h>   // datum

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/wire/all_commands.h"
#include "foundation/containers/kw_string.h"

class FileDesc;
class KwStream;
class NetRecordStream;
class Machine;
class KwMachine;
class Step;
class Job;
class OutboundTransAction;
class MachineQueue;
class KwSwitchAdapter;
class KwMCluster;
class InboundProtocol;
class Socket;
class KwRateLimiter;
class Identity;
class SslSecurity;
class ReturnData;
class RemoteCmdParms;

// The run function of a command: CommandDriver<T>::run.
typedef int (*CommandRunFn)(KwStream&, Machine*, void*);

// Who may send a command: its privilege class, stored with the command on
// the command table and checked by the dispatch before the transaction is
// built, so that no handler can forget it.
//
//   DAEMON_ONLY_*   only a daemon sends it: served only when the
//                   connection's authenticated identity is privileged
//                   (root, the administrative account VORAX_USER or the
//                   daemon's own user; NetProcess::privilegedUid) and the
//                   sending machine is the one the peer rule names:
//                   ANY_HOST any machine; LOCAL this machine (a Unix-domain
//                   peer, or one speaking from this host's addresses: its
//                   master, its starters); CLUSTER a machine of the cluster
//                   (MACHINE_LIST or CENTRAL_MANAGER_LIST, or this one);
//                   CM the central manager (CENTRAL_MANAGER_LIST); SCHEDD a
//                   job queue daemon's machine (by default a machine of the
//                   cluster); REMOTE_CLUSTER a daemon of a configured remote
//                   cluster: over TLS the cluster whose certificate the peer
//                   presented, from an address among that cluster's
//                   inbound or outbound hosts; over MUNGE (a key the
//                   clusters share) the cluster whose inbound or outbound
//                   hosts name the sending machine. The stream then names
//                   that cluster (KwStream::peerCluster) for the handler.
//                   NetProcess::commandPeerFits decides the rule and a
//                   daemon that knows better overrides it. A connection of
//                   the TLS listener serves only REMOTE_CLUSTER codes.
//   USER_REQUEST    any authenticated user; the handler checks the
//                   requester's rights (the job's owner, VORAX_ADMIN).
//   QUERY           any authenticated user; the handler answers only what
//                   the query gives that requester.
//   UNCLASSIFIED    not checked by the layer (what registerCommand without a
//                   class stores).
//
// A refused command is logged once per peer and minute (the stream refusal
// log), its record is skipped and the connection closed with nothing
// executed, as for an unknown code.
struct CommandPrivilege {
    enum Kind { KIND_UNCLASSIFIED = 0, KIND_DAEMON_ONLY = 1, KIND_USER_REQUEST = 2, KIND_QUERY = 3 };
    enum Peer {
        PEER_ANY_HOST = 0,
        PEER_LOCAL = 1,
        PEER_CLUSTER = 2,
        PEER_CENTRAL_MANAGER = 3,
        PEER_SCHEDD = 4,
        PEER_REMOTE_CLUSTER = 5,
        // A daemon of the cluster, or a machine a step of this daemon runs
        // on in another cluster (the daemon's commandPeerFits knows which).
        PEER_CLUSTER_OR_STEP_MACHINE = 6
    };

    Kind kind;
    Peer peer;

    CommandPrivilege() : kind(KIND_UNCLASSIFIED), peer(PEER_ANY_HOST) {}
    CommandPrivilege(Kind k, Peer p) : kind(k), peer(p) {}
    bool operator==(const CommandPrivilege& o) const { return kind == o.kind && peer == o.peer; }
    bool operator!=(const CommandPrivilege& o) const { return !(*this == o); }
    // "DAEMON_ONLY_FROM_CM", "USER_REQUEST", ...: the names below.
    const char* name() const;

    static const CommandPrivilege UNCLASSIFIED;
    static const CommandPrivilege DAEMON_ONLY_ANY_HOST;
    static const CommandPrivilege DAEMON_ONLY_LOCAL;
    static const CommandPrivilege DAEMON_ONLY_FROM_CLUSTER;
    static const CommandPrivilege DAEMON_ONLY_FROM_CM;
    static const CommandPrivilege DAEMON_ONLY_FROM_SCHEDD;
    static const CommandPrivilege DAEMON_ONLY_FROM_REMOTE_CLUSTER;
    static const CommandPrivilege DAEMON_ONLY_FROM_CLUSTER_OR_STEP_MACHINE;
    static const CommandPrivilege USER_REQUEST;
    static const CommandPrivilege QUERY;
};

struct CommandTableEntry {
    string name;
    CommandRunFn run = nullptr;
    CommandPrivilege privilege;
};

// One row of a daemon's table of the commands it serves: the code, its
// name in the log, its handler and who may send it.
struct CommandRegistration {
    int code;
    const char* name;
    CommandRunFn run;
    const CommandPrivilege& who;
};

// One daemon's command table, indexed by command code.
class CommandTable {
public:
    CommandTable();
    // Stores (or replaces) the entry of a code, with its privilege class
    // (UNCLASSIFIED when none is given); 0 for a code outside the table or
    // code 0, which is never registered.
    int registerCommand(int code, const char* name, CommandRunFn run);
    int registerCommand(int code, const char* name, CommandRunFn run, const CommandPrivilege& who);
    // The entry of a registered code, null otherwise.
    const CommandTableEntry* lookup(int code) const;
    int size() const { return COMMAND_TABLE_SIZE; }
    // Registered codes.
    int count() const;
    // The registered codes in ascending order (a test walks them and reads
    // each entry's class through lookup).
    std::vector<int> codes() const;

private:
    CommandTableEntry entries[COMMAND_TABLE_SIZE];
};

// One listening endpoint of a process.
class ListenInfo {
public:
    ListenInfo();
    virtual void close();
    virtual string* identity();
    // No virtual destructor: a listener is destroyed as the type it was
    // declared with.
    ~ListenInfo();

    FileDesc* socket;     // the listening socket; owned; null until opened
    int enabled;          // 1 at construction
    int threadNumber;     // the listening thread
    string ident;         // name in log lines
    int state;            // 0 idle, 1 listening, 2 stopped
};

class InetListenInfo : public ListenInfo {
public:
    InetListenInfo();
    ~InetListenInfo();
    string* identity() override;

    int port;             // 0 at construction; the bound port once open
    int descriptor;       // -1 at construction
    char* serviceName;    // malloc'ed, owned
    int datagram;         // 0 at construction: stream; 1 datagram
    string address;       // listen address; empty: every address
    int tls;              // 0 at construction; 1: connections open with a TLS handshake (acceptTls)
};

class UnixListenInfo : public ListenInfo {
public:
    UnixListenInfo();
    ~UnixListenInfo();

    char* path;           // malloc'ed, owned
    int descriptor;       // -1 at construction
    int unused;           // -1 at construction
};

class NetProcess {
public:
    NetProcess();
    // Stops what is still running as a last resort. The listener and
    // connection threads call the hooks of the derived daemon, which is
    // already destroyed by then: a process object whose threads were
    // started outside main (which stops them before it returns) must be
    // stopped with shutdown and stopListeners before it is destroyed.
    virtual ~NetProcess();

    // The process object of this program (the last one built).
    static NetProcess* theNetProcess;

    // ---- hooks, in slot order ----
    virtual int main(int argc, char** argv);
    virtual void acceptStreamConnection(InetListenInfo* li);
    virtual void acceptUnixConnection(UnixListenInfo* li);
    virtual void startThreads();
    virtual void listen() {}
    virtual void exit(int code);
    virtual int initialize(int argc, char** argv);
    virtual int config();
    virtual void set_sigs();
    virtual void usage();
    virtual int validate(KwStream& s, Socket* sock);
    virtual int protocol_recovery(NetRecordStream& s, InboundProtocol& p);
    virtual const char* netprocessService();
    virtual int netprocessStreamPort();
    virtual int netprocessDgramPort() { return dgramPortSetting; }
    virtual const char* netprocessUnixPath();
    virtual const char* netprocessUnixDgramPath() { return nullptr; }
    virtual const char* myName();
    virtual const char* myDebugName();
    virtual void handleOpenReturn(int) {}
    // The TLS side of a connection accepted on a TLS listener: within
    // timeoutMs, the socket object over fd with the sender's identity and
    // its cluster, or null (fd closed) with why. The base has no TLS and
    // refuses every such connection.
    virtual FileDesc* acceptTls(int fd, int timeoutMs, Identity& who, string& cluster, string& why);

    // ---- start-up ----
    // Creates the command table and the built-in entries (111, 112, 170).
    virtual void initCommandTable();

    // ---- listeners ----
    // The stream listener on netprocessStreamPort(); 0 when started.
    int startStreamConnectionThread();
    // A stream listener on the given endpoint (port and, optionally,
    // address set by the caller).
    int startStreamConnectionThread(InetListenInfo* li);
    // The datagram listener on netprocessDgramPort() (none when 0).
    int startDgramConnectionThread();
    // The Unix-domain listener on netprocessUnixPath() (none when null).
    int startUnixConnectionThread();
    // The Unix-domain datagram listener on netprocessUnixDgramPath() (none
    // when null). The sender is the kernel's credential of the socket
    // (SO_PASSCRED), checked as for Unix-domain streams.
    int startUnixDgramConnectThread();
    // A stream listener at port whose connections open with a TLS
    // handshake instead of a MUNGE credential (acceptTls); such a
    // connection serves only the codes of the REMOTE_CLUSTER peer rule. 0
    // when started.
    int startTlsConnectionThread(InetListenInfo* li);
    // Closes every listener and waits until their threads and the
    // connection threads have ended.
    void stopListeners();

    // ---- signals ----
    // Has the signal thread call this daemon's hook for sig.
    int registerSignal(int sig);
    // Ends the signal thread and waits for it: a hook running now finishes
    // first, no hook runs afterwards. A daemon's destructor calls it before
    // it releases what the hooks use.
    void stopSignalThread();

    // ---- shutdown ----
    // Makes main return (the daemon's threads stop, the listeners close).
    virtual void shutdown();
    int shuttingDown() const { return stopRequested.load(); }
    int exitCode() const { return exitStatus; }

    // ---- the command table ----
    CommandTable* commandTable() { return cmdTable; }
    int registerCommand(int code, const char* name, CommandRunFn run);
    int registerCommand(int code, const char* name, CommandRunFn run, const CommandPrivilege& who);
    // Registers each row of a table in turn, as registerCommand does; the
    // number of rows stored.
    int registerCommands(const CommandRegistration* rows, size_t count);
    template <size_t N>
    int registerCommands(const CommandRegistration (&rows)[N])
    {
        return registerCommands(rows, N);
    }
    // Whether the sending machine of a command fits its peer rule (see
    // CommandPrivilege); called for a privileged sender only. The base
    // answers ANY_HOST always; LOCAL peerIsLocal; CM a name of
    // CENTRAL_MANAGER_LIST (peerIsHost); CLUSTER, CLUSTER_OR_STEP_MACHINE
    // and SCHEDD this machine or a name of MACHINE_LIST or
    // CENTRAL_MANAGER_LIST; REMOTE_CLUSTER
    // remoteClusterOfPeer.
    virtual int commandPeerFits(CommandPrivilege::Peer rule, KwStream& s, Machine* m);
    // The configured remote cluster the sender of s is a daemon of (see
    // CommandPrivilege), set into the stream (setPeerCluster); 1 when there
    // is one. Over TLS the cluster is the one the handshake named; over
    // MUNGE the one whose inbound or outbound hosts or central manager host
    // name the sender.
    int remoteClusterOfPeer(KwStream& s);
    // Null when the command of entry e may be served to the sender of s,
    // else why not, to follow the command's name ("is sent by daemons
    // only").
    const char* commandRefusal(const CommandTableEntry& e, KwStream& s, Machine* m);
    // 1 when the sender of s is on this machine: a Unix-domain peer (the
    // kernel names it), this process, or a peer speaking from one of this
    // host's addresses (kw_address_is_local).
    static int peerIsLocal(KwStream& s);
    // 1 when the sender of s is the named host: its sending address is one
    // the name resolves to or one the configuration gives it
    // (addPeerAddress), or the sender is on this machine and the name is
    // this machine's. Machine names a peer's reverse lookup gives are not
    // trusted.
    int peerIsHost(KwStream& s, const char* host);
    // peerIsHost for a sender whose numeric address (empty: none) was read
    // once for many names; local is whether the sender is on this machine,
    // -1 until it is asked (then set).
    int senderIsHost(KwStream& s, const std::string& numeric, int& local, const char* host);

    // ---- network settings (from the daemon's configuration) ----
    // This daemon's host name: the name its peers know it by.
    void setHostName(const char* name) { hostNameSetting = name; }
    const char* hostName();
    // Listen address of the TCP and UDP endpoints; empty: every address.
    // Outgoing connections speak from this address too.
    void setListenAddress(const char* addr);
    const char* listenAddress() const { return listenAddr.chars(); }
    // Port of the stream listener: below 0 none (the default), 0 a free
    // port (see boundStreamPort), else that port.
    void setStreamPort(int port) { streamPortSetting = port; }
    void setDgramPort(int port) { dgramPortSetting = port; }
    void setUnixPath(const char* path) { unixPathSetting = path; }
    int boundStreamPort() const { return streamListener.port; }
    int boundDgramPort() const { return dgramListener.port; }
    // Records that the machine named host speaks from addr: a connection
    // from there maps to that machine record. Other addresses map to the
    // machine of their DNS name, else of their numeric text; a loopback
    // address to this host's own machine.
    void addPeerAddress(const char* addr, const char* host);
    // 1 for the loopback address 127.0.0.1, ::1 or ::ffff:127.0.0.1 (the
    // other 127/8 addresses may stand for other machines).
    static int isLoopback(const struct sockaddr* sa);
    // Makes uid the calling process's effective user (nothing to do when it
    // already is): 0, or -1 with errno when the switch failed. Every call
    // is paired with one unsetEuid, whatever it answered; pairs nest.
    static int setEuid(unsigned int uid);
    // Undoes the latest setEuid of this thread: the effective user it
    // found comes back when that call had to switch. 0, or -1 with errno.
    static int unsetEuid();
    // Opens a stream listener on the Unix-domain socket at path, as root:
    // whatever file but a directory is left there is replaced (a link is
    // never followed), the new one is made mode 0600 and given to owner and
    // group (kw_unix_bind). 0 with the descriptor in fd, or -1 with errno.
    static int openUnixSocket(const string& path, uid_t owner, gid_t group, int& fd);
    string hostForAddress(const struct sockaddr* sa);
    // The record of the machine a connection came from; never null.
    Machine* machineForPeer(const struct sockaddr* sa, int local);
    // Seconds a connection may stay silent between transactions.
    void setIdleTimeout(int seconds) { idleTimeoutSec = seconds; }
    // Milliseconds a peer is given to deliver one inbound record of a
    // transaction once its first byte has arrived (until this daemon
    // answers or the transaction ends). The idle timeout limits each wait,
    // this the whole record, so a peer trickling bytes cannot hold a
    // connection slot. Past it the connection is closed. Default 300000 (5 minutes); below 1 no
    // limit. Taken by connections accepted afterwards.
    void setRecordDeadlineMs(int ms) { recordDeadlineMs = ms; }
    int recordDeadline() const { return recordDeadlineMs; }
    // Refused datagrams are logged once per sending address and window
    // (default one minute), the next line giving the count left out.
    KwRateLimiter& datagramRefusalLimiter() { return *dgramRefusals; }
    // Connection slots. total: connections served at once; reserved: of
    // those (at most a quarter), the slots kept for privileged peers (root,
    // this daemon's own user, the administrative account; see
    // privilegedUid); perPeer: connections one peer may hold at once;
    // authTimeoutMs: the time a peer has to authenticate; firstRecordMs:
    // the time an authenticated connection has to begin its first
    // transaction. A connection beyond a limit is closed at once (logged at
    // most once a window per peer).
    //
    // A peer is known before its credential where the kernel knows it: a
    // Unix-domain peer (SO_PEERCRED) and a TCP peer on this host (the owner
    // of its socket, kw_tcp_local_peer_uid) are counted by their uid,
    // whatever the endpoint; other TCP peers by their sending address. A
    // peer known privileged is not limited per peer and may take a reserved
    // slot; a peer known not to be never takes one. A TCP peer not known
    // may take one reserved slot "on probation" at a time, closed after its
    // credential unless it proves privileged, and peers on probation never
    // hold more than half the reserved slots (rounded down), so that the
    // rest stay for the privileged peers the kernel names. A peer that
    // already holds half its per-peer limit or more, and a peer on
    // probation, gets a quarter of authTimeoutMs (at least 100 ms).
    //
    // The daemons' own connections are not refused by the per-peer limit:
    // a connection whose credential names a privileged user is counted
    // apart from its peer, and a TCP peer the kernel does not name that
    // has proved a privileged user in the last ten minutes may open a
    // quarter of the slots (at least perPeer) beyond its limit, each
    // closed after its credential unless that proves it privileged too (a
    // machine's starters and daemons all speak from its one address).
    struct ConnectionLimits {
        int total = 256;
        int reserved = 32;
        int perPeer = 32;
        int authTimeoutMs = 10000;
        int firstRecordMs = 20000;
    };
    void setConnectionLimits(const ConnectionLimits& l);
    ConnectionLimits connectionLimits() const;
    void setMaxConnections(int n);
    // Connections being served now.
    int openConnectionCount();
    // Refused stream connections and connections beyond a limit are logged
    // as refused datagrams are: once per peer and window.
    KwRateLimiter& streamRefusalLimiter() { return *streamRefusals; }
    // Whether a peer authenticated as uid is an administrator or daemon of
    // this process: root and the process's own users; KwNetProcess adds
    // the administrative account.
    virtual int privilegedUid(unsigned int uid);

    // Serial number of the connection the calling thread serves (0 when
    // none); every accepted connection gets the next one.
    static int connectionSerial();

    // ---- for the connection threads ----
    void serveConnection(int fd, const struct sockaddr_storage& peer, int unixDomain);
    void serveDatagram(const char* buf, int len, const struct sockaddr_storage& peer);
    void serveDatagramStream(datum& d, const struct sockaddr* sa, const string& peerText);
    // A Unix-domain datagram: its sender is the kernel's credential.
    void serveUnixDatagram(const char* buf, int len, unsigned int uid, unsigned int gid, int pid);

protected:
    struct ConnectionStart {
        NetProcess* process;
        int fd;
        struct sockaddr_storage peer;
        int unixDomain;
        std::string peerKey;      // the slot's peer ("" when not counted)
        int reservedSlot;         // 0 general slot, 1 reserved, 2 reserved on probation
        int authTimeoutMs;        // the peer's time to authenticate (0: the limits')
        // Where the connection is counted for its peer: PEER_COUNTED in its
        // peer's slots, PEER_BEYOND beyond the per-peer limit until its
        // credential proves it privileged, PEER_APART not per peer (proved
        // privileged).
        int peerCount = 0;
        int tls = 0;              // accepted on a TLS listener
    };
    enum { PEER_COUNTED = 0, PEER_BEYOND = 1, PEER_APART = 2 };
    // After the credential of the connection being served: a privileged
    // sender's connection is counted apart from its peer; one beyond the
    // per-peer limit that is not privileged is refused (0, with why).
    int settlePeerCount(int privileged, string& why);
    static void connectionThread(void* arg);
    void signalThreadLoop();
    void acceptLoop(ListenInfo* li, int unixDomain);
    void dgramLoop(InetListenInfo* li);
    void unixDgramLoop(UnixListenInfo* li);
    // Opens a Unix-domain stream (datagram 0) or datagram listener at path.
    int startUnixListener(UnixListenInfo& li, const char* path, int datagram);
    // Takes a connection slot for an accepted descriptor: 1 taken, 0 over a
    // limit (the descriptor is closed and the refusal logged).
    int takeSlot(ConnectionStart& cs, ListenInfo* li);
    void releaseSlot(const ConnectionStart& cs);
    // Logs a refusal once per peer and window of the limiter.
    void logRefusal(KwRateLimiter& limiter, const string& peerText, const char* reason);
    // Reads and dispatches the transactions of one connection.
    void runTransactions(KwStream& s, Machine* m);
    int dispatch(KwStream& s, Machine* m, unsigned int route, int version);

    CommandTable* cmdTable;
    InetListenInfo streamListener;
    InetListenInfo dgramListener;
    UnixListenInfo unixListener;
    UnixListenInfo unixDgramListener;

    string hostNameSetting;
    string listenAddr;
    int streamPortSetting;
    int dgramPortSetting;
    string unixPathSetting;
    int idleTimeoutSec;
    ConnectionLimits limits;
    int recordDeadlineMs;
    KwRateLimiter* dgramRefusals;
    KwRateLimiter* streamRefusals;
    struct PeerAddresses;
    PeerAddresses* peerAddresses;   // the configured and resolved addresses of host names

    std::atomic<int> stopRequested;
    int exitStatus;
    std::mutex stopMtx;
    std::condition_variable stopCv;

    unsigned long long registeredSignals;
    int signalThreadStarted;
    int signalPipe[2];

    struct Threads;
    Threads* threads;
};

class KwNetProcess : public NetProcess {
public:
    KwNetProcess();
    ~KwNetProcess() override;

    // Reads the options (see foreground below); -1 after a usage error.
    int initialize(int argc, char** argv) override;
    // Logs the usage line of this daemon's options.
    void usage() override;

    // The log hook: opens the log file that form_logfilename names (with
    // the limits of get_max_log_size and get_trunc_on_open) on the default
    // printer, unless that printer writes to it already, then runs
    // init_log. mode is the printer's mode (KW_PRINTER_DAEMON_LOG for the
    // daemon's own log). Returns init_log's result, or -1 when the file
    // cannot be opened (the log stays where it was).
    virtual int init_printer(int mode);
    // The log file's name; the base keeps it empty: no log file, the log
    // stays on standard error. A daemon that named its log keywords
    // (setLogKeywords) has these hooks read them.
    virtual void form_logfilename(string& name);
    virtual const char* get_debugflags();
    virtual long get_max_log_size();
    virtual long get_max_logbuffer_size();
    virtual int get_trunc_on_open();
    virtual int init_log();
    // Set-up hooks of daemons that own a spool, an execute directory or
    // accounting files; the base has none (0). A negative result ends the
    // start-up.
    virtual int init_spool() { return 0; }
    virtual int init_execute() { return 0; }
    // 0 when path exists, is owned by uid, and grants nobody other than
    // its owner more than the bits of mode (write by group or others is
    // never allowed unless mode has it); -1 otherwise, logged.
    virtual int check_path_permissions(string const& path, unsigned int uid, unsigned int mode);
    // Copies the administrative identity (the account of the VORAX_USER
    // setting: user and group name, uid, gid, home directory) into the
    // process object. It switches no identity: a daemon that runs under the
    // administrative account calls setAdminEffectiveIds from its override.
    virtual int init_userid();
    virtual int reinit_userid() { return init_userid(); }
    virtual int init_accounting() { return 0; }
    virtual int init_cm() { return 0; }
    virtual int init_cm_recovery() { return 0; }
    virtual int init_params() { return 0; }
    virtual int do_init_params() { return init_params(); }
    virtual int do_sec_setup() { return 0; }
    virtual int init_queues() { return 0; }
    virtual int set_daemon_port_numbers() { return 0; }
    virtual int minMavridinstalled() { return 0; }
    virtual void queueNegotiator(OutboundTransAction* t);
    // One result of a spool move to the move-spool API listening at port
    // on host: a ReturnData record (data type, result, the message, the
    // job's id, final 1 when the job now stays with this daemon) on a
    // MoveSpoolJobs connection of its own. Queued; a listener that cannot
    // be reached is logged and the result dropped.
    void sendMoveSpoolReturnData(Job* job, int dataType, int result, const string& message, int port,
                                 const string& host, int finalFlag);
    // ---- the answer road ----
    // A record for the command waiting on its host and port: queued
    // directly to that port ("API") when the command's cluster is this one
    // (or multicluster is off), else as RemoteReturnCmd (136) to the job
    // queue daemons of the command's cluster (through schedd when given,
    // else the cluster's inbound daemons in turn), which hand it on. Takes
    // its own reference on r.
    void sendReturnData(ReturnData* r, const string& cluster, KwMachine* schedd = nullptr);
    // The same through the job queue daemon of the command's cluster on
    // host scheddHost (the origin daemon that forwarded the command; none
    // known or empty: the cluster's inbound daemons).
    void sendReturnData(ReturnData* r, const string& cluster, const string& scheddHost);
    // The record of a job's road for the command that submitted (or moved)
    // it: to the job's submit host at its reply port in the submitting
    // cluster (ClusterInfo fields 2; for a move, request kind 1, the move's
    // origin host and cluster, fields 6 and 5). returnType 0 ends the road
    // (so does a negative rc): the record carries flags 1; a moved job's
    // final record also carries cmd 143, the job's id and the host of the
    // job queue daemon holding it (field 8). type is the data type (0
    // information, 1 error), cmd the request code.
    void sendSubmitReturnData(Job* job, int returnType, int dataType, int cmd, int rc, const string& text);
    // The same for a command of another cluster (its RemoteCmdParms: the
    // command's host, port and cluster, and the origin job queue daemon
    // that an answer from this cluster goes through).
    void sendCmdReturnData(RemoteCmdParms* p, int returnKind, int dataKind, int cmd, int rc, const string& text);
    // The files of a job's spool to another job queue daemon, each as a
    // file record (kwapi/file/net_file.h): its executables ("%s/job%06d.ickpt.%d"
    // of the spool directory) in order, and the user's job command file
    // ("%s/job%06d.jcf"). 1 sent, 0 not (logged).
    static int sendExecutablesFromSpool(KwStream& s, Job* job, const string& spoolDir);
    static int sendUsersJCF(KwStream& s, const string& path);
    // 1 when the record ends its command's road.
    static int isFinalReturn(int returnType, int rc) { return returnType == 0 || rc < 0; }
    virtual void queueCollector(OutboundTransAction* t);
    virtual int drainNegotiator();
    virtual int transactionOrigin() { return 0; }
    virtual void cmRecovery(string, int) {}   // the central manager silent that long (setNegotiatorQueue)
    // A daemon started by its master (given -c) whose parent has gone
    // (parent pid 1) logs that it is orphaned and shuts down.
    virtual void check_orphan();
    virtual int statusUpdateAck(int v, Step*) { return v; }
    virtual const char* getProcessUidName() { return processUserName; }
    virtual const char* myDCEName() { return ""; }
    virtual string* commDirectory();
    virtual void adapterFailure(KwSwitchAdapter*) {}
    virtual void adapterRecovery(KwSwitchAdapter*) {}
    virtual int allocateConfig() { return 0; }
    virtual void set_reconfig_adapters() {}
    virtual int get_reconfig_adapters() { return 0; }
    virtual void clear_reconfig_adapters() {}
    virtual void set_dynamic_adapters() {}
    virtual int get_dynamic_adapters() { return 0; }
    virtual void clear_dynamic_adapters() {}
    virtual int switchTableIndex() { return 0; }
    virtual void sendRemoteMail(string&, string&, string&, string&, string*) {}

    // ---- the link to the daemons of other clusters ----
    // The TLS security of the link (made by a daemon's init_params when its
    // cluster's stanza says multicluster_security = SSL; owned; null
    // otherwise). Published once, atomically, for the queue and listener
    // threads that read it; a reread keeps the object and reads its keys
    // again, and only endClusterLink frees it, after the listener and the
    // queues are gone.
    std::atomic<SslSecurity*> sslSecurity{nullptr};
    // Makes sslSecurity from this cluster's stanza (local: its cipher list
    // and library path) and the key material of MULTICLUSTER_SSL_DIR, or,
    // when there is one, reads its keys again (SIGHUP; a failure keeps the
    // old ones in force). 0, or -1 with the reason in why (sslSecurity is
    // then left as it was).
    int makeClusterLinkSecurity(KwMCluster* local, string& why);
    // The TLS listener at port (the local stanza's secure_schedd_port);
    // needs sslSecurity. 0 when started.
    int startSslConnectionThread(int port);
    FileDesc* acceptTls(int fd, int timeoutMs, Identity& who, string& cluster, string& why) override;
    // Queues t to the job queue daemon of m, a machine of another
    // configured cluster, on the cross-cluster queue of m: over TLS to the
    // cluster stanza's secure_schedd_port when the stanza says SSL (this
    // process then needs sslSecurity), else with the MUNGE credential to
    // its inbound_schedd_port (a key both clusters share). 1 queued; 0 not
    // (logged, t released).
    int queueRemoteCluster(KwMachine* m, OutboundTransAction* t);
    // The job queue daemon of a machine of this cluster (SCHEDD_STREAM_PORT).
    int queueInCluster(KwMachine* m, OutboundTransAction* t);
    // t on this process's local queue: do_command runs on the queue's
    // thread without a connection.
    int queueLocal(OutboundTransAction* t);
    virtual void sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
    virtual void startClusterDownThread(KwMCluster*) {}
    virtual void startClusterUpThread(KwMCluster*) {}
    virtual void handleSigquit() {}
    virtual void handleSigint();
    virtual void handleSigterm();
    virtual void handleSighup();
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}
    virtual void reset_cm_queues(KwMachine*) {}

    // Dispatches a signal to its hook (called on the signal thread).
    void dispatchSignal(int sig);

    // ---- the options the master passes (initialize) ----
    // -f foreground, -c dir communication directory, -C dir core directory,
    // -d drained start (only for a daemon whose optionLetters has d), -v
    // prints the version line and ends the process with status 0. A
    // word that is not an option is skipped; an unknown option or a word
    // longer than two characters is a usage error: usage() and -1.
    int foreground() const { return foregroundFlag; }
    int drainedStart() const { return drainFlag; }
    const string& commOption() const { return commOptionDir; }
    const string& coreDirectory() const { return coreDir; }
    const string& programPath() const { return progPath; }
    const char* programName() const { return progBase.chars(); }
    // After config: 0 when no -c was given or it names the configured COMM
    // directory; -1 (logged) when they differ.
    int checkCommOption();

    // ---- the administrative identity (init_userid) ----
    const string& adminUserName() const { return adminUser; }
    const string& adminGroupName() const { return adminGroup; }
    const string& adminHomeDirectory() const { return adminHome; }
    int adminUid() const { return adminUidNum; }   // -1 when none
    int adminGid() const { return adminGidNum; }
    void setAdminAccount(const char* user);
    // Sets the effective gid, then the effective uid, to the administrative
    // identity; a failure is logged and the start-up goes on. 0 when both
    // were set, -1 otherwise.
    int setAdminEffectiveIds();
    int privilegedUid(unsigned int uid) override;

    // ---- the configuration lock ----
    // Held for write while the configuration is reread, for read by those
    // that use it across a wait. Lock order: the configuration lock comes
    // before every other lock of a daemon.
    Semaphore configLock;
    void configWriteLock(const char* fn);
    void configReadLock(const char* fn);
    void configUnlock(const char* fn);

    // ---- settings of the skeleton ----
    // Reads the connection limits (CONNECTION_LIMIT, CONNECTION_RESERVED,
    // CONNECTION_LIMIT_PER_PEER, CONNECTION_AUTH_TIMEOUT,
    // CONNECTION_FIRST_RECORD_TIMEOUT) and the administrative account
    // (VORAX_USER) from the process's configuration. The skeleton calls it
    // after config, at start-up and after a reconfiguration.
    void readSkeletonSettings();

    // Mails the administrators (VORAX_ADMIN) one message; each line is
    // also logged. 0 sent, else the mailer's result.
    int mailAdministrators(const char* subject, const std::vector<std::string>& lines);

    // The communication directory the configuration gives (COMM).
    void setCommSetting(const char* dir) { commSetting = dir; }
    // The queue of transactions for the central manager. It and the
    // collector's queue are watched: when their deliveries have failed for
    // more than cmTimeoutSeconds, cmRecovery is called with the central
    // manager's name and those seconds, at most once per cmTimeoutSeconds
    // (from the queue's sending thread).
    void setNegotiatorQueue(MachineQueue* q);
    MachineQueue* getNegotiatorQueue() { return negotiatorQueue; }
    // The queue of transactions for the collector (queueCollector).
    void setCollectorQueue(MachineQueue* q);
    MachineQueue* getCollectorQueue() { return collectorQueue; }

    // ---- the central manager ----
    // Switches the process to the central manager on host: the negotiator
    // and collector queues, and the queues given to followCentralManager,
    // send what waits on them and everything queued later to host, each on
    // its own port. The one place a process changes its central manager;
    // the recovery count (cmRecovery) starts again.
    void cmChange(string host);
    // The central manager the last cmChange named ("" before).
    string centralManager();
    // Another queue to the central manager that cmChange turns too.
    void followCentralManager(MachineQueue* q);
    // The silence after which cmRecovery is called, in seconds:
    // CENTRAL_MANAGER_HEARTBEAT_INTERVAL times CENTRAL_MANAGER_TIMEOUT
    // (readSkeletonSettings; 1800 by default).
    std::atomic<int> cmTimeoutSeconds{1800};
    // CENTRAL_MANAGER_HEARTBEAT_INTERVAL and CENTRAL_MANAGER_TIMEOUT as
    // configured, to seconds: the interval (300 below 1) and the time-out,
    // that many intervals (6 below 1).
    static std::pair<int, int> cmTimesFor(int heartbeat, int timeout);
    // The stream queue to this machine's execution daemon, over its
    // Unix-domain socket at path: made on first use (retryLimit attempts
    // per transaction, a back-off of 50 ms up to 500 ms) and then kept.
    // Queues t on it and returns once t has been sent or given up, its
    // retries included.
    void queueLocalStartd(OutboundTransAction* t, const char* path, int retryLimit);
    // Shuts that queue down and forgets it: the next queueLocalStartd
    // makes a new one.
    void disableLocalStartdQueue();

protected:
    // Names the daemon's log keywords by their stem: the log hooks then
    // read STEM_LOG (the file), STEM_DEBUG (the flags), MAX_STEM_LOG (the
    // size, 64 MiB when unset), STEM_LOG_BUFFER_SIZE and
    // TRUNC_STEM_LOG_ON_OPEN (0 when unset).
    void setLogKeywords(const char* stem) { logStem = stem; }

    string commSetting;             // the machine configuration's COMM value
    char processUserName[64];
    MachineQueue* negotiatorQueue;
    MachineQueue* collectorQueue;
    MachineQueue* localStartdQueue;
    string commDir;

    // Option letters this daemon takes ("fcC"; a daemon with a drained
    // start adds "d" in its constructor).
    string optionLetters;
    string progPath;
    string progBase;
    int foregroundFlag;
    int drainFlag;
    string commOptionDir;
    string coreDir;

    string adminUser;
    string adminGroup;
    string adminHome;
    int adminUidNum;
    int adminGidNum;

private:
    struct ClusterLink;
    ClusterLink& link();
    // Takes the link down (the destructor).
    void endClusterLink();
    ClusterLink* clusterLink = nullptr;
    std::once_flag clusterLinkMade;
    InetListenInfo sslListener;
    // The watch of the negotiator and collector queues.
    void watchCentralManager(MachineQueue* q);
    void centralManagerSilent(MachineQueue& q, int seconds);
    std::mutex cmMutex;                     // guards the four below
    string cmInForce;
    Machine* cmRecord = nullptr;            // one reference
    std::vector<MachineQueue*> cmFollowers;
    long long lastRecoveryMs = 0;           // steady clock ms of the last cmRecovery call
    std::string logStem;            // setLogKeywords; empty: the base's hooks
    std::string debugFlagsText;     // get_debugflags' answer
};

// The printer mode of a daemon's own log (init_printer).
const int KW_PRINTER_DAEMON_LOG = 4;

#endif
