// A one-shot wake-up carrying a posted code.
//
// An event is posted at most once until its waiter clears `posted` again:
// posters take `lock`, call do_post(code) only when `posted` is 0, and
// release `lock`. wait() returns once the event is posted, with the posted
// code; it does not clear `posted` (the waiter does, under `lock`).
// Destroying an event that was never posted posts -1 first, and the
// destructor returns only when no thread is inside wait() any more, so a
// waiter never runs on a destroyed event.
#ifndef VORAX_FOUNDATION_CONCURRENCY_EVENT_H
#define VORAX_FOUNDATION_CONCURRENCY_EVENT_H

#include <atomic>

#include "foundation/concurrency/semaphore.h"

class Event : public SynchronizationEvent {
public:
    Event();
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Posts code 0 unless the event is already posted.
    void post_ready() override;
    // Posts the code and wakes every waiter; the caller holds `lock`.
    void do_post(int code);
    // Waits until the event is posted and returns the posted code (-1 when
    // the event was destroyed unposted). While waiting, the thread gives up
    // its share of the process-wide thread control.
    int wait();

    Semaphore lock;
    std::atomic<int> value;
    std::atomic<int> posted;

private:
    struct Waiters;
    Waiters* waiters;
};

#endif
