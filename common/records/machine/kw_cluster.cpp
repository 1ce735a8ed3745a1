#include "records/machine/kw_cluster.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/machine_specs.h"
#include "records/machine/record_codec.h"

using namespace reccodec;

namespace {

Context* allocMCluster() { return new KwMCluster; }
Context* allocMClusterUsage() { return new KwMClusterUsage; }
Context* allocCluster() { return new KwCluster; }
struct RegisterClusterAllocators {
    RegisterClusterAllocators() {
        context_factory().add_context_allocator(KWT_MCLUSTER, allocMCluster);
        context_factory().add_context_allocator(KWT_MCLUSTER_USAGE, allocMClusterUsage);
        context_factory().add_context_allocator(KWT_CLUSTER, allocCluster);
    }
} registerClusterAllocators;

// The multicluster records by name; each entry holds one reference.
std::mutex& registryLock() {
    static std::mutex m;
    return m;
}
// Lives for the whole process: records still registered at exit stay
// reachable, and a thread still looking a cluster up while the process
// exits never meets a destroyed map.
std::map<std::string, KwMCluster*>& registry() {
    static std::map<std::string, KwMCluster*>* r = new std::map<std::string, KwMCluster*>;
    return *r;
}

}  // namespace

// ---------------- KwMClusterUsage ----------------

int KwMClusterUsage::encode(KwStream& s) { return route_variable(s, ms_spec(MS_MCLUSTER_INBOUND_HOSTS)); }
int KwMClusterUsage::decode(KW_Specification spec, KwStream& s) { return decodeItem(*this, spec, s); }
Element* KwMClusterUsage::fetch(KW_Specification spec) {
    if (static_cast<int>(spec) == MS_MCLUSTER_INBOUND_HOSTS)
        return Element::allocate_array(KWT_STRING, &inbound_hosts);
    return nullptr;
}
int KwMClusterUsage::do_insert(KW_Specification spec, Element* e) {
    if (e && static_cast<int>(spec) == MS_MCLUSTER_INBOUND_HOSTS) return setTexts(e, inbound_hosts);
    return 0;
}

// ---------------- KwMCluster ----------------

KwMCluster::KwMCluster() : flags(0), clusterCmLock(1, 0), ssl(0) {}
KwMCluster::~KwMCluster() {}

int KwMCluster::matches(Element* e) {
    if (!e) return 0;
    string t;
    e->to_string(t);
    return t == name;
}

int KwMCluster::set_cluster_up(int up) {
    static const char* sig = "bool_t KwMCluster::set_cluster_up(Boolean)";
    traced_write_lock(clusterCmLock, sig, "cluster_cm_lock");
    int before = flags;
    if (up) flags |= CLUSTER_UP;
    else flags &= ~CLUSTER_UP;
    int changed = before != flags;
    traced_release(clusterCmLock, sig, "cluster_cm_lock");
    return changed;
}

int KwMCluster::flagIsSet(int mask) {
    static const char* sig = "Boolean KwMCluster::flagIsSet(int)";
    traced_read_lock(clusterCmLock, sig, "cluster_cm_lock");
    int f = flags;
    traced_release(clusterCmLock, sig, "cluster_cm_lock");
    return (f & mask) != 0;
}

void KwMCluster::setFlags(int f) {
    traced_write_lock(clusterCmLock, "void KwMCluster::setFlags(int)", "cluster_cm_lock");
    flags = f;
    traced_release(clusterCmLock, "void KwMCluster::setFlags(int)", "cluster_cm_lock");
}

void KwMCluster::setFlagBits(int mask, int bits) {
    static const char* sig = "void KwMCluster::setFlagBits(int, int)";
    traced_write_lock(clusterCmLock, sig, "cluster_cm_lock");
    flags = (flags & ~mask) | (bits & mask);
    traced_release(clusterCmLock, sig, "cluster_cm_lock");
}

void KwMCluster::requestRemoteCMContact(KwMCluster* target) {
    // Contacting a remote central manager is a multicluster transaction of
    // the daemons; the record itself has no connection to use.
    dprintfx(D_ALWAYS, 0,
             "KwMCluster::requestRemoteCMContact: no multicluster transport in this program; "
             "contact from cluster %s to cluster %s not requested.\n",
             name.chars(), target ? target->name.chars() : "NULL");
}

int KwMCluster::add(KwMCluster* c) {
    if (!c || c->name.empty()) return 0;
    std::lock_guard<std::mutex> g(registryLock());
    auto& r = registry();
    auto it = r.find(c->name.chars());
    if (it != r.end()) return it->second == c;
    c->get_ref("static int KwMCluster::add(KwMCluster*)");
    r[c->name.chars()] = c;
    return 1;
}

int KwMCluster::remove(const char* n) {
    KwMCluster* c = nullptr;
    {
        std::lock_guard<std::mutex> g(registryLock());
        auto it = registry().find(n ? n : "");
        if (it == registry().end()) return 0;
        c = it->second;
        registry().erase(it);
    }
    c->rel_ref("static int KwMCluster::remove(const char*)");
    return 1;
}

KwMCluster* KwMCluster::find(const char* n) {
    std::lock_guard<std::mutex> g(registryLock());
    auto it = registry().find(n ? n : "");
    if (it == registry().end()) return nullptr;
    it->second->get_ref("static KwMCluster* KwMCluster::find(const char*)");
    return it->second;
}

KwMCluster* KwMCluster::locate(Element& key) {
    string n;
    key.to_string(n);
    return find(n.chars());
}

KwMCluster* KwMCluster::getMainCluster() {
    std::lock_guard<std::mutex> g(registryLock());
    for (auto& e : registry()) {
        if (e.second->rawFlags() & SCALE_ACROSS_MAIN) {
            e.second->get_ref("static KwMCluster* KwMCluster::getMainCluster()");
            return e.second;
        }
    }
    return nullptr;
}

static const int kMClusterItems[] = {
    MS_MCLUSTER_NAME, MS_MCLUSTER_FLAGS, MS_MCLUSTER_CM_NAME, MS_MCLUSTER_INBOUND_HOSTS,
    MS_MCLUSTER_OUTBOUND_HOSTS, MS_MCLUSTER_SSL,
};

int KwMCluster::encode(KwStream& s) {
    for (int spec : kMClusterItems)
        if (!route_variable(s, ms_spec(spec))) return 0;
    return 1;
}

int KwMCluster::decode(KW_Specification spec, KwStream& s) { return decodeItem(*this, spec, s); }

Element* KwMCluster::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_MCLUSTER_NAME: return Element::allocate_string(name);
    case MS_MCLUSTER_FLAGS: return Element::allocate_int(flags);
    case MS_MCLUSTER_CM_NAME: return Element::allocate_string(cmName);
    case MS_MCLUSTER_INBOUND_HOSTS: return Element::allocate_array(KWT_STRING, &inbound_hosts);
    case MS_MCLUSTER_OUTBOUND_HOSTS: return Element::allocate_array(KWT_STRING, &outbound_hosts);
    case MS_MCLUSTER_SSL: return Element::allocate_int(ssl);
    default: return nullptr;
    }
}

int KwMCluster::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_MCLUSTER_NAME: return setText(e, name);
    case MS_MCLUSTER_FLAGS: {
        int f = 0;
        if (!setInt(e, f)) return 0;
        setFlags(f);
        return 1;
    }
    case MS_MCLUSTER_CM_NAME: return setText(e, cmName);
    case MS_MCLUSTER_INBOUND_HOSTS: return setTexts(e, inbound_hosts);
    case MS_MCLUSTER_OUTBOUND_HOSTS: return setTexts(e, outbound_hosts);
    case MS_MCLUSTER_SSL: return setInt(e, ssl);
    default: return 0;
    }
}

int KwMCluster::routeFastPath(KwStream& s) {
    int f = flags;
    if (!s.route(name) || !s.route(f) || !s.route(cmName)) return 0;
    if (!inbound_hosts.route(s) || !outbound_hosts.route(s)) return 0;
    if (!s.route(ssl)) return 0;
    if (s.decoding()) setFlags(f);
    return 1;
}

// ---------------- KwCluster ----------------

KwCluster::KwCluster()
    : multiclusterIndicator(0), schedulerType(0), preemptionSupport(0), scale_across_enabled(0),
      scale_across_timeout(300), localMCluster(nullptr), remoteContactLock(1, 0), networkIdLock(1, 0) {}

KwCluster::~KwCluster() {
    if (localMCluster) localMCluster->rel_ref("virtual KwCluster::~KwCluster()");
}

KwMCluster* KwCluster::getMCluster() {
    // The pointer is read under the lock without trace lines: the
    // scale-across tests take no traced lock.
    remoteContactLock.pr();
    KwMCluster* c = localMCluster;
    if (c) c->get_ref("KwMCluster* KwCluster::getMCluster()");
    remoteContactLock.v();
    return c;
}

void KwCluster::setLocalMCluster(KwMCluster* c) {
    static const char* sig = "void KwCluster::setLocalMCluster(KwMCluster*)";
    if (c) c->get_ref(sig);
    traced_write_lock(remoteContactLock, sig, sig);
    KwMCluster* old = localMCluster;
    localMCluster = c;
    traced_release(remoteContactLock, sig, sig);
    if (old) old->rel_ref(sig);
}

KwMCluster* KwCluster::getRemoteCluster(const string& n) { return KwMCluster::find(n.chars()); }

int KwCluster::isScaleAcrossLocal() {
    if (!multiclusterIndicator) return 0;
    KwMCluster* c = getMCluster();
    if (!c) return 0;
    int f = c->rawFlags();
    c->rel_ref("Boolean KwCluster::isScaleAcrossLocal()");
    return (f & KwMCluster::SCALE_ACROSS_LOCAL) && !(f & KwMCluster::SCALE_ACROSS_MAIN);
}

int KwCluster::isScaleAcrossMain() {
    if (!multiclusterIndicator) return 0;
    KwMCluster* c = getMCluster();
    if (!c) return 0;
    int f = c->rawFlags();
    c->rel_ref("Boolean KwCluster::isScaleAcrossMain()");
    return (f & KwMCluster::SCALE_ACROSS_MAIN) != 0;
}

void KwCluster::get_networkid_list_copy(Vector<unsigned long long>& out) {
    static const char* sig = "void KwCluster::get_networkid_list_copy(Vector<long long unsigned int>&)";
    traced_read_lock(networkIdLock, sig, sig);
    if (networkIds.size() > 0) out = networkIds;
    traced_release(networkIdLock, sig, sig);
}

void KwCluster::setNetworkIds(const Vector<unsigned long long>& ids) {
    static const char* sig = "void KwCluster::setNetworkIds(const Vector<long long unsigned int>&)";
    traced_write_lock(networkIdLock, sig, sig);
    networkIds = ids;
    traced_release(networkIdLock, sig, sig);
}

void KwCluster::requestRemoteCMContact(KwMCluster* target) {
    static const char* sig = "void KwCluster::requestRemoteCMContact(KwMCluster*)";
    traced_read_lock(remoteContactLock, sig, sig);
    if (localMCluster) localMCluster->requestRemoteCMContact(target);
    traced_release(remoteContactLock, sig, sig);
}

// Cluster record answer: name, multicluster word, network ids, and the
// scheduler and preemption settings as (17038, 17080).
static const int kClusterItems[] = {
    MS_CLUSTER_NAME, MS_CLUSTER_MULTICLUSTER, MS_CLUSTER_NETWORK_IDS, MS_CLUSTER_SCHEDULER_TYPE,
    MS_CLUSTER_PREEMPTION_SUPPORT,
};

int KwCluster::encode(KwStream& s) {
    for (int spec : kClusterItems)
        if (!route_variable(s, ms_spec(spec))) return 0;
    return 1;
}

int KwCluster::decode(KW_Specification spec, KwStream& s) { return decodeItem(*this, spec, s); }

Element* KwCluster::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_CLUSTER_NAME: return Element::allocate_string(name);
    case MS_CLUSTER_MULTICLUSTER: return Element::allocate_int(multiclusterIndicator);
    case MS_CLUSTER_NETWORK_IDS: {
        // The ids travel as decimal texts (the array element carries
        // 32-bit integers or texts).
        Vector<string> texts;
        Vector<unsigned long long> ids;
        get_networkid_list_copy(ids);
        for (int i = 0; i < ids.size(); ++i) {
            string t;
            t.sprintf("%llu", ids[i]);
            texts.insert(t);
        }
        return Element::allocate_array(KWT_STRING, &texts);
    }
    case MS_CLUSTER_SCHEDULER_TYPE: return Element::allocate_int(schedulerType);
    case MS_CLUSTER_PREEMPTION_SUPPORT: return Element::allocate_int(preemptionSupport);
    default: return nullptr;
    }
}

int KwCluster::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_CLUSTER_NAME: return setText(e, name);
    case MS_CLUSTER_MULTICLUSTER: return setInt(e, multiclusterIndicator);
    case MS_CLUSTER_NETWORK_IDS: {
        SimpleVector<string> t;
        texts(e, t);
        Vector<unsigned long long> ids;
        for (int i = 0; i < t.size(); ++i) {
            char* end = nullptr;
            unsigned long long v = strtoull(t[i].chars(), &end, 10);
            if (t[i].empty() || t[i][0] < '0' || t[i][0] > '9' || !end || *end != '\0') return 0;
            ids.insert(v);
        }
        setNetworkIds(ids);
        return 1;
    }
    case MS_CLUSTER_SCHEDULER_TYPE: return setInt(e, schedulerType);
    case MS_CLUSTER_PREEMPTION_SUPPORT: return setInt(e, preemptionSupport);
    default: return 0;
    }
}
