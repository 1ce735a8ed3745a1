// What a machine record needs of an outbound transaction queue, without the
// queue itself: the records hold their queues through this interface, and
// the transaction layer (MachineQueue) implements it and installs the
// factory that makes a queue to one peer port.
#ifndef VORAX_FOUNDATION_WIRE_OUTBOUND_QUEUE_H
#define VORAX_FOUNDATION_WIRE_OUTBOUND_QUEUE_H

#include <mutex>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/all_commands.h"

class Machine;
class OutboundTransAction;

class OutboundQueue {
public:
    virtual ~OutboundQueue() {}

    // Takes the transaction over for machine m. 1 queued; 0 refused (the
    // queue has released the transaction then).
    virtual int enQueue(OutboundTransAction* t, Machine* m) = 0;
    // Drops every queued transaction that is not being sent right now;
    // answers how many were dropped.
    virtual int purgeAll() = 0;
    // The queue's own reference count: it starts at 1 for its creator, and
    // the release of the last reference disposes of the queue.
    virtual int get_ref(const char* label) = 0;
    virtual int rel_ref(const char* label) = 0;
    // Gives the caller's reference up once the queue has sent or dropped
    // what it holds now (at once when it holds nothing), so that what is
    // queued still reaches the peer.
    virtual void releaseWhenDrained(const char* label) { rel_ref(label); }
    // Waits at most timeoutMs until what is queued has been sent or
    // dropped; 1 when it has. A queue that sends at once has nothing to
    // wait for.
    virtual int drain(int) { return 1; }
    // Holds what is queued, and what is queued later, until unBlockQueue
    // (for machine m when given); a queue that sends at once holds nothing.
    virtual void blockQueue() {}
    virtual void unBlockQueue(Machine*) {}

    // Makes a queue (reference count 1) to the daemon listening at port on
    // host over the socket type; service names the daemon in log lines.
    // Installed by the transaction layer; null until then.
    typedef OutboundQueue* (*PortQueueFcn)(const char* host, const char* service, int port, SocketType type);
    static PortQueueFcn makePortQueue;
    // Releases a transaction that no queue took (installed with the
    // factory).
    typedef void (*DropFcn)(OutboundTransAction* t);
    static DropFcn dropTransaction;
};

// The queues one machine record keeps towards the daemons on that machine,
// one per (port, socket type), made on first use. The set holds
// one reference on each of its queues and releases them when it goes. A
// copy of a set starts empty: queues belong to one record.
class OutboundQueueSet {
public:
    OutboundQueueSet() {}
    OutboundQueueSet(const OutboundQueueSet&) {}
    OutboundQueueSet& operator=(const OutboundQueueSet&) { return *this; }
    ~OutboundQueueSet();

    // Queues t on the queue to (port, type) of host for machine m. 1
    // queued; 0 when no queue could be made or the queue refused it (t is
    // released either way).
    int queueTransaction(const char* host, Machine* m, const char* service, int port, OutboundTransAction* t,
                         SocketType type);
    // Takes the queue to (port, type) out of the set; it goes once it has
    // sent what it holds. 1 when there was such a queue.
    int deleteQueue(int port, SocketType type);
    // Drops what every queue of the set holds; answers the number dropped.
    int cancelAll();
    int count();
    // Sends what every queue holds (each waited for at most timeoutMs),
    // then holds what is queued from then on, also on queues made later,
    // until unBlockAll lets every queue send again (for machine m when
    // given).
    void drainAndBlock(int timeoutMs);
    void unBlockAll(Machine* m);
    int isBlocked();

private:
    struct Slot {
        string service;
        int port;
        SocketType type;
        OutboundQueue* queue;
    };
    // Every queue of the set (one reference each, for the caller).
    std::vector<OutboundQueue*> held();
    std::mutex lock;
    std::vector<Slot> slots;
    int blocked = 0;
};

#endif
