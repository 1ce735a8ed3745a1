/*
 * Keeps the process's multicluster records in a name-keyed registry and implements the local
 * cluster record that points to one of them. A registry entry, the local pointer and the pointers
 * the lookups return each carry a reference, which whoever holds it must release. The flags and
 * the pending-contact mark of a multicluster record change under its own lock, while the registry,
 * the local pointer and the network ids have separate locks. Contact requests run from the local
 * cluster through its record to the members, and transactions for a central manager pass an up
 * test before they are queued. The visit methods and routeFastPath carry the records over streams.
 */
#include "records/machine/kw_cluster.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/context_list.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/machine_specs.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

#include <cstring>

namespace {

Context* allocMCluster() { return new KwMCluster; }
Context* allocMClusterUsage() { return new KwMClusterUsage; }
Context* allocCluster() { return new KwCluster; }
// The constructor of the one static object below registers the allocators by type code during
// static initialization, so no setup call is needed before records of these kinds can be made from
// their codes.
struct RegisterClusterAllocators {
    RegisterClusterAllocators() {
        context_factory().add_context_allocator(KWT_MCLUSTER, allocMCluster);
        context_factory().add_context_allocator(KWT_MCLUSTER_USAGE, allocMClusterUsage);
        context_factory().add_context_allocator(KWT_CLUSTER, allocCluster);
    }
} registerClusterAllocators;

// The multicluster records by name; each entry holds one reference.
std::mutex& registryLock() {
    // A function-local static is built on first use, so the registry can also be reached from
    // static constructors in other source files, whatever order they run in.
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

void KwMClusterUsage::visit(jobcodec::FieldIO& io) { io.item(MS_MCLUSTER_INBOUND_HOSTS, inbound_hosts); }
JOBCODEC_DEFINE_TOLERANT(KwMClusterUsage)

// ---------------- KwMCluster ----------------

KwMCluster::KwMCluster()
    : flags(0), clusterCmLock(1, 0), contactPending(0), cmPort(9614), ssl(0), inbound_schedd_port(9605),
      secure_schedd_port(DEFAULT_SECURE_SCHEDD_PORT)
{
}

// Cuts a list word at its first parenthesis: "nodeA(east)" gives "nodeA", a word without one comes
// back whole, and "(east)" gives an empty name.
string KwMCluster::hostOfWord(const string& word)
{
    const char* w = word.chars();
    const char* open = strchr(w, '(');
    if (open == nullptr) return word;
    return string(std::string(w, static_cast<size_t>(open - w)).c_str());
}

// Answers 1 when some word of the list names the host for the given cluster. With forCluster
// "east", "nodeA(east)" can match and "nodeA(west)" is passed over; a bare "nodeA" counts for
// whatever cluster is asked. A null or empty forCluster switches the qualifier test off, and a
// null or empty host matches nothing.
int KwMCluster::listNames(const Vector<string>& hosts, const char* host, const char* forCluster)
{
    if (host == nullptr || host[0] == '\0') return 0;
    for (int i = 0; i < hosts.size(); i++) {
        const char* w = hosts[i].chars();
        const char* open = strchr(w, '(');
        if (open != nullptr) {
            // The first closing parenthesis must also end the word, so "nodeA(east" and
            // "nodeA(east)x" are skipped instead of being read as plain host names.
            const char* close = strchr(open, ')');
            if (close == nullptr || close[1] != '\0') continue;   // not a word of ours
            std::string qualifier(open + 1, static_cast<size_t>(close - open - 1));
            if (forCluster != nullptr && forCluster[0] != '\0' && qualifier != forCluster) continue;
        }
        string h = hostOfWord(hosts[i]);
        // Hosts go through the machine name comparison, where 0 means equal, while the qualifier
        // above must agree character for character.
        if (Machine::nameCompare(h.chars(), host) == 0) return 1;
    }
    return 0;
}
KwMCluster::~KwMCluster() {}

// Compares the key's text form with the record name; a null key matches nothing.
int KwMCluster::matches(Element* e) {
    if (!e) return 0;
    string t;
    e->to_string(t);
    return t == name;
}

// Answers 1 only when the bit really changed, so a caller can act on the transition alone: two
// calls with up set in a row give 1 and then 0 if the cluster was down before. The comparison is
// made under the lock, so two threads cannot both be told of the same change.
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

// One bit of the mask is enough for a yes. A caller that needs several bits together must take
// readFlags and compare against the whole mask.
int KwMCluster::flagIsSet(int mask) {
    static const char* sig = "Boolean KwMCluster::flagIsSet(int)";
    traced_read_lock(clusterCmLock, sig, "cluster_cm_lock");
    int f = flags;
    traced_release(clusterCmLock, sig, "cluster_cm_lock");
    return (f & mask) != 0;
}

// Gives one snapshot of the word, so that several bits can be tested as they stood at the same
// moment; separate flagIsSet calls could straddle a change.
int KwMCluster::readFlags() {
    static const char* sig = "int KwMCluster::readFlags()";
    traced_read_lock(clusterCmLock, sig, "cluster_cm_lock");
    int f = flags;
    traced_release(clusterCmLock, sig, "cluster_cm_lock");
    return f;
}

// Replaces the whole word, the up and contact-known bits included. To change some bits and keep
// the others use setFlagBits, since readFlags followed by setFlags would lose a change made in
// between.
void KwMCluster::setFlags(int f) {
    traced_write_lock(clusterCmLock, "void KwMCluster::setFlags(int)", "cluster_cm_lock");
    flags = f;
    traced_release(clusterCmLock, "void KwMCluster::setFlags(int)", "cluster_cm_lock");
}

void KwMCluster::setFlagBits(int mask, int bits) {
    static const char* sig = "void KwMCluster::setFlagBits(int, int)";
    traced_write_lock(clusterCmLock, sig, "cluster_cm_lock");
    // Bits outside the mask stay, and those of the new value outside it are ignored: flags 12 with
    // mask 10 and bits 3 become 4 | 2 = 6.
    flags = (flags & ~mask) | (bits & mask);
    traced_release(clusterCmLock, sig, "cluster_cm_lock");
}

// Hook that carries out the exchange with a remote central manager. While it is null,
// requestRemoteCMContact marks the contact as known at once.
KwMCluster::ContactExchange KwMCluster::contactExchange = nullptr;

// Asks for contact at most once at a time: the test and the pending mark are made under one write
// lock, so of two threads asking together only one starts the exchange. A null target, this record
// itself and a target without a central manager name are ignored.
void KwMCluster::requestRemoteCMContact(KwMCluster* target) {
    static const char* sig = "virtual void KwMCluster::requestRemoteCMContact(KwMCluster*)";
    if (!target || target == this || target->cmName.empty()) return;
    // The hook is read once, so the choice made under the lock and the call after it use the same
    // value.
    ContactExchange exchange = contactExchange;
    traced_write_lock(target->clusterCmLock, sig, "cluster_cm_lock");
    int ask = !(target->flags & CM_CONTACT_KNOWN) && !target->contactPending;
    if (ask && !exchange) target->flags |= CM_CONTACT_KNOWN;
    else if (ask) target->contactPending = 1;
    traced_release(target->clusterCmLock, sig, "cluster_cm_lock");
    // Called after the lock is released, because the exchange may come back to the target through
    // methods that take this same lock, such as endContact or setFlagBits.
    if (ask && exchange) exchange(this, target);
}

// Only takes the pending mark off. If the contact-known bit has not been set by then, the next
// request starts a new exchange.
void KwMCluster::endContact() {
    static const char* sig = "void KwMCluster::endContact()";
    traced_write_lock(clusterCmLock, sig, "cluster_cm_lock");
    contactPending = 0;
    traced_release(clusterCmLock, sig, "cluster_cm_lock");
}

// Test and set in one step: 1 goes to the caller that set the mark, 0 means an exchange was
// already pending. The mark stays until endContact, so a path that gets 1 and leaves without that
// call blocks later requests.
int KwMCluster::beginContact() {
    static const char* sig = "int KwMCluster::beginContact()";
    traced_write_lock(clusterCmLock, sig, "cluster_cm_lock");
    int begun = !contactPending;
    contactPending = 1;
    traced_release(clusterCmLock, sig, "cluster_cm_lock");
    return begun;
}

// The answer can be out of date as soon as the lock is released; to claim the exchange use
// beginContact, not this test followed by it.
int KwMCluster::contactUnderWay() {
    static const char* sig = "int KwMCluster::contactUnderWay()";
    traced_read_lock(clusterCmLock, sig, "cluster_cm_lock");
    int p = contactPending;
    traced_release(clusterCmLock, sig, "cluster_cm_lock");
    return p;
}

// Queues for the central manager without asking whether the cluster is up. Without a central
// manager name the transaction goes to the drop hook, if one is set, and the answer is 0;
// otherwise the answer is the queue's.
int KwMCluster::forceQueueCM(OutboundTransAction* t) {
    static const char* sig = "int KwMCluster::forceQueueCM(OutboundTransAction*)";
    if (!t) return 0;
    if (cmName.empty()) {
        dprintfx(D_ALWAYS, 0, "%s: cluster %s names no central manager; the transaction is dropped.\n", sig,
                 name.chars());
        if (OutboundQueue::dropTransaction) OutboundQueue::dropTransaction(t);
        return 0;
    }
    // The central manager's machine record carries the peer's protocol
    // version and the exchange counters; the registry keeps it.
    Machine* m = Machine::get_machine(cmName.chars());
    int rc = cmQueues.queueTransaction(cmName.chars(), m, "Vorax_negotiator", cmPort, t, KW_SOCK_STREAM);
    // Gives back the reference that came with the machine lookup; it has to last until the queue
    // call has returned.
    if (m) m->rel_ref(sig);
    return rc;
}

// The normal way to send: a cluster not marked up has its transaction dropped here. The caller
// must not go on using the transaction after a 0, which covers a dropped one as well as a null
// argument.
int KwMCluster::queueCM(OutboundTransAction* t) {
    if (!t) return 0;
    if (!flagIsSet(CLUSTER_UP)) {
        if (OutboundQueue::dropTransaction) OutboundQueue::dropTransaction(t);
        return 0;
    }
    return forceQueueCM(t);
}

void KwMCluster::requestRemoteCMContacts() {
    static const char* sig = "static void KwMCluster::requestRemoteCMContacts()";
    KwCluster* k = KwConfig::this_cluster;
    // The central managers of a set talk to each other for scale-across
    // scheduling only.
    KwMCluster* self = k && k->scale_across_enabled ? k->getMCluster() : nullptr;
    // Also reached when there is no cluster record yet or scale-across is not configured, so the
    // call may be made at any time.
    if (!self) return;
    typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
    // The local record may itself be in the member list; requestRemoteCMContact skips it by its
    // test for the same object.
    UiList<Assoc>::cursor_t cur = nullptr;
    while (Assoc* a = self->memberClusters.associations.next(cur)) self->requestRemoteCMContact(a->object);
    // Balances the reference taken by getMCluster, which kept the member list alive during the
    // walk.
    self->rel_ref(sig);
}

// Appends the members that have a scale-across role, are up and have their contact known, in
// member order. A null names list means no filter, whereas an empty one lets nothing through.
void KwMCluster::getActiveScaleAcrossClusters(ContextList<KwMCluster>& out, Vector<string>* names) {
    typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
    const int active = CLUSTER_UP | CM_CONTACT_KNOWN;
    UiList<Assoc>::cursor_t cur = nullptr;
    while (Assoc* a = memberClusters.associations.next(cur)) {
        KwMCluster* m = a->object;
        traced_read_lock(m->clusterCmLock, "void KwMCluster::getActiveScaleAcrossClusters(ContextList<KwMCluster>&, Vector<string>*)",
                         "cluster_cm_lock");
        int f = m->flags;
        traced_release(m->clusterCmLock, "void KwMCluster::getActiveScaleAcrossClusters(ContextList<KwMCluster>&, Vector<string>*)",
                       "cluster_cm_lock");
        // Either role bit is enough, but both active bits are required: a member that is up with
        // its contact still unknown is left out.
        if (!(f & (SCALE_ACROSS_MAIN | SCALE_ACROSS_LOCAL)) || (f & active) != active) continue;
        if (names) {
            int named = 0;
            for (int i = 0; i < names->size() && !named; i++) named = (*names)[i] == m->name;
            if (!named) continue;
        }
        ContextList<KwMCluster>::cursor_t lc = nullptr;
        out.insert_last(m, lc);
    }
}

// Registers the record and takes a reference for the entry. Adding the same record again answers 1
// without a second reference; a different record under a taken name is refused with 0 and the
// first one stays, as is a null or nameless record.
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

// Takes the entry out, so later lookups miss it, while holders of their own references can go on
// using the record. A null name is looked up as the empty one, which add never registers.
int KwMCluster::remove(const char* n) {
    KwMCluster* c = nullptr;
    {
        std::lock_guard<std::mutex> g(registryLock());
        auto it = registry().find(n ? n : "");
        if (it == registry().end()) return 0;
        c = it->second;
        registry().erase(it);
    }
    // Released outside the registry lock: this may be the last reference, and destroying a record
    // should not happen while other lookups wait.
    c->rel_ref("static int KwMCluster::remove(const char*)");
    return 1;
}

KwMCluster* KwMCluster::find(const char* n) {
    std::lock_guard<std::mutex> g(registryLock());
    auto it = registry().find(n ? n : "");
    if (it == registry().end()) return nullptr;
    // The reference is taken while the registry is still locked. Taken later, a remove in another
    // thread could drop the last one first and leave the caller with a dead pointer.
    it->second->get_ref("static KwMCluster* KwMCluster::find(const char*)");
    return it->second;
}

// Like find, it returns a referenced record or null, so the caller has to release what it gets.
KwMCluster* KwMCluster::locate(Element& key) {
    string n;
    key.to_string(n);
    return find(n.chars());
}

// A snapshot in name order that can be walked without the registry lock. Each record comes with a
// reference of its own, and the caller must release them all, also when it leaves its loop early.
std::vector<KwMCluster*> KwMCluster::allRegistered() {
    std::vector<KwMCluster*> out;
    std::lock_guard<std::mutex> g(registryLock());
    for (auto& e : registry()) {
        e.second->get_ref("static std::vector<KwMCluster*> KwMCluster::allRegistered()");
        out.push_back(e.second);
    }
    return out;
}

// Returns the first record in name order with the main role, referenced, or null.
KwMCluster* KwMCluster::getMainCluster() {
    std::lock_guard<std::mutex> g(registryLock());
    for (auto& e : registry()) {
        // Takes a record's lock while the registry lock is held. Code that holds a record's lock
        // must therefore not call the registry functions, or two threads could wait for each
        // other.
        if (e.second->flagIsSet(SCALE_ACROSS_MAIN)) {
            e.second->get_ref("static KwMCluster* KwMCluster::getMainCluster()");
            return e.second;
        }
    }
    return nullptr;
}

// A stored record (a step's cluster in the job queue file) keeps the name
// only: the rest is the configuration's, and reading a stored step back
// must not put old settings into the process's record of that name.
void KwMCluster::visit(jobcodec::FieldIO& io) {
    using jobcodec::S_NO_STORE;
    // The name is the only item without the no-store mark, so it is what a stored record can be
    // found by again.
    io.item(MS_MCLUSTER_NAME, name);
    int f = readFlags();   // stored through setFlags (under the cluster lock)
    if (io.item(MS_MCLUSTER_FLAGS, f, S_NO_STORE)) setFlags(f);
    io.item(MS_MCLUSTER_CM_NAME, cmName, S_NO_STORE);
    io.item(MS_MCLUSTER_INBOUND_HOSTS, inbound_hosts, S_NO_STORE);
    io.item(MS_MCLUSTER_OUTBOUND_HOSTS, outbound_hosts, S_NO_STORE);
    io.item(MS_MCLUSTER_SSL, ssl, S_NO_STORE);
    io.item(MS_MCLUSTER_INBOUND_SCHEDD_PORT, inbound_schedd_port, S_NO_STORE);
    io.item(MS_MCLUSTER_SECURE_SCHEDD_PORT, secure_schedd_port, S_NO_STORE);
    io.item(MS_MCLUSTER_INCLUDE_USERS, include_users, S_NO_STORE);
    io.item(MS_MCLUSTER_EXCLUDE_USERS, exclude_users, S_NO_STORE);
    io.item(MS_MCLUSTER_INCLUDE_GROUPS, include_groups, S_NO_STORE);
    io.item(MS_MCLUSTER_EXCLUDE_GROUPS, exclude_groups, S_NO_STORE);
    io.item(MS_MCLUSTER_INCLUDE_CLASSES, include_classes, S_NO_STORE);
    io.item(MS_MCLUSTER_EXCLUDE_CLASSES, exclude_classes, S_NO_STORE);
    io.item(MS_MCLUSTER_SSL_CIPHER_LIST, sslCipherList, S_NO_STORE);
}
JOBCODEC_DEFINE_TOLERANT(KwMCluster)

int KwMCluster::routeFastPath(KwStream& s) {
    // The order of the fields is the format: values follow one another without item codes, so both
    // ends must route the same fields in the same order, and a new field has to be added with that
    // in mind. Routing stops with 0 at the first failure.
    int f = flags;
    if (!s.route(name) || !s.route(f) || !s.route(cmName)) return 0;
    if (!inbound_hosts.route(s) || !outbound_hosts.route(s)) return 0;
    if (!s.route(ssl)) return 0;
    if (!s.route(inbound_schedd_port) || !s.route(secure_schedd_port)) return 0;
    for (Vector<string>* v : {&include_users, &exclude_users, &include_groups, &exclude_groups, &include_classes,
                              &exclude_classes})
        if (!v->route(s)) return 0;
    if (!s.route(sslCipherList)) return 0;
    // The flags go through a local copy and are stored under the lock only once the last field has
    // come through; a broken stream leaves the record's flags as they were.
    if (s.decoding()) setFlags(f);
    return 1;
}

// ---------------- KwCluster ----------------

KwCluster::KwCluster()
    : multiclusterIndicator(0), schedulerType(0), preemptionSupport(0), scale_across_enabled(0),
      scale_across_timeout(300), negotiator_cycle_time_limit(0), reservation_overrun(0), localMCluster(nullptr), remoteContactLock(1, 0), networkIdLock(1, 0) {}

KwCluster::~KwCluster() {
    if (localMCluster) localMCluster->rel_ref("virtual KwCluster::~KwCluster()");
    while (KwResource* r = resourceList.delete_first()) r->rel_ref(nullptr);
}

// The list holds a reference of its own, given back by the destructor. Names are not checked for
// duplicates; with two of the same name findResource returns the one added first.
void KwCluster::addResource(KwResource* r) {
    if (!r) return;
    r->get_ref(nullptr);
    resourceList.insert_last(r);
}

// The pointer is borrowed from the list, without a reference; a caller that keeps it must take
// one.
KwResource* KwCluster::findResource(const char* n) {
    UiList<KwResource>::cursor_t cur = nullptr;
    while (KwResource* r = resourceList.next(cur))
        if (strcmpx(r->name.chars(), n) == 0) return r;
    return nullptr;
}

Element* KwCluster::getResource(const char* n, int) { return findResource(n); }

// Starts a walk by resetting the caller's cursor; getNextResource then continues from it until
// null. The position lives in the cursor alone, so separate walks do not disturb each other.
KwResource* KwCluster::getFirstResource(UiList<KwResource>::cursor_t& cursor) {
    cursor = nullptr;
    return resourceList.next(cursor);
}

KwResource* KwCluster::getNextResource(UiList<KwResource>::cursor_t& cursor) {
    return resourceList.next(cursor);
}

unsigned long long KwCluster::releaseResources(const string& stepId, int type) {
    return release_usages(resourceList, stepId, type);
}

void KwCluster::scrubResourceList() { scrub_usages(resourceList); }

KwMCluster* KwCluster::getMCluster() {
    // The pointer is read under the lock without trace lines: the
    // scale-across tests take no traced lock.
    remoteContactLock.pr();
    KwMCluster* c = localMCluster;
    // The reference is taken before the lock is released, since setLocalMCluster may replace the
    // pointer and release the record right afterwards. The caller must release it.
    if (c) c->get_ref("KwMCluster* KwCluster::getMCluster()");
    remoteContactLock.v();
    return c;
}

// The new record is referenced before the old one is released, so setting the record already in
// place cannot destroy it. The old one is released after the lock, which keeps its possible
// destruction out of the locked section. Null clears the pointer.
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

// Finds the cluster whose central manager is this machine; with several, the first in name order
// wins. The result is referenced, and null means no match.
KwMCluster* KwCluster::getRemoteCluster(KwMachine* m) {
    static const char* sig = "KwMCluster* KwCluster::getRemoteCluster(KwMachine*)";
    if (!m) return nullptr;
    const char* host = static_cast<Machine*>(m)->name.chars();
    KwMCluster* found = nullptr;
    // Every record comes referenced; the one found keeps its reference.
    for (KwMCluster* c : KwMCluster::allRegistered()) {
        // The walk does not stop at a match: the remaining records still carry references that
        // must be released below.
        if (!found && !c->cmName.empty() && Machine::nameCompare(c->cmName.chars(), host) == 0) {
            found = c;
            continue;
        }
        c->rel_ref(sig);
    }
    return found;
}

// The read lock is held during the whole walk, which keeps the local record in place. Member locks
// are taken inside it, so the order is this lock first, then a member's.
void KwCluster::getActiveScaleAcrossClusters(ContextList<KwMCluster>& out, Vector<string>* names) {
    static const char* sig = "void KwCluster::getActiveScaleAcrossClusters(ContextList<KwMCluster>&, Vector<string>*)";
    traced_read_lock(remoteContactLock, sig, sig);
    if (localMCluster) localMCluster->getActiveScaleAcrossClusters(out, names);
    traced_release(remoteContactLock, sig, sig);
}

// The roles count only with scale-across scheduling configured here and
// multicluster processing on (a daemon that fails to set up its TLS
// security turns the latter off); the record's flags are read under its
// lock.
int KwCluster::isScaleAcrossLocal() {
    // These switches are tested before the record is touched, so a cluster without scale-across
    // takes no lock and no reference.
    if (!scale_across_enabled || !multiclusterIndicator) return 0;
    KwMCluster* c = getMCluster();
    if (!c) return 0;
    int f = c->readFlags();
    c->rel_ref("Boolean KwCluster::isScaleAcrossLocal()");
    // The main role wins: a record with both bits is not local here but is main in
    // isScaleAcrossMain, so the same flags never give yes to both. Both bits come from one
    // snapshot.
    return (f & KwMCluster::SCALE_ACROSS_LOCAL) && !(f & KwMCluster::SCALE_ACROSS_MAIN);
}

bool isAdptPmpt()
{
    // Answers false as long as there is no cluster record, so it can be asked before the
    // configuration is read.
    const KwCluster* c = KwConfig::this_cluster;
    return c != nullptr && c->preemptionSupport == 2;
}

int KwCluster::isScaleAcrossMain() {
    if (!scale_across_enabled || !multiclusterIndicator) return 0;
    KwMCluster* c = getMCluster();
    if (!c) return 0;
    int f = c->readFlags();
    c->rel_ref("Boolean KwCluster::isScaleAcrossMain()");
    return (f & KwMCluster::SCALE_ACROSS_MAIN) != 0;
}

// With no ids known the output keeps what it held before, so pass in an empty vector when that
// must not be mistaken for an answer.
void KwCluster::get_networkid_list_copy(Vector<unsigned long long>& out) {
    static const char* sig = "void KwCluster::get_networkid_list_copy(Vector<long long unsigned int>&)";
    traced_read_lock(networkIdLock, sig, sig);
    if (networkIds.size() > 0) out = networkIds;
    traced_release(networkIdLock, sig, sig);
}

void KwCluster::addNetworkId(unsigned long long id) {
    static const char* sig = "void KwCluster::addNetworkId(long long unsigned int)";
    traced_write_lock(networkIdLock, sig, sig);
    // The search and the insertion share one write lock; otherwise two threads could both miss the
    // id and add it twice.
    if (!networkIds.find(id, nullptr)) networkIds.insert(id);
    traced_release(networkIdLock, sig, sig);
}

// Replaces the list as a whole and, unlike addNetworkId, takes the ids as given, duplicates
// included.
void KwCluster::setNetworkIds(const Vector<unsigned long long>& ids) {
    static const char* sig = "void KwCluster::setNetworkIds(const Vector<long long unsigned int>&)";
    traced_write_lock(networkIdLock, sig, sig);
    networkIds = ids;
    traced_release(networkIdLock, sig, sig);
}

void KwCluster::requestRemoteCMContact(KwMCluster* target) {
    static const char* sig = "void KwCluster::requestRemoteCMContact(KwMCluster*)";
    // Under this cluster's read lock: a reread does not change the record
    // while the request is made. The exchange may look this cluster's
    // record up again (a further share of the lock, which a waiting
    // writer does not hold back); it only queues, so nothing is awaited
    // under the lock.
    traced_read_lock(remoteContactLock, sig, sig);
    if (localMCluster) localMCluster->requestRemoteCMContact(target);
    traced_release(remoteContactLock, sig, sig);
}

// Cluster record answer: name, multicluster word, network ids (as
// decimal texts: the array element carries 32-bit integers or texts), and
// the scheduler and preemption settings as (17038, 17080), and the machine
// line's support and active indicators (27114, 27115).
void KwCluster::visit(jobcodec::FieldIO& io) {
    io.item(MS_CLUSTER_NAME, name);
    io.item(MS_CLUSTER_MULTICLUSTER, multiclusterIndicator);
    // The ids are read and stored under their lock.
    Vector<unsigned long long> ids;
    // Working on a local copy keeps the lock from being held while the stream is read or written,
    // and the copy is made only if the visitor wants the value.
    if (io.reads(MS_CLUSTER_NETWORK_IDS)) get_networkid_list_copy(ids);
    if (io.item(MS_CLUSTER_NETWORK_IDS, ids)) setNetworkIds(ids);
    io.item(MS_CLUSTER_SCHEDULER_TYPE, schedulerType);
    io.item(MS_CLUSTER_PREEMPTION_SUPPORT, preemptionSupport);
    io.item(MS_CLUSTER_MACHPRIO, machprioText);
    io.item(MS_CLUSTER_SYSPRIO, sysprioText);
    io.item(MS_CLUSTER_SCHEDULE_BY_RESOURCES, scheduleByResources);
    io.item(MS_CLUSTER_FLOATING_NAMES, floatingNames);
    io.item(MS_CLUSTER_FLOATING_TOTALS, floatingTotals);
    io.item(MS_CLUSTER_FLOATING_AVAILABLE, floatingAvailable);
    io.item(MS_CLUSTER_CM_NAME, cmName);
    io.item(MS_CLUSTER_MACHINE_LIST, machineList);
    io.item(MS_CLUSTER_CM_LIST, centralManagers);
    io.item(MS_CLUSTER_NEGOTIATOR_INTERVAL, negotiatorInterval);
    io.item(MS_CLUSTER_QX_SUPPORTED, qx_supported);
    // Handled like the ids: the current value is fetched only when it is wanted, and stored
    // through the setter only when the visitor reports a new one.
    int active = io.reads(MS_CLUSTER_QX_ACTIVE) ? qxActive() : 0;
    if (io.item(MS_CLUSTER_QX_ACTIVE, active)) qxActive(active);
}
JOBCODEC_DEFINE_TOLERANT(KwCluster)

bool KwCluster::schedulesBy(const char* resource) const
{
    if (resource == nullptr)
        return false;
    // Letter case does not matter in the comparison, and an empty list answers false.
    for (int i = 0; i < scheduleByResources.size(); i++)
        if (stricmp(scheduleByResources[i].chars(), resource) == 0)
            return true;
    return false;
}
