// Process-object defaults, listener descriptors, the command table, the
// set-up hooks' base behaviour and the administrative identity.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config_dir.h"
#include "file_text.h"
#include "foundation/log/kw_printer.h"
#include "log_capture.h"

#include "kwapi/config/config_store.h"
#include "kwapi/trans/command_driver.h"
#include "foundation/wire/connection_socket.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "records/machine/machine.h"
#include "free_port.h"

namespace {

// A notice that is never answered and always sent again.
class BareNotice : public OutboundTransAction {
public:
    BareNotice() : OutboundTransAction(CMD_CMtimeout, KW_SOCK_STREAM) {}
    // There is no payload and no reply to read: ending the record is the whole command, and its
    // result is left in status.
    void do_command() override { status = stream->endofrecord(TRUE); }
};

class Noop : public InboundTransAction {
public:
    // No table test dispatches a command, so this type only gives CommandDriver something to
    // instantiate.
    Noop(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {}
};

TEST(ListenInfo, IdentityIsBuiltOnceFromThePort)
{
    InetListenInfo li;
    EXPECT_EQ(li.port, 0);
    EXPECT_EQ(li.descriptor, -1);
    EXPECT_EQ(li.serviceName, nullptr);
    li.port = 9612;
    // The first call fixes the text: 9612 is formatted here, so moving the port to 9614 no longer
    // shows in the identity.
    EXPECT_STREQ(li.identity()->chars(), "port 9612");
    li.port = 9614;
    EXPECT_STREQ(li.identity()->chars(), "port 9612");

    InetListenInfo named;
    // An ident set beforehand wins over the port: the text stays "collector" and port 1 does not
    // appear.
    named.ident = "collector";
    named.port = 1;
    EXPECT_STREQ(named.identity()->chars(), "collector");
    named.serviceName = strdup("NegotiatorCollectorService");   // freed by the destructor

    UnixListenInfo ul;
    EXPECT_EQ(ul.path, nullptr);
    ul.close();   // no socket: nothing happens
}

TEST(CommandTable, RegistrationsAndBounds)
{
    CommandTable t;
    // This is only a lower bound, but code 189 + 1000 below must still fall outside the table; one
    // grown past 1189 entries would need a larger code there.
    EXPECT_GE(t.size(), 189);
    EXPECT_EQ(t.registerCommand(0, "EOT", &CommandDriver<Noop>::run), 0) << "code 0 is never registered";
    EXPECT_EQ(t.lookup(0), nullptr);
    EXPECT_EQ(t.registerCommand(189 + 1000, "x", &CommandDriver<Noop>::run), 0);
    EXPECT_EQ(t.registerCommand(-3, "x", &CommandDriver<Noop>::run), 0);
    EXPECT_EQ(t.registerCommand(21, "CleanMachCmd", &CommandDriver<Noop>::run), 1);
    EXPECT_EQ(t.registerCommand(21, "CleanMachCmd", &CommandDriver<Noop>::run), 1);
    // Both registrations of code 21 answer 1, yet the count is of occupied codes rather than of
    // calls, so it stays at 1.
    EXPECT_EQ(t.count(), 1);
    ASSERT_NE(t.lookup(21), nullptr);
    EXPECT_STREQ(t.lookup(21)->name.chars(), "CleanMachCmd");
    // A code in range without an entry and a code far out of range (100000) both give null, so one
    // null check covers both.
    EXPECT_EQ(t.lookup(22), nullptr);
    EXPECT_EQ(t.lookup(100000), nullptr);
}

// The class a code is registered with is what a walk of the table reads;
// registering without one leaves the code unclassified.
TEST(CommandTable, EachCodeCarriesItsPrivilegeClass)
{
    CommandTable t;
    // Keep the rows in ascending order of code: the loop over codes() below compares by position,
    // not by looking the code up here.
    const struct {
        int code;
        const CommandPrivilege* who;   // null: registered without a class
        const char* name;
    } regs[] = {{5, nullptr, "UNCLASSIFIED"},
                {6, &CommandPrivilege::DAEMON_ONLY_FROM_CM, "DAEMON_ONLY_FROM_CM"},
                {24, &CommandPrivilege::DAEMON_ONLY_FROM_SCHEDD, "DAEMON_ONLY_FROM_SCHEDD"},
                {27, &CommandPrivilege::DAEMON_ONLY_FROM_CLUSTER, "DAEMON_ONLY_FROM_CLUSTER"},
                {59, &CommandPrivilege::DAEMON_ONLY_ANY_HOST, "DAEMON_ONLY_ANY_HOST"},
                {63, &CommandPrivilege::DAEMON_ONLY_LOCAL, "DAEMON_ONLY_LOCAL"},
                {71, &CommandPrivilege::USER_REQUEST, "USER_REQUEST"},
                {118, &CommandPrivilege::QUERY, "QUERY"}};
    for (const auto& r : regs) {
        // The call without a class must stay a separate branch: it is what leaves code 5 as
        // UNCLASSIFIED.
        int ok = r.who ? t.registerCommand(r.code, "c", &CommandDriver<Noop>::run, *r.who)
                       : t.registerCommand(r.code, "c", &CommandDriver<Noop>::run);
        EXPECT_EQ(ok, 1) << r.code;
    }
    // Registering again replaces the class with the entry.
    EXPECT_EQ(t.registerCommand(118, "c", &CommandDriver<Noop>::run, CommandPrivilege::QUERY), 1);
    std::vector<int> codes = t.codes();
    // Eight rows and nine registrations, 118 having been registered twice, must give eight codes.
    // The assertion stops the test before the loop could index past regs.
    ASSERT_EQ(codes.size(), sizeof(regs) / sizeof(regs[0]));
    for (size_t i = 0; i < codes.size(); i++) {
        EXPECT_EQ(codes[i], regs[i].code) << "ascending order";
        ASSERT_NE(t.lookup(codes[i]), nullptr);
        EXPECT_STREQ(t.lookup(codes[i])->privilege.name(), regs[i].name) << codes[i];
    }
    EXPECT_EQ(t.lookup(5)->privilege, CommandPrivilege::UNCLASSIFIED);
    EXPECT_NE(t.lookup(6)->privilege, t.lookup(24)->privilege) << "the peer rule is part of the class";
}

class PlainDaemon : public KwNetProcess {};

TEST(KwNetProcess, DefaultsAndBuiltInCommands)
{
    PlainDaemon d;
    d.initCommandTable();
    // The master's log orders, from this machine's daemons only.
    for (int code : {111, 112, 170}) {
        ASSERT_NE(d.commandTable()->lookup(code), nullptr) << code;
        EXPECT_EQ(d.commandTable()->lookup(code)->privilege, CommandPrivilege::DAEMON_ONLY_LOCAL) << code;
    }
    // The three log orders above are the whole built-in set. A new built-in command changes this
    // number and needs its own privilege check.
    EXPECT_EQ(d.commandTable()->count(), 3);
    EXPECT_EQ(d.statusUpdateAck(7, nullptr), 7);
    EXPECT_EQ(d.netprocessDgramPort(), 0);
    EXPECT_EQ(d.netprocessUnixDgramPath(), nullptr);
    // The two ports say "none" differently: the datagram port is 0, the stream port is negative.
    EXPECT_LT(d.netprocessStreamPort(), 0) << "no stream listener until one is configured";
    EXPECT_EQ(d.switchTableIndex(), 0);
    EXPECT_EQ(d.get_reconfig_adapters(), 0);
    EXPECT_EQ(d.get_dynamic_adapters(), 0);
    // The communication directory is taken on first use, and asked again
    // while it is empty.
    EXPECT_STREQ(d.commDirectory()->chars(), "");
    d.setCommSetting("/var/vorax/comm");
    EXPECT_STREQ(d.commDirectory()->chars(), "/var/vorax/comm");
    d.setCommSetting("/elsewhere");
    EXPECT_STREQ(d.commDirectory()->chars(), "/var/vorax/comm");
    // The system lets no process catch SIGKILL, so registering it has to fail, while SIGHUP can be
    // handled.
    EXPECT_EQ(d.registerSignal(SIGKILL), -1);
    EXPECT_EQ(d.registerSignal(SIGHUP), 0);
}

// A daemon that records the recovery hook's calls.
class RecoveringDaemon : public KwNetProcess {
public:
    void cmRecovery(string cm, int seconds) override
    {
        std::lock_guard<std::mutex> g(m);
        // The name is copied into a std::string because the cm parameter ends with this call.
        calls.push_back({cm.chars(), seconds});
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return calls.size();
    }
    // Guards calls, which the queue's failures fill while the test thread polls. Code that reads
    // calls directly takes this lock too, as the test does before looking at calls[0].
    std::mutex m;
    std::vector<std::pair<std::string, int>> calls;
};

TEST(KwNetProcess, CmChangeTurnsEveryQueueToTheCentralManagerOnItsOwnPort)
{
    PlainDaemon d;
    // All four queues start at cm1 with different ports, so that a change of host which also
    // touched a port, or reached a queue d was not given, would show.
    MachineQueue neg(MachineQueue::STREAM_QUEUE, "cm1", "", 9614);
    MachineQueue col(MachineQueue::STREAM_QUEUE, "cm1", "", 9613);
    MachineQueue other(MachineQueue::STREAM_QUEUE, "cm1", "", 9999);
    MachineQueue unrelated(MachineQueue::STREAM_QUEUE, "cm1", "", 9605);
    d.setNegotiatorQueue(&neg);
    d.setCollectorQueue(&col);
    d.followCentralManager(&other);
    d.followCentralManager(&other);   // once is enough
    EXPECT_STREQ(d.centralManager().chars(), "");
    d.cmChange(string("cm2"));
    EXPECT_STREQ(d.centralManager().chars(), "cm2");
    for (MachineQueue* q : {&neg, &col, &other}) EXPECT_STREQ(q->destName().chars(), "cm2");
    EXPECT_EQ(neg.port(), 9614);
    EXPECT_EQ(col.port(), 9613);
    EXPECT_EQ(other.port(), 9999);
    // This queue was never handed to d, so the same starting host does not make it follow the
    // change.
    EXPECT_STREQ(unrelated.destName().chars(), "cm1");
    // The queues are declared after d and so are destroyed before it; they are shut down here
    // while all of them still exist.
    for (MachineQueue* q : {&neg, &col, &other, &unrelated}) q->shutdown();
}

TEST(KwNetProcess, ASilentCentralManagerCallsTheRecoveryHookOncePerThreshold)
{
    // Zeros count as unset and give 300 and 1800; the values 1 and 2 come back as they are.
    EXPECT_EQ(KwNetProcess::cmTimesFor(0, 0), std::make_pair(300, 1800));
    EXPECT_EQ(KwNetProcess::cmTimesFor(1, 2), std::make_pair(1, 2));
    RecoveringDaemon d;
    d.cmTimeoutSeconds = 1;
    // Nothing listens on the port: every attempt fails at once, every
    // 50 ms.
    int port = free_loopback_port();
    MachineQueue* q = new MachineQueue(MachineQueue::STREAM_QUEUE, "127.0.0.1", "127.0.0.1", port);
    // With both bounds equal the wait between attempts does not grow, which keeps the failures
    // evenly spaced.
    q->setBackoff(50, 50);
    // At 50 ms each, 1000 attempts last about 50 s. The test needs some 7 s at most, so the notice
    // is not given up while calls are being counted.
    q->setRetryLimit(1000);
    d.setNegotiatorQueue(q);
    Machine* m = Machine::get_machine("127.0.0.1");
    q->enQueue(new BareNotice(), m);
    auto start = std::chrono::steady_clock::now();
    // Polls for up to 250 x 20 ms = 5 s and leaves the loop soon after the first call, before a
    // second one is due.
    for (int i = 0; i < 250 && d.count() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(d.count(), 1u) << "not called past the threshold";
    auto first = std::chrono::steady_clock::now() - start;
    // The hook gets whole seconds and the silence must exceed the threshold of 1, so 2 is the
    // first value that qualifies.
    EXPECT_GE(first, std::chrono::seconds(2)) << "called before the silence passed the threshold";
    {
        std::lock_guard<std::mutex> g(d.m);
        EXPECT_EQ(d.calls[0].first, "127.0.0.1");
        EXPECT_GT(d.calls[0].second, 1);
    }
    // Some 40 more failures in the next two seconds: at most two calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    size_t later = d.count();
    EXPECT_GE(later, 2u);
    // One earlier call plus at most two in this window makes 3; a hook run for each failure would
    // have added about 40.
    EXPECT_LE(later, 3u);
    // A change of central manager starts the count again.
    d.cmChange(string("127.0.0.1"));
    // The new name equals the old one, yet the silence is counted from zero again: cmChange itself
    // resets it, not a difference in the name.
    EXPECT_EQ(q->unreachableSeconds(), 0);
    // The queue's failures call into d, so the queue is stopped and deleted while d is still
    // alive.
    q->shutdown();
    delete q;
    if (m) m->rel_ref("test");
}

TEST(KwNetProcess, PathPermissionsAreCheckedAgainstOwnerAndMode)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    PlainDaemon d;
    std::string dir = make_temp_dir("vorax-perm");
    struct Case {
        const char* name;
        mode_t mode;      // of the file made
        uid_t owner;
        unsigned int allowed;
        int expected;
    };
    // The allowed mode is a ceiling, not an exact value: 0600 passes under 0644 because it adds no
    // bit, while 0640 under 0600 adds 0040 and 0602 under 0644 adds 0002, so both fail.
    const Case cases[] = {
        {"exact", 0600, 0, 0600, 0},          {"narrower", 0600, 0, 0644, 0},
        {"group reads", 0640, 0, 0600, -1},   {"others write", 0602, 0, 0644, -1},
        {"allowed group", 0640, 0, 0640, 0},  {"other owner", 0600, 65534, 0600, -1},
    };
    LogCapture log(D_ALWAYS);
    for (const Case& c : cases) {
        std::string path = dir + "/" + c.name;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // open cuts its mode by the umask (0602 under 022 would become 0600), so the mode under
        // test is set explicitly.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        EXPECT_EQ(d.check_path_permissions(string(path.c_str()), 0, c.allowed), c.expected) << c.name;
        unlink(path.c_str());
    }
    std::string target = dir + "/target", link = dir + "/link";
    close(open(target.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The target belongs to root with mode 0600 and would pass by itself, so the refusal can only
    // come from the link.
    EXPECT_EQ(d.check_path_permissions(string(link.c_str()), 0, 0600), -1) << "a link is never taken";
    EXPECT_EQ(d.check_path_permissions(string((dir + "/missing").c_str()), 0, 0600), -1);
    // The same message covers every kind of refusal: three rows of the table, the link and the
    // missing file make 5.
    EXPECT_EQ(log.count("must be owned by uid 0"), 5);
    unlink(link.c_str());
    unlink(target.c_str());
    rmdir(dir.c_str());
}

TEST(KwNetProcess, AdministrativeAccountIsPrivilegedAndCanBeTaken)
{
    PlainDaemon d;
    EXPECT_EQ(d.adminUid(), -1);
    EXPECT_EQ(d.setAdminEffectiveIds(), -1) << "no account configured";
    EXPECT_EQ(d.privilegedUid(0), 1);
    EXPECT_EQ(d.privilegedUid(geteuid()), 1);
    // Without an administrative account only root and the process's own effective user are
    // privileged, so 65534 counts only when the test itself runs under it.
    EXPECT_EQ(d.privilegedUid(65534), geteuid() == 65534 ? 1 : 0);

    d.setAdminAccount("nobody");
    // These values come from the host's account database: the test expects nobody to have uid and
    // gid 65534 and the home /nonexistent.
    EXPECT_EQ(d.adminUid(), 65534);
    EXPECT_EQ(d.adminGid(), 65534);
    EXPECT_STREQ(d.adminHomeDirectory().chars(), "/nonexistent");
    EXPECT_FALSE(d.adminGroupName().empty());
    EXPECT_EQ(d.privilegedUid(65534), 1);
    EXPECT_EQ(d.privilegedUid(12345), 0);
    uid_t before = geteuid();
    EXPECT_EQ(d.init_userid(), 0);
    EXPECT_EQ(geteuid(), before) << "init_userid itself switches nothing";
    if (geteuid() == 0) {
        // The switch changes the ids of the whole process, so a child makes it and reports through
        // its exit status. _exit keeps the child from running the test program's own exit
        // handling.
        pid_t pid = fork();
        if (pid == 0) _exit(d.setAdminEffectiveIds() == 0 && geteuid() == 65534 && getegid() == 65534 ? 0 : 1);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }

    LogCapture log(D_ALWAYS);
    d.setAdminAccount("no-such-vorax-user");
    // A failed lookup also drops the account set before: the uid goes back to -1 instead of
    // staying 65534.
    EXPECT_EQ(d.adminUid(), -1);
    EXPECT_EQ(log.count("no-such-vorax-user given by VORAX_USER is not a user"), 1);
}

// The effective-user switches pair up and nest: each unsetEuid undoes its
// own setEuid only, and a setEuid that found the user already in place
// switches nothing back.
TEST(NetProcess, EffectiveUserSwitchesNest)
{
    uid_t own = geteuid();
    EXPECT_EQ(NetProcess::unsetEuid(), 0) << "nothing to undo";
    // Switching to the user already in place still counts as a level, which the unsetEuid below
    // takes off without changing the user.
    EXPECT_EQ(NetProcess::setEuid(own), 0);
    EXPECT_EQ(NetProcess::unsetEuid(), 0);
    EXPECT_EQ(geteuid(), own);
    if (own != 0) return;
    // The switches act on the whole process: run them in a child.
    pid_t pid = fork();
    if (pid == 0) {
        // Traced from root, the three sets give 65534, 0 and 0, the last changing nothing. The
        // three unsets then give 0, 65534 and 0: the first removes only the empty level, so the
        // user changes at the second.
        int ok = NetProcess::setEuid(65534) == 0 && geteuid() == 65534;
        ok = ok && NetProcess::setEuid(0) == 0 && geteuid() == 0;
        ok = ok && NetProcess::setEuid(0) == 0 && geteuid() == 0;
        ok = ok && NetProcess::unsetEuid() == 0 && geteuid() == 0;
        ok = ok && NetProcess::unsetEuid() == 0 && geteuid() == 65534;
        ok = ok && NetProcess::unsetEuid() == 0 && geteuid() == 0;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

class LoggingDaemon : public KwNetProcess {
public:
    std::string path;
    int inits = 0;
    void form_logfilename(string& name) override { name = path.c_str(); }
    // init_printer hands this running count back, so the test can tell a first run (1) from a
    // second (2), and inits staying 0 shows that the hook was not reached.
    int init_log() override { return ++inits; }
};

TEST(KwNetProcess, InitPrinterOpensTheNamedLogOnceThenRunsInitLog)
{
    // init_printer replaces the process-wide default printer, so a reference to the old one is
    // held until it is put back at the end.
    Printer* saved = Printer::acquireDefPrinter();
    std::string dir = make_temp_dir("vorax-printer");
    LoggingDaemon d;
    d.path = dir + "/DaemonLog";
    // With no umask the file's mode is the one the log asked for; under the common 022 a request
    // for 0666 would also end as 0644.
    mode_t old = umask(0);
    EXPECT_EQ(d.init_printer(KW_PRINTER_DAEMON_LOG), 1);
    umask(old);
    Printer* first = Printer::defPrinter();
    ASSERT_NE(first->printerObj(), nullptr);
    EXPECT_EQ(std::string(first->printerObj()->getName()), d.path);
    struct stat st;
    ASSERT_EQ(stat(d.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Again (a reconfiguration): the open log is kept.
    EXPECT_EQ(d.init_printer(KW_PRINTER_DAEMON_LOG), 2);
    EXPECT_EQ(Printer::defPrinter(), first);
    // A log that cannot be opened leaves the printer as it was.
    LoggingDaemon bad;
    // Missing parent directories make the open fail for root too, which a mode without write
    // permission would not.
    bad.path = dir + "/no/such/dir/Log";
    EXPECT_EQ(bad.init_printer(KW_PRINTER_DAEMON_LOG), -1);
    EXPECT_EQ(bad.inits, 0);
    EXPECT_EQ(Printer::defPrinter(), first);
    // The old printer becomes the default again before the reference taken at the start is given
    // back.
    Printer::setDefPrinter(saved);
    if (saved != nullptr) saved->rel_ref(nullptr);
    unlink(d.path.c_str());
    rmdir(dir.c_str());
}

class KeywordDaemon : public KwNetProcess {
public:
    // The stem forms the keywords and can stand inside them: DEMO gives DEMO_LOG, but also
    // MAX_DEMO_LOG and TRUNC_DEMO_LOG_ON_OPEN.
    explicit KeywordDaemon(const char* stem) { setLogKeywords(stem); }
};

class LogKeywords : public ConfigDir {
protected:
    void TearDown() override
    {
        load(ConfigStore::instance(), "");   // the process's store empty again
        ConfigDir::TearDown();
    }
};

// A daemon that names its keywords' stem reads its own and no other
// daemon's; unset keywords give the defaults; without a stem the base's
// hooks answer as before.
TEST_F(LogKeywords, TheLogHooksReadTheKeywordsOfTheirStem)
{
    // 5000000000 does not fit in 32 bits, so the size must stay a long all the way. OTHER_LOG
    // belongs to no stem used here and must not turn up in any answer.
    ASSERT_TRUE(load(ConfigStore::instance(),
                     "DEMO_LOG = /tmp/DemoLog\nDEMO_DEBUG = D_FULLDEBUG\nMAX_DEMO_LOG = 5000000000\n"
                     "DEMO_LOG_BUFFER_SIZE = 4096\nTRUNC_DEMO_LOG_ON_OPEN = true\nOTHER_LOG = /tmp/OtherLog\n"));
    KeywordDaemon demo("DEMO"), unset("UNSET");
    PlainDaemon plain;
    struct Case {
        KwNetProcess* daemon;
        const char* file;
        const char* flags;   // null: none
        // A stem without keywords gives a maximum of 67108864 bytes (64 x 1024 x 1024), while a
        // daemon without a stem gives 0.
        long maxSize, bufferSize;
        int truncate;
    } cases[] = {
        {&demo, "/tmp/DemoLog", "D_FULLDEBUG", 5000000000L, 4096, 1},
        {&unset, "", "", 67108864L, 0, 0},
        {&plain, "", nullptr, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        // Starts non-empty so that the rows expecting "" show that the hook really wrote the name.
        string name = "x";
        c.daemon->form_logfilename(name);
        EXPECT_STREQ(name.chars(), c.file);
        // EXPECT_STREQ tells null from "", which is the difference between the plain daemon and
        // the one with unset keywords.
        EXPECT_STREQ(c.daemon->get_debugflags(), c.flags);
        EXPECT_EQ(c.daemon->get_max_log_size(), c.maxSize);
        EXPECT_EQ(c.daemon->get_max_logbuffer_size(), c.bufferSize);
        EXPECT_EQ(c.daemon->get_trunc_on_open(), c.truncate);
    }
}

// Global because the bind hook is a bare function pointer that receives only the path.
std::string g_socket_link_target;

void swap_in_link(const char* path)
{
    unlink(path);
    // Without the link the round would pass while testing nothing, so a failed swap ends the
    // program.
    if (symlink(g_socket_link_target.c_str(), path) != 0) std::abort();
}

// The starter's socket in COMM, which the administrative account may
// write: a link there, planted or swapped in right after the bind, does
// not make root give its target away or open it up.
TEST(NetProcess, TheUnixSocketGetsItsOwnerAndModeWithoutFollowingALink)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/vorax-usock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string target = dir + "/precious", path = dir + "/starter.sock";
    int tf = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(tf, 0);
    close(tf);
    // Owner root and mode 0640 differ from what the socket gets (uid 1, 0600), so a change that
    // went through the link would show on the target.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    g_socket_link_target = target;
    const uid_t owner = 1;   // the job's user
    for (bool swapAfterBind : {false, true}) {
        // Clears what the previous round left at the path; in the first round there is nothing to
        // remove and the failure does not matter.
        unlink(path.c_str());
        if (swapAfterBind)
            kw_unix_set_bind_hook(&swap_in_link);
        else
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        int fd = -1;
        int rc = NetProcess::openUnixSocket(string(path.c_str()), owner, owner, fd);
        // The hook is process-wide, so it is cleared before any assertion can leave the test and
        // pass it on to later ones.
        kw_unix_set_bind_hook(nullptr);
        ASSERT_EQ(rc, 0) << swapAfterBind << ": " << std::strerror(errno);
        struct stat t, s;
        ASSERT_EQ(lstat(target.c_str(), &t), 0);
        EXPECT_EQ(t.st_uid, 0u) << swapAfterBind;
        EXPECT_EQ(t.st_mode & 07777, 0640u) << swapAfterBind;
        // lstat describes the path itself, so a link left there would be reported as a link and
        // fail the socket check.
        ASSERT_EQ(lstat(path.c_str(), &s), 0);
        EXPECT_TRUE(S_ISSOCK(s.st_mode)) << swapAfterBind;
        EXPECT_EQ(s.st_uid, owner) << swapAfterBind;
        EXPECT_EQ(s.st_mode & 0777, 0600u) << swapAfterBind;
        string err;
        // Owner and mode alone do not show that the path leads to a listening socket; a connection
        // does.
        int c = kw_unix_connect(path.c_str(), 1000, err);
        EXPECT_GE(c, 0) << err.chars();
        if (c >= 0) close(c);
        close(fd);
    }
    // The directory still holds the target and the last round's socket, so it is removed with its
    // contents.
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

}  // namespace
