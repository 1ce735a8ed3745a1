// The job queue daemon's step.
#include "step/kv_step.h"

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/context_list.h"
#include "foundation/objects/kw_config.h"
#include "foundation/objects/kw_specification.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/node.h"
#include "records/job/remote_cmd_parms.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"
#include "records/job/step_vars.h"

namespace {

const unsigned int kJobQueueRoute = 0x26000000u;
const unsigned int kSendAllJobsRoute = 0x23000019u;
const unsigned int kQueryRoute = 0x2100001fu;

// Writes the item number (traced when the element trace is on) unless an
// earlier write failed; the running result is updated.
void writeItem(KwStream& s, KW_Specification item, int traced, int& ok)
{
    if (!ok) return;
    int n = item;
    if (traced && Element::trace_sdo) dprintfx(D_XDR, 0, "SDO encode var: %s(%d)\n", specification_name(item), n);
    ok = s.route(n);
}

// Routes the element (type tag, then its items) unless a write failed.
void writeElement(KwStream& s, Element* e, int& ok)
{
    if (!ok) return;
    Element* const el = e;
    ok = s.route(el);
}

// An integer item: number, then the integer element, when the value is
// above 0.
void writeTotal(KwStream& s, KW_Specification item, int value, int& ok)
{
    if (value <= 0) return;
    writeItem(s, item, 1, ok);
    if (!ok) return;
    Element* e = Element::allocate_int(value);
    writeElement(s, e, ok);
    e->deallocate();
}

}  // namespace

KvStep::~KvStep()
{
    if (clusters) clusters->rel_ref("KvStep::~KvStep");
    cancelSATimer();
    delete saTimer;
    dropCkptRemoteParms();
}

void KvStep::dropCkptRemoteParms()
{
    if (ckptRemoteParms) ckptRemoteParms->rel_ref("KvStep::ckptRemoteParms");
    ckptRemoteParms = nullptr;
}

int KvStep::enableRoute()
{
    TransAction* t = Thread::origin_thread->current_thread()->transaction();
    if (t != nullptr && !t->enableRoute(this)) return 0;
    return Step::enableRoute();
}

KvStep::ClusterList* KvStep::getStepClusters()
{
    if (clusters == nullptr) {
        clusters = new ClusterList();
        clusters->sharedObjects = 1;
        clusters->get_ref("KvStep::getStepClusters");
    }
    return clusters;
}

KwMCluster* KvStep::firstStepCluster(ClusterCursor& cur)
{
    cur = nullptr;
    return nextStepCluster(cur);
}

KwMCluster* KvStep::nextStepCluster(ClusterCursor& cur)
{
    if (clusters == nullptr) return nullptr;
    ClusterList::AttributedAssociation* a = clusters->associations.next(cur);
    return a ? a->object : nullptr;
}

KvClusterAttribute* KvStep::clusterAttribute(ClusterCursor cur)
{
    return cur && cur->elem ? cur->elem->attribute : nullptr;
}

KwMCluster* KvStep::stepCluster(const string& name, ClusterCursor& cur)
{
    for (KwMCluster* c = firstStepCluster(cur); c != nullptr; c = nextStepCluster(cur))
        if (c->name == name) return c;
    cur = nullptr;
    return nullptr;
}

void KvStep::prepareStepClusters()
{
    if (clusters == nullptr) return;
    ClusterCursor cur = nullptr;
    ClusterList::AttributedAssociation* a = clusters->associations.next(cur);
    while (a) {
        if (a->attribute == nullptr || a->attribute->_job_map_buffer == nullptr) {
            clusters->associations.delete_elem(a, cur);
            delete a;
            a = clusters->associations.next(cur);
            continue;
        }
        a = clusters->associations.next(cur);
    }
}

void KvStep::removeAllStepClusters()
{
    if (clusters) clusters->clearList();
}

void KvStep::markClusterStates(int state)
{
    ClusterCursor cur = nullptr;
    for (KwMCluster* c = firstStepCluster(cur); c != nullptr; c = nextStepCluster(cur))
        if (KvClusterAttribute* a = clusterAttribute(cur)) a->_state = state;
}

void KvStep::addStepCluster(KwMCluster* c)
{
    if (c == nullptr) return;
    ClusterList* list = getStepClusters();
    ClusterCursor cur = nullptr;
    for (ClusterList::AttributedAssociation* a = list->associations.next(cur); a && a->object;
         a = list->associations.next(cur))
        if (a->object == c) return;
    KvClusterAttribute* attribute = new KvClusterAttribute();
    cur = nullptr;
    list->add(*c, attribute, cur);
}

void KvStep::addStepClusters(const std::vector<KwMCluster*>& cs)
{
    for (KwMCluster* c : cs) addStepCluster(c);
}

void KvStep::addStepCluster(const string& name)
{
    static const char* const fn = "void KvStep::addStepCluster(string)";
    KwCluster* here = KwConfig::this_cluster;
    KwMCluster* set = here ? here->getMCluster() : nullptr;
    if (set == nullptr) return;
    typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
    UiList<Assoc>::cursor_t cur = nullptr;
    while (Assoc* a = set->memberClusters.associations.next(cur))
        if (a->object && a->object->name == name) {
            addStepCluster(a->object);
            break;
        }
    set->rel_ref(fn);
}

void KvStep::addStepClusters(const std::vector<string>& names)
{
    for (const string& n : names) addStepCluster(n);
}

namespace {

// Unlinks and frees the association under the cursor (its references go).
void drop_association(KvStep::ClusterList& list, KvStep::ClusterCursor& cur)
{
    KvStep::ClusterList::AttributedAssociation* a = cur->elem;
    list.associations.delete_elem(a, cur);
    delete a;
}

}  // namespace

void KvStep::removeStepCluster(const string& name)
{
    if (clusters == nullptr) return;
    ClusterCursor cur = nullptr;
    if (stepCluster(name, cur) != nullptr) drop_association(*clusters, cur);
}

void KvStep::removeStepClusters(const std::vector<string>& names)
{
    for (const string& n : names) removeStepCluster(n);
}

void KvStep::removeStepCluster(KwMCluster* c)
{
    if (clusters == nullptr || c == nullptr) return;
    ClusterCursor cur = nullptr;
    if (clusters->find(*c, cur)) drop_association(*clusters, cur);
}

void KvStep::removeStepClusters(const std::vector<KwMCluster*>& cs)
{
    for (KwMCluster* c : cs) removeStepCluster(c);
}

int KvStep::machineTotal()
{
    int total = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* node = nodes.next(nc); node; node = nodes.next(nc)) {
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        auto& machines = node->machineList().associations;
        for (auto* m = machines.next(mc); m; m = machines.next(mc))
            if (m->object) total++;
    }
    return total;
}

int KvStep::initiatorTotal()
{
    int total = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* node = nodes.next(nc); node; node = nodes.next(nc)) {
        int perInstance = node->initiatorCount(0);
        UiList<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        auto& machines = node->machineList().associations;
        for (auto* m = machines.next(mc); m; m = machines.next(mc))
            if (m->object && m->attribute) total += perInstance * m->attribute->count;
    }
    return total;
}

int KvStep::encode(KwStream& s)
{
    unsigned int route = s.routeFlag();
    if (!Step::encode(s)) return 0;

    if (route == kJobQueueRoute) {
        int ok = 1;
        // The history mark is stored once the record is written, so a
        // step read back ended without it still gets its record.
        writeTotal(s, KWS_STEP_HISTORY_WRITTEN, historyWritten, ok);
        StepVars* vars = stepVars();
        if (!ok || vars == nullptr || !(vars->flags & StepVars::SCALE_ACROSS) || clusters == nullptr) return ok;
        writeItem(s, KWS_STEP_ALL_CLUSTERS, 0, ok);
        writeElement(s, clusters, ok);
        return ok;
    }
    if (route != kSendAllJobsRoute && route != kQueryRoute) return 1;

    // The selected clusters, and for a query their attributes, in list
    // order; both lists hold a reference on each member while they live.
    ContextList<KwMCluster> selected;
    ContextList<KvClusterAttribute> attributes;
    ClusterCursor cur = nullptr;
    for (KwMCluster* c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        KvClusterAttribute* a = clusterAttribute(cur);
        if (a == nullptr || a->_job_map_buffer == nullptr) continue;
        ContextList<KwMCluster>::cursor_t sc = nullptr;
        selected.insert_last(c, sc);
        if (route == kQueryRoute) {
            ContextList<KvClusterAttribute>::cursor_t ac = nullptr;
            attributes.insert_last(a, ac);
        }
    }
    if (selected.list.count == 0) return 1;

    int ok = 1;
    writeItem(s, KWS_STEP_CLUSTER_LIST, 1, ok);
    writeElement(s, &selected, ok);
    if (route == kQueryRoute) {
        writeItem(s, KWS_STEP_CLUSTER_ATTRIBUTES, 1, ok);
        writeElement(s, &attributes, ok);
        return ok;
    }
    // The totals are computed whatever was written before them.
    int machines = machineTotal();
    int initiators = initiatorTotal();
    writeTotal(s, KWS_STEP_TOTAL_NODES, machines, ok);
    writeTotal(s, KWS_STEP_TOTAL_TASKS, initiators, ok);
    return ok;
}

int KvStep::decode(KW_Specification item, KwStream& s)
{
    if (item == KWS_STEP_HISTORY_WRITTEN) {
        Element* e = nullptr;
        int ok = Element::route_decode(s, e);
        int v = 0;
        if (ok && e && e->to_int(v)) historyWritten = v ? 1 : 0;
        if (e) e->deallocate();
        return ok;
    }
    if (item != KWS_STEP_ALL_CLUSTERS) return Step::decode(item, s);
    unsigned int route = s.routeFlag();
    Element* slot = getStepClusters();
    int ok = Element::route_decode(s, slot);
    if (route == kJobQueueRoute) prepareStepClusters();
    return ok;
}

void KvStep::incrementMoveSpoolMachineCount()
{
    moveSpoolMachineCount++;
    dprintfx(D_FULLDEBUG, 0, "%s: movespool_machine_count = %d\n", "void KvStep::incrementMoveSpoolMachineCount()",
             moveSpoolMachineCount);
}

int KvStep::decrementMoveSpoolMachineCount()
{
    moveSpoolMachineCount--;
    dprintfx(D_FULLDEBUG, 0, "%s: movespool_machine_count = %d\n", "int KvStep::decrementMoveSpoolMachineCount()",
             moveSpoolMachineCount);
    return moveSpoolMachineCount;
}
