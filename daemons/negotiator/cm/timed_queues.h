// The negotiator's timed step queues and the queue services they use.
//
// Six queues, each a TimeDelayQueue keyed on a time stamp in seconds:
// finished jobs wait out the remove-completed interval (InactiveQueue), a
// machine's rejection of a step expires (RejectQueue), running steps reach
// their hard and soft wall-clock limits (WallClockHardQueue,
// WallClockSoftQueue), machines held for a step that did not start are
// given back (AssignedQueue), deferred steps become idle at their start
// date (DeferredQueue). Every action runs without the queue's own lock and
// takes the daemon's queues lock ("Update Queues") itself, so the lock
// order is: queues lock, then a queue's lock, then a step's lock.
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_TIMED_QUEUES_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_TIMED_QUEUES_H

#include "foundation/objects/time_delay_queue.h"

class Context;
class Semaphore;
class cmStep;
class cmJob;

// What the queues need of the daemon object.
class QueueHost {
public:
    virtual ~QueueHost() {}
    virtual Semaphore& queuesLock() = 0;
    // Posts the negotiation event when Max_CM_cycle_delay is above 0.
    virtual void postNegotiationEvent() = 0;
    // Seconds since the epoch at which the negotiator started.
    virtual int startTime() = 0;
    // The step of the daemon's step index, referenced; null when absent.
    virtual cmStep* findStep(const char* id) { (void)id; return nullptr; }
    virtual void add_to_user(cmStep* s) { (void)s; }
    virtual void enqueue_step(cmStep* s) { (void)s; }
    virtual void dequeue_step(cmStep* s) { (void)s; }
    // Moves a not-queued step into the queued steps and counts it in its
    // user, group and class records.
    virtual void addmax_step(cmStep* s);

    // The host of this process (the daemon object).
    static QueueHost* active;
};

// Queues-lock bracket with its three trace lines.
void queues_lock(const char* who);
void queues_unlock(const char* who);

class InactiveQueue : public TimeDelayQueue {
public:
    InactiveQueue();
    ~InactiveQueue() override;
    void set_timestamp(Context* entry) override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
    void IntervalAction() override;
    // Milliseconds until the first entry (at most one day); the first
    // entry's stamp, whether there is one, and now in seconds.
    static int next_interval(int hasEntry, int firstStamp, int now);
};

class RejectQueue : public TimeDelayQueue {
public:
    RejectQueue();
    ~RejectQueue() override;
    void set_timestamp(Context* entry) override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};

class WallClockHardQueue : public TimeDelayQueue {
public:
    WallClockHardQueue();
    ~WallClockHardQueue() override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};

class WallClockSoftQueue : public TimeDelayQueue {
public:
    WallClockSoftQueue();
    ~WallClockSoftQueue() override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};

class AssignedQueue : public TimeDelayQueue {
public:
    AssignedQueue();
    ~AssignedQueue() override;
    void set_timestamp(Context* entry) override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};

class DeferredQueue : public TimeDelayQueue {
public:
    DeferredQueue();
    ~DeferredQueue() override;
    int get_timestamp(Context* entry) override;
    int process(Context* entry) override;
};

// Scan callback: appends the entry, referenced, to the SimpleVector<Context*>
// given as the collector; returns the position it was stored at.
int insert_context(Context* entry, void* collector, void* extra);

#endif
