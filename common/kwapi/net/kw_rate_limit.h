// Limits how often a repeated event is logged per key (a peer address):
// the first event of a key is logged, later ones within the window are
// counted, and the first event after the window is logged with the count
// of those left out. The clock is injectable for tests.
#ifndef VORAX_KWAPI_NET_KW_RATE_LIMIT_H
#define VORAX_KWAPI_NET_KW_RATE_LIMIT_H

#include <map>
#include <mutex>
#include <string>

class KwRateLimiter {
public:
    typedef long long (*Clock)();   // milliseconds, never going back

    // windowMs below 1 logs every event. At most maxKeys keys are tracked;
    // when full, keys whose window has passed are forgotten, and if none
    // has, the oldest one.
    explicit KwRateLimiter(long long windowMs = 60000, size_t maxKeys = 1024);

    // 1 when this event of key is to be logged; suppressed is then set to
    // the number of events of the key left out since its last logged one.
    // 0 when it is left out (counted).
    int admit(const std::string& key, int& suppressed);

    void setWindow(long long ms);
    long long window() const { return windowMs; }
    void setClock(Clock c) { clock = c; }
    size_t keys() const;

    // The steady clock in milliseconds.
    static long long steadyMs();

private:
    struct Entry {
        long long loggedAt;
        int suppressed;
    };
    void prune(long long now);

    mutable std::mutex mtx;
    std::map<std::string, Entry> entries;
    long long windowMs;
    size_t maxKeys;
    Clock clock;
};

#endif
