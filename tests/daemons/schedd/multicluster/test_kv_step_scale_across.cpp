// A scale-across step measured against its class stanza here: whether the
// class takes such steps, whether the step's wall-clock limits fit the
// class's (or the "default" class's), and the class's default resources
// added where the user asked for none of their kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "file_text.h"
#include "kwapi/config/config_store.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "step/kv_step.h"

namespace {

class ScaleAcrossClass : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-sa-class");
        ASSERT_TRUE(write_whole(dir + "/admin",
                                "default: type = class\n    wall_clock_limit = 00:30:00\n"
                                "closed: type = class\n    allow_scale_across_jobs = false\n"
                                "free: type = class\n    wall_clock_limit = unlimited\n"
                                "long: type = class\n    wall_clock_limit = 02:00:00,01:00:00\n"
                                "open: type = class\n"
                                "rich: type = class\n    resources = ConsumableCpus(2) ConsumableMemory(1 gb)\n"
                                "    node_resources = ConsumableVirtualMemory(4 gb)\n",
                                0644));
        ASSERT_TRUE(write_whole(dir + "/Vorax_config", "ADMIN_FILE = " + dir + "/admin\n", 0644));
        ASSERT_EQ(ConfigStore::instance().load((dir + "/Vorax_config").c_str()), 1);
    }
    void TearDown() override
    {
        for (KvStep* s : steps) s->rel_ref(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // A step h.1.0 of the class with the limits given (-1: not set).
    KvStep* step(const char* cls, long long hard = -1, long long soft = -1, int mode = Step::SERIAL)
    {
        KvStep* s = static_cast<KvStep*>(KvStep::createKvStep());
        s->get_ref(nullptr);
        s->setId(string("h.1.0"));
        s->mode = mode;
        StepVars* v = StepVars::make();
        v->jobClass = cls;
        if (hard != -1 || soft != -1) {
            v->wallClockLimit.make().hard = hard;
            v->wallClockLimit.make().soft = soft;
        }
        s->stepVars(v);
        steps.push_back(s);
        return s;
    }
    // A node of two tasks, the first a master when asked.
    Node* node(KvStep* s, bool master = false)
    {
        Node* n = new Node();
        for (int i = 0; i < 2; i++) {
            Task* t = new Task();
            t->parallelType = master && i == 0 ? Task::MASTER : Task::PARALLEL;
            n->addTask(t);
        }
        s->addNode(n);
        return n;
    }
    Task* task(Node* n, int i)
    {
        UiList<Task>::cursor_t c = nullptr;
        Task* t = n->tasks.next(c);
        while (t && i-- > 0) t = n->tasks.next(c);
        return t;
    }
    std::string dir;
    std::vector<KvStep*> steps;
};

TEST_F(ScaleAcrossClass, TheClassAndTheWallClockLimits)
{
    string err;
    EXPECT_EQ(step("open")->validClass(err), 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(step("closed")->validClass(err), 0);
    EXPECT_STREQ(err.chars(), "Class closed does not allow jobs that require scale-across scheduling.\n");

    struct Case {
        const char* what;
        const char* cls;
        long long hard, soft;
        int fits;
        const char* text;
    };
    const Case cases[] = {
        {"unset limits fit", "long", -1, -1, 1, ""},
        {"equal limits fit", "long", 7200, 3600, 1, ""},
        {"the hard side exceeds", "long", 7201, 3600, 0,
         "The hard wall clock limit, 02:00:01 (7201 seconds), for step h.1.0, exceeds the hard wall clock limit, "
         "02:00:00 (7200 seconds), for class long. "},
        {"both sides exceed", "long", 9000, 4000, 0,
         "The hard wall clock limit, 02:30:00 (9000 seconds), for step h.1.0, exceeds the hard wall clock limit, "
         "02:00:00 (7200 seconds), for class long. The soft wall clock limit, 01:06:40 (4000 seconds), for step "
         "h.1.0, exceeds the soft wall clock limit, 01:00:00 (3600 seconds), for class long. "},
        {"a class without limits of its own has the default's", "open", 1800, 1800, 1, ""},
        {"an unlimited class never refuses", "free", 999999, 999999, 1, ""},
        {"an unknown class is measured by the default one", "nosuch", 1801, 1800, 0,
         "The hard wall clock limit, 00:30:01 (1801 seconds), for step h.1.0, exceeds the hard wall clock limit, "
         "00:30:00 (1800 seconds), for class nosuch. "},
    };
    for (const Case& c : cases) {
        string text;
        EXPECT_EQ(step(c.cls, c.hard, c.soft)->validWallClockLimit(text), c.fits) << c.what;
        EXPECT_STREQ(text.chars(), c.text) << c.what;
    }
}

TEST_F(ScaleAcrossClass, DefaultResourcesOnlyWhereTheUserAskedForNone)
{
    // Neither kind asked: both added, not to a parallel step's master.
    KvStep* s = step("rich", -1, -1, Step::PARALLEL);
    Node* n = node(s, true);
    n->addResourceReq("RDMA", 1);
    s->applyClassDefaultResources();
    EXPECT_EQ(n->resourceReq("ConsumableVirtualMemory"), 4096);
    EXPECT_EQ(task(n, 0)->resourceReq("ConsumableCpus"), -1) << "the master task";
    EXPECT_EQ(task(n, 1)->resourceReq("ConsumableCpus"), 2);
    EXPECT_EQ(task(n, 1)->resourceReq("ConsumableMemory"), 1024);

    // A task requirement keeps the task defaults away, a node one the node
    // defaults; a serial step's first task is no master.
    s = step("rich");
    n = node(s);
    task(n, 1)->addResourceReq("ConsumableCpus", 1);
    s->applyClassDefaultResources();
    EXPECT_EQ(n->resourceReq("ConsumableVirtualMemory"), 4096);
    EXPECT_EQ(task(n, 0)->resourceReq("ConsumableCpus"), -1);
    EXPECT_EQ(task(n, 1)->resourceReq("ConsumableCpus"), 1);
    s = step("rich");
    n = node(s);
    n->addResourceReq("ConsumableMemory", 10);
    s->applyClassDefaultResources();
    EXPECT_EQ(n->resourceReq("ConsumableVirtualMemory"), -1);
    EXPECT_EQ(task(n, 0)->resourceReq("ConsumableCpus"), 2);

    // Only a node requirement named exactly "RDMA" is not the user's.
    s = step("rich");
    n = node(s);
    n->addResourceReq("rdma", 1);
    s->applyClassDefaultResources();
    EXPECT_EQ(n->resourceReq("ConsumableVirtualMemory"), -1);
    EXPECT_EQ(task(n, 0)->resourceReq("ConsumableCpus"), 2);

    // A class without defaults, or one measured by a "default" class
    // without them: nothing changes.
    for (const char* cls : {"open", "nosuch"}) {
        s = step(cls);
        n = node(s);
        s->applyClassDefaultResources();
        EXPECT_EQ(n->resourceReqCount(), 0) << cls;
        EXPECT_EQ(task(n, 0)->resourceReq("ConsumableCpus"), -1) << cls;
    }
}

// A class this cluster does not configure takes the "default" class's
// resources; a configured class its own.
TEST_F(ScaleAcrossClass, AClassNotConfiguredTakesTheDefaultClasssResources)
{
    ASSERT_TRUE(write_whole(dir + "/admin",
                            "default: type = class\n    resources = ConsumableCpus(3)\n"
                            "    node_resources = ConsumableVirtualMemory(1 gb)\n"
                            "own: type = class\n    resources = ConsumableCpus(1)\n",
                            0644));
    ASSERT_EQ(ConfigStore::instance().load((dir + "/Vorax_config").c_str()), 1);
    struct Case {
        const char* cls;
        long long cpus, nodeMemory;
    } cases[] = {{"nosuch", 3, 1024}, {"own", 1, 1024}};
    for (const Case& c : cases) {
        KvStep* s = step(c.cls);
        Node* n = node(s);
        s->applyClassDefaultResources();
        EXPECT_EQ(task(n, 1)->resourceReq("ConsumableCpus"), c.cpus) << c.cls;
        EXPECT_EQ(n->resourceReq("ConsumableVirtualMemory"), c.nodeMemory) << c.cls;
    }
}

}  // namespace
