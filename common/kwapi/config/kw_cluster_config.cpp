// The local cluster record filled from the configuration: scheduler type,
// preemption and scale-across settings, network ids, and the multicluster
// records of the cluster stanzas. Lives with the configuration code, so the
// record itself depends on nothing above the foundation.
#include "records/machine/kw_cluster.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_resource.h"

namespace {

// Names of the multicluster records that the configuration registered.
std::mutex& configuredLock() {
    // A function-local static is built on first use, so the lock exists even if configuration is
    // read while other static objects are still being constructed.
    static std::mutex m;
    return m;
}
// Read and replaced by configure() while it holds configuredLock().
std::set<std::string>& configuredClusters() {
    static std::set<std::string> s;
    return s;
}

// Gives 0 both for a missing keyword and for text that config_parse_bool refuses, so a caller
// cannot tell those from an explicit false.
int stanzaBool(const ConfigStanza* st, const char* key) {
    const char* v = st->value(key);
    int b = 0;
    return v && config_parse_bool(v, b) ? b : 0;
}

// Clears out first, so a record that is filled again at a reread does not collect the old words as
// well.
void stanzaList(const ConfigStanza* st, const char* key, Vector<string>& out) {
    out.clear();
    for (const std::string& w : st->list_value(key)) out.insert(string(w.c_str()));
}

// A port of the stanza: a number from 1 to 65535, else the default (a bad
// value logged).
int stanzaPort(const ConfigStanza* st, const char* key, int fallback) {
    const char* v = st->value(key);
    if (v == nullptr || v[0] == '\0') return fallback;
    char* end = nullptr;
    // strtol reports overflow only through errno and does not reset it, so it is cleared first.
    // The test below also refuses text without digits and trailing characters, such as "9605x".
    errno = 0;
    long p = std::strtol(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || p < 1 || p > 65535) {
        dprintfx(D_ALWAYS, 0, "KwCluster: %s of cluster %s is \"%s\", not a port; %d is used.\n", key,
                 st->name(), v, fallback);
        return fallback;
    }
    return static_cast<int>(p);
}

// Unsigned decimal identifier; 0 for anything else.
int parseId(const std::string& w, unsigned long long& out) {
    // The digit check comes first because strtoull alone would accept leading blanks and a minus
    // sign, turning "-1" into a huge number. On failure out is left unchanged.
    if (w.empty() || w.find_first_not_of("0123456789") != std::string::npos) return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(w.c_str(), &end, 10);
    if (errno == ERANGE || !end || *end) return 0;
    out = v;
    return 1;
}

}  // namespace

// Refills this record from the current configuration and returns 1, or returns 0 with nothing
// changed while no configuration has been read. It can run repeatedly on the same record, so lists
// are cleared before they are filled and existing resources and cluster records are reused.
int KwCluster::configure() {
    static const char* const label = "int KwCluster::configure()";
    ConfigStore& store = ConfigStore::instance();
    if (store.generation() == 0) return 0;

    schedulerType = store.scheduler_type();
    preemptionSupport = store.get_int("PREEMPTION_SUPPORT");
    scale_across_enabled = store.get_bool("SCALE_ACROSS_ENABLED");
    scale_across_timeout = store.get_int("SCALE_ACROSS_TIMEOUT");
    negotiator_cycle_time_limit = store.get_int("NEGOTIATOR_CYCLE_TIME_LIMIT", 0);
    reservation_overrun = store.get_int("RESERVATION_OVERRUN", 0);
    qx_supported = store.get_bool("MACHINE_LINE_SUPPORT");
    qx_partition_reuse = store.get_bool("MACHINE_LINE_PARTITION_REUSE");
    qx_min_partition_size = store.get_int("MACHINE_LINE_MIN_PARTITION_SIZE");

    Vector<unsigned long long> ids;
    for (const std::string& w : store.get_list("NETWORK_IDS")) {
        unsigned long long v;
        if (parseId(w, v)) ids.insert(v);
        else dprintfx(D_ALWAYS, 0, "KwCluster: NETWORK_IDS entry \"%s\" is not a network id; it is ignored.\n", w.c_str());
    }
    setNetworkIds(ids);

    machprioText = store.get_string("MACHPRIO").c_str();
    sysprioText = store.get_string("SYSPRIO").c_str();
    scheduleByResources.clear();
    for (const std::string& w : store.get_list("SCHEDULE_BY_RESOURCES")) scheduleByResources.insert(string(w.c_str()));
    machineList.clear();
    for (const std::string& w : store.get_list("MACHINE_LIST")) machineList.insert(string(w.c_str()));
    centralManagers.clear();
    for (const std::string& w : store.get_list("CENTRAL_MANAGER_LIST")) centralManagers.insert(string(w.c_str()));
    negotiatorInterval = store.get_int("NEGOTIATOR_INTERVAL", 60);
    // FLOATING_RESOURCES: name(amount) words.
    floatingNames.clear();
    floatingTotals.clear();
    floatingAvailable.clear();
    for (const std::string& w : store.get_list("FLOATING_RESOURCES")) {
        // With "lic(5)" open is 3 and the size 6, so the amount is the 1 character from offset 4.
        // Testing for the closing bracket first keeps the length from wrapping below zero for a
        // word such as "lic(". An empty amount is refused by parseId.
        size_t open = w.find('(');
        unsigned long long amount = 0;
        if (open == std::string::npos || open == 0 || w.back() != ')' ||
            !parseId(w.substr(open + 1, w.size() - open - 2), amount)) {
            dprintfx(D_ALWAYS, 0, "KwCluster: FLOATING_RESOURCES entry \"%s\" is not name(amount); it is ignored.\n",
                     w.c_str());
            continue;
        }
        // The three lists run in parallel: one index gives the name, total and available amount of
        // the same resource.
        floatingNames.insert(string(w.substr(0, open).c_str()));
        floatingTotals.insert(amount);
        floatingAvailable.insert(amount);
    }
    // The floating resources themselves: a reread keeps what steps hold
    // and sets the new totals; one no longer configured offers nothing.
    UiList<KwResource>::cursor_t rc = nullptr;
    // Every floating resource is set to zero first, and the loop below restores those still
    // configured. Without this pass a dropped resource would keep offering its old total.
    while (KwResource* r = resourceList.next(rc))
        if (r->_resource_type == KwResource::RESOURCE_FLOATING) {
            r->total = 0;
            r->initial = 0;
        }
    for (int i = 0; i < floatingNames.size(); i++) {
        KwResource* r = findResource(floatingNames[i].chars());
        if (r == nullptr) {
            r = new KwResource(floatingNames[i], floatingTotals[i]);
            r->_resource_type = KwResource::RESOURCE_FLOATING;
            addResource(r);
        }
        r->total = floatingTotals[i];
        r->initial = static_cast<long long>(floatingTotals[i]);
    }

    // The previous member list goes; it is rebuilt below.
    if (KwMCluster* previous = getMCluster()) {
        previous->memberClusters.clearList();
        previous->rel_ref(label);
    }

    // Cluster stanzas, in name order: each one's record, referenced.
    std::set<std::string> named;
    // Holds one reference for each entry, taken by find() and given back at the end of this
    // method.
    std::vector<KwMCluster*> records;
    KwMCluster* local = nullptr;
    std::vector<ConfigStanza*> stanzas = store.select_tree(STANZA_CLUSTER);
    for (ConfigStanza* st : stanzas) {
        std::string n = st->name();
        // The "default" stanza is not a cluster of its own and gets no record.
        if (n == "default") continue;
        KwMCluster* c = KwMCluster::find(n.c_str());
        if (!c) {
            KwMCluster* made = new KwMCluster;
            made->name = n.c_str();
            // This temporary reference keeps the new record alive through add(). If add() refuses
            // it, rel_ref drops it, and the second find() returns the record the other thread
            // registered, so both outcomes continue with a referenced record.
            made->get_ref(label);
            KwMCluster::add(made);   // refused only when another thread registered the name first
            made->rel_ref(label);
            c = KwMCluster::find(n.c_str());
            if (!c) continue;
        }
        named.insert(n);
        stanzaList(st, "inbound_hosts", c->inbound_hosts);
        stanzaList(st, "outbound_hosts", c->outbound_hosts);
        const char* sec = st->value("multicluster_security");
        // Only the word SSL, in upper or lower case, turns it on; a missing or different value
        // turns it off.
        c->ssl = sec && strcasecmp(sec, "SSL") == 0;
        const char* cipher = st->value("ssl_cipher_list");
        c->sslCipherList = cipher ? cipher : "";
        const char* lib = st->value("ssl_library_path");
        c->sslLibraryPath = lib ? lib : "";
        c->inbound_schedd_port = stanzaPort(st, "inbound_schedd_port", store.get_int("SCHEDD_STREAM_PORT", 9605));
        c->secure_schedd_port = stanzaPort(st, "secure_schedd_port", KwMCluster::DEFAULT_SECURE_SCHEDD_PORT);
        const char* cmHost = st->value("central_manager_host");
        c->cmName = cmHost ? cmHost : "";
        c->cmPort = stanzaPort(st, "central_manager_port", store.get_int("NEGOTIATOR_STREAM_PORT", 9614));
        stanzaList(st, "include_users", c->include_users);
        stanzaList(st, "exclude_users", c->exclude_users);
        stanzaList(st, "include_groups", c->include_groups);
        stanzaList(st, "exclude_groups", c->exclude_groups);
        stanzaList(st, "include_classes", c->include_classes);
        stanzaList(st, "exclude_classes", c->exclude_classes);
        // The scale-across roles count only while scale-across scheduling is on.
        int role = 0;
        // The main role wins when a stanza sets both keywords. With scale-across scheduling off,
        // role stays 0.
        if (scale_across_enabled) {
            if (stanzaBool(st, "main_scale_across_cluster")) role = KwMCluster::SCALE_ACROSS_MAIN;
            else if (stanzaBool(st, "allow_scale_across_jobs")) role = KwMCluster::SCALE_ACROSS_LOCAL;
        }
        // Both role bits are passed along with the new role, even when it is 0, so a record reused
        // from an earlier reading does not keep a role its stanza has lost.
        c->setFlagBits(KwMCluster::SCALE_ACROSS_MAIN | KwMCluster::SCALE_ACROSS_LOCAL, role);
        // With several stanzas marked local, the first in name order wins and the others are
        // logged but still kept as ordinary clusters.
        if (stanzaBool(st, "local")) {
            if (!local) {
                local = c;
            } else {
                dprintfx(D_ALWAYS, 0,
                         "KwCluster: cluster stanzas %s and %s are both marked local; %s is the local cluster.\n",
                         local->name.chars(), n.c_str(), local->name.chars());
            }
        }
        records.push_back(c);
    }
    // The stanzas are released only after the loop, since sec, cipher, lib and cmHost point at
    // text obtained from them. A separate loop also covers the stanzas skipped by continue.
    for (ConfigStanza* st : stanzas) st->rel_ref(label);

    // The local record's member list: every cluster of the set (itself
    // included), each with its inbound hosts.
    if (local) {
        for (KwMCluster* c : records) {
            KwMClusterUsage* u = new KwMClusterUsage;
            u->inbound_hosts = c->inbound_hosts;
            AttributedList<KwMCluster, KwMClusterUsage>::cursor_t cur = nullptr;
            local->memberClusters.add(*c, u, cur);
        }
    }

    // Records the configuration no longer names leave the registry (their
    // holders keep them until they give them back).
    {
        // The lock covers both the comparison and the replacement. If the last reading named A and
        // B and this one names A and C, B is removed and the set becomes A and C.
        std::lock_guard<std::mutex> g(configuredLock());
        for (const std::string& n : configuredClusters())
            if (!named.count(n)) KwMCluster::remove(n.c_str());
        configuredClusters() = named;
    }

    // With no stanza marked local this passes null, and the cluster name and multicluster
    // indicator are reset below.
    setLocalMCluster(local);
    if (local) {
        name = local->name;
        multiclusterIndicator = 1;
    } else {
        name = "";
        multiclusterIndicator = 0;
    }
    // The references go back last, because local is one of these records and is still used above.
    for (KwMCluster* c : records) c->rel_ref(label);
    set_config_count(KwConfig::global_config_count);
    return 1;
}

StartClassRule* KwCluster::getCMStartclass(const char* className) {
    return ConfigStore::instance().getCMStartclass(className);
}

PreemptClassRule* KwCluster::getPreemptclass(const char* className) {
    return ConfigStore::instance().getPreemptclass(className);
}

// Appends to out without clearing it. The result counts the names found by this call, so it
// differs from the size of out when out already held entries.
int KwCluster::preemptClassClosure(const char* className, Vector<string>& out) {
    std::vector<std::string> v = ConfigStore::instance().preemptClassClosure(className);
    for (const std::string& n : v) out.insert(string(n.c_str()));
    return static_cast<int>(v.size());
}
