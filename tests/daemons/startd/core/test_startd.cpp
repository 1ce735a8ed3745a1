#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/kw_config_startd.h"
#include "core/startd.h"
#include "config_dir.h"
#include "file_text.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "records/job/perf_data.h"
#include "records/job/status.h"
#include "records/machine/kw_runclass.h"

namespace {

TEST(Startd, LimitsAndTimesScaleByTheSpeedFactor)
{
    Startd d;
    d.machine_speed_factor = 2.0f;
    struct Case {
        int v, want;
    } twice[] = {{100, 200}, {-5, -5}, {2147483647, 2147483647}, {1073741824, 2147483647}, {1073741823, 2147483646}};
    for (const Case& c : twice)
        EXPECT_EQ(d.limitsUnFactor(c.v), c.want) << c.v;
    d.machine_speed_factor = 0.5f;
    EXPECT_EQ(d.limitsUnFactor(100), 50);
    EXPECT_EQ(d.limitsUnFactor(1), 0);

    d.machine_speed_factor = 2.0f;
    struct timeval t = {1, 600000};
    d.cpuscaleTimeval(&t);
    EXPECT_EQ(t.tv_sec, 3);
    EXPECT_EQ(t.tv_usec, 200000);
    struct timeval exact = {0, 500000};   // exactly 1000000 stays
    d.cpuscaleTimeval(&exact);
    EXPECT_EQ(exact.tv_sec, 0);
    EXPECT_EQ(exact.tv_usec, 1000000);
    d.cpuscaleTimeval(nullptr);
    d.cpuscaleRusage(nullptr);
    Startd::theStartd = nullptr;
}

TEST(Startd, TimerPeriods)
{
    struct Case {
        int freq, ppu, acct, limit, accountingOn;
        int poll, acctMs, limitMs, combined;
    } cases[] = {
        // every keyword 0, accounting on: defaults, two timers
        {0, 0, 0, 0, 1, 5000, 300000, 120000, 0},
        // accounting on, 60 against 600: the limit is cut to 60, one timer
        {5, 24, 60, 600, 1, 5000, 0, 0, 60000},
        // accounting on, 60 against 90: cut to 60 as well
        {5, 24, 60, 90, 1, 5000, 0, 0, 60000},
        // accounting on, 60 against 30: two timers
        {5, 24, 60, 30, 1, 5000, 60000, 30000, 0},
        // accounting off, 60 against 600: the limit timer alone
        {5, 24, 60, 600, 0, 5000, 0, 60000, 0},
    };
    for (const Case& c : cases) {
        Startd::TimerPlan t = Startd::planTimers(c.freq, c.ppu, c.acct, c.limit, c.accountingOn, 1000, 24);
        EXPECT_EQ(t.poll, c.poll);
        EXPECT_EQ(t.acct, c.acctMs) << c.acct << "/" << c.limit;
        EXPECT_EQ(t.limit, c.limitMs) << c.acct << "/" << c.limit;
        EXPECT_EQ(t.combined, c.combined) << c.acct << "/" << c.limit;
        EXPECT_EQ(t.terminated, 3600000);
        EXPECT_EQ(t.status, 2000);
    }
}

TEST(Startd, StepEndCounters)
{
    Startd d;
    LogCapture log(D_ALWAYS | D_LOCKING);
    for (int s : {1, 5, 11, 11, 12, 13, 15, 4, 18})
        d.incrJobCount(s);
    EXPECT_EQ(d.jobCount(11), 2);
    EXPECT_EQ(d.jobCount(12), 1);
    EXPECT_EQ(d.jobCount(4), 0);
    // Every count is traced on count_lock, the release under its own label.
    EXPECT_EQ(log.count("Startd::incrJobCount: Attempting to get count_lock, value = 1"), 9);
    EXPECT_EQ(log.count("Startd::incrJobCount: Got count_lock, value = 0"), 9);
    EXPECT_EQ(log.count("Startd::incrJobCounts: Releasing count_lock, value = 0"), 9);
    // The performance record takes the six counters under a share of it.
    StartdPerfData r;
    d.fillPerformanceData(r);
    EXPECT_EQ(r.values[StartdPerfData::COMPLETED_COUNT], 2);
    EXPECT_EQ(r.values[StartdPerfData::VACATED_COUNT], 1);
    for (const char* line : {"Startd::performanceDataRequest: Attempting to get share of count_lock, value = 1",
                             "Startd::performanceDataRequest: Got share of count_lock, value = 0",
                             "Startd::performanceDataRequest: Releasing count_lock, value = 0"})
        EXPECT_EQ(log.count(line), 1) << line;
    Startd::theStartd = nullptr;
}

TEST(Startd, EachThreadKeepsItsOwnErrorNumber)
{
    Startd d;
    EXPECT_EQ(d.cfgErrno(), -1);   // never stored
    d.cfgErrno(5);
    int before = 0, after = 0;
    std::thread other([&] {
        before = d.cfgErrno();
        d.cfgErrno(7);
        after = d.cfgErrno();
    });
    other.join();
    EXPECT_EQ(before, -1);
    EXPECT_EQ(after, 7);
    EXPECT_EQ(d.cfgErrno(), 5);
    Startd::theStartd = nullptr;
}

}  // namespace

namespace {

KwRunclass* add_class(KwRunpolicy* p, const char* name, int max, int used = 0, int flags = 0)
{
    KwRunclass* rc = new KwRunclass();
    rc->name = name;
    rc->maxStarters = max;
    rc->startersUsed = used;
    rc->flags = flags;
    for (int i = 0; i < used; ++i)
        rc->stepIds.insert(string((std::string(name) + ".h." + std::to_string(i) + ".0").c_str()));
    p->append_runclass(rc);   // the policy holds the only reference
    return rc;
}

TEST(Startd, ARereadRunPolicyTakesOverThePreviousOnesState)
{
    KwRunpolicy* prev = new KwRunpolicy();
    prev->get_ref("int Startd::init_params()");
    prev->startersUsed = 5;
    prev->dstgStartersUsed = 1;
    add_class(prev, "shrinks", 4, 3);
    add_class(prev, "drained", 2, 0, KwRunclass::DRAINING);
    add_class(prev, "data_STAGE", 2, 2);
    add_class(prev, "removedBusy", 2, 1);
    add_class(prev, "removedIdle", 2, 0);

    KwRunpolicy cur;
    cur.max_starters = 6;
    cur.previous = prev;
    KwRunclass* shrinks = add_class(&cur, "shrinks", 2);
    KwRunclass* drained = add_class(&cur, "drained", 2);
    KwRunclass* stage = add_class(&cur, "data_STAGE", 2);
    KwRunclass* fresh = add_class(&cur, "fresh", 1);
    Startd::mergeRunpolicy(&cur);

    EXPECT_EQ(cur.previous, nullptr);
    EXPECT_EQ(cur.startersUsed, 5);
    EXPECT_EQ(cur.dstgStartersUsed, 1);
    // 4 -> 2 with 3 running: draining partially, its use and steps kept.
    EXPECT_EQ(shrinks->flags, KwRunclass::DRAINING_PARTIALLY);
    EXPECT_EQ(shrinks->startersUsed, 3);
    ASSERT_EQ(shrinks->stepIds.size(), 3);
    EXPECT_EQ(shrinks->stepIds[2], string("shrinks.h.2.0"));
    // A drained class stays drained; a class within its maximum is neither.
    EXPECT_EQ(drained->flags, KwRunclass::DRAINING);
    EXPECT_EQ(stage->flags, 0);
    EXPECT_EQ(stage->startersUsed, 2);
    EXPECT_EQ(fresh->flags, 0);
    EXPECT_EQ(fresh->startersUsed, 0);
    // A removed class with a running step stays with nothing to offer; an
    // idle removed class is gone.
    KwRunclass* busy = cur.get_runclass("removedBusy");
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->flags, KwRunclass::UNCONFIGURED);
    EXPECT_EQ(busy->maxStarters, 0);
    EXPECT_EQ(busy->startersUsed, 1);
    EXPECT_EQ(busy->policy, &cur);
    EXPECT_EQ(cur.get_runclass("removedIdle"), nullptr);
    EXPECT_EQ(cur.classCount(), 5);

    // Without a previous policy nothing changes.
    Startd::mergeRunpolicy(&cur);
    EXPECT_EQ(cur.classCount(), 5);
    Startd::theStartd = nullptr;
}

TEST(Startd, CancelAllTimersStopsAllSix)
{
    Startd d;
    IntervalTimer* timers[] = {&d.context_timer, &d.acct_timer, &d.status_timer, &d.limit_timer,
                               &d.job_acct_limit_timer, &d.terminated_job_timer};
    // Periods long enough that no action runs while the test does.
    for (IntervalTimer* t : timers)
        t->update_interval(3600000);
    d.cancelAllTimers();
    const char* names[] = {"context", "acct", "status", "limit", "job_acct_limit", "terminated_job"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(timers[i]->interval.load(), 0) << names[i];
    Startd::theStartd = nullptr;
}

TEST(Startd, TheStartersEnvironmentGetsTheSystemDirectoriesOnItsPath)
{
    using Env = std::vector<std::string>;
    struct Case {
        Env in, out;
    } cases[] = {
        {{"HOME=/root", "PATH=/usr/bin", "LANG=C"}, {"HOME=/root", "PATH=/usr/bin:/etc:/usr/etc", "LANG=C"}},
        {{"HOME=/root"}, {"HOME=/root", DefaultPath}},
        {{}, {DefaultPath}},
        // Every entry that begins with the four letters is extended.
        {{"PATH=/a", "PATHX=/b"}, {"PATH=/a:/etc:/usr/etc", "PATHX=/b:/etc:/usr/etc"}},
        {{"MYPATH=/c"}, {"MYPATH=/c", DefaultPath}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Startd::environWithPath(c.in), c.out);

    // The process environment itself is replaced, and logged.
    char** saved = environ;
    static char path[] = "PATH=/x";
    static char other[] = "A=1";
    char* mine[] = {other, path, nullptr};
    environ = mine;
    Startd d;
    LogCapture log(D_ALWAYS | 0x20000);
    d.init_environ();
    ASSERT_NE(getenv("PATH"), nullptr);
    EXPECT_STREQ(getenv("PATH"), "/x:/etc:/usr/etc");
    EXPECT_STREQ(getenv("A"), "1");
    EXPECT_EQ(log.count("New environment"), 1);
    EXPECT_EQ(log.count("PATH=/x:/etc:/usr/etc"), 1);
    environ = saved;
    Startd::theStartd = nullptr;
}

TEST(Startd, TheConfigurationObjectHandsOutOneDynamicMachine)
{
    Startd d;
    EXPECT_EQ(d.configObject(), nullptr);
    EXPECT_EQ(d.allocateConfig(), 1);
    KwConfigStartd* c = d.configObject();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->startdWord, 0);
    d.allocateConfig();
    EXPECT_EQ(d.configObject(), c);   // made once
    Context* dm = c->getDynamicMachine();
    ASSERT_NE(dynamic_cast<KwDynamicMachine*>(dm), nullptr);
    EXPECT_EQ(c->getDynamicMachine(), dm);   // the same record every time
    EXPECT_EQ(static_cast<KwDynamicMachine*>(dm)->ready(), 1);
    EXPECT_EQ(d.IsAnActiveProcess(12345), 1);
    EXPECT_EQ(d.check_for_multiple_startd(), 0);
    EXPECT_EQ(d.getStepFromPID(12345), nullptr);
    Startd::theStartd = nullptr;
}

class StartdSpeed : public ConfigDir {
protected:
    void SetUp() override
    {
        ConfigDir::SetUp();
        char buf[256] = {0};
        gethostname(buf, sizeof buf - 1);
        hostName = buf;
    }
};

TEST_F(StartdSpeed, TheSpeedComesFromTheMachineStanzaTheFactorFromItsKeyword)
{
    Startd d;
    struct Case {
        std::string global, admin;
        double speed;
        float factor;
    } cases[] = {
        {"MACHINE_SPEED = 2.5\n", "default: type = machine\n\tspeed = 2.0\n" + hostName + ": type = machine\n\tspeed = 3.5\n",
         3.5, 2.5f},
        // Without a stanza of its own the "default" one's speed holds.
        {"MACHINE_SPEED = 0\n", "default: type = machine\n\tspeed = 2.0\nother: type = machine\n\tspeed = 9\n", 2.0, 1.0f},
        {"\n", "other: type = machine\n", 1.0, 1.0f},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(load(ConfigStore::instance(), c.global, c.admin), 1) << c.admin;
        EXPECT_DOUBLE_EQ(d.getMachineSpeed(), c.speed) << c.admin;
        EXPECT_FLOAT_EQ(d.getMachineFactor(), c.factor) << c.global;
    }
    Startd::theStartd = nullptr;
}

// Whether the machine may be reserved comes from its stanza, else the
// "default" one; nothing permits it by default.
TEST_F(StartdSpeed, ReservationPermittedComesFromTheMachineStanza)
{
    Startd d;
    struct Case {
        std::string admin;
        int permitted;
    } cases[] = {
        {"default: type = machine\n" + hostName + ": type = machine\n\treservation_permitted = true\n", 1},
        {"default: type = machine\n\treservation_permitted = true\n" + hostName +
             ": type = machine\n\treservation_permitted = false\n", 0},
        {"default: type = machine\n\treservation_permitted = 1\nother: type = machine\n", 1},
        {"other: type = machine\n\treservation_permitted = true\n", 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(load(ConfigStore::instance(), "\n", c.admin), 1) << c.admin;
        EXPECT_EQ(d.getReservationPermitted(), c.permitted) << c.admin;
    }
    Startd::theStartd = nullptr;
}

// The machine's hardware architecture and operating system are the
// kernel's own names unless its machine stanza (else the "default" one)
// names them.
TEST_F(StartdSpeed, ArchAndOpsysAreTheKernelsUnlessTheMachineStanzaNamesThem)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    Startd d;
    struct Case {
        std::string admin;
        std::string arch, opsys;
    } cases[] = {
        {"default: type = machine\n" + hostName + ": type = machine\n", u.machine, u.sysname},
        {"default: type = machine\n" + hostName + ": type = machine\n\tarch = R6000\n\topsys = AIX72\n", "R6000",
         "AIX72"},
        {"default: type = machine\n\tarch = sparc\nother: type = machine\n\topsys = SunOS\n", "sparc", u.sysname},
        {"other: type = machine\n\tarch = R6000\n", u.machine, u.sysname},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(load(ConfigStore::instance(), "\n", c.admin), 1) << c.admin;
        EXPECT_EQ(d.getMachineArch(), c.arch) << c.admin;
        EXPECT_EQ(d.getMachineOpsys(), c.opsys) << c.admin;
    }
    Startd::theStartd = nullptr;
}

}  // namespace

namespace {

std::vector<int> pauses;
std::string lateLog;   // made during the fifth pause, when set

void record_pause(int ms)
{
    pauses.push_back(ms);
    if (pauses.size() == 5 && !lateLog.empty())
        std::ofstream(lateLog) << "late lines\n";
}

// An ended starter's own log is merged into the starter log once it is
// there: no pause before the first try, 100 ms before each further one.
TEST(Startd, AnEndedStartersLogIsMergedOnceItIsThere)
{
    std::string dir = make_temp_dir("vorax-startd-log");
    std::string target = dir + "/StarterLog";
    std::ofstream(dir + "/Vorax_config") << "STARTER_LOG = " << target << "\n";
    ASSERT_NE(ConfigStore::instance().load((dir + "/Vorax_config").c_str(), 1), 0);
    std::ofstream(target) << "earlier\n";
    void (*saved)(int) = Startd::starterLogPause;
    Startd::starterLogPause = &record_pause;
    {
        Startd d;
        LogCapture log(0x100000);

        // A file that comes 350 ms after the call (during the fifth pause)
        // is merged on the fifth try.
        lateLog = target + ".4242";
        d.clean_starter_pid(lateLog, 10);
        EXPECT_EQ(pauses, (std::vector<int>{0, 100, 100, 100, 100}));
        EXPECT_EQ(log.count("Log file " + lateLog + " does not exist, cannot merge with " + target + ". Retry count = "),
                  4);
        EXPECT_EQ(log.count("Retry count = 3"), 1);
        EXPECT_EQ(log.count("Initiating merge of starter log " + lateLog + " with " + target + "."), 1);
        EXPECT_EQ(read_file(target), "earlier\nlate lines\n");
        struct stat st;
        EXPECT_NE(stat(lateLog.c_str(), &st), 0);

        // Nothing there at all: each try is logged, and then nothing more.
        lateLog.clear();
        pauses.clear();
        log.clear();
        d.clean_starter_pid(target + ".77", 3);
        EXPECT_EQ(pauses, (std::vector<int>{0, 100, 100}));
        EXPECT_EQ(log.count("does not exist"), 3);
        pauses.clear();
        d.clean_starter_pid(target + ".77", 0);
        EXPECT_TRUE(pauses.empty());

        // An ended starter: its ".old" log first (one try), then its log.
        std::ofstream(target + ".4243.old") << "old lines\n";
        std::ofstream(target + ".4243") << "new lines\n";
        d.clean_starter_log(4243);
        EXPECT_EQ(pauses, (std::vector<int>{0, 0}));
        EXPECT_EQ(read_file(target), "earlier\nlate lines\nold lines\nnew lines\n");
    }
    Startd::starterLogPause = saved;
    Startd::theStartd = nullptr;
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

}  // namespace
