#include <gtest/gtest.h>

#include <sched.h>
#include <string.h>

#include "records/job/kw_cpu_set.h"
#include "records/job/task_instance.h"

namespace {

// A task instance's CPU set: made only for an instance with CPUs, named in
// the list it is given, attaches the calling process and is gone once
// freed.
TEST(TaskInstanceRSet, AnInstanceWithCpusGetsANamedSetThatBindsAndIsFreed)
{
    cpu_set_t saved;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
    const int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);

    TaskInstance none;
    string names("earlier");
    EXPECT_EQ(0, none.setupRSet(names));
    EXPECT_STREQ("earlier", names.chars()) << "no CPUs, no set";
    EXPECT_EQ(0, none.attachRSet());

    TaskInstance ti;
    ti.cpus.insert(cpu);
    ti.cpus.insert(5000);  // beyond any mask: left out
    EXPECT_EQ(0, ti.setupRSet(names));
    ASSERT_FALSE(ti.rsetName.empty());
    EXPECT_EQ("earlier " + std::string(ti.rsetName.chars()), std::string(names.chars()));
    EXPECT_TRUE(KwCpuSet::exists(ti.rsetName));
    EXPECT_EQ(0, ti.attachRSet());  // pid -1: the calling thread
    cpu_set_t now;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof now, &now));
    EXPECT_EQ(1, CPU_COUNT(&now));
    EXPECT_TRUE(CPU_ISSET(cpu, &now));
    ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));

    EXPECT_EQ(0, KwCpuSet::freeCpuSet(ti.rsetName));
    EXPECT_FALSE(KwCpuSet::exists(ti.rsetName));
    EXPECT_EQ(-1, KwCpuSet::freeCpuSet(ti.rsetName)) << "freed once";
    EXPECT_EQ(-1, ti.attachRSet()) << "a freed set binds nothing";

    SimpleVector<int> outside(0, 5);
    outside.insert(-1);
    EXPECT_TRUE(KwCpuSet::createCpuSet(outside).empty());
}

}  // namespace
