/*
 * Answers which step and task limits apply to a class and user pairing, reading the configuration
 * stanzas on a miss and a two-level map otherwise. A lookup first compares the configuration's
 * generation and services with those the map was filled under, and starts from an empty map when
 * either differs. One mutex covers the map, those two stamps and the read count.
 */
#include "scheduler/stanza_limit_cache.h"

#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_stanza.h"
#include "kwapi/config/config_store.h"
#include "scheduler/scheduler_support.h"

StanzaLimitCache& StanzaLimitCache::instance()
{
    static StanzaLimitCache cache;
    return cache;
}

StanzaLimitCache::Limits StanzaLimitCache::read(const char* cls, const char* user)
{
    using scheduler_support::stanza_limit;
    Limits l;
    l.userMaxjobs = stanza_limit(user, STANZA_USER, "max_steps_running");
    l.userMaxTasks = stanza_limit(user, STANZA_USER, "max_total_tasks");
    l.classMaxjobs = stanza_limit(cls, STANZA_CLASS, "max_steps_running");
    l.classMaxTasks = stanza_limit(cls, STANZA_CLASS, "max_total_tasks");
    // The class-user limits: the user's substanza of the class stanza, else
    // its "default" substanza.
    if (ConfigStanza* c = KwConfig::get_stanza(cls, STANZA_CLASS)) {
        // Without a class stanza or a matching substanza, both class-user limits keep their
        // initial -1.
        if (ConfigStanza* u = c->get_substanza(user, STANZA_CLASS_USER)) {
            l.uclassMaxjobs = u->int_value("max_steps_running", -1);
            l.uclassMaxTasks = u->int_value("max_total_tasks", -1);
            u->rel_ref("StanzaLimitCache::read");
        }
        c->rel_ref("StanzaLimitCache::read");
    }
    return l;
}

StanzaLimitCache::Limits StanzaLimitCache::lookup(const char* cls, const char* user)
{
    if (cls == nullptr)
        cls = "";
    if (user == nullptr)
        user = "";
    // The generation is taken before the stanzas are read: a reread while
    // they are read leaves a newer generation, which the next lookup sees.
    const int now = ConfigStore::instance().generation();
    const KwConfigServices* serving = KwConfig::services();
    std::lock_guard<std::mutex> g(lock);
    // Entries carry no generation of their own, so a change drops every pairing.
    if (now != generation || serving != services) {
        byClass.clear();
        generation = now;
        services = serving;
    }
    auto c = byClass.find(cls);
    if (c == byClass.end())
        c = byClass.emplace(cls, std::map<std::string, Limits, std::less<>>()).first;
    auto u = c->second.find(user);
    if (u != c->second.end())
        return u->second;
    // Runs with the non-recursive mutex held: read() must not come back into lookup() or reads(),
    // or the thread would block on itself.
    const Limits l = read(cls, user);
    readCount++;
    c->second.emplace(user, l);
    return l;
}

long StanzaLimitCache::reads() const
{
    std::lock_guard<std::mutex> g(lock);
    return readCount;
}
