// A start order's scale-across map buffers (111004, 111005): applied to the
// order's job only when the buffer decodes whole and names that job.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "foundation/objects/kw_specification.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/element_datum.h"
#include "protocol/startd_job_start_order.h"
#include "records/job/job.h"
#include "records/job/step.h"

namespace {

Job* job_named(const char* id, const char* name)
{
    Job* j = new Job();
    j->id(string(id));
    j->name(string(name));
    return j;
}

// The map of a job, as its cluster's negotiator made it.
datum map_of(const char* id, const char* name)
{
    Job* j = job_named(id, name);
    datum d{nullptr, 0};
    EXPECT_EQ(0, encode_element_datum(j, 0, d));
    delete j;
    return d;
}

// The map routed as one counted buffer, as the order carries it.
datum carried(const datum& map)
{
    datum out{nullptr, 0};
    KwStream s(&out, XDR_ENCODE);
    datum m = map;
    EXPECT_TRUE(s.route(&m));
    EXPECT_TRUE(xdrbuf_flush(s.xdr()));
    return out;
}

struct MapCase {
    const char* what;
    KW_Specification key;
    const char* mapJob;  // the job the map names
    int keepBytes;       // 0: the whole map; else its first bytes only
    int answer;
    const char* nameAfter;
};

class MapBuffer : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapBuffer, AppliesOnlyAWholeMapOfTheOrdersJob)
{
    const MapCase& c = GetParam();
    StartdJobStartOrder order(0);
    Job* j = job_named("sa-m.example.4", "before");
    order.setJob(j);

    datum map = map_of(c.mapJob, "after");
    if (c.keepBytes > 0) {
        ASSERT_LT(c.keepBytes, map.dsize);
        map.dsize = c.keepBytes;
    }
    datum wire = carried(map);
    free(map.dptr);
    {
        datum in = wire;
        KwStream s(&in, XDR_DECODE);
        EXPECT_EQ(c.answer, order.decode(c.key, s)) << c.what;
    }
    free(wire.dptr);
    EXPECT_STREQ(c.nameAfter, order.job()->name().chars()) << c.what;
    EXPECT_STREQ("sa-m.example.4", order.job()->id().chars()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    StartdJobStartOrder, MapBuffer,
    ::testing::Values(MapCase{"job map of the job", KWS_JOBSTARTORDER_JOB_MAP, "sa-m.example.4", 0, 1, "after"},
                      MapCase{"credential map of the job", KWS_JOBSTARTORDER_CREDENTIAL_MAP, "sa-m.example.4", 0, 1,
                              "after"},
                      MapCase{"map of another job", KWS_JOBSTARTORDER_JOB_MAP, "sa-x.example.9", 0, 0, "before"},
                      // Cut after the id and name: a map that fails half way.
                      MapCase{"map cut short", KWS_JOBSTARTORDER_JOB_MAP, "sa-m.example.4", 60, 0, "before"}));

// The map carries the job as its cluster holds it, steps without machines;
// the order's steps, whose nodes name this start's machines, stay.
TEST(StartdJobStartOrder, AJobMapLeavesTheOrdersStepsInPlace)
{
    StartdJobStartOrder order(0);
    Job* j = job_named("sa-m.example.4", "before");
    Step* mine = new Step();
    j->addStep(mine);
    order.setJob(j);

    Job* mapped = job_named("sa-m.example.4", "after");
    mapped->addStep(new Step());
    mapped->addStep(new Step());
    datum map{nullptr, 0};
    ASSERT_EQ(0, encode_element_datum(mapped, 0, map));
    delete mapped;
    datum wire = carried(map);
    free(map.dptr);
    {
        datum in = wire;
        KwStream s(&in, XDR_DECODE);
        EXPECT_EQ(1, order.decode(KWS_JOBSTARTORDER_JOB_MAP, s));
    }
    free(wire.dptr);
    EXPECT_STREQ("after", order.job()->name().chars());
    ASSERT_EQ(1, order.job()->stepCount());
    UiLink<JobStep>* cur = nullptr;
    EXPECT_EQ(mine, order.job()->getFirstJobStep(cur));
    EXPECT_EQ(order.job(), mine->job());
}

TEST(StartdJobStartOrder, AMapBeforeTheJobIsRefusedAndTheStreamStaysInStep)
{
    StartdJobStartOrder order(0);
    datum map = map_of("sa-m.example.4", "after");
    datum wire = carried(map);
    free(map.dptr);
    datum in = wire;
    KwStream s(&in, XDR_DECODE);
    EXPECT_EQ(0, order.decode(KWS_JOBSTARTORDER_JOB_MAP, s));
    EXPECT_EQ(nullptr, order.job());
    free(wire.dptr);
}

}  // namespace
