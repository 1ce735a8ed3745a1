// Time-delay queues: entries in compare order, processed when due.
#include "foundation/objects/time_delay_queue.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "foundation/objects/context.h"

struct TimeDelayQueue::Entries {
    std::vector<Context*> v;   // ascending by the queue's compare function
    std::unordered_set<Context*> filed;   // the entries of v
};

static const int kOneDayMs = 86400000;

TimeDelayQueue::TimeDelayQueue(compare_fn cmp)
    : delay(0), entries(new Entries), compare(cmp), stopped(0)
{
}

TimeDelayQueue::~TimeDelayQueue()
{
    // No action or process may touch the entries while they go.
    TimeDelayQueue::update_interval(0);
    wait_till_inactive();
    delete entries;
    entries = nullptr;
}

int TimeDelayQueue::update_interval(int milliseconds)
{
    if (milliseconds <= 0) {
        stopped.store(1);
        return IntervalTimer::update_interval(0);
    }
    stopped.store(0);
    return IntervalTimer::update_interval(milliseconds);
}

void TimeDelayQueue::rearm_locked(int in_action)
{
    if (stopped.load()) return;
    int ms = 0;
    if (!entries->v.empty()) {
        int now = Timer::now();
        // The order puts the earliest stamp first (keys move only while
        // their entry is out of the queue).
        int earliest = get_timestamp(entries->v.front());
        long long wait_s = static_cast<long long>(earliest) - now;
        if (wait_s <= 0)
            // Due already: at once when filed; after an action (process
            // left the entry in place) again in a second.
            ms = in_action ? 1000 : 1;
        else
            ms = wait_s >= kOneDayMs / 1000 ? kOneDayMs : static_cast<int>(wait_s * 1000);
    }
    if (in_action)
        interval.store(ms);   // the machinery arms the next cycle from it
    else if (ms > 0)
        IntervalTimer::update_interval(ms);
}

int TimeDelayQueue::enqueue(Context* entry)
{
    if (entry == nullptr) return 0;
    lock.p();
    bool present = entries->filed.count(entry) != 0;
    lock.v();
    if (present) return 0;
    // Stamped before the queue's lock is taken: a stamping hook may take
    // locks that come before it (or post events).
    set_timestamp(entry);
    lock.p();
    auto less = [this](Context* a, Context* b) { return compare(a, b) < 0; };
    auto pos = std::lower_bound(entries->v.begin(), entries->v.end(), entry, less);
    if (entries->filed.count(entry) != 0 || (pos != entries->v.end() && compare(*pos, entry) == 0)) {
        lock.v();
        return 0;
    }
    // Only a new earliest entry moves the timer: while the queue holds
    // entries the timer stays armed for the first one (at its filing, by
    // the dequeue of the one before it, or by the action for the earliest
    // entry left), so an entry filed behind it changes nothing.
    const bool first = pos == entries->v.begin();
    entries->v.insert(pos, entry);
    entries->filed.insert(entry);
    if (first)
        rearm_locked(0);
    lock.v();
    return 1;
}

int TimeDelayQueue::dequeue(Context* entry)
{
    if (entry == nullptr) return 0;
    lock.p();
    // An entry that is not filed is not looked for among the entries (the
    // search for one whose key moved would visit them all).
    if (entries->filed.count(entry) == 0) {
        lock.v();
        return 0;
    }
    auto& v = entries->v;
    auto less = [this](Context* a, Context* b) { return compare(a, b) < 0; };
    auto range = std::equal_range(v.begin(), v.end(), entry, less);
    auto it = std::find(range.first, range.second, entry);
    if (it == range.second) it = std::find(v.begin(), v.end(), entry);   // its key changed
    int found = it != v.end();
    if (found) {
        const bool first = it == v.begin();
        v.erase(it);
        entries->filed.erase(entry);
        // The timer follows the entry that is first now (left armed when
        // the queue empties: the action then finds nothing and idles).
        if (first)
            rearm_locked(0);
    }
    lock.v();
    return found;
}

int TimeDelayQueue::scan(scan_fn fn, void* arg1, void* arg2)
{
    if (fn == nullptr) return 0;
    lock.p();
    std::vector<Context*> snapshot = entries->v;
    for (Context* e : snapshot) fn(e, arg1, arg2);
    lock.v();
    return static_cast<int>(snapshot.size());
}

Context* TimeDelayQueue::first_entry()
{
    return entries->v.empty() ? nullptr : entries->v.front();
}

void TimeDelayQueue::IntervalAction()
{
    // Runs with the queue's lock held. The due entries are collected under
    // it and it is released before process is called: process takes the
    // daemon's queues lock, which comes before this one. Each collected
    // entry is held by a reference until its process has returned, so an
    // entry that other code takes out and lets go meanwhile stays valid.
    int now = Timer::now();
    std::vector<Context*> due;
    for (Context* e : entries->v)
        if (get_timestamp(e) <= now) {
            e->get_ref(nullptr);
            due.push_back(e);
        }
    if (!due.empty()) {
        lock.v();
        for (Context* e : due) {
            process(e);
            e->rel_ref(nullptr);
        }
        lock.p();
    }
    rearm_locked(1);
}
