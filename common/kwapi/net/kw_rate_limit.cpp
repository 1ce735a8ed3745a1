/*
 * Decides per key whether an event is logged or only counted, using a map of each key's last
 * logged time and left-out count. admit holds the mutex for its whole decision and calls prune
 * under it when a new key finds the map full, so prune must not lock again.
 */
#include "kwapi/net/kw_rate_limit.h"

#include <chrono>

KwRateLimiter::KwRateLimiter(long long window, size_t max)
    : windowMs(window), maxKeys(max < 1 ? 1 : max), clock(&KwRateLimiter::steadyMs)
{
}

long long KwRateLimiter::steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void KwRateLimiter::setWindow(long long ms)
{
    std::lock_guard<std::mutex> g(mtx);
    windowMs = ms;
}

size_t KwRateLimiter::keys() const
{
    std::lock_guard<std::mutex> g(mtx);
    return entries.size();
}

void KwRateLimiter::prune(long long now)
{
    for (auto it = entries.begin(); it != entries.end();) {
        if (now - it->second.loggedAt >= windowMs) it = entries.erase(it);
        else ++it;
    }
    // Without enough expired keys, the smallest loggedAt goes. maxKeys is at least 1, so the map
    // has an entry to erase here.
    if (entries.size() < maxKeys) return;
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second.loggedAt < oldest->second.loggedAt) oldest = it;
    entries.erase(oldest);
}

int KwRateLimiter::admit(const std::string& key, int& suppressed)
{
    suppressed = 0;
    std::lock_guard<std::mutex> g(mtx);
    if (windowMs < 1) return 1;
    long long now = clock();
    auto it = entries.find(key);
    if (it == entries.end()) {
        // A forgotten key's left-out events are lost from the count only
        // when the table overflows.
        if (entries.size() >= maxKeys) prune(now);
        entries[key] = Entry{now, 0};
        return 1;
    }
    // With a window of 60000, a key logged at 1000 is held back until 61000. Held-back events
    // leave loggedAt alone, so a steady stream still gets through once per window.
    if (now - it->second.loggedAt < windowMs) {
        it->second.suppressed++;
        return 0;
    }
    suppressed = it->second.suppressed;
    it->second.loggedAt = now;
    it->second.suppressed = 0;
    return 1;
}
