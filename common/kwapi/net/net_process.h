// The daemon skeleton. Every daemon is one object of a class derived from
// KwNetProcess; NetProcess::main drives it through its hooks in one order
// for every daemon:
//
//   initCommandTable, initialize, config (which calls init_params),
//   set_sigs, the log hooks (init_log), init_cm, startThreads,
//   then the main thread waits until the daemon is shut down.
//
// Signals are delivered to one signal thread, which calls the hooks
// (SIGHUP handleSighup, SIGTERM handleSigterm, SIGINT handleSigint, ...)
// for every signal the daemon registered with registerSignal. Listener
// threads accept connections on the stream (TCP), datagram (UDP) and
// Unix-domain endpoints; each accepted connection is served by a thread of
// its own, which runs its transactions one after the other through the
// command table.
#ifndef VORAX_KWAPI_NET_NET_PROCESS_H
#define VORAX_KWAPI_NET_NET_PROCESS_H

#include <sys/socket.h>
#include <gdbm.h>   // datum

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/wire/all_commands.h"
#include "foundation/containers/kw_string.h"

class FileDesc;
class KwStream;
class NetRecordStream;
class Machine;
class KwMachine;
class Step;
class OutboundTransAction;
class MachineQueue;
class KwSwitchAdapter;
class KwMCluster;
class InboundProtocol;
class Socket;
class KwRateLimiter;

// The run function of a command: CommandDriver<T>::run.
typedef int (*CommandRunFn)(KwStream&, Machine*, void*);

struct CommandTableEntry {
    string name;
    CommandRunFn run = nullptr;
};

// One daemon's command table, indexed by command code.
class CommandTable {
public:
    CommandTable();
    // Stores (or replaces) the entry of a code; 0 for a code outside the
    // table or code 0, which is never registered.
    int registerCommand(int code, const char* name, CommandRunFn run);
    // The entry of a registered code, null otherwise.
    const CommandTableEntry* lookup(int code) const;
    int size() const { return COMMAND_TABLE_SIZE; }
    // Registered codes.
    int count() const;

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
    // Closes every listener and waits until their threads and the
    // connection threads have ended.
    void stopListeners();

    // ---- signals ----
    // Has the signal thread call this daemon's hook for sig.
    int registerSignal(int sig);

    // ---- shutdown ----
    // Makes main return (the daemon's threads stop, the listeners close).
    virtual void shutdown();
    int shuttingDown() const { return stopRequested.load(); }
    int exitCode() const { return exitStatus; }

    // ---- the command table ----
    CommandTable* commandTable() { return cmdTable; }
    int registerCommand(int code, const char* name, CommandRunFn run);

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
    // machine of their DNS name, else of their numeric text.
    void addPeerAddress(const char* addr, const char* host);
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
    // Connections served at once; a connection beyond it is closed at once.
    void setMaxConnections(int n) { maxConnections = n < 1 ? 1 : n; }

    // Serial number of the connection the calling thread serves (0 when
    // none); every accepted connection gets the next one.
    static int connectionSerial();

    // ---- for the connection threads ----
    void serveConnection(int fd, const struct sockaddr_storage& peer, int unixDomain);
    void serveDatagram(const char* buf, int len, const struct sockaddr_storage& peer);
    void serveDatagramStream(datum& d, const struct sockaddr* sa, const string& peerText);

protected:
    struct ConnectionStart {
        NetProcess* process;
        int fd;
        struct sockaddr_storage peer;
        int unixDomain;
    };
    static void connectionThread(void* arg);
    void signalThreadLoop();
    void acceptLoop(ListenInfo* li, int unixDomain);
    void dgramLoop(InetListenInfo* li);
    // Reads and dispatches the transactions of one connection.
    void runTransactions(KwStream& s, Machine* m);
    int dispatch(KwStream& s, Machine* m, unsigned int route, int version);

    CommandTable* cmdTable;
    InetListenInfo streamListener;
    InetListenInfo dgramListener;
    UnixListenInfo unixListener;

    string hostNameSetting;
    string listenAddr;
    int streamPortSetting;
    int dgramPortSetting;
    string unixPathSetting;
    int idleTimeoutSec;
    int maxConnections;
    int recordDeadlineMs;
    KwRateLimiter* dgramRefusals;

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

    virtual void form_logfilename(string& name);
    virtual const char* get_debugflags();
    virtual long get_max_log_size() { return 0; }
    virtual long get_max_logbuffer_size() { return 0; }
    virtual int get_trunc_on_open() { return 0; }
    virtual int init_log();
    virtual int init_spool() { return 0; }
    virtual int init_execute() { return 0; }
    virtual int check_path_permissions(string const& path, unsigned int uid, unsigned int mode);
    virtual int init_userid() { return 0; }
    virtual int reinit_userid() { return 0; }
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
    virtual void queueCollector(OutboundTransAction* t);
    virtual int drainNegotiator();
    virtual int transactionOrigin() { return 0; }
    virtual void cmRecovery(string, int) {}
    virtual void check_orphan() {}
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

    // The communication directory the configuration gives (COMM).
    void setCommSetting(const char* dir) { commSetting = dir; }
    // The queue of transactions for the central manager.
    void setNegotiatorQueue(MachineQueue* q) { negotiatorQueue = q; }
    MachineQueue* getNegotiatorQueue() { return negotiatorQueue; }

protected:
    string commSetting;             // the machine configuration's COMM value
    char processUserName[64];
    MachineQueue* negotiatorQueue;
    MachineQueue* collectorQueue;
    string commDir;
};

#endif
