// The master's parameter arithmetic, options, environment, validation
// rule, command lines, job queue daemon rotation and administrator mail.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config_dir.h"
#include "recording_mailer.h"
#include "file_text.h"
#include "log_capture.h"
#include "wait_for.h"
#include "foundation/containers/kw_string.h"
#include "foundation/objects/element.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "kwapi/net/net_process.h"
#include "kwapi/process/process.h"
#include "master/control_command.h"
#include "master/daemon_process.h"
#include "master/master.h"
#include "records/machine/machine.h"

namespace {

// The interval is one hour in milliseconds divided by the limit in whole numbers: 3600000 / 7
// gives 514285. A limit above 120 counts as 120, so 121 also gives 30000, and 0 has a fixed value
// of its own instead of a division by zero.
TEST(MasterParameters, RestartIntervalFollowsTheHourlyLimitAndItsCap)
{
    struct { int perHour, ms; } cases[] = {{0, 32767}, {1, 3600000}, {2, 1800000}, {7, 514285}, {120, 30000},
                                            {121, 30000}};
    for (auto& c : cases) EXPECT_EQ(Master::restartIntervalFor(c.perHour), c.ms) << c.perHour;
}

// A heartbeat of zero or less becomes 300 seconds and a timeout count of zero or less becomes 6.
// The second result is the product of the two: {60, 3} gives 180, {60, 0} gives 60 * 6 = 360, and
// {0, 2} gives 300 * 2 = 600.
TEST(MasterParameters, HeartbeatAndTimeoutDefaultsAndTheTimeoutCountsIntervals)
{
    struct { int hb, to, wantHb, wantTo; } cases[] = {
        {0, 0, 300, 1800}, {-5, -1, 300, 1800}, {60, 3, 60, 180}, {60, 0, 60, 360}, {0, 2, 300, 600}};
    for (auto& c : cases) {
        std::pair<int, int> t = Master::cmTimesFor(c.hb, c.to);
        EXPECT_EQ(t.first, c.wantHb) << c.hb << " " << c.to;
        EXPECT_EQ(t.second, c.wantTo) << c.hb << " " << c.to;
    }
}

TEST(MasterOptions, FormsOfTheCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int rc, foreground, noDaemons, drained;
        const char* core;
    } cases[] = {
        {{"/usr/sbin/Vorax_master", "-fx"}, 0, 1, 0, 0, ""},   // only the second character counts
        {{"Vorax_master", "-n", "-f", "-d"}, 0, 1, 1, 1, ""},
        {{"Vorax_master", "-C", "/var/core", "-f"}, 0, 1, 0, 0, "/var/core"},
        {{"Vorax_master", "-C"}, -1, 0, 0, 0, ""},               // -C last: no directory
        {{"Vorax_master", "-z"}, -1, 0, 0, 0, ""},
        {{"Vorax_master", "f"}, -1, 0, 0, 0, ""},
        {{"Vorax_master", "-f", "-n", "-t", "-q", "-d"}, 0, 1, 1, 1, ""},   // argc 6
        {{"Vorax_master", "-f", "-n", "-t", "-q", "-d", "-r"}, -1, 1, 1, 1, ""},   // argc 7
    };
    for (Case& c : cases) {
        Master m(1);
        // parseOptions takes the arguments as main gets them: writable strings in an array closed
        // by a null pointer, which argc does not count.
        std::vector<char*> argv;
        for (std::string& a : c.args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = m.parseOptions(static_cast<int>(c.args.size()), argv.data());
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        EXPECT_EQ(rc, c.rc);
        // The program name is the last part of the path in argv[0], and it is set even when the
        // options are refused.
        EXPECT_STREQ(m.masterProgramName.chars(), "Vorax_master");
        // After a refusal the option fields may be half set, so they are compared only on success;
        // the values in the refused rows are not checked.
        if (rc == 0) {
            EXPECT_EQ(m.foregroundCount, c.foreground);
            EXPECT_EQ(m.noDaemons, c.noDaemons);
            EXPECT_EQ(m.startdDrained, c.drained);
            EXPECT_STREQ(m.coreDirOption.chars(), c.core);
        }
        // quietmode is static and would outlast this Master, so the rows with -q must not leave it
        // set for later ones.
        Master::quietmode = 0;
    }
}

// With clear 0 the entries stay in order and a default PATH is appended unless an entry begins
// with PATH; PATHX=/x is already enough to stop it. With clear 1 only PATH and LANG pass, so
// LD_PRELOAD and IFS are dropped, and the default PATH is added when none was kept.
TEST(MasterEnvironment, PathIsCompletedAndAClearedEnvironmentKeepsPathAndLang)
{
    struct Case {
        std::vector<std::string> env;
        int clear;
        std::vector<std::string> want;
    } cases[] = {
        {{"HOME=/root", "TZ=UTC"}, 0, {"HOME=/root", "TZ=UTC", "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}},
        {{"PATHX=/x", "A=1"}, 0, {"PATHX=/x", "A=1"}},
        {{}, 0, {"PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}},
        {{"LD_PRELOAD=/tmp/x.so", "PATH=/usr/bin", "LANG=C", "IFS=x"}, 1, {"PATH=/usr/bin", "LANG=C"}},
        {{"LD_PRELOAD=/tmp/x.so"}, 1, {"PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}},
    };
    for (Case& c : cases) {
        std::vector<char*> env;
        for (std::string& e : c.env) env.push_back(&e[0]);
        env.push_back(nullptr);
        EXPECT_EQ(Master::buildEnvironment(env.data(), c.clear), c.want);
    }
}

// The lowest result wins whatever the order: once -1 has been seen, a later 0 or 1 does not raise
// it again.
TEST(MasterDaemons, ValidationResultsCombineToTheLowest)
{
    struct { std::vector<int> results; int want; } cases[] = {
        {{}, 1}, {{1, 1}, 1}, {{1, 0, 1}, 0}, {{0, -1, 1}, -1}, {{-1, 0, 1}, -1}, {{1, 0, 0}, 0}};
    for (auto& c : cases) {
        // Starts from 1, the highest result, so an empty list counts as valid.
        int r = 1;
        for (int v : c.results) r = combine_validation(r, v);
        EXPECT_EQ(r, c.want);
    }
}

// The order of the options differs by daemon: the negotiator gets -c before -C, the startd gets -C
// before -c, with -d straight after -f for a drained start. An empty core directory drops the
// option together with its value. A daemon number without a process class gives null.
TEST(MasterDaemons, CommandLinesOfTheDaemons)
{
    DaemonProcess cm(Master::CM);
    cm.name = "Vorax_negotiator";
    cm.commDir = "/c";
    cm.coreDir = "/core";
    EXPECT_EQ(cm.commandLine(), (std::vector<std::string>{"Vorax_negotiator", "-f", "-c", "/c", "-C", "/core"}));
    cm.coreDir = "";
    EXPECT_EQ(cm.commandLine(), (std::vector<std::string>{"Vorax_negotiator", "-f", "-c", "/c"}));

    StartdProcess sd;
    sd.name = "Vorax_startd";
    sd.commDir = "/c";
    sd.coreDir = "/core";
    EXPECT_EQ(sd.commandLine(), (std::vector<std::string>{"Vorax_startd", "-f", "-C", "/core", "-c", "/c"}));
    sd.drainedStart = 1;
    EXPECT_EQ(sd.commandLine(), (std::vector<std::string>{"Vorax_startd", "-f", "-d", "-C", "/core", "-c", "/c"}));
    sd.coreDir = "";
    EXPECT_EQ(sd.commandLine(), (std::vector<std::string>{"Vorax_startd", "-f", "-d", "-c", "/c"}));
    EXPECT_EQ(DaemonProcess::allocateDaemonProcess(7), nullptr);
}

// Every code on the master's table has the class of the sender its design
// names; the master's own codes are the rows of the documented table, the
// layer's built-in codes only need a class.
TEST(MasterCommands, EveryRegisteredCodeHasTheClassOfItsSender)
{
    typedef CommandPrivilege P;
    const std::map<int, CommandPrivilege> own = {
        {15, P::QUERY},                     // GetScheddListTx: commands
        {36, P::DAEMON_ONLY_FROM_CLUSTER},  // ProtocolReset: another master
        {51, P::QUERY},                     // RequestSchedType: commands
        {66, P::DAEMON_ONLY_LOCAL},         // CMtimeout: this machine's daemons
        {67, P::DAEMON_ONLY_FROM_CM},       // CMnotify: a central manager's master or negotiator
        {68, P::DAEMON_ONLY_FROM_CM},       // CMheartbeat: the active central manager's master
        {69, P::DAEMON_ONLY_FROM_CLUSTER},  // CMrequest: any master
        {70, P::DAEMON_ONLY_FROM_CM},       // CMretiring: an alternate central manager's master
        {71, P::USER_REQUEST},              // Control: kwctl, obeyed for VORAX_ADMIN only
        {94, P::DAEMON_ONLY_LOCAL},         // CkptOrder: this machine's execution daemon
        {102, P::DAEMON_ONLY_FROM_CLUSTER}, // HierarchicalFailure: a node of the tree
        {103, P::DAEMON_ONLY_FROM_CLUSTER}, // HierarchicalMessage: the originator or a node
        {121, P::DAEMON_ONLY_LOCAL},        // DisableSavelog: this machine's daemons
    };
    Master m(1);
    m.initCommandTable();
    // The master's own codes join the ones already in the table, so the loop below sees both
    // kinds.
    master_register_commands(m);
    CommandTable* table = m.commandTable();
    ASSERT_NE(table, nullptr);
    // Keeps the class found for each code, so that the second loop can tell a code that is missing
    // from one with the wrong class.
    std::map<int, CommandPrivilege> seen;
    for (int code : table->codes()) {
        const CommandTableEntry* e = table->lookup(code);
        ASSERT_NE(e, nullptr) << code;
        EXPECT_NE(e->privilege, P::UNCLASSIFIED) << "code " << code << " (" << e->name.chars() << ") has no class";
        seen[code] = e->privilege;
    }
    for (auto& row : own) {
        auto it = seen.find(row.first);
        if (it == seen.end()) {
            ADD_FAILURE() << "code " << row.first << " is not registered";
            // A missing code is reported and the loop goes on, so one run shows all the rows that
            // fail.
            continue;
        }
        // Comparing the names rather than the objects makes a failure print both classes in words.
        EXPECT_STREQ(it->second.name(), row.second.name()) << "code " << row.first;
    }
}

// Each call looks for the next public entry after index, stores its position in index and lists
// every public name once from there. With a at 0 and d at 3, index goes from -1 to 0, then to 3,
// then round the end to 0 again.
TEST(MasterScheddList, RotationStartsOnePublicMachineFurtherEachTime)
{
    std::vector<Master::ScheddEntry> five = {{"a", 1}, {"b", 0}, {"c", 0}, {"d", 1}, {"e", 0}};
    // -1 stands before the first entry, so the first search begins at position 0.
    int index = -1;
    EXPECT_EQ(Master::rotate(five, index), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(Master::rotate(five, index), (std::vector<std::string>{"d", "a"}));
    EXPECT_EQ(index, 3);
    EXPECT_EQ(Master::rotate(five, index), (std::vector<std::string>{"a", "d"}));

    // A shorter list after a refresh: the position wraps.
    std::vector<Master::ScheddEntry> two = {{"x", 1}, {"y", 1}};
    // Position 3 is past the end of a list of two, so the rotation must begin at x again.
    index = 3;
    EXPECT_EQ(Master::rotate(two, index), (std::vector<std::string>{"x", "y"}));

    // With no public entry, or no entry at all, the answer is empty and index returns to -1, so
    // the next filled list is read from its start.
    std::vector<Master::ScheddEntry> none = {{"a", 0}, {"b", 0}};
    EXPECT_TRUE(Master::rotate(none, index).empty());
    EXPECT_EQ(index, -1);
    index = 2;
    EXPECT_TRUE(Master::rotate({}, index).empty());
    EXPECT_EQ(index, -1);
}

TEST(MasterLocks, EachLockIsTracedWithItsNameUnderLockTracing)
{
    LogCapture log(D_LOCKING);
    Master m(1);
    // Each row pairs one call on the master with the trace lines it must leave behind; the texts
    // are matched as parts of a logged line.
    struct {
        std::function<void()> use;
        std::vector<std::string> lines;   // in this order
    } cases[] = {
        {[&] { m.setActiveSchedds({"a"}); },
         {"Attempting to lock active schedd list for write, value = 1", "Got active schedd list write lock, value = 0",
          "Releasing lock on active schedd list, value = 0"}},
        {[&] { m.getActivePublicSchedds(); },
         {"Attempting to lock active schedd list for read, value = 1", "Got Step read lock, value = 0",
          "Releasing lock on active schedd list, value = 0"}},
        {[&] { m.sendFlushCommand(); },
         {"Attempting to lock daemon_list_lock for read.", "Got daemon_list_lock read lock.",
          "Releasing lock on daemon_list_lock."}},
        {[&] { m.isShuttingDown(); },
         {"Attempting to lock shutting_down_lock for read.", "Got shutting_down_lock read lock.",
          "Releasing lock on shutting_down_lock."}},
        {[&] { m.terminateUserProcesses(); },
         {"Attempting to lock user_process_list_lock for read.", "Got user_process_list_lock read lock.",
          "Releasing lock on user_process_list_lock."}},
    };
    for (auto& c : cases) {
        log.clear();
        c.use();
        std::vector<std::string> got = log.lines();
        // The position only moves forward, so the wanted lines must come in this order, while
        // other lines may stand between them. Once a line is not found, the position is at the end
        // and the lines wanted after it fail too.
        size_t at = 0;
        for (const std::string& want : c.lines) {
            while (at < got.size() && got[at].find(want) == std::string::npos) at++;
            EXPECT_LT(at, got.size()) << want;
        }
    }
}

// All threads share one rotation position. If two calls could read the same position before either
// stored the next, two answers would begin with the same machine and the count at the end would no
// longer be even.
TEST(MasterScheddList, ConcurrentAnswersEachGiveOneCompleteRotation)
{
    Master m(1);
    m.activeSchedds = {{"a", 1}, {"b", 1}, {"c", 1}};
    std::vector<std::thread> threads;
    std::mutex mtx;
    std::vector<std::string> firsts;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&] {
            // Six threads of 50 calls give the 300 answers counted below.
            for (int i = 0; i < 50; i++) {
                std::vector<std::string> r = m.getActivePublicSchedds();
                // The lock is taken after the call and guards only firsts, so the calls on the
                // master really do overlap.
                std::lock_guard<std::mutex> g(mtx);
                ASSERT_EQ(r.size(), 3u);
                firsts.push_back(r[0]);
            }
        });
    // The threads must be joined before firsts is read, as the loop below takes no lock.
    for (auto& t : threads) t.join();
    // 300 answers, each starting one further: 100 each.
    int a = 0;
    for (auto& f : firsts) a += f == "a";
    EXPECT_EQ(a, 100);
}

// Only type 1 without preemption is changed, and only for a version below 90: {89, 1, 0} gives
// 101, while {90, 1, 0}, {89, 1, 1} and {89, 2, 0} keep their type.
TEST(MasterSchedType, OlderPeersAreToldTheBackfillFormWithoutPreemption)
{
    struct { int version, type, preempt, want; } cases[] = {
        {89, 1, 0, 101}, {90, 1, 0, 1}, {89, 1, 1, 1}, {89, 2, 0, 2}, {193, 0, 0, 0}};
    for (auto& c : cases)
        EXPECT_EQ(RequestSchedTypeInboundTransaction::typeFor(c.version, c.type, c.preempt), c.want) << c.version;
}

// The period is cut to 600000 ms after doubling: 320000 would become 640000 and 599999 would
// become 1199998, and both end at 600000, where the period then stays.
TEST(MasterScheddList, RefreshPeriodDoublesToTenMinutes)
{
    std::vector<int> seen;
    int ms = 5000;
    for (int i = 0; i < 9; i++) {
        seen.push_back(ms);
        ms = ScheddHostTimer::nextInterval(ms);
    }
    EXPECT_EQ(seen, (std::vector<int>{5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000}));
    EXPECT_EQ(ScheddHostTimer::nextInterval(599999), 600000);
}

// ---------------------------------------------------------------- mail

typedef RecordedMail Sent;
// The one list that the recording mailer fills. It is shared by the tests here, so each test that
// counts mails clears it first.
std::vector<RecordedMail>& sent = recordedMails();
// A plain function, so that its address can serve as the master's mailer factory.
Mailer* recording() { return recordingMailer(); }

class MasterMail : public ::testing::Test {
protected:
    void SetUp() override
    {
        sent.clear();
        // The factory is static and stays set after the test, so a test that needs another mailer
        // must set its own.
        Master::mailerFactory = recording;
        m.administrators = {"ann", "bob"};
        m.localName = "node1";
        m.publishObituaries = 1;
        // Two lines against a log of three: the quotation must leave out "one", which shows that
        // the end of the file is taken.
        m.obituaryLines = 2;
        m.restartsPerHour = 3;
        log = make_temp_file("vorax-obit");
        FILE* f = fopen(log.c_str(), "w");
        fputs("one\ntwo\nthree\n", f);
        fclose(f);
    }
    void TearDown() override { unlink(log.c_str()); }
    Master m{1};
    std::string log;
};

// The first argument is a wait status, not an exit code: 11 in the low bits is a death by signal
// 11, and 1 << 8 is a normal exit with code 1. The startd mail also names the configured program,
// the schedd mail does not.
TEST_F(MasterMail, ObituaryNamesTheDeathAndQuotesTheLogEnd)
{
    m.obituary(11, "Vorax_schedd", "/bin/s", log.c_str());
    m.obituary(1 << 8, "Vorax_startd", "/bin/t", log.c_str());
    ASSERT_EQ(sent.size(), 2u);
    // Every administrator's name is followed by a blank, the last one too.
    EXPECT_EQ(sent[0].to, "ann bob ");
    EXPECT_EQ(sent[0].subject, "Vorlane Problem\n");
    EXPECT_EQ(sent[0].body, "\"Vorax_schedd\" on \"node1\" died due to signal 11\n\n"
                            "***** The last 2 lines of the \"Vorax_schedd\" logfile follow: *****\n\n"
                            "two\nthree\n"
                            "\n ***** End of the last 2 lines of the \"Vorax_schedd\" logfile *****\n\n");
    // Position 0 means that the body begins with this sentence.
    EXPECT_EQ(sent[1].body.find("\"Vorax_startd (configured as /bin/t)\" on \"node1\" exited with status 1.\n\n"), 0u);
}

TEST_F(MasterMail, ObituaryEdgeCases)
{
    // With zero lines the obituary keeps its opening and closing lines and quotes nothing between
    // them.
    m.obituaryLines = 0;
    m.obituary(9, "Vorax_schedd", "/bin/s", log.c_str());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("follow: *****\n\n\n ***** End of the last 0 lines"), std::string::npos);

    m.obituaryLines = 5;
    // A log that cannot be opened does not hold the mail back; the failure is told in the body
    // instead.
    m.obituary(9, "Vorax_schedd", "/bin/s", "/nonexistent/log");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].body.find("Can't open /nonexistent/log\n"), std::string::npos);

    m.publishObituaries = 0;
    m.obituary(9, "Vorax_schedd", "/bin/s", log.c_str());
    // Switched on again, so that the empty list of administrators is the only reason left for
    // sending nothing.
    m.publishObituaries = 1;
    m.administrators = {};
    m.obituary(9, "Vorax_schedd", "/bin/s", log.c_str());
    // Still two: neither of the last two calls sent a mail.
    EXPECT_EQ(sent.size(), 2u);
}

// Going past the limit with the schedd announces the end of the whole system; with the monitor the
// mail must leave that sentence out.
TEST_F(MasterMail, RestartLimitMailAndMailToAdmin)
{
    m.mail_exceeded_restarts_per_hour("Vorax_schedd");
    m.mail_exceeded_restarts_per_hour("Vorax_monitor");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, "HELP!\n\nThe Vorax_master Daemon on [node1] has exceeded 3 restarts/hour for "
                            "[Vorax_schedd]\nVorlane will be terminated.\n");
    EXPECT_EQ(sent[1].body.find("Vorlane will be terminated."), std::string::npos);

    m.masterLog = log.c_str();
    // The last argument is the number of log lines to quote. Here 0 drops the whole log section,
    // unlike the obituary, which keeps its frame.
    m.mail_to_admin("Subject\n", "Text", 0);
    m.mail_to_admin("Subject\n", "Text", 1);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].body, "Text\n\n");
    EXPECT_EQ(sent[3].body, "Text\n\n***** The last 1 lines of the \"" + log + "\" logfile follow: *****\n\nthree\n"
                            "\n ***** End of the last 1 lines of the \"" + log + "\"  *****\n\n");
}

}  // namespace

namespace {

// Needs root, because the tests give files to other owners and run one as another account. Each
// test works in a directory of its own, which is removed afterwards.
class MasterFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
        dir = make_temp_dir("vorax-rc");
        // Open to everyone, so that the file run as nobody can create its output here.
        chmod(dir.c_str(), 0777);
    }
    void TearDown() override
    {
        // TearDown runs after a skipped SetUp too; dir is then still empty and there is nothing to
        // remove.
        if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
};

// Write permission for the group (0775) or for others (0757) is enough to refuse the file with -1,
// and then it must not have run at all. With 0755 it runs, and the user number it writes must be
// that of nobody, not of root.
TEST_F(MasterFiles, TheRcFileRunsAsTheAccountWithoutAShellAndOnlyWhenOthersCannotChangeIt)
{
    std::string out = dir + "/ran";
    std::string rc = dir + "/.kwrc";
    {
        FILE* f = fopen(rc.c_str(), "w");
        fprintf(f, "#!/bin/sh\nid -u > '%s'\n", out.c_str());
        fclose(f);
    }
    struct { mode_t mode; bool runs; } cases[] = {{0775, false}, {0757, false}, {0755, true}};
    for (auto& c : cases) {
        // Removes the output of the row before, so that the file's presence tells about this row
        // alone.
        unlink(out.c_str());
        chmod(rc.c_str(), c.mode);
        int st = Master::runRcFile(rc.c_str(), "nobody", dir.c_str());
        SCOPED_TRACE(c.mode);
        if (c.runs) {
            EXPECT_EQ(st, 0);
            EXPECT_EQ(read_file(out), "65534\n");
        } else {
            EXPECT_EQ(st, -1);
            EXPECT_EQ(access(out.c_str(), F_OK), -1);
        }
    }
    // A file of another user is refused.
    chown(rc.c_str(), 1, 1);
    // The mode is still 0755 from the last row, so the new owner is the only ground for the
    // refusal.
    EXPECT_EQ(Master::runRcFile(rc.c_str(), "nobody", dir.c_str()), -1);
}

// The directory must belong to root or to the administrator. Mode 0777 is refused, but 01777
// passes, because the sticky bit keeps users from removing each other's files; owner 1 is refused
// even with 0755. A null result means no problem, otherwise it is the reason as text.
TEST_F(MasterFiles, TheCommunicationDirectoryMustBeTheAdministratorsAndClosedToOthers)
{
    std::string d = dir + "/comm";
    mkdir(d.c_str(), 0755);
    struct { mode_t mode; uid_t owner; uid_t admin; bool good; } cases[] = {
        {0755, 0, 65534, true},      {0700, 0, 65534, true},   {0777, 0, 65534, false},
        {01777, 0, 65534, true},     {0755, 1, 65534, false},  {0755, 65534, 65534, true},
    };
    for (auto& c : cases) {
        chown(d.c_str(), c.owner, 0);
        chmod(d.c_str(), c.mode);
        // Starts at -1, so the 0 expected below must have been written by the call.
        int err = -1;
        const char* why = Master::commDirectoryProblem(d, c.admin, &err);
        EXPECT_EQ(why == nullptr, c.good) << std::oct << c.mode << " owner " << std::dec << c.owner << ": "
                                          << (why ? why : "");
        EXPECT_EQ(err, 0);   // a refusal for the owner or the mode carries no error number
    }
    // A directory that cannot be reached is reported with its error number
    // (the line of the access problem).
    int err = 0;
    EXPECT_NE(Master::commDirectoryProblem(dir + "/missing", 0, &err), nullptr);
    EXPECT_EQ(err, ENOENT);
    // The error pointer may be left out, and an empty path is a problem as well.
    EXPECT_NE(Master::commDirectoryProblem("", 0), nullptr);
}

}  // namespace

namespace {

// A master whose shutdown is only recorded, so that supervision can run
// its course inside the test.
class RecordingMaster : public Master {
public:
    RecordingMaster() : Master(1) {}
    void shutdown() override { stopped = 1; }
    // Atomic, because another thread sets it while the test polls it.
    std::atomic<int> stopped{0};
};

// The first start does not count as a restart, so a limit of 2 allows three starts and a limit of
// 0 allows one. The three deaths under a limit of 2 still give one obituary, and each case ends
// with exactly one mail about the limit and one shutdown.
TEST(MasterSupervision, RestartsUpToTheLimitThenMailsAndShutsDown)
{
    ProcessMgr::instance()->startReaper();
    struct Case {
        const char* action;   // what the daemon does each time it runs
        int limit, starts, obituaries;
    } cases[] = {
        {"exit 3", 2, 3, 1},          // the third death is past the limit of two
        {"exit 3", 0, 1, 1},          // no restart at all
        {"kill -9 $$", 1, 2, 0},      // killed with SIGKILL: no obituary
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        sent.clear();
        Master::mailerFactory = recording;
        RecordingMaster m;
        m.administrators = {"ann"};
        m.publishObituaries = 1;
        m.obituaryLines = 1;
        m.restartsPerHour = c.limit;
        // Each start of the daemon appends a line "run" to this file, so its lines count the
        // starts.
        std::string runs = make_temp_file("vorax-runs");
        // The shell is the daemon: "sh -f -c <commands>".
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(Master::SCHEDD);
        d->get_ref("test");
        d->name = "Vorax_schedd";
        d->program = "/bin/sh";
        // The same file serves as the daemon's log, so the obituary has something to quote.
        d->logFile = runs.c_str();
        // With no core directory the command line is just -f, -c and the text in commDir, which
        // the shell then takes as its commands.
        d->coreDir = "";
        d->commDir = (std::string("echo run >> ") + runs + "; " + c.action).c_str();
        // The limit is set in two places: here for the daemon, and in restartsPerHour, which the
        // text of the limit mail quotes.
        d->restartLimit = c.limit;
        d->startDaemonThread();
        // The mails are read straight after this wait, so supervision has to send them before it
        // calls shutdown.
        ASSERT_TRUE(wait_for([&] { return m.stopped.load() == 1; }, 20000));
        EXPECT_EQ(occurrences(read_file(runs), "run\n"), c.starts);
        int obits = 0, limits = 0;
        for (const Sent& s : sent) {
            // The two kinds of mail are told apart by their text: only the obituary quotes a log,
            // only the limit mail begins with HELP!.
            obits += s.body.find("logfile follow") != std::string::npos;
            limits += s.body.find("HELP!") != std::string::npos;
        }
        EXPECT_EQ(obits, c.obituaries);
        EXPECT_EQ(limits, 1);
        if (c.obituaries) {
            // The obituary is the first mail; the one about the limit follows it.
            EXPECT_NE(sent[0].body.find("exited with status 3"), std::string::npos);
        }
        // The daemon must have ended before the test gives up its reference and removes the file
        // it writes to.
        d->waitTerminated();
        d->rel_ref("test");
        unlink(runs.c_str());
    }
}

// Five restarts would still be allowed, so a second start could only mean that a wanted stop was
// taken for a death.
TEST(MasterSupervision, AStoppedDaemonIsNotRestarted)
{
    ProcessMgr::instance()->startReaper();
    RecordingMaster m;
    m.restartsPerHour = 5;
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(Master::CM);
    d->get_ref("test");
    std::string runs = make_temp_file("vorax-runs");
    d->name = "Vorax_negotiator";
    d->program = "/bin/sh";
    d->coreDir = "";
    // With exec the sleep takes the place of the shell, so stopping the daemon's process stops the
    // sleep and leaves no child behind.
    d->commDir = (std::string("echo run >> ") + runs + "; exec sleep 30").c_str();
    d->restartLimit = 5;
    d->startDaemonThread();
    // Waits until the daemon has really run once; stopping it earlier could pass without testing
    // anything.
    ASSERT_TRUE(wait_for([&] { return occurrences(read_file(runs), "run\n") == 1; }, 10000));
    d->terminateDaemon();
    d->waitTerminated();
    // When only the test's reference is left, no thread can start the daemon again, so the count
    // of runs below is final.
    EXPECT_TRUE(wait_for([&] { return d->display_ref() == 1; }, 10000));   // the thread has let go
    EXPECT_EQ(occurrences(read_file(runs), "run\n"), 1);
    EXPECT_EQ(m.stopped.load(), 0);
    d->rel_ref("test");
    unlink(runs.c_str());
}

}  // namespace

namespace {

class MasterScheddStanzas : public ConfigDir {};

using MasterSupervisionParams = ConfigDir;

// A limit above 120 is cut to 120, but 0 is taken as it is and means no restart.
TEST_F(MasterSupervisionParams, DefaultsAndTheHourlyCap)
{
    struct {
        const char* text;
        int publish, lines, perHour;
    } cases[] = {
        {"", 1, 25, 12},
        {"PUBLISH_OBITUARIES = false\nOBITUARY_LOG_LENGTH = 40\nRESTARTS_PER_HOUR = 120\n", 0, 40, 120},
        {"RESTARTS_PER_HOUR = 121\n", 1, 25, 120},
        {"RESTARTS_PER_HOUR = 0\n", 1, 25, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        ConfigStore& s = ConfigStore::instance();
        // Each load starts afresh: the third row expects the defaults 1 and 25 again although the
        // second set 0 and 40. On failure the first diagnostic is printed.
        ASSERT_EQ(load(s, c.text), 1) << (s.diagnostics().empty() ? "" : s.diagnostics()[0].text);
        Master m(1);
        m.supervisionParams(s);
        EXPECT_EQ(m.publishObituaries, c.publish);
        EXPECT_EQ(m.obituaryLines, c.lines);
        EXPECT_EQ(m.restartsPerHour, c.perHour);
    }
}

TEST_F(MasterScheddStanzas, FiveMachinesWithTheFirstAndFourthPublicAnswerInTurn)
{
    std::string stanzas;
    // Builds five machine stanzas, m1 to m5, with schedd_host true for m1 and m4 only.
    for (int i = 1; i <= 5; i++)
        stanzas += "m" + std::to_string(i) + ": type = machine\n\tschedd_host = " + (i == 1 || i == 4 ? "true" : "false") +
                   "\n\n";
    std::string admin = write("admin", stanzas);
    ConfigStore& s = ConfigStore::instance();
    ASSERT_EQ(load(s, "ADMIN_FILE = " + admin + "\n"), 1)
        << (s.diagnostics().empty() ? "" : s.diagnostics()[0].text);
    Master m(1);
    // The names carry no public flag; it comes from the stanzas, so the configuration has to be
    // loaded before this call.
    m.setActiveSchedds({"m1", "m2", "m3", "m4", "m5"});
    EXPECT_EQ(m.getActiveSchedds(), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
    // The full list above did not move the rotation: it begins at m1 here, and then m4 and m1 take
    // turns.
    EXPECT_EQ(m.getActivePublicSchedds(), (std::vector<std::string>{"m1", "m4"}));
    EXPECT_EQ(m.getActivePublicSchedds(), (std::vector<std::string>{"m4", "m1"}));
    EXPECT_EQ(m.getActivePublicSchedds(), (std::vector<std::string>{"m1", "m4"}));
}

// The negotiator's answer to the request for the active job queue daemons:
// names without a machine record here are passed over, and an answer
// without a known name, or one cut off, leaves the list as it was.
TEST(MasterScheddList, TheAnswerKeepsTheKnownMachinesAndABadOneChangesNothing)
{
    // Makes the two names known. The records must stay findable after this reference is dropped,
    // since the rows below count on them.
    for (const char* name : {"sched1.example.com", "sched3.example.com"}) {
        Machine* known = Machine::get_machine(name);
        ASSERT_NE(known, nullptr);
        known->rel_ref("test");
    }
    struct Row {
        const char* what;
        std::vector<const char*> names;
        bool ended;   // the integer element ends the list
        int status;
        int received;   // known names taken; 0: none, no line
        std::vector<std::string> listAfter;
    } rows[] = {
        {"two known, one unknown", {"sched1.example.com", "nowhere.example.com", "sched3.example.com"}, true, 1, 2,
         {"sched1.example.com", "sched3.example.com"}},
        {"only an unknown name", {"nowhere.example.com"}, true, 1, 0, {"sched1.example.com", "sched3.example.com"}},
        {"no name", {}, true, 1, 0, {"sched1.example.com", "sched3.example.com"}},
        {"cut off", {"sched1.example.com"}, false, 0, 0, {"sched1.example.com", "sched3.example.com"}},
        {"one known", {"sched3.example.com"}, true, 1, 1, {"sched3.example.com"}},
    };
    // One master serves all rows, so the list carries over: the three rows that yield nothing must
    // still show what the first row left. The order of the rows therefore matters.
    Master m(1);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        {
            // The stream gets a duplicate of the descriptor, so that fds[0] is still open for the
            // shutdown and the close further down. The whole answer is written before the
            // transaction runs; the socket holds it, and no second thread is needed.
            KwStream answer(new FileDesc(dup(fds[0])), XDR_ENCODE);
            for (const char* n : r.names) {
                Element* e = Element::allocate_string(n);
                ASSERT_TRUE(e->route(answer));
                e->deallocate();
            }
            if (r.ended) {
                Element* end = Element::allocate_int(0);
                ASSERT_TRUE(end->route(answer));
                end->deallocate();
            }
            ASSERT_TRUE(answer.endofrecord(TRUE));
        }
        // Without the closing element the reader would wait for more; ending the write side gives
        // it an end of file instead.
        if (!r.ended) shutdown(fds[0], SHUT_WR);
        log.clear();
        {
            KwStream s(new FileDesc(fds[1]), XDR_ENCODE);
            GetActiveScheddsOutboundTransaction* t = new GetActiveScheddsOutboundTransaction();
            t->get_ref("test");
            t->stream = &s;
            // Set to success beforehand, so the 0 expected for the answer that is cut off must
            // come from do_command.
            t->status = 1;
            t->do_command();
            EXPECT_EQ(t->status, r.status);
            // The stream is a local object of this block, so the transaction lets go of it before
            // its reference is released.
            t->stream = nullptr;
            t->rel_ref("test");
        }
        close(fds[0]);
        EXPECT_EQ(m.getActiveSchedds(), r.listAfter);
        EXPECT_EQ(log.count("Unable to receive active schedd name from central manager."), r.ended ? 0 : 1);
        // The line is logged only when at least one known name was taken; for 0 it must not appear
        // at all.
        EXPECT_EQ(log.count("Received " + std::to_string(r.received) + " active schedds from central manager."),
                  r.received > 0 ? 1 : 0);
    }
}

}  // namespace
