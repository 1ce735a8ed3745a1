// The limits that the class and user stanzas of the administration file
// set for a class and user pairing, kept from one reading of them to the
// next reading of the configuration.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_STANZA_LIMIT_CACHE_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_STANZA_LIMIT_CACHE_H

#include <functional>
#include <map>
#include <mutex>
#include <string>

class KwConfigServices;

// The stanzas of one generation of the configuration never change, so
// their limits are read once per class and user and generation: a reread
// (a new generation) or other configuration services make the next
// lookup read the stanzas afresh. Every member is safe across threads.
class StanzaLimitCache {
public:
    // -1: the stanza (and its "default") sets none.
    struct Limits {
        int userMaxjobs = -1, userMaxTasks = -1;     // the user's stanza
        int classMaxjobs = -1, classMaxTasks = -1;   // the class's stanza
        int uclassMaxjobs = -1, uclassMaxTasks = -1; // the user's substanza of the class
    };

    // The process's cache.
    static StanzaLimitCache& instance();

    // The limits of the class and user (a null or empty name stands for
    // "default", as the stanza lookups take it).
    Limits lookup(const char* cls, const char* user);
    // How many pairings were read from the stanzas so far (the lookups
    // that were not answered from the cache).
    long reads() const;

private:
    static Limits read(const char* cls, const char* user);

    mutable std::mutex lock;
    int generation = -1;
    const KwConfigServices* services = nullptr;
    std::map<std::string, std::map<std::string, Limits, std::less<>>, std::less<>> byClass;
    long readCount = 0;
};

#endif
