/*
 * Runs the CPU affinity table against a fake machine whose affinity and CPUID calls are lambdas
 * over shared state, and once against the real thread. A step first reserves, which lowers a count
 * and returns what is left. Binding a process then takes a concrete entry by recording its pid,
 * and clearing by that pid frees the entry and raises the count. The tests follow both the count
 * and the entries, because a failed binding, a restart or a second clearing must not let them
 * drift apart.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/startd_linux_cpu_affinity.h"
#include "log_capture.h"

namespace {

// A machine the table runs on: the CPUs the daemon's thread may use, the
// CPU it is bound to, what CPUID answers there (APIC id = CPU number, so
// the package is cpu / perPackage for a power-of-two count) and the masks
// of other processes.
struct FakeMachine {
    // Reported for pid 0, and the only CPUs a single-CPU binding of pid 0 accepts.
    std::set<int> own;
    // -1 means bound to no single CPU. The fake CPUID reads this field, so it answers for a
    // particular CPU only after a binding to it; unbound, the APIC id comes out as 255.
    int bound = -1;
    unsigned int vendor = 0x756e6547;  // GenuineIntel
    int perPackage = 1;
    std::map<pid_t, cpu_set_t> procs;

    // The lambdas capture this, so the machine must outlive whatever uses them. The tests declare
    // fm before the table, which is therefore destroyed first.
    StartdLinuxCpuAffinity::Calls calls()
    {
        StartdLinuxCpuAffinity::Calls c;
        c.getaffinity = [this](pid_t pid, cpu_set_t* m) {
            CPU_ZERO(m);
            if (pid == 0) {
                for (int n : own)
                    CPU_SET(n, m);
                return 0;
            }
            auto it = procs.find(pid);
            if (it == procs.end()) {
                errno = ESRCH;
                return -1;
            }
            *m = it->second;
            return 0;
        };
        c.setaffinity = [this](pid_t pid, const cpu_set_t* m) {
            if (pid == 0) {
                // A mask of exactly one CPU counts as a binding and any other as giving the old
                // mask back. With a single CPU in own the two look alike, and bound would then
                // stay on that CPU.
                if (CPU_COUNT(m) == 1) {
                    int n = 0;
                    while (!CPU_ISSET(n, m))
                        ++n;
                    // Linux refuses a mask that holds no permitted CPU in the same way, so probing
                    // a CPU outside own fails here as it would there.
                    if (!own.count(n)) {
                        errno = EINVAL;
                        return -1;
                    }
                    bound = n;
                } else {
                    bound = -1;
                }
                return 0;
            }
            auto it = procs.find(pid);
            if (it == procs.end()) {
                errno = ESRCH;
                return -1;
            }
            // Even an empty mask is stored here, so a refusal to bind an empty mask has to come
            // from the table and not from this fake.
            it->second = *m;
            return 0;
        };
        // Leaf 0 puts the first vendor word in b. Other leaves put the APIC id in bits 24-31 and
        // the logical CPU count in bits 16-23: CPU 5 with 4 per package gives 0x05040000, hence
        // package 5 / 4 = 1.
        c.cpuid = [this](int leaf, int32_t* a, int32_t* b, int32_t* c3, int32_t* d) {
            *a = *c3 = *d = 0;
            if (leaf == 0)
                *b = static_cast<int32_t>(vendor);
            else
                *b = static_cast<int32_t>((static_cast<unsigned int>(bound) << 24) |
                                          (static_cast<unsigned int>(perPackage) << 16));
        };
        return c;
    }
    void addProcess(pid_t pid, std::vector<int> cpus)
    {
        cpu_set_t m;
        CPU_ZERO(&m);
        for (int n : cpus)
            CPU_SET(n, &m);
        procs[pid] = m;
    }
    std::vector<int> maskOf(pid_t pid)
    {
        std::vector<int> out;
        // CPUs from 64 up would not be seen. For an unknown pid, procs[pid] inserts a zeroed mask,
        // so the result is empty and the fake calls know that pid from then on.
        for (int n = 0; n < 64; ++n)
            if (CPU_ISSET(n, &procs[pid]))
                out.push_back(n);
        return out;
    }
};

// Both ends are included: cpus(0, 3) is four CPUs, and from greater than to gives an empty set.
std::set<int> cpus(int from, int to)
{
    std::set<int> s;
    for (int n = from; n <= to; ++n)
        s.insert(n);
    return s;
}

cpu_set_t maskOf(std::vector<int> cpus)
{
    cpu_set_t m;
    CPU_ZERO(&m);
    for (int n : cpus)
        CPU_SET(n, &m);
    return m;
}

std::vector<int> cpusOf(const cpu_set_t& m)
{
    std::vector<int> out;
    for (int n = 0; n < 64; ++n)
        if (CPU_ISSET(n, &m))
            out.push_back(n);
    return out;
}

TEST(StartdLinuxCpuAffinity, LogicalModeGivesOneEntryPerCpuAndRefusesTheFifthOfFour)
{
    FakeMachine fm;
    fm.own = cpus(0, 3);
    StartdLinuxCpuAffinity t([] { return std::string("LOGICAL"); }, fm.calls());
    LogCapture log(D_ALWAYS, D_AFFINITY_HI);
    // Each call returns what is left after it, so four CPUs give 3, 2, 1, 0. The 0 is still a
    // success; only -1 refuses, and the refusal adds no "reserved" line.
    for (int want : {3, 2, 1, 0})
        EXPECT_EQ(want, t.reserveCpu("h.1.0"));
    EXPECT_EQ(4, log.count("CPU reserved for step h.1.0."));
    EXPECT_EQ(-1, t.reserveCpu("h.1.0"));
    EXPECT_EQ(4, log.count("CPU reserved for step h.1.0."));
    ASSERT_EQ(4u, t.entries().size());
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(n, t.entries()[static_cast<size_t>(n)].lcpu);
        EXPECT_EQ(std::vector<int>{n}, cpusOf(t.entries()[static_cast<size_t>(n)].mask));
    }
    EXPECT_EQ(-1, fm.bound) << "the building thread's own mask is restored";
    // CPU 0 is the rightmost digit, so CPU 1 sets the second from the right.
    EXPECT_STREQ("00010", t.printCpuMask(maskOf({1})).chars());
}

TEST(StartdLinuxCpuAffinity, PhysicalModeMergesTheCpusOfEachPackage)
{
    struct Case {
        const char* what;
        unsigned int vendor;
        int perPackage;
        int total;  // entries, -1 for an empty table
        std::vector<std::vector<int>> masks;
    } cases[] = {
        {"Intel, two packages of 4", 0x756e6547, 4, 2, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        {"AMD, two packages of 4", 0x68747541, 4, 2, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        {"200 logical CPUs per package: one package", 0x756e6547, 200, 1, {{0, 1, 2, 3, 4, 5, 6, 7}}},
        {"unknown vendor", 0x12345678, 4, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMachine fm;
        fm.own = cpus(0, 7);
        fm.vendor = c.vendor;
        fm.perPackage = c.perPackage;
        StartdLinuxCpuAffinity t([] { return std::string("PHYSICAL"); }, fm.calls());
        const int first = t.reserveCpu("h.1.0");
        EXPECT_EQ(c.total, t.totalCount());
        // Two packages leave 1 after the first reservation. With no table both the reservation and
        // the available count are -1, not 0.
        EXPECT_EQ(c.total < 0 ? -1 : c.total - 1, first);
        EXPECT_EQ(c.total < 0 ? -1 : c.total - 1, t.availableCount());
        ASSERT_EQ(c.masks.size(), t.entries().size());
        for (size_t i = 0; i < c.masks.size(); ++i) {
            EXPECT_EQ(c.masks[i], cpusOf(t.entries()[i].mask));
            // Still free after the reservation above: reserving only lowers the count, and no
            // entry carries a pid until a process is bound.
            EXPECT_EQ(0, t.entries()[i].pid);
        }
        if (c.total < 0) {
            EXPECT_EQ(-1, t.reserveCpu("h.1.0")) << "every later reservation fails again";
        }
    }
}

// The daemon may run on fewer CPUs than are online (a container's cpuset,
// taskset, isolated CPUs): those are no entries, and the others still make
// a table.
TEST(StartdLinuxCpuAffinity, TheTableIsBuiltOverTheThreadsOwnCpus)
{
    FakeMachine fm;
    fm.own = {0, 2};  // of four online; binding to 1 or 3 fails
    StartdLinuxCpuAffinity t([] { return std::string("LOGICAL"); }, fm.calls());
    EXPECT_EQ(1, t.reserveCpu("h.1.0"));
    ASSERT_EQ(2u, t.entries().size());
    // An entry's index is not its CPU number: entry 1 stands for CPU 2 here.
    EXPECT_EQ(0, t.entries()[0].lcpu);
    EXPECT_EQ(2, t.entries()[1].lcpu);
    EXPECT_EQ(0, t.reserveCpu("h.2.0"));
    EXPECT_EQ(-1, t.reserveCpu("h.3.0"));
}

TEST(StartdLinuxCpuAffinity, TheRealThreadRestrictedToOneCpuGivesATableOfOne)
{
    cpu_set_t saved;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
    int first = 0;
    // The CPU is searched for because the test itself may run in a cpuset without CPU 0.
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &saved))
        ++first;
    cpu_set_t one = maskOf({first});
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    {
        // Without a Calls argument the table works on the real thread. That thread may use one CPU
        // only, so the table must come out with one entry however many are online.
        StartdLinuxCpuAffinity t([] { return std::string("LOGICAL"); });
        EXPECT_EQ(0, t.reserveCpu("h.1.0"));
        EXPECT_EQ(1, t.totalCount());
        ASSERT_EQ(1u, t.entries().size());
        EXPECT_EQ(first, t.entries()[0].lcpu);
        cpu_set_t now;
        ASSERT_EQ(0, sched_getaffinity(0, sizeof now, &now));
        EXPECT_TRUE(CPU_EQUAL(&now, &one)) << "the thread's own mask is restored";
    }
    ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
}

TEST(StartdLinuxCpuAffinity, ABindingHoldsAnEntryUntilItIsCleared)
{
    FakeMachine fm;
    fm.own = cpus(0, 3);
    fm.addProcess(100, {0, 1, 2, 3});
    fm.addProcess(101, {0, 1, 2, 3});
    StartdLinuxCpuAffinity t([] { return std::string("LOGICAL"); }, fm.calls());
    EXPECT_EQ(3, t.reserveCpu("h.1.0"));
    EXPECT_EQ(0, t.setAffinity("h.1.0", 100));
    // The lowest free entry is taken, and the process's mask of four CPUs shrinks to that entry's.
    EXPECT_EQ(std::vector<int>{0}, fm.maskOf(100));
    EXPECT_EQ(100, t.entries()[0].pid);
    // 2 and not 1: the binding in between used the first reservation and did not lower the count
    // again.
    EXPECT_EQ(2, t.reserveCpu("h.2.0"));
    EXPECT_EQ(0, t.setAffinity("h.2.0", 101));
    EXPECT_EQ(std::vector<int>{1}, fm.maskOf(101));
    // Returns the count after the release, 2 + 1 = 3.
    EXPECT_EQ(3, t.clearAffinity("h.1.0", 100));
    EXPECT_EQ(0, t.entries()[0].pid);
    EXPECT_EQ(-1, t.clearAffinity("h.1.0", 100)) << "a second clearing finds nothing";
    EXPECT_EQ(-1, t.clearAffinity("h.3.0", 0)) << "a step without a starter holds no entry";
    // One of four is still held by pid 101; the two clearings that found nothing added nothing.
    EXPECT_EQ(3, t.availableCount());
}

TEST(StartdLinuxCpuAffinity, ARestartFindsEachSurvivorsEntryByItsMask)
{
    FakeMachine fm;
    fm.own = cpus(0, 3);
    fm.addProcess(200, {2});
    fm.addProcess(201, {0, 1});
    StartdLinuxCpuAffinity t([] { return std::string("LOGICAL"); }, fm.calls());
    EXPECT_EQ(3, t.reserveCpu("h.1.0"));
    // Recovery lowers the count no further than the reservation before it did. Mask {2} equals the
    // mask of entry 2, which takes the pid.
    EXPECT_EQ(3, t.recoverCpu("h.1.0", 200));
    EXPECT_EQ(200, t.entries()[2].pid);
    EXPECT_EQ(2, t.reserveCpu("h.2.0"));
    // Mask {0, 1} equals no single entry, so the reservation stays counted while no entry records
    // the pid.
    EXPECT_EQ(2, t.recoverCpu("h.2.0", 201));
    for (const auto& e : t.entries())
        EXPECT_NE(201, e.pid) << "a mask that is no entry's takes none";
    EXPECT_FALSE(t.holds(201));
    EXPECT_TRUE(t.holds(200));
}

// A starter that cannot be bound runs unbound: its entry is free again and
// its reservation comes back once, so that the clearing at its end finds
// nothing and the count never exceeds the CPUs.
TEST(StartdLinuxCpuAffinity, AFailedBindingFreesTheEntryAndGivesTheCountBackOnce)
{
    FakeMachine fm;
    fm.own = cpus(0, 1);
    fm.addProcess(301, {0, 1});
    StartdLinuxCpuAffinity t([] { return std::string("LOGICAL"); }, fm.calls());
    LogCapture log(D_ALWAYS, D_AFFINITY_HI);
    EXPECT_EQ(1, t.reserveCpu("h.1.0"));
    // Pid 300 was never added, so the fake answers ESRCH, which is the errno 3 in the logged line.
    // The count goes from 1 back to 2.
    EXPECT_EQ(-1, t.setAffinity("h.1.0", 300));  // gone already
    EXPECT_EQ(1, log.count("errno: 3 for h.1.0, pid 300"));
    EXPECT_EQ(2, t.availableCount());
    EXPECT_EQ(0, t.entries()[0].pid);
    // Clearing goes by the pid, which no entry holds any more. A second release here would have
    // raised the count to 3 on two CPUs.
    EXPECT_EQ(-1, t.clearAffinity("UNSPEC", 300));
    EXPECT_EQ(2, t.availableCount());
    EXPECT_EQ(1, t.reserveCpu("h.2.0"));
    EXPECT_EQ(0, t.setAffinity("h.2.0", 301));
    EXPECT_EQ(std::vector<int>{0}, fm.maskOf(301)) << "the freed entry is the next one given";

    // Every entry held: the empty mask cannot be bound, and the count goes
    // back up as well.
    EXPECT_EQ(0, t.reserveCpu("h.3.0"));
    fm.addProcess(302, {0, 1});
    EXPECT_EQ(0, t.setAffinity("h.3.0", 302));
    fm.addProcess(303, {0, 1});
    EXPECT_EQ(-1, t.setAffinity("h.4.0", 303));
    EXPECT_EQ(1, t.availableCount());
    EXPECT_EQ(std::vector<int>({0, 1}), fm.maskOf(303));
}

TEST(StartdLinuxCpuAffinity, AnotherModeLeavesTheTableOff)
{
    FakeMachine fm;
    fm.own = cpus(0, 3);
    fm.addProcess(100, {0, 1, 2, 3});
    StartdLinuxCpuAffinity t([] { return std::string(""); }, fm.calls());
    EXPECT_EQ(-1, t.reserveCpu("h.1.0"));
    EXPECT_EQ(-1, t.availableCount());
    // -2 tells a table that is off from a binding that failed, which gives -1; the process keeps
    // its mask.
    EXPECT_EQ(-2, t.setAffinity("h.1.0", 100));
    EXPECT_EQ(std::vector<int>({0, 1, 2, 3}), fm.maskOf(100));
}

}  // namespace
