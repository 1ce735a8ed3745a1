// The outbound queue to one peer daemon: it owns the transactions queued on
// it and sends them, in order, from one sending thread (or, on a
// synchronous queue, from the thread that queues them). A stream queue
// carries several transactions over one connection and closes it with the
// end-of-transmission transaction (code 0); a datagram queue sends each
// transaction as one datagram; a local queue runs each transaction's
// do_command on its thread without a connection.
//
// A failed exchange asks the transaction's reInit whether to send it again
// (resend), to drop it (give up) or to drop it quietly because it has
// handed its work on (handed on). When the connection or the datagram
// failed, the resend waits a back-off that doubles from the initial delay
// up to the maximum, and everything behind it waits too: the peer is
// unreachable. When the peer answered and refused the transaction
// (OutboundTransAction::setRefused), the resend is put off by the same
// back-off while the transactions behind it go on. Either way the queue
// gives a transaction up after its retry limit.
#ifndef VORAX_KWAPI_TRANS_MACHINE_QUEUE_H
#define VORAX_KWAPI_TRANS_MACHINE_QUEUE_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "foundation/wire/all_commands.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/outbound_queue.h"

class FileDesc;
class Machine;
class KwStream;
class OutboundTransAction;

class MachineQueue : public OutboundQueue {
public:
    enum QueueKind { STREAM_QUEUE = 1, DGRAM_QUEUE = 2, LOCAL_QUEUE = 3, UNIX_QUEUE = 4, UNIX_DGRAM_QUEUE = 5 };

    // Defaults of every new queue.
    enum {
        DEFAULT_RETRY_LIMIT = 8,            // attempts per transaction
        DEFAULT_BACKOFF_INITIAL_MS = 500,
        DEFAULT_BACKOFF_MAX_MS = 30000,
        DEFAULT_CONNECT_TIMEOUT_MS = 10000,
        DEFAULT_IO_TIMEOUT_MS = 300000,     // one read or write on the connection
        DEFAULT_LINGER_MS = 50,             // wait for more work before ending a connection (not while drained)
        PEER_END_WAIT_MS = 10000,           // the longest wait for the peer's end (setAwaitPeerEnd)
    };

    // A stream (TCP) or datagram (UDP) queue to the daemon on host, reached
    // at address (numeric; empty: the host name is resolved) and port. An
    // empty host stands for the machine the transactions are queued for; a
    // port of 0 holds everything until setQueueParameters names one.
    MachineQueue(QueueKind kind, const char* host, const char* address, int port);
    // A stream queue over the Unix-domain socket at path (a daemon of this
    // machine).
    MachineQueue(const char* host, const char* unixPath);
    // A queue over the Unix-domain socket at path, stream or datagram as
    // the socket type says; the host is the machine queued for.
    MachineQueue(const char* path, SocketType type);
    // A local queue: do_command runs on the queue's thread.
    explicit MachineQueue(const char* host);
    // Stops the sending thread; transactions still queued are dropped.
    ~MachineQueue() override;

    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // Takes the transaction over (one reference) and queues it for machine
    // m, the destination record whose counters the exchanges count on.
    // Returns 1, or 0 when the queue is shut down (the transaction is then
    // released at once); once the process is ending (Thread::end_threads)
    // a queue whose sending thread has not started is shut down. On a synchronous queue the call returns once the
    // transaction has been sent or given up (its retries included), unless
    // the queue is blocked or has no destination yet.
    int enQueue(OutboundTransAction* t, Machine* m) override;
    // Waits until every queued transaction has been sent or dropped, at
    // most timeoutMs (below 0: without limit). 1 when drained; 0 at once
    // when the queue is blocked with transactions on it, and 0 as soon as
    // the queue is being shut down with transactions still on it. While
    // someone drains, the connection is ended as soon as the queue is
    // empty: no linger.
    int drain(int timeoutMs = -1) override;
    // Drops every queued transaction that is not being sent right now; the
    // one being sent is marked purged, so that it is not sent again.
    int purgeAll() override;
    // Waits until the transaction t, queued here, has left the queue (sent,
    // given up or dropped): 1. When timeoutMs passes first (below 0: no
    // limit), or the queue is shut down, t is given up: it is not sent
    // (again), an exchange of it under way is cut off (the transactions
    // behind it go on a new connection), and the wait goes on until no
    // exchange of it is under way; then 0. No exchange of t is under way
    // when it returns; a t given up while still queued stays in the queue,
    // marked purged, until the sending thread drops it. Not for synchronous
    // queues.
    int waitFor(OutboundTransAction* t, int timeoutMs);
    // Stops accepting, drops what is queued and ends the sending thread.
    void shutdown();
    // The first half of shutdown, without waiting: stops accepting and cuts
    // the exchange in progress off. Whoever ends many queues calls it on
    // each before it waits for any, so that their senders wind down (a
    // connect under way runs to its timeout) side by side.
    void beginShutdown();

    // Holds the queued transactions: nothing new is sent (an exchange in
    // progress ends normally) until unBlockQueue. Transactions queued
    // meanwhile wait in order.
    void blockQueue() override;
    // Lets a blocked queue send again, for machine m when given.
    void unBlockQueue(Machine* m = nullptr) override;
    int isBlocked();

    // Sends whatever is queued, and everything queued later, to a new
    // destination (a central manager that moved). An open connection to the
    // old one is ended after the exchange in progress; attempts counted so
    // far stay with their transactions. m, when given, becomes the
    // destination record.
    void retarget(const char* host, const char* address, int port, Machine* m = nullptr);
    // The destination of a stream or datagram queue made without one: the
    // service name (for log lines), the port and the socket type.
    void setQueueParameters(const char* service, int port, SocketType type);

    // The queue's reference count (1 after construction, for its creator);
    // the last release deletes a queue made with new. A last release on
    // the queue's own sending thread (the end of a transaction that held
    // the queue's owner) shuts the queue down instead, and the sender
    // deletes it once it has left its work. Traced under D_LOCKING with
    // the queue's name.
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;
    // The caller's reference is given up by a thread of its own once
    // drain() ends (at once when nothing is queued or being sent).
    void releaseWhenDrained(const char* label) override;
    int refCount();
    // "path " and the socket path for a Unix-domain queue, "port " and the
    // port for a stream or datagram queue, "local " and the host for a
    // local queue.
    string queueName();

    Machine* machine() const { return destMachine; }
    // The destination host: the queue's own, else the name of the machine
    // queued for.
    const char* hostName() const;
    // A copy of hostName() taken under the lock (a retarget may change it);
    // for callers that do not hold the lock.
    string destName();
    const char* serviceName() const { return service.chars(); }
    QueueKind kind() const { return queueKind; }
    SocketType socketType() const;
    int port() const { return portNum; }
    const char* path() const { return unixPath.chars(); }
    int queuedCount();
    // The end-of-transmission transaction of this queue (code 0).
    OutboundTransAction* eotTransaction() const { return endOfTransmission; }

    void setRetryLimit(int attempts) { retryLimit = attempts < 1 ? 1 : attempts; }
    void setBackoff(int initialMs, int maxMs);
    void setConnectTimeout(int ms) { connectTimeoutMs = ms; }
    void setIoTimeout(int ms) { ioTimeoutMs = ms; }
    void setLinger(int ms) { lingerMs = ms; }
    // A connection ends only once the peer has closed its side after the
    // end of transmission (at most PEER_END_WAIT_MS): the peer has then
    // handled everything sent on it, and what goes next on a new
    // connection is handled after it, also a report the peer never
    // answers. For a sender whose reports must be taken in order.
    void setAwaitPeerEnd(int on) { awaitPeerEnd = on ? 1 : 0; }
    // A connection stays open up to ms after its last exchange, also while
    // someone drains (drain returns once the queue is empty; the open
    // connection is no work of it): a transaction queued meanwhile goes on
    // it, without a new connection and its handshake on either side. A
    // connection the peer has closed meanwhile is not written into; the
    // next one goes on a new connection. When the time passes the
    // connection ends as any other (setAwaitPeerEnd). 0 (the default):
    // ended as soon as the queue is empty.
    void setHoldConnection(int ms) { holdMs = ms > 0 ? ms : 0; }
    // Ends a connection kept open by setHoldConnection now, once the queue
    // is empty, as it would end when its time passed (the end of
    // transmission, then the peer's end when awaited); returns once it
    // has ended. For an owner that is about to end itself: what it sent is
    // then handled by the peer. Not for synchronous queues.
    void endHeldConnection();
    int getRetryLimit() const { return retryLimit; }
    // A synchronous queue has no sending thread: enQueue carries the work
    // out on the caller's thread (a single-threaded daemon's loop). Set
    // before the first enQueue.
    void setSynchronous(int on) { synchronous = on ? 1 : 0; }
    int isSynchronous() const { return synchronous; }
    // The protocol version this queue announces in front of each
    // transaction and assumes of its peer (0: the release's own); for tests
    // that play an older program.
    void setProtocolVersion(int version) { protocolVersion = version > 0 ? version : 0; }
    int getProtocolVersion() const { return protocolVersion; }

    // The handshake of a queue whose connections do not open with this
    // process's MUNGE credential (the TLS link between clusters): called
    // on each connected descriptor with the connect time-out; the socket
    // object of the connection (owning fd), or null (fd closed) with why.
    // Set before the first enQueue.
    typedef std::function<FileDesc*(int fd, int timeoutMs, string& why)> Connector;
    void setConnector(Connector c) { connector = std::move(c); }

    // Source address of outgoing connections (several daemons on one host
    // each speak from their own address); empty: chosen by the system.
    static void setDefaultSourceAddress(const char* addr);
    // Settings every queue created afterwards starts with.
    static void setDefaultRetry(int attempts, int initialMs, int maxMs);
    static void setDefaultConnectTimeout(int ms);

    // Connections this queue opened and exchanges it finished (for tests
    // and reports).
    int connectionsOpened() const { return connections; }
    // Asked by a transaction on the sending thread while it runs: 1 when
    // its connection carried an exchange before this one (a kept
    // connection, which the peer may have ended just before the write),
    // 0 on a new one.
    int onKeptConnection() const { return keptConnection; }

    // Deliveries that failed one after the other (no connection, an
    // exchange cut off; a refusal is an answer and counts as reached): the
    // seconds since the first of them, 0 while the peer is reached. A
    // delivery and a retarget start the count again.
    int unreachableSeconds();
    // 1 from the first such failure on, until the next delivery.
    int peerUnreachable();
    // Called after every such failure with unreachableSeconds(), on the
    // sending thread and without the queue's lock held. Set before the
    // first enQueue.
    void setUnreachableWatch(std::function<void(MachineQueue&, int)> watch) { unreachableWatch = std::move(watch); }

private:
    struct Entry {
        OutboundTransAction* trans;
        int attempts;
        long long notBefore;    // steady clock ms; a refused one waits until then
        unsigned long id;
    };
    typedef std::list<Entry>::iterator EntryRef;

    void initQueue(QueueKind kind, const char* hostName);
    void ensureThread();
    void run();
    // The sending of the current entry (and, on a stream, the entries
    // after it on the same connection). Called without the lock.
    void serviceCurrent();
    // Under the lock: makes the first entry that may go now the current
    // one; 0 when none may (blocked, no destination, or all put off), with
    // the milliseconds until one may in waitMs (-1: none pending).
    int pickNext(long long& waitMs);
    void runLocal();
    void runDatagram();
    void runStream();
    // Runs the current transaction on s (null for a local queue); 1 when
    // it went through, else the failure has been handled.
    KwStream* openConnection();
    void closeConnection(KwStream*& s, int sendEot);
    // After a failed exchange of the current entry: resend (at once after
    // the back-off, or put off when the peer refused it) or drop it. Called
    // without the lock.
    void failed(const char* why, int refused);
    void finishCurrent(int sent);
    // Notes that the peer was reached (1) or not (0); on a failure calls
    // the watch.
    void noteReached(int reached);
    void dropEntry(Entry e, const char* why, int quietly);
    // The wait before attempt attempts+1: the initial delay doubled per
    // failed attempt, at most the maximum.
    int backoffFor(int attempts) const;
    int waitBackoff(int attempts, OutboundTransAction* t, const char* why);
    int writeHeader(KwStream& s, OutboundTransAction* t);
    int peerVersion();
    int hasDestination() const;
    // Carries the queued work out on the caller's thread until entry id is
    // gone (synchronous queues).
    void pump(unsigned long id);

    QueueKind queueKind;
    string host;
    string address;
    int portNum;
    string unixPath;
    string service;
    std::atomic<Machine*> destMachine;   // set once by a sender, read by the queue's thread
    OutboundTransAction* endOfTransmission;

    int retryLimit;
    int backoffInitialMs;
    int backoffMaxMs;
    int connectTimeoutMs;
    int ioTimeoutMs;
    int lingerMs;
    int awaitPeerEnd;
    int holdMs;
    int holding;        // the sender keeps an idle connection open (holdMs)
    int endHold;        // endHeldConnection asks the sender to end it
    int connections;
    int keptConnection;   // the exchange under way is not its connection's first
    int synchronous;
    int protocolVersion;

    std::mutex mtx;
    std::condition_variable cv;
    std::condition_variable idleCv;
    std::list<Entry> entries;
    EntryRef current;
    int hasCurrent;
    unsigned long nextId;
    int busy;
    int drainers;       // threads waiting in drain
    int stopping;
    int blocked;
    int generation;     // changes with every retarget
    int openFd;         // the connection being used, -1 when none
    long long failingSinceMs;   // steady clock ms of the first failure in a row, 0 when none
    std::function<void(MachineQueue&, int)> unreachableWatch;
    int senderState;    // the sending thread: 0 none yet, 1 running, 2 ended
    Connector connector;

    std::mutex refMtx;
    int refs;
    int disposeWhenSenderEnds;   // the last reference went on the sender's thread
};

// A stream queue over the Unix-domain socket at a path: the queue to a
// starter's or a parent starter's command socket. The host, when given,
// names the peer in log lines.
class MachineStreamQueue : public MachineQueue {
public:
    explicit MachineStreamQueue(const char* path) : MachineQueue(path, KW_SOCK_STREAM) {}
    MachineStreamQueue(const char* host, const char* path) : MachineQueue(host, path) {}
};

// The job queue daemon's stream queue to the central manager.
class CMStreamQueue : public MachineQueue {
public:
    CMStreamQueue(const char* host, const char* address, int port)
        : MachineQueue(STREAM_QUEUE, host, address, port) {}
};

#endif
