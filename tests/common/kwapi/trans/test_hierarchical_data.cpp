// The start order's routed form: of its job it carries only the step it
// starts, on every hop (the originator's send, a node's forward, the
// failure report back).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "foundation/objects/context.h"
#include "kwapi/spool/element_datum.h"
#include "kwapi/trans/hierarchical_data.h"
#include "job_step_ids.h"
#include "records/job/job.h"
#include "records/job/step.h"

namespace {

// The route word of a communique from the job queue daemon to an
// execution daemon (103).
const unsigned int ORDER_ROUTE = 0x24000067u;

Job* job_of(int steps)
{
    Job* job = Job::createNew();
    job->id(string("order.example.5"));
    for (int i = 0; i < steps; i++) {
        Step* st = Step::createNew();
        job->addStep(st);
        st->setId(string(("order.example.5." + std::to_string(i)).c_str()));
    }
    return job;
}

// The order as the next hop reads it (a fresh order, one reference).
JobStartOrder* relay(JobStartOrder* order)
{
    datum d{nullptr, 0};
    EXPECT_EQ(0, encode_element_datum(order, ORDER_ROUTE, d));
    JobStartOrder* back = JobStartOrder::allocJobStartOrder(0);
    back->get_ref(nullptr);
    EXPECT_EQ(0, decode_element_datum(back, ORDER_ROUTE, d));
    free(d.dptr);
    return back;
}

}  // namespace

TEST(JobStartOrder, CarriesOfItsJobOnlyTheStepItStartsOnEveryHop)
{
    Job* job = job_of(3);
    job->get_ref(nullptr);
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"order.example.5.0", {"order.example.5.0"}},
        {"order.example.5.1", {"order.example.5.1"}},
        {"order.example.5.2", {"order.example.5.2"}},
        // A step the job does not hold: none travels in its place.
        {"order.example.5.7", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        JobStartOrder* order = JobStartOrder::allocJobStartOrder(1);
        order->get_ref(nullptr);
        order->setJob(job);
        order->stepId = c.first;
        JobStartOrder* atNode = relay(order);
        EXPECT_EQ(c.second, step_ids(atNode->job()));
        EXPECT_EQ(std::string(c.first), atNode->stepId.chars());
        // A node forwards (and reports failures with) the order it read.
        atNode->addError("n1", HierarchicalData::HIC_UNREACHABLE);
        JobStartOrder* below = relay(atNode);
        EXPECT_EQ(c.second, step_ids(below->job()));
        EXPECT_EQ(1, below->errorCount());
        below->rel_ref(nullptr);
        atNode->rel_ref(nullptr);
        order->rel_ref(nullptr);
    }
    // The originator's job keeps every step.
    EXPECT_EQ(3u, step_ids(job).size());
    job->rel_ref(nullptr);
}

// The order's filter adds to one already set around the write: a record
// the outer filter leaves out stays out, and the outer filter is back
// afterwards.
TEST(JobStartOrder, ItsFilterAddsToOneAlreadySet)
{
    struct NoSteps : RouteFilter {
        int enableRoute(Element* e) override { return e->sub_type() != KWT_STEP; }
    } outer;
    Job* job = job_of(2);
    job->get_ref(nullptr);
    JobStartOrder* order = JobStartOrder::allocJobStartOrder(1);
    order->get_ref(nullptr);
    order->setJob(job);
    order->stepId = "order.example.5.1";
    {
        RouteFilter::Scope scope(&outer);
        JobStartOrder* back = relay(order);
        EXPECT_TRUE(step_ids(back->job()).empty());
        back->rel_ref(nullptr);
        EXPECT_EQ(&outer, RouteFilter::current());
    }
    EXPECT_EQ(nullptr, RouteFilter::current());
    order->rel_ref(nullptr);
    job->rel_ref(nullptr);
}
