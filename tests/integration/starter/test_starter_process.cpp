// The starter program as the execution daemon starts it: its options and
// exit codes, the administrators' mail when the communication directory
// differs, an idle starter's end when its parent dies or on SIGTERM, its
// reconfiguration and its crash, and its socket closed to other users.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "cluster_run.h"
#include "file_text.h"
#include "kwapi/trans/starter_protocol.h"
#include "run_program.h"
#include "wait_for.h"

namespace {

const std::string kStarter = std::string(VORAX_BIN_DIR) + "/Vorax_starter";

// The helper has to lie in the same directory as this test binary: the path is taken from
// /proc/self/exe and its last component is swapped, so /build/bin/tests gives
// /build/bin/helper_starter_fake_startd.
std::string helperPath()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating NUL, so the string is built from the returned length.
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    return self.substr(0, self.rfind('/')) + "/helper_starter_fake_startd";
}

// A zombie counts as ended. kill(pid, 0) still succeeds on a process that has exited but has not
// been reaped, so the process state has to be checked as well.
bool alive(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return false;
    char state = process_state(pid);
    return state != 0 && state != 'Z';
}

class StarterProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("starter-prog");
        ASSERT_FALSE(dir.empty());
        comm = dir + "/comm";
        mkdir(comm.c_str(), 0755);
        mkdir((dir + "/execute").c_str(), 0755);
        mailLog = dir + "/mail.log";
        std::string mail = dir + "/mail.sh";
        std::ofstream(mail) << "#!/bin/sh\necho \"ARGS $*\" >> " << mailLog << "\ncat >> " << mailLog << "\n";
        chmod(mail.c_str(), 0755);
        config = dir + "/Vorax_config";
        std::ofstream(config) << "COMM = " << comm << "\n"
                              << "EXECUTE = " << dir << "/execute\n"
                              << "STARTER_LOG = " << dir << "/StarterLog\n"
                              << "POLLING_FREQUENCY = 1\n"
                              << "VORAX_ADMIN = admin1 admin2\n"
                              << "MAIL = " << mail << "\n";
    }
    void TearDown() override
    {
        // The guard matters because fake is -1 when no daemon runs, and kill(-1, SIGKILL) would go
        // to every process this user may signal. A case that reaps the daemon itself must set fake
        // back to -1.
        if (fake > 0) {
            kill(fake, SIGKILL);
            waitpid(fake, nullptr, 0);
        }
        signalStarter(SIGKILL);
        std::system(("rm -rf " + dir).c_str());
    }
    ProgramResult runStarter(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"Vorax_starter"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(kStarter, argv, {"VORAX_CONFIG=" + config, "PATH=/usr/bin:/bin"});
    }
    // Starts the stand-in execution daemon, which spawns a starter (for
    // the step when one is given).
    void startFake(const std::string& step, const std::string& coreDir = "",
                   const std::vector<std::string>& more = {})
    {
        events = dir + "/events";
        std::string ready = dir + "/ready";
        std::vector<std::string> args{"helper_starter_fake_startd", "--comm", comm, "--events", events, "--ready",
                                      ready, "--spawn", kStarter};
        if (!step.empty()) args.insert(args.end(), {"--step", step});
        if (!coreDir.empty()) args.insert(args.end(), {"--coredir", coreDir});
        args.insert(args.end(), more.begin(), more.end());
        // fake is the daemon's pid, not the starter's. The starter is its child, so its pid has to
        // be read from the events file.
        fake = fork();
        if (fake == 0) {
            // Set after the fork, so the test process keeps its own environment and only the
            // daemon and what inherits from it see this configuration.
            setenv("VORAX_CONFIG", config.c_str(), 1);
            std::vector<char*> av;
            for (std::string& a : args)
                av.push_back(&a[0]);
            av.push_back(nullptr);
            execv(helperPath().c_str(), av.data());
            // Reached only when execv fails. _exit keeps the forked copy from going on with the
            // test run or flushing the parent's buffered output a second time.
            _exit(127);
        }
    }
    // Starts a daemon without a step and returns once the events file names the starter, so
    // starterPid can be used by the calls that follow.
    void startIdle(const std::string& coreDir = "")
    {
        startFake("", coreDir);
        ASSERT_TRUE(wait_for([&] { return read_file(events).find("129 pid=") != std::string::npos; }, 10000))
            << read_file(events);
        std::string text = read_file(events);
        // The 8 skips the marker itself: "129 pid=4711" yields 4711, as atoi stops at the first
        // character that is no digit.
        starterPid = std::atoi(text.substr(text.find("129 pid=") + 8).c_str());
        ASSERT_GT(starterPid, 0);
    }
    std::string logOf(pid_t pid) const { return dir + "/StarterLog." + std::to_string(pid); }
    // The starter is this case's (its command line names the case's
    // directory), never a process that took its pid after it ended.
    bool signalStarter(int sig) const { return signal_if_command_has(starterPid, comm, sig); }

    std::string dir, comm, config, mailLog, events;
    pid_t fake = -1;
    pid_t starterPid = -1;
};

TEST_F(StarterProgram, OptionsAndTheirExitCodes)
{
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // Where -c is given it names the configured directory, so these cases cannot end with 9, the
    // code for a differing directory.
    const std::vector<Case> cases = {
        {{"-c", "COMMDIR"}, 2},                 // no -p
        {{"-p", "194x", "-c", "COMMDIR"}, 3},   // not a number
        {{"-p", "195", "-c", "COMMDIR"}, 4},    // another protocol
        {{"-pz"}, 5},                           // a three-letter option
        {{"-p", "194", "-q"}, 5},               // an unknown option
        {{"-v"}, 1},                            // the version line
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            if (a == "COMMDIR")
                a = comm;
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        ProgramResult r = runStarter(args);
        EXPECT_EQ(r.exitCode(), c.code);
        if (args[0] == "-v") {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(r.out.rfind("Vorax_starter", 0), 0u) << r.out;
        }
    }
}

TEST_F(StarterProgram, OtherCommunicationDirectoryExits9AndMailsTheAdministrators)
{
    // 194 is the protocol number the starter accepts, so the directory is all that is left to
    // object to.
    ProgramResult r = runStarter({"-p", "194", "-c", dir + "/elsewhere"});
    EXPECT_EQ(r.exitCode(), 9);
    ASSERT_TRUE(wait_for([&] { return !read_file(mailLog).empty(); }, 5000));
    std::string mail = read_file(mailLog);
    EXPECT_NE(mail.find("Vorlane Problem"), std::string::npos) << mail;
    EXPECT_NE(mail.find("admin1"), std::string::npos);
    EXPECT_NE(mail.find("admin2"), std::string::npos);
    EXPECT_NE(mail.find("is inconsistent with the communication directory, \"" + comm + "\""), std::string::npos);
}

// The orphan is taken by this process, a child subreaper, as by one above
// the execution daemon: its new parent is neither the daemon nor init.
TEST_F(StarterProgram, IdleStarterWhoseParentDiesEndsAndRemovesItsLog)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The subreaper setting belongs to the whole process. The destructor clears it even when an
    // ASSERT leaves the case early, so later cases do not inherit orphans.
    struct Reaper {
        ~Reaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } reaper;
    startIdle();
    // The log must be seen to exist first; otherwise its absence at the end would not show that it
    // was removed.
    ASSERT_TRUE(wait_for([&] { return !read_file(logOf(starterPid)).empty(); }, 5000));
    EXPECT_NE(read_file(logOf(starterPid)).find("STARTER starting up"), std::string::npos);
    kill(fake, SIGKILL);
    waitpid(fake, nullptr, 0);
    // The pid is reaped and may be reused, so TearDown must not signal it.
    fake = -1;
    ASSERT_TRUE(wait_for([&] { return !alive(starterPid); }, 8000)) << "the orphaned starter is still running";
    int status = -1;
    // This works only because the orphan was handed to this process. Until this call it stays a
    // zombie, which alive() already reports as ended.
    EXPECT_EQ(waitpid(starterPid, &status, 0), starterPid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st;
    EXPECT_NE(stat(logOf(starterPid).c_str(), &st), 0) << "the log is removed";
}

TEST_F(StarterProgram, SigtermEndsAnIdleStarterAndRemovesItsLog)
{
    startIdle();
    ASSERT_TRUE(wait_for([&] { return !read_file(logOf(starterPid)).empty(); }, 5000));
    // Orders that need a step do nothing to an idle starter.
    for (int sig : {SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT})
        EXPECT_TRUE(signalStarter(sig)) << sig;
    // Gives a wrong reaction time to show. SIGUSR1 and SIGUSR2 would by default end the process,
    // so being alive afterwards means the starter deals with them itself.
    usleep(200000);
    EXPECT_TRUE(alive(starterPid));
    EXPECT_TRUE(signalStarter(SIGTERM));
    ASSERT_TRUE(wait_for([&] { return !alive(starterPid); }, 5000));
    struct stat st;
    EXPECT_NE(stat(logOf(starterPid).c_str(), &st), 0);
}

// SIGHUP rereads the configuration of an idle starter under the
// configuration lock; a crash is logged before the core is written into
// the core directory.
TEST_F(StarterProgram, AnIdleStarterRereadsOnSighupAndLogsItsCrash)
{
    // Appended before startIdle so that the starter has the setting from its start.
    std::ofstream(config, std::ios::app) << "STARTER_DEBUG = D_LOCKING\n";
    std::string cores = dir + "/cores";
    mkdir(cores.c_str(), 0777);
    startIdle(cores);
    std::string log = logOf(starterPid);
    ASSERT_TRUE(wait_for([&] { return read_file(log).find("STARTER starting up") != std::string::npos; }, 5000));
    ASSERT_TRUE(signalStarter(SIGHUP));
    ASSERT_TRUE(wait_for([&] { return read_file(log).find("STARTER reconfig ***") != std::string::npos; }, 5000))
        << read_file(log);
    std::string text = read_file(log);
    size_t got = text.find("Starter::handleSighup: Got Configuration write lock");
    size_t unlocked = text.find("LOCK: Starter::handleSighup: Unlocked Configuration");
    // find returns npos, the largest size_t, for a missing text, and that would satisfy the
    // "reconfig before unlocked" comparison below. Hence both positions are first checked to
    // exist.
    EXPECT_NE(got, std::string::npos) << text;
    EXPECT_NE(unlocked, std::string::npos) << text;
    // The expected order is lock, reread, unlock, which places the reread inside the lock.
    EXPECT_LT(got, text.find("STARTER reconfig ***"));
    EXPECT_LT(text.find("STARTER reconfig ***"), unlocked);
    ASSERT_TRUE(signalStarter(SIGSEGV));
    ASSERT_TRUE(wait_for([&] { return !alive(starterPid); }, 5000));
    // Unlike after SIGTERM, the log is still there after a crash and can be read.
    EXPECT_NE(read_file(log).find("SIGNAL 11 .. performing coredump to /tmp.\n"), std::string::npos) << read_file(log);
}

// A step the daemon does not know, and one that comes without its nodes,
// end the starter with 7.
TEST_F(StarterProgram, StepTheDaemonDoesNotKnowOrGivesIncompleteEndsTheStarterWith7)
{
    // Each case holds the extra daemon options and the line the starter must log. The exit code is
    // 7 in both, so only the log tells them apart.
    const struct {
        const char* name;
        std::vector<std::string> more;
        const char* logged;
    } cases[] = {
        {"unknown step", {}, "Cannot receive job data from Startd. Exiting"},
        {"no nodes", {"--user", "nobody", "--uid", "65534", "--gid", "65534", "--nonodes"},
         "Incomplete job data received from Startd. Exiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the "starter exit=" line of the previous round would end the wait at once.
        unlink(events.c_str());
        startFake("node1.example.com.7.0", "", c.more);
        ASSERT_TRUE(wait_for([&] { return read_file(events).find("starter exit=") != std::string::npos; }, 10000))
            << read_file(events);
        std::string text = read_file(events);
        EXPECT_NE(text.find("88 step=node1.example.com.7.0"), std::string::npos) << text;
        EXPECT_NE(text.find("starter exit=7"), std::string::npos) << text;
        int pid = 0;
        // The marker is 12 characters long, so "spawned pid=4711" yields 4711. If it is missing,
        // pid stays 0 and the log check is made on StarterLog.0.
        if (text.find("spawned pid=") != std::string::npos)
            pid = std::atoi(text.substr(text.find("spawned pid=") + 12).c_str());
        EXPECT_NE(read_file(logOf(pid)).find(c.logged), std::string::npos) << read_file(logOf(pid));
        kill(fake, SIGKILL);
        waitpid(fake, nullptr, 0);
        fake = -1;
    }
}

TEST_F(StarterProgram, SocketOfTheStarterIsClosedToOtherUsers)
{
    startIdle();
    std::string path = StarterProtocol::starterCommandPath(comm, starterPid);
    ASSERT_TRUE(wait_for([&] {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode also carries for a socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    struct passwd* pw = getpwnam("nobody");
    if (!pw || getuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    // Privileges are dropped in a child because setuid by root cannot be undone, and the test
    // process still needs its own.
    pid_t c = fork();
    if (c == 0) {
        // The group goes first: once the user is changed, the process may no longer change its
        // group. Exit code 3 keeps a failed change apart from a refused connection.
        if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
            _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        // Connecting to a Unix socket needs write permission on its file, which mode 0600 gives to
        // the owner alone. The child exits with 0 if it got through and 1 if it was refused.
        _exit(connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(c, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "another user cannot connect";
    EXPECT_TRUE(alive(starterPid));
}

}  // namespace
