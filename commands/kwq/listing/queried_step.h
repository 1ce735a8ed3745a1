// QueriedStep: a step as a job queue daemon's query reply gives it to
// kwq. Beyond the shared step, a scale-across step of the main cluster
// carries the clusters it was sent to that hold its job map, each with its
// machines there.
#ifndef VORAX_COMMANDS_KWQ_LISTING_QUERIED_STEP_H
#define VORAX_COMMANDS_KWQ_LISTING_QUERIED_STEP_H

#include <string>
#include <vector>

#include "foundation/objects/context_list.h"
#include "records/job/kw_cluster_attribute.h"
#include "records/job/step.h"
#include "records/machine/kw_cluster.h"

class QueriedStep : public Step {
public:
    QueriedStep() {}
    ~QueriedStep() override;

    // Makes every step and cluster attribute decoded from now on one of
    // this command's.
    static void registerAllocators();
    static Step* createQueriedStep() { return new QueriedStep(); }

    // The cluster list and the attributes, in list order, are read into
    // this step; every other item is the shared step's.
    int decode(KW_Specification item, KwStream& s) override;

    // One cluster of the step, with its machines there (the attribute in
    // the same place of the lists), null when there is none.
    struct Cluster {
        std::string name;
        KwClusterAttribute* attribute;
    };
    std::vector<Cluster> clusters() const;
    // Appends a cluster and its attribute (null: none) as a reply lists
    // them; both lists take a reference.
    void addCluster(KwMCluster* c, KwClusterAttribute* a);

private:
    ContextList<KwMCluster>* clusterList = nullptr;
    ContextList<KwClusterAttribute>* attributeList = nullptr;
};

#endif
