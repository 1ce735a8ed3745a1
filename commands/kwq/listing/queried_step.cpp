// QueriedStep: the scale-across clusters of a step in a query reply.
#include "listing/queried_step.h"

#include "foundation/objects/kw_specification.h"

namespace {

Context* create_cluster_attribute() { return new KwClusterAttribute(); }

// Reads a list in place, made on first use.
template <class L>
int read_list(KwStream& s, L*& list, const char* label)
{
    if (list == nullptr) {
        list = new L();
        list->get_ref(label);
    }
    Element* slot = list;
    return Element::route_decode(s, slot);
}

}  // namespace

QueriedStep::~QueriedStep()
{
    if (clusterList) clusterList->rel_ref("QueriedStep::clusterList");
    if (attributeList) attributeList->rel_ref("QueriedStep::attributeList");
}

void QueriedStep::registerAllocators()
{
    Step::_allocFcn = &QueriedStep::createQueriedStep;
    context_factory().add_context_allocator(KWT_CLUSTER_ATTRIBUTE, &create_cluster_attribute);
}

int QueriedStep::decode(KW_Specification item, KwStream& s)
{
    if (item == KWS_STEP_CLUSTER_LIST) return read_list(s, clusterList, "QueriedStep::clusterList");
    if (item == KWS_STEP_CLUSTER_ATTRIBUTES) return read_list(s, attributeList, "QueriedStep::attributeList");
    return Step::decode(item, s);
}

void QueriedStep::addCluster(KwMCluster* c, KwClusterAttribute* a)
{
    if (clusterList == nullptr) {
        clusterList = new ContextList<KwMCluster>();
        clusterList->get_ref("QueriedStep::clusterList");
    }
    if (attributeList == nullptr) {
        attributeList = new ContextList<KwClusterAttribute>();
        attributeList->get_ref("QueriedStep::attributeList");
    }
    ContextList<KwMCluster>::cursor_t cc = nullptr;
    clusterList->insert_last(c, cc);
    if (a != nullptr) {
        ContextList<KwClusterAttribute>::cursor_t ac = nullptr;
        attributeList->insert_last(a, ac);
    }
}

std::vector<QueriedStep::Cluster> QueriedStep::clusters() const
{
    std::vector<Cluster> out;
    if (clusterList == nullptr) return out;
    ContextList<KwMCluster>::cursor_t cc = nullptr;
    ContextList<KwClusterAttribute>::cursor_t ac = nullptr;
    for (KwMCluster* c = clusterList->list.next(cc); c; c = clusterList->list.next(cc)) {
        KwClusterAttribute* a = attributeList ? attributeList->list.next(ac) : nullptr;
        out.push_back({c->name.chars(), a});
    }
    return out;
}
