/*
 * Checks the machine record a startd keeps: its setters, the readings from kernel files, the idle
 * time, the custom metric program, the run class state and the START decision. A setter stores a
 * value and marks a numeric code as changed, so the tests clear the marks first and then look at
 * which codes a call left. The fixture tests write their own kernel files below a temporary root,
 * from which the sampler and the evaluations read. Run policies and START expressions are lent to
 * the machine by pointer and taken back before they are freed.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>

#include <chrono>

#include <sys/time.h>

#include <utmp.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/startd_machine.h"
#include "kwapi/net/kw_version.h"
#include "steps/collect_jobkeys.h"
#include "foundation/objects/element.h"
#include "file_text.h"
#include "kernel_root_dir.h"
#include "wait_for.h"
#include "kwapi/expr/kw_expr.h"
#include "log_capture.h"
#include "kwapi/process/kernel_root.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/machine/kw_runclass.h"
#include "steps/startd_step.h"

namespace {

TEST(StartdMachine, FreeMemoryKeepsRoundedMegabytes)
{
    struct Case {
        long long kb;
        // Half a megabyte rounds up: 1535 + 512 = 2047 is still 1 MB, 1536 + 512 = 2048 makes 2. A
        // negative figure becomes 0.
        long long mb;
    } cases[] = {{1535, 1}, {1536, 2}, {2047, 2}, {0, 0}, {-5, 0}, {1048576, 1024}};
    for (const Case& c : cases)
        EXPECT_EQ(kb_to_mb(c.kb), c.mb) << c.kb;

    StartdMachine m;
    // A new machine may already carry marks; cleared here, the mark seen below can only come from
    // the setter.
    m.resetChangebits();
    m.set_free_real_memory(1536);
    EXPECT_EQ(m.free_real_memory, 2);
    EXPECT_TRUE(m.isChanged(25120));
    m.resetChangebits();
    m.set_free_real_memory(2047);   // still 2 MB: nothing changes
    EXPECT_FALSE(m.isChanged(25120));
}

TEST(StartdMachine, SettersMarkOnlyRealChanges)
{
    StartdMachine m;
    m.resetChangebits();
    // Each setter gets the value already stored, so none may mark.
    m.set_cpus(m.cpus);
    m.set_load_average(m.load_average);
    m.set_startd_state(m.startd_state);
    EXPECT_EQ(m.changedCodes().size(), 0);
    m.set_cpus(m.cpus + 1);
    m.set_load_average(1.25);
    m.set_startd_state(string("Busy"));
    SimpleVector<int> c = m.changedCodes();
    // Asserted before the indexing below. The three setters were called in ascending order of
    // their codes, so the expected order is both that of the calls and that of the numbers.
    ASSERT_EQ(c.size(), 3);
    EXPECT_EQ(c[0], 25010);
    EXPECT_EQ(c[1], 25031);
    EXPECT_EQ(c[2], 25091);

    // The smoothed delay marks on every call, changed or not.
    m.resetChangebits();
    m.set_hierarchical_level_delay(4.0);
    EXPECT_DOUBLE_EQ(m.hierarchical_level_delay, 4.0);
    // The new value is averaged with the stored one: (4 + 2) / 2 = 3.
    m.set_hierarchical_level_delay(2.0);
    EXPECT_DOUBLE_EQ(m.hierarchical_level_delay, 3.0);
    m.resetChangebits();
    m.set_hierarchical_level_delay(3.0);   // (3 + 3) / 2: the same value
    EXPECT_TRUE(m.isChanged(25132));
}

TEST(StartdMachine, TheFixedUpdateSetHasFortyOneMembers)
{
    StartdMachine m;
    m.resetChangebits();
    m.setChangebits();
    SimpleVector<int> c = m.changedCodes();
    ASSERT_EQ(c.size(), 41);
    // The marks must come back in the order of the fixed set, not merely as the same codes.
    for (int i = 0; i < 41; ++i)
        EXPECT_EQ(c[i], StartdMachine::fixedUpdateSet[i]);
}

TEST(StartdMachine, StateWordFromTheRunPolicy)
{
    struct Case {
        int max, used;
        const char* word;
    } cases[] = {{0, 3, "None"}, {2, 0, "Idle"}, {2, 2, "Busy"}, {2, 3, "Busy"}, {4, 1, "Running"}};
    // A limit of 0 gives "None" whatever is in use. Otherwise nothing in use is "Idle", use at or
    // above the limit is "Busy", and what lies between is "Running".
    for (const Case& c : cases) {
        StartdMachine m;
        KwRunpolicy* p = new KwRunpolicy();
        p->max_starters = c.max;
        p->startersUsed = c.used;
        m.setCurrentRunpolicy(p);
        string w;
        m.getStateInfo(w);
        EXPECT_STREQ(w.chars(), c.word) << c.max << "/" << c.used;
        // Detached first, so the machine is never left pointing at a deleted policy.
        m.setCurrentRunpolicy(nullptr);
        delete p;
    }
}

TEST(MemorySampler, PagingRates)
{
    struct Case {
        unsigned long long pages;
        long long sec1, usec1;
        long long want;
    } cases[] = {
        {3000, 2, 500000, 1200},          // 3000 pages in 2.5 s
        {2000000, 4, 0, 500000},          // no overflow
        {5000, 1000, 999999, 5},          // past 999 s whole seconds only
        {10, 0, 0, -1},                   // no time passed
    };
    // The earlier reading is 0 pages at second 10, so sec1 and usec1 are the elapsed time itself.
    // The long case divides by 1000 and gives 5; with its microseconds counted it would fall just
    // below 5.
    for (const Case& c : cases)
        EXPECT_EQ(MemorySampler::rate(c.pages, 0, 10 + c.sec1, c.usec1, 10, 0), c.want) << c.pages;
    EXPECT_EQ(MemorySampler::rate(10, 0, 5, 0, 10, 0), -1);   // the clock went backwards
}

using KernelFiles = KernelRootDir;

TEST_F(KernelFiles, SamplesComeFromTheFilesBelowTheRoot)
{
    put("stat", "cpu  1 2 3 4\n");
    put("meminfo", "MemTotal:  2097663 kB\nMemFree:   1536 kB\nSwapTotal: 4096 kB\nSwapFree:  1024 kB\n");
    put("vmstat", "pswpin 100\npswpout 300\n");
    put("loadavg", "1.75 0.5 0.25 1/2 3\n");
    MemorySampler s;
    ASSERT_EQ(s.sampleAt(100, 0), 0);
    EXPECT_EQ(s.totalRealKb(), 2097663);
    EXPECT_EQ(s.totalConfigRealMb(), 2048);   // a remainder of 511 KB stays below
    EXPECT_EQ(s.freeSwapKb(), 1024);
    // A rate needs two readings, and there has been only one.
    EXPECT_EQ(s.pagesPagedIn(), 0);           // the first request of a direction
    put("vmstat", "pswpin 1100\npswpout 300\n");
    // A reading that comes too soon still returns 0 for success, but the counters stay at the
    // earlier 100.
    ASSERT_EQ(s.sampleAt(100, 400000), 0);    // within half a second: not taken
    EXPECT_EQ(s.current().pagesIn, 100u);
    ASSERT_EQ(s.sampleAt(102, 0), 0);
    // The base is still the reading at second 100: (1100 - 100) / 2 = 500. Had the skipped call
    // moved the base time, the interval would have been 1.6 s.
    EXPECT_EQ(s.pagesPagedIn(), 500);          // 1000 pages in 2 s
    EXPECT_DOUBLE_EQ(get_linux_load_avg(), 1.75);

    // A kernel without the paging lines keeps the counters; unreadable
    // files give the documented fallbacks.
    put("vmstat", "nr_free_pages 1\n");
    // This and the later readings lie at least two seconds apart, so each is really taken and not
    // skipped as too soon.
    ASSERT_EQ(s.sampleAt(104, 0), 0);
    EXPECT_EQ(s.current().pagesIn, 1100u);
    unlink((root + "/proc/loadavg").c_str());
    EXPECT_DOUBLE_EQ(get_linux_load_avg(), -1.0);
    // A "swap" line of /proc/stat gives the counters where there is one.
    put("stat", "cpu  1 2 3 4\nswap 7 9\n");
    ASSERT_EQ(s.sampleAt(108, 0), 0);
    EXPECT_EQ(s.current().pagesIn, 7u);
    EXPECT_EQ(s.current().pagesOut, 9u);
    unlink((root + "/proc/meminfo").c_str());
    // Without meminfo the sample fails, and the total drops to 0 instead of keeping the last good
    // figure.
    EXPECT_EQ(s.sampleAt(110, 0), -1);
    EXPECT_EQ(s.totalRealKb(), 0);
    put("meminfo", "MemTotal:  2097663 kB\n");
    unlink((root + "/proc/stat").c_str());
    // The stat file is required as well: meminfo is readable again here, and the sample fails all
    // the same.
    EXPECT_EQ(s.sampleAt(112, 0), -1);
}

// No meminfo is written below the root, so reset() has no memory total to work with and falls back
// to 16.
TEST_F(KernelFiles, ResetWithoutMemoryFiguresReportsSixteenMegabytes)
{
    StartdMachine m;
    m.reset();
    EXPECT_EQ(m.real_memory, 16);
    EXPECT_EQ(m.total_real_memory, 16);
    EXPECT_EQ(m.custom_metric, 1);
    EXPECT_EQ(m.idleSeconds, 86400);
}

TEST_F(KernelFiles, DisksLoadAndOperatingSystem)
{
    // A file system that cannot be queried counts as 50000 KB free, so
    // 49488 are reported.
    EXPECT_EQ(get_fs_freeblocks("/no/such/directory"), -1);
    EXPECT_EQ(get_fs_freeblocks(""), -1);
    EXPECT_EQ(StartdMachine::calcDisk("/no/such/directory"), 49488);
    long long tmp = get_fs_freeblocks("/tmp");
    ASSERT_GE(tmp, 0);
    EXPECT_LE(StartdMachine::calcDisk("/tmp"), tmp);   // less 512 of what was free then

    put("loadavg", "0.25 0.5 0.75 1/2 3\n");
    EXPECT_DOUBLE_EQ(calc_load_avg(), 0.25);
    put("loadavg", "0.25 0.5\n");   // fewer than three numbers
    // The value wanted is the first number, yet a line with too few numbers is refused as a whole.
    EXPECT_DOUBLE_EQ(calc_load_avg(), -1.0);

    struct Case {
        const char* ostype;
        int code;
    } cases[] = {{"Linux\n", 1}, {"Linux", 1}, {"FreeBSD\n", 0}, {"Linuxish\n", 0}, {"", 0}};
    mkdir((root + "/proc/sys").c_str(), 0755);
    for (const Case& c : cases) {
        // The name must match as a whole, with or without the newline: "Linuxish" does not pass
        // for Linux.
        put("sys/kernel/ostype", c.ostype);
        EXPECT_EQ(eval_mach_operating_system(), c.code) << c.ostype;
    }
    // Without the file the running kernel's name is taken.
    unlink((root + "/proc/sys/kernel/ostype").c_str());
    // This expectation holds only where the tests themselves run on Linux.
    EXPECT_EQ(eval_mach_operating_system(), 1);

    // The poll stores the code: an unchanged one marks nothing.
    StartdMachine m;
    m.evaluateLoad(nullptr);
    EXPECT_EQ(m.mach_operating_system, 1);
    m.resetChangebits();
    m.evaluateLoad(nullptr);
    EXPECT_FALSE(m.isChanged(25159));
}

// The user idle time over a fixture utmp and /dev below the kernel root.
class IdleFiles : public KernelRootDir {
protected:
    struct Login {
        std::string line;
        int type;
    };
    // Writes the records back to back as raw struct utmp, the layout of the real file.
    void writeUtmp(const std::vector<Login>& logins)
    {
        std::string bytes;
        for (const Login& l : logins) {
            struct utmp u;
            // Clears the fields and padding not set below, so no stack bytes reach the file and a
            // short line ends in a NUL.
            memset(&u, 0, sizeof u);
            u.ut_type = static_cast<short>(l.type);
            // Copies at most the field's size and adds no terminator: a 32-character line fills
            // ut_line completely, which is the case a reader must handle without running past it.
            memcpy(u.ut_line, l.line.data(), std::min(l.line.size(), sizeof u.ut_line));
            bytes.append(reinterpret_cast<const char*>(&u), sizeof u);
        }
        putFile("/var/run/utmp", bytes);
    }
    // /dev/<name>, last used ago seconds before now.
    void device(const std::string& name, int ago)
    {
        putFile("/dev/" + name, "");
        struct timeval tv[2];
        tv[0].tv_sec = time(nullptr) - ago;
        tv[0].tv_usec = 0;
        // Access and modification time are set alike, so the age is the same whichever of them is
        // read.
        tv[1] = tv[0];
        // A fatal assertion needs a void function, and it leaves only this helper, not the test
        // that called it.
        ASSERT_EQ(utimes((root + "/dev/" + name).c_str(), tv), 0);
    }
};

TEST_F(IdleFiles, TheLeastOfTerminalsDevicesNoticesAndTheGrownIdleTime)
{
    const std::string full32(32, 'q');   // a line that fills its field, no NUL
    struct Case {
        const char* why;
        std::vector<Login> logins;
        const char* firstDevice;
        int noticeAgo;   // -1: no notice
        // The least of the candidates that apply: the grown idle time, the ages of the logged-in
        // terminals, that of firstDevice, and the last notice.
        int want;
    } cases[] = {
        {"nobody logged in: 86400 grown by the 10 s since it was computed", {}, "", -1, 86410},
        {"a terminal used 30 s ago", {{"tty9", USER_PROCESS}}, "", -1, 30},
        {"a vanished terminal never lowers it", {{"tty404", USER_PROCESS}}, "", -1, 86410},
        {"only user processes count", {{"tty9", LOGIN_PROCESS}}, "", -1, 86410},
        {"a full 32-byte line", {{full32, USER_PROCESS}}, "", -1, 20},
        {"a device used 5 s ago", {{"tty9", USER_PROCESS}}, "kbd0", -1, 5},
        {"a notice just now", {{"tty9", USER_PROCESS}}, "", 0, 0},
        {"a line that climbs out of /dev is not looked at", {{"../tty9", USER_PROCESS}}, "", -1, 86410},
    };
    device("tty9", 30);
    device(full32, 20);
    // Present in every case, but it counts only where firstDevice names it; otherwise its 5 s
    // would win over the 30 s of tty9.
    device("kbd0", 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        writeUtmp(c.logins);
        StartdMachine m;
        m.reset();
        // reset() leaves 86400 idle seconds. Dated 10 s back, that value has grown to 86410 by the
        // time it is read.
        m.idleComputedAt = static_cast<int>(time(nullptr)) - 10;
        m.firstDevice = c.firstDevice;
        // Without a notice the field stays as reset() left it, and the expected 86410 shows that
        // this does not count as a recent event.
        if (c.noticeAgo >= 0) m.lastXEventTime = static_cast<int>(time(nullptr)) - c.noticeAgo;
        int got = m.userIdleTime();
        // A second may pass between the fixture and the reading.
        EXPECT_GE(got, c.want);
        EXPECT_LE(got, c.want + 1);
        // The result is written back, so the next reading grows from it.
        EXPECT_EQ(m.idleSeconds, got) << "stored";
    }
}

TEST_F(IdleFiles, UnreadableLoginRecordsReportTheLargestIntAndKeepTheStoredValue)
{
    StartdMachine m;
    m.reset();
    // A value that reset() does not set, so an overwritten field would show.
    m.idleSeconds = 1234;
    // No utmp was written in this test. The largest int is only returned; storing it would spoil
    // the base from which the next reading grows.
    EXPECT_EQ(m.userIdleTime(), 2147483647);
    EXPECT_EQ(m.idleSeconds, 1234);
}

TEST_F(IdleFiles, TheCustomMetricIsTheExitCodeAndOneForEveryFailure)
{
    // The execute bit is needed: a script that could not be started would give 1, the same answer
    // as the other failures.
    auto script = [&](const std::string& name, const std::string& body) {
        putFile("/bin/" + name, "#!/bin/sh\n" + body + "\n");
        std::string p = root + "/bin/" + name;
        chmod(p.c_str(), 0755);
        return p;
    };
    // 1 is also an ordinary exit code, so the cases with 7 and 0 are the ones that prove the code
    // is passed through.
    struct Case {
        const char* why;
        std::string command;
        int want;
    } cases[] = {
        {"exit 7", script("seven", "exit 7"), 7},
        {"exit 0", script("zero", "exit 0"), 0},
        {"killed by a signal", script("signal", "kill -9 $$"), 1},
        {"a program that can't be started", root + "/bin/none", 1},
        {"a command that can't be split", "   ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(StartdMachine::forkCustomMetric(c.command.c_str(), 10000), c.want);
    }
    // Past the limit the program and what it started are killed: 1, and
    // the poll goes on at once.
    std::string pidFile = root + "/sleeper.pid";
    // The shell starts sleep in the background, records its pid and waits, so at the limit there
    // is both a program and a child of it to kill.
    std::string slow = script("slow", "sleep 30 & echo $! > " + pidFile + "; wait");
    auto t0 = std::chrono::steady_clock::now();
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(StartdMachine::forkCustomMetric(slow.c_str(), 300), 1);
    // Far below the 30 s of the sleep, so a call that waited for the child to end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(log.count("did not end within 300 ms and was killed; the custom metric is 1."), 1);
    pid_t sleeper = atoi(read_file(pidFile).c_str());
    // An empty or missing pid file would read as 0, and kill(0, 0) asks about the test's own
    // process group, so the wait below would test the wrong thing.
    ASSERT_GT(sleeper, 0);
    // Signal 0 only asks whether the pid exists. A killed process keeps its pid until its parent
    // reaps it, hence the polling instead of a single look.
    EXPECT_TRUE(wait_for([&] { return kill(sleeper, 0) != 0; }, 5000)) << "the program's own child was killed too";
}

TEST(StartdMachine, ChangedMembersAreLoggedByName)
{
    StartdMachine m;
    m.resetChangebits();
    m.setChangebit(25031);
    m.setChangebit(25120);
    LogCapture log(D_ALWAYS);
    m.displayChangebits();
    // Each name is followed by a space, the last one too.
    std::string want = std::string("StartdMachine: Changed members: ") + specification_name(static_cast<KW_Specification>(25031)) +
                       " " + specification_name(static_cast<KW_Specification>(25120)) + " ";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(want), std::string::npos) << log.lines()[0];
    m.resetChangebits();
    log.clear();
    m.displayChangebits();
    // The line is written even when nothing is marked, just without names.
    EXPECT_EQ(log.count("StartdMachine: Changed members: "), 1);
}

TEST(StartdMachine, TheInitialStateAndTheTimeItWasEntered)
{
    StartdMachine m;
    KwRunpolicy policy;   // the machine does not own its policy
    KwRunpolicy* p = &policy;
    p->max_starters = 2;
    m.setCurrentRunpolicy(p);
    m.resetChangebits();
    int before = static_cast<int>(::time(nullptr));
    m.initState();
    EXPECT_EQ(std::string(m.startd_state.chars()), "Idle");
    // Compared with a time taken before the call, since the second may change in between.
    EXPECT_GE(m.startd_enteredstate, before);
    EXPECT_TRUE(m.isChanged(25091));
    EXPECT_TRUE(m.isChanged(25090));

    // The configuration evaluation writes the daemon's version, the time
    // stamp of the last reading and the state word; what did not change stays unmarked.
    CalculateTime();
    // Makes sure the reading has set the stamp, so that the comparison below does not merely match
    // 0 with 0.
    ASSERT_GT(ConfigTimeStamp, 0);
    m.evaluateConfig();
    EXPECT_EQ(m.startd_configtime, ConfigTimeStamp);
    EXPECT_EQ(m.startd_microsec_time, StartdMicroSecTime);
    EXPECT_STREQ(m.startd_kwversion.chars(), "3.5.1.7");
    EXPECT_STREQ(m.level.chars(), kw_release_level());
    EXPECT_EQ(m.startd_ckptversion, 2);
    EXPECT_TRUE(m.isChanged(25088));
    m.resetChangebits();
    // The second evaluation writes the same values, so none of these codes may be marked, the
    // state word included.
    m.evaluateConfig();
    EXPECT_FALSE(m.isChanged(25088));
    EXPECT_FALSE(m.isChanged(25083));
    EXPECT_FALSE(m.isChanged(25091));
    EXPECT_FALSE(m.isChanged(25010));

    // The machine holds a pointer to this policy, so the change is seen at the next initState()
    // without setting the policy again.
    p->startersUsed = 2;
    m.initState();
    EXPECT_EQ(std::string(m.startd_state.chars()), "Busy");
    p->max_starters = 0;
    m.initState();
    EXPECT_EQ(std::string(m.startd_state.chars()), "None");
    // The policy is declared after the machine and so destroyed before it; the pointer must not
    // outlive it.
    m.setCurrentRunpolicy(nullptr);
}

// A drain or resume of run classes: which classes it marks (every one
// only for "avaduzozes" as the first name), the run policy marked, the
// configuration time stamp refreshed; an empty list does nothing.
TEST(StartdMachine, DrainAndResumeOfRunClasses)
{
    struct {
        std::vector<std::string> names;
        bool drain;
        std::vector<bool> draining;   // classes a, b, c afterwards (all draining before a resume)
        // Whether the run policy gets marked. It follows from the list not being empty: {"x"}
        // matches no class and still marks it.
        bool acted;
    } cases[] = {
        {{"b"}, true, {false, true, false}, true},
        {{"a", "x", "c"}, true, {true, false, true}, true},
        {{"avaduzozes"}, true, {true, true, true}, true},
        {{"b", "avaduzozes"}, true, {false, true, false}, true},
        {{"x"}, true, {false, false, false}, true},
        {{}, true, {false, false, false}, false},
        {{"c"}, false, {true, true, false}, true},
        {{"avaduzozes"}, false, {false, false, false}, true},
    };
    for (auto& c : cases) {
        StartdMachine m;
        KwRunpolicy policy;
        for (const char* n : {"a", "b", "c"}) {
            KwRunclass* rc = new KwRunclass();
            rc->name = n;
            // Each case starts from the opposite state, so a class that ends up switched was
            // switched by the call, and the others show they were left alone.
            rc->flags = c.drain ? 0 : KwRunclass::DRAINING;
            policy.append_runclass(rc);
        }
        m.setCurrentRunpolicy(&policy);
        m.resetChangebits();
        SimpleVector<string> names(0, 5);
        for (const std::string& n : c.names)
            names.insert(string(n.c_str()));
        if (c.drain)
            m.drain_class(names);
        else
            m.resume_class(names);
        std::string what = (c.drain ? "drain" : "resume") + std::string(" ") + std::to_string(c.names.size());
        for (int i = 0; i < 3; i++)
            EXPECT_EQ((policy.runclass(i)->flags & KwRunclass::DRAINING) != 0, c.draining[i]) << what << " class " << i;
        EXPECT_EQ(m.isChanged(25034), c.acted) << what;
        m.setCurrentRunpolicy(nullptr);
    }
}

TEST(StartdMachine, APreemptedStepsJobKeyIsNotCollected)
{
    StartdStep running, preempted, idle;
    running.jobKey = 11;
    preempted.jobKey = 12;
    idle.jobKey = 13;
    running._status.state(Status::RUNNING);
    preempted._status.state(Status::PREEMPTED);
    CollectJobkeys c;
    for (StartdStep* s : {&running, &preempted, &idle})
        EXPECT_EQ(c(s), 1);   // the walk always goes on
    // The keys come in the order of the visits. The third step keeps the status it was built with,
    // and its key is collected too.
    ASSERT_EQ(c.keys.size(), 2);
    EXPECT_EQ(c.keys[0], 11);
    EXPECT_EQ(c.keys[1], 13);
}

// START decides for each step: a step's own attribute is looked up before
// the machine's; false and not evaluable both refuse, each with its line.
TEST(StartdMachine, StartDecidesForEachStep)
{
    StartdMachine m;
    // Set against the step's LoadAvg of 0: "LoadAvg < 1" is true for the step's value and false
    // for the machine's 2.5, so the result tells which one was looked up.
    m.set_load_average(2.5);
    Step step;
    step.setId(string("node1.7.0"));
    step.addAttribute("Group", Element::allocate_string("chem"));
    step.addAttribute("LoadAvg", Element::allocate_int(0));
    struct Case {
        const char* start;   // null: no START
        int want;
        const char* line;    // the refusal's line
    } cases[] = {
        {nullptr, 1, nullptr},
        {"START = Group == \"chem\"", 1, nullptr},
        {"START = LoadAvg < 1", 1, nullptr},   // the step's LoadAvg, not the machine's
        {"START = Group == \"phys\"", 0, "JOB_START: Step node1.7.0 \"START\" expression returns FALSE."},
        {"START = NoSuchThing > 1", 0, "JOB_START: Step node1.7.0 Can't evaluate \"START\" expression."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start ? c.start : "no START");
        EXPR* e = c.start ? scan(c.start) : nullptr;
        // An expression that failed to parse would be null, the same as no START at all, and the
        // step would be accepted for the wrong reason.
        ASSERT_TRUE(c.start == nullptr || e != nullptr);
        m.setStartExpr(e);
        // A new capture for each case, so the counts below do not include the refusals of earlier
        // ones.
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(m.jobMatch(&step), c.want);
        EXPECT_EQ(log.count("JOB_START:"), c.line ? 1 : 0);
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1);
        }
        // Taken from the machine before it is freed, as the next case and the machine's end would
        // otherwise meet a freed expression.
        m.setStartExpr(nullptr);
        if (e) free_expr(e);
    }
    // The machine alone: its own LoadAvg.
    EXPR* e = scan("START = LoadAvg < 1");
    m.setStartExpr(e);
    // With no step there is only the machine's value, and 2.5 < 1 is false.
    EXPECT_EQ(m.evaluateStart(), 0);
    m.setStartExpr(nullptr);
    free_expr(e);
}

}  // namespace
