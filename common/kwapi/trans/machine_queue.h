// The outbound queue to one peer daemon: it owns the transactions queued on
// it and sends them, in order, from one sending thread. A stream queue
// carries several transactions over one connection and closes it with the
// end-of-transmission transaction (code 0); a datagram queue sends each
// transaction as one datagram; a local queue runs each transaction's
// do_command on its thread without a connection.
//
// A failed exchange asks the transaction's reInit whether to send it again;
// a resend waits a back-off that doubles from the initial delay up to the
// maximum, and the queue gives a transaction up after its retry limit.
#ifndef VORAX_KWAPI_TRANS_MACHINE_QUEUE_H
#define VORAX_KWAPI_TRANS_MACHINE_QUEUE_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/wire/all_commands.h"
#include "foundation/containers/kw_string.h"

class Machine;
class KwStream;
class OutboundTransAction;

class MachineQueue {
public:
    enum QueueKind { STREAM_QUEUE = 1, DGRAM_QUEUE = 2, LOCAL_QUEUE = 3, UNIX_QUEUE = 4 };

    // Defaults of every new queue.
    enum {
        DEFAULT_RETRY_LIMIT = 8,            // attempts per transaction
        DEFAULT_BACKOFF_INITIAL_MS = 500,
        DEFAULT_BACKOFF_MAX_MS = 30000,
        DEFAULT_CONNECT_TIMEOUT_MS = 10000,
        DEFAULT_IO_TIMEOUT_MS = 300000,     // one read or write on the connection
        DEFAULT_LINGER_MS = 50,             // wait for more work before ending a connection
    };

    // A stream (TCP) or datagram (UDP) queue to the daemon on host, reached
    // at address (numeric; empty: the host name is resolved) and port.
    MachineQueue(QueueKind kind, const char* host, const char* address, int port);
    // A stream queue over the Unix-domain socket at path (a daemon of this
    // machine).
    MachineQueue(const char* host, const char* unixPath);
    // A local queue: do_command runs on the queue's thread.
    explicit MachineQueue(const char* host);
    // Stops the sending thread; transactions still queued are dropped.
    virtual ~MachineQueue();

    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // Takes the transaction over (one reference) and queues it for machine
    // m, the destination record whose counters the exchanges count on.
    // Returns 1, or 0 when the queue is shut down (the transaction is then
    // released at once).
    int enQueue(OutboundTransAction* t, Machine* m);
    // Waits until every queued transaction has been sent or dropped, at
    // most timeoutMs (below 0: without limit). 1 when drained.
    int drain(int timeoutMs = -1);
    // Drops every queued transaction that is not being sent right now.
    int purgeAll();
    // Stops accepting, drops what is queued and ends the sending thread.
    void shutdown();

    Machine* machine() const { return destMachine; }
    const char* hostName() const { return host.chars(); }
    QueueKind kind() const { return queueKind; }
    int queuedCount();
    // The end-of-transmission transaction of this queue (code 0).
    OutboundTransAction* eotTransaction() const { return eot; }

    void setRetryLimit(int attempts) { retryLimit = attempts < 1 ? 1 : attempts; }
    void setBackoff(int initialMs, int maxMs);
    void setConnectTimeout(int ms) { connectTimeoutMs = ms; }
    void setIoTimeout(int ms) { ioTimeoutMs = ms; }
    void setLinger(int ms) { lingerMs = ms; }
    int getRetryLimit() const { return retryLimit; }

    // Source address of outgoing connections (several daemons on one host
    // each speak from their own address); empty: chosen by the system.
    static void setDefaultSourceAddress(const char* addr);
    // Settings every queue created afterwards starts with.
    static void setDefaultRetry(int attempts, int initialMs, int maxMs);
    static void setDefaultConnectTimeout(int ms);

    // Connections this queue opened and exchanges it finished (for tests
    // and reports).
    int connectionsOpened() const { return connections; }

private:
    struct Entry {
        OutboundTransAction* trans;
        int attempts;
    };

    void init(QueueKind kind, const char* hostName);
    void ensureThread();
    void run();
    void runLocal(Entry e);
    void runDatagram(Entry e);
    void runStream();
    KwStream* openConnection();
    void closeConnection(KwStream*& s, int sendEot);
    // After a failed exchange of the head entry: resend (after the back-off)
    // or drop it. Called without the lock.
    void failed(const char* why);
    void finishHead(int sent);
    void dropEntry(Entry e, const char* why);
    // The wait before attempt attempts+1: the initial delay doubled per
    // failed attempt, at most the maximum.
    int backoffFor(int attempts) const;
    int waitBackoff(int attempts, OutboundTransAction* t, const char* why);
    int writeHeader(KwStream& s, OutboundTransAction* t);

    QueueKind queueKind;
    string host;
    string address;
    int port;
    string unixPath;
    Machine* destMachine;
    OutboundTransAction* eot;

    int retryLimit;
    int backoffInitialMs;
    int backoffMaxMs;
    int connectTimeoutMs;
    int ioTimeoutMs;
    int lingerMs;
    int connections;

    std::mutex mtx;
    std::condition_variable cv;
    std::condition_variable idleCv;
    std::deque<Entry> entries;
    int busy;
    int stopping;
    int openFd;         // the connection being used, -1 when none
    std::thread sender;
};

#endif
