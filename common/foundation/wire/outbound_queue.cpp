/*
 * Keeps one queue per port and socket type, makes it through the installed factory on first use
 * and hands transactions to it. The mutex guards the slot list and the blocked flag, but is
 * released before a queue is asked to enqueue, purge or drain. Those calls work on an extra
 * reference taken under the lock, so a queue stays alive even if it leaves the set meanwhile.
 */
#include "foundation/wire/outbound_queue.h"

#include "foundation/log/kw_debug.h"

OutboundQueue::PortQueueFcn OutboundQueue::makePortQueue = nullptr;
OutboundQueue::DropFcn OutboundQueue::dropTransaction = nullptr;

OutboundQueueSet::~OutboundQueueSet()
{
    std::vector<Slot> gone;
    {
        std::lock_guard<std::mutex> g(lock);
        gone.swap(slots);
    }
    for (Slot& s : gone) s.queue->rel_ref("OutboundQueueSet::~OutboundQueueSet()");
}

int OutboundQueueSet::queueTransaction(const char* host, Machine* m, const char* service, int port,
                                       OutboundTransAction* t, SocketType type)
{
    if (t == nullptr) return 0;
    OutboundQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        for (Slot& s : slots)
            if (s.port == port && s.type == type) q = s.queue;
        if (q == nullptr) {
            if (OutboundQueue::makePortQueue == nullptr || host == nullptr || host[0] == '\0' || port <= 0) {
                dprintfx(D_ALWAYS, 0, "%s: no queue to %s on port %d of %s can be made.\n", __PRETTY_FUNCTION__,
                         service ? service : "", port, host ? host : "");
                q = nullptr;
            } else {
                // Runs with the set's lock held, which keeps two callers from making the same
                // queue twice; the factory must therefore not call back into this set.
                q = OutboundQueue::makePortQueue(host, service, port, type);
            }
            if (q == nullptr) {
                if (OutboundQueue::dropTransaction != nullptr) OutboundQueue::dropTransaction(t);
                return 0;
            }
            // A queue made while the set is held waits with the others.
            if (blocked) q->blockQueue();
            // The slot takes over the reference the new queue starts with, so none is added for
            // the set.
            slots.push_back(Slot{string(service ? service : ""), port, type, q});
        }
        // The queue outlives the call even when the set is cancelled now.
        q->get_ref(__PRETTY_FUNCTION__);
    }
    int rc = q->enQueue(t, m);
    q->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

int OutboundQueueSet::deleteQueue(int port, SocketType type)
{
    OutboundQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        for (size_t i = 0; i < slots.size(); i++)
            if (slots[i].port == port && slots[i].type == type) {
                q = slots[i].queue;
                slots.erase(slots.begin() + static_cast<long>(i));
                break;
            }
    }
    if (q == nullptr) return 0;
    // The slot is already gone, so a transaction queued for this port from now on gets a new queue
    // while the old one drains.
    q->releaseWhenDrained(__PRETTY_FUNCTION__);
    return 1;
}

std::vector<OutboundQueue*> OutboundQueueSet::held()
{
    std::vector<OutboundQueue*> out;
    std::lock_guard<std::mutex> g(lock);
    for (Slot& s : slots) {
        s.queue->get_ref("OutboundQueueSet::held()");
        out.push_back(s.queue);
    }
    return out;
}

int OutboundQueueSet::cancelAll()
{
    int n = 0;
    for (OutboundQueue* q : held()) {
        n += q->purgeAll();
        q->rel_ref("OutboundQueueSet::held()");
    }
    return n;
}

void OutboundQueueSet::drainAndBlock(int timeoutMs)
{
    for (OutboundQueue* q : held()) {
        // Queues are drained one after another: three queues with a timeout of 2000 can take 6000
        // ms. One that times out is still blocked below, with what it has left.
        q->drain(timeoutMs);
        q->rel_ref("OutboundQueueSet::held()");
    }
    // Queues made meanwhile are blocked with the rest.
    std::lock_guard<std::mutex> g(lock);
    // Set under the same lock as the loop, so a queue is either in slots and blocked here, or made
    // later and blocked by queueTransaction.
    blocked = 1;
    for (Slot& s : slots) s.queue->blockQueue();
}

void OutboundQueueSet::unBlockAll(Machine* m)
{
    {
        std::lock_guard<std::mutex> g(lock);
        blocked = 0;
    }
    for (OutboundQueue* q : held()) {
        q->unBlockQueue(m);
        q->rel_ref("OutboundQueueSet::held()");
    }
}

int OutboundQueueSet::isBlocked()
{
    std::lock_guard<std::mutex> g(lock);
    return blocked;
}

int OutboundQueueSet::count()
{
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(slots.size());
}
