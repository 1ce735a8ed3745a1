// Entries that wait for their time.
//
// A TimeDelayQueue holds object-model entries in the order of its compare
// function (their time stamp, then a tie-break: the first entry has the
// earliest stamp) and hands each entry whose stamp (get_timestamp,
// seconds) has come to process(), once per due entry per cycle, on the
// queue's own timer thread. Its timer arms itself for the first entry. A
// key that moves while its entry is queued leaves the entry out of order
// (dequeue still finds it); callers take an entry out before they change
// its key and file it again after. enqueue calls set_timestamp before it
// files the entry. The queue's `lock` ("interval timer") guards the
// entries; enqueue, dequeue and scan take it themselves, and the default
// action collects the due entries under it and releases it before it calls
// process, so process may take other locks (and dequeue) freely. The
// entries are not the queue's: it holds a reference on an entry only while
// the entry waits for its process call.
#ifndef VORAX_FOUNDATION_OBJECTS_TIME_DELAY_QUEUE_H
#define VORAX_FOUNDATION_OBJECTS_TIME_DELAY_QUEUE_H

#include <atomic>

#include "foundation/concurrency/interval_timer.h"

class Context;

class TimeDelayQueue : public IntervalTimer {
public:
    typedef int (*compare_fn)(void* a, void* b);
    typedef int (*scan_fn)(Context* entry, void* arg1, void* arg2);

    explicit TimeDelayQueue(compare_fn compare);
    ~TimeDelayQueue() override;

    // 0 stops the queue (enqueue does not re-arm it) until an interval
    // above 0 is set again, which re-arms it at once.
    int update_interval(int milliseconds) override;
    int lock_needed() override { return 1; }
    // Runs with `lock` held: processes every due entry with `lock` released
    // around the calls, then arms the timer for the earliest entry left.
    void IntervalAction() override;

    virtual void set_timestamp(Context* entry) { (void)entry; }
    virtual int get_timestamp(Context* entry) { (void)entry; return 0; }
    virtual int process(Context* entry) { (void)entry; return 0; }

    // 1 when filed; 0 for a null entry or one already in the queue.
    int enqueue(Context* entry);
    // 1 when taken out; 0 when it was not in the queue.
    int dequeue(Context* entry);
    // Calls fn(entry, arg1, arg2) for every entry in order, under `lock`;
    // returns the number of entries visited.
    int scan(scan_fn fn, void* arg1, void* arg2);

    // The first entry in order, or null; the caller holds `lock`.
    Context* first_entry();

    // Seconds: how long an entry waits here (derived set_timestamp).
    std::atomic<int> delay;

private:
    struct Entries;
    Entries* entries;
    compare_fn compare;
    std::atomic<int> stopped;
    // Arms the timer for the earliest entry; the caller holds `lock`.
    void rearm_locked(int retry_due);
};

#endif
