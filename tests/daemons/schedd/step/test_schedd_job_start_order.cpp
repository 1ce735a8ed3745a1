// The job queue daemon's start order on the wire: the job it carries down
// the tree holds only the step being started, whatever transaction the
// sending thread serves.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/concurrency/thread.h"
#include "foundation/objects/kw_specification.h"
#include "job_step_ids.h"
#include "kwapi/spool/element_datum.h"
#include "kwapi/trans/trans_action.h"
#include "queue/kv_job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"
#include "step/schedd_job_start_order.h"

namespace {

// The route word of the communique that carries the order (103, from this
// daemon to an execution daemon).
const unsigned int kOrder = 0x24000067u;

// A transaction of the sending thread that has no say over steps.
class LetsAll : public TransAction {
public:
    void do_command() override {}
};

// The order for step `index` of job, as the first execution daemon reads it.
std::vector<std::string> sent_steps(KvJob* job, int index)
{
    UiLink<JobStep>* cur = nullptr;
    Step* st = job->getFirstJobStep(cur);
    for (int i = 0; i < index; i++) st = job->getNextJobStep(cur);
    ScheddJobStartOrder* order = new ScheddJobStartOrder(1);
    order->get_ref(nullptr);
    order->setStep(dynamic_cast<KvStep*>(st));
    datum d{nullptr, 0};
    EXPECT_EQ(0, encode_element_datum(order, kOrder, d));
    order->rel_ref(nullptr);
    JobStartOrder* back = JobStartOrder::allocJobStartOrder(0);
    back->get_ref(nullptr);
    EXPECT_EQ(0, decode_element_datum(back, kOrder, d));
    free(d.dptr);
    std::vector<std::string> ids = step_ids(back->job());
    EXPECT_EQ(std::string(st->id().chars()), back->stepId.chars());
    back->rel_ref(nullptr);
    return ids;
}

}  // namespace

TEST(ScheddJobStartOrder, TheJobItCarriesHoldsOnlyTheStepBeingStarted)
{
    KvJob* job = new KvJob();
    job->get_ref(nullptr);
    job->id(string("sched.example.9"));
    const int steps = 3;
    for (int i = 0; i < steps; i++) {
        KvStep* st = new KvStep();
        job->addStep(st);
        st->setId(string(("sched.example.9." + std::to_string(i)).c_str()));
    }
    Thread* self = Thread::origin_thread->current_thread();
    TransAction* previous = self->transaction();
    LetsAll* inbound = new LetsAll();
    inbound->get_ref(nullptr);
    // Sent on a thread of its own (no transaction), and on one serving a
    // transaction that lets every step through.
    for (TransAction* t : {static_cast<TransAction*>(nullptr), static_cast<TransAction*>(inbound)}) {
        SCOPED_TRACE(t == nullptr ? "no transaction" : "a transaction");
        self->transaction(t);
        for (int i = 0; i < steps; i++) {
            std::string id = "sched.example.9." + std::to_string(i);
            EXPECT_EQ(std::vector<std::string>{id}, sent_steps(job, i));
        }
    }
    self->transaction(previous);
    inbound->rel_ref(nullptr);
    EXPECT_EQ(static_cast<size_t>(steps), step_ids(job).size());
    job->rel_ref(nullptr);
}

namespace {

// An order as an execution daemon reads it, noting the maps it carries.
class MapReadingOrder : public JobStartOrder {
public:
    int decode(KW_Specification spec, KwStream& s) override
    {
        if (spec != KWS_JOBSTARTORDER_JOB_MAP && spec != KWS_JOBSTARTORDER_CREDENTIAL_MAP)
            return JobStartOrder::decode(spec, s);
        datum d{nullptr, 0};
        if (!s.route(&d)) return 0;
        maps.push_back(std::to_string(spec) + "=" + std::string(d.dptr, d.dsize));
        free(d.dptr);
        return 1;
    }
    std::vector<std::string> maps;
};

datum* buffer(const char* text)
{
    const int n = static_cast<int>(strlen(text));
    datum* d = new datum{static_cast<char*>(malloc(n)), n};
    memcpy(d->dptr, text, n);
    return d;
}

}  // namespace

// A scale-across step's order for one cluster carries that cluster's maps
// after the library's part, the job map first; an order for no cluster,
// or for a cluster without maps, carries none.
TEST(ScheddJobStartOrder, AClustersOrderCarriesThatClustersMaps)
{
    KvClusterAttribute::registerAllocator();
    struct Row {
        const char* what;
        const char* job;
        const char* cred;
        const char* cluster;
        std::vector<std::string> maps;
    };
    const std::vector<Row> rows = {
        {"both maps", "J", "C", "east", {"111004=J", "111005=C"}},
        {"the credential map alone", nullptr, "C", "east", {"111005=C"}},
        {"the job map alone", "J", nullptr, "east", {"111004=J"}},
        {"no map", nullptr, nullptr, "east", {}},
        {"another cluster's order", "J", "C", "west", {}},
        {"an order for no cluster", "J", "C", "", {}},
    };
    KwMCluster* east = new KwMCluster;
    east->name = "east";
    east->get_ref(nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        KvJob* job = new KvJob();
        job->get_ref(nullptr);
        job->id(string("sa.example.3"));
        KvStep* st = new KvStep();
        job->addStep(st);
        st->setId(string("sa.example.3.0"));
        st->stepVars(StepVars::make());
        st->stepVars()->flags |= StepVars::SCALE_ACROSS;
        KvClusterAttribute* a = new KvClusterAttribute();
        if (r.job) a->_job_map_buffer = buffer(r.job);
        if (r.cred) a->_cred_map_buffer = buffer(r.cred);
        KvStep::ClusterCursor at = nullptr;
        st->getStepClusters()->add(*east, a, at);
        ScheddJobStartOrder* order = new ScheddJobStartOrder(1);
        order->get_ref(nullptr);
        order->setStep(st);
        order->clusterName = r.cluster;
        datum d{nullptr, 0};
        EXPECT_EQ(0, encode_element_datum(order, kOrder, d));
        order->rel_ref(nullptr);
        MapReadingOrder* back = new MapReadingOrder();
        back->get_ref(nullptr);
        EXPECT_EQ(0, decode_element_datum(back, kOrder, d));
        free(d.dptr);
        EXPECT_EQ(back->maps, r.maps);
        EXPECT_STREQ(back->stepId.chars(), "sa.example.3.0");
        back->rel_ref(nullptr);
        job->rel_ref(nullptr);
    }
    east->rel_ref(nullptr);
}
