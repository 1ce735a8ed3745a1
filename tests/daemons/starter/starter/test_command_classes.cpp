// Who may send the starter what. Every command of the starter's table has
// a class; the execution daemon's orders, sent by the step's own user on
// the child socket (the one socket that user can reach), are refused,
// logged and change nothing, while root's on the starter's own socket are
// served; the step's own reports are taken from its user.
#include "../starter_fixture.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/kw_single_net_process.h"
#include "kwapi/process/process.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_protocol.h"
#include "kwapi/trans/starter_protocol.h"
#include "kwapi/trans/trans_action.h"
#include "log_capture.h"
#include "records/job/status.h"
#include "starter/starter.h"
#include "trans/starter_inbound_transaction.h"

namespace {

// A job manager that records the orders it gets instead of carrying them
// out.
class RecordingMgr : public SerialMgr {
public:
    explicit RecordingMgr(Job* j) : SerialMgr(j) {}
    void initiateExecOrder() override { orders.push_back("initiate"); }
    void vacateOrder() override { orders.push_back("vacate"); }
    void removeOrder() override { orders.push_back("remove"); }
    void rejectOrder(string&) override { orders.push_back("reject"); }
    void flushOrder() override { orders.push_back("flush"); }
    void killOrder() override { orders.push_back("kill"); }
    void suspendOrder() override { orders.push_back("suspend"); }
    void resumeOrder() override { orders.push_back("resume"); }
    void completeOrder() override { orders.push_back("complete"); }
    void updateTaskPids(int*, int count) override { orders.push_back("pids " + std::to_string(count)); }
    void processTaskStatus(unsigned int, unsigned int, string, int) override { orders.push_back("task status"); }
    void setMasterHostPort(string, int) override { orders.push_back("master port"); }
    void removeStep(string message) override { orders.push_back("remove step: " + std::string(message.chars())); }
    std::vector<std::string> orders;
};

// A transaction of the execution daemon to its starter: its route word.
class Order : public OutboundTransAction {
public:
    explicit Order(int code) : OutboundTransAction(code, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_STARTD;
        targetDaemon = KW_ROUTE_STARTER;
    }
    void do_command() override {}
};

// One transaction written as a daemon's queue writes it, with no thread of
// its own, from a child process; then the child waits until the starter
// has closed the connection. Its exit status: 0 sent and closed by the
// starter, 4 no connection, 5 the write failed, 6 the starter kept the
// connection open.
class Sender : public Process {
public:
    Sender(const std::string& path, int code, const std::vector<int>& ints, Element* record = nullptr)
        : path(path), code(code), ints(ints), record(record)
    {
    }

protected:
    int child_main() override
    {
        // The child starts with the default dispositions, and a refused
        // connection is closed under the sender's feet.
        signal(SIGPIPE, SIG_IGN);
        string err;
        int fd = kw_unix_connect(path.c_str(), 5000, err);
        if (fd < 0)
            return 4;
        Order order(code);
        unsigned int route = order.routeFlag();
        int version = KW_PROTOCOL_VERSION;
        KwStream out(new ConnectionSocket(fd), XDR_ENCODE);
        out.encode();
        int ok = xdr_u_int(out.xdr(), &route) && xdr_int(out.xdr(), &version);
        for (int v : ints)
            ok = ok && xdr_int(out.xdr(), &v);
        if (record)
            ok = ok && out.route(static_cast<Element* const&>(record));
        ok = ok && out.endofrecord(TRUE);
        ::shutdown(fd, SHUT_WR);
        struct pollfd pfd = {fd, POLLIN, 0};
        char buf[4096];
        for (;;) {
            if (poll(&pfd, 1, 5000) != 1)
                return 6;
            if (read(fd, buf, sizeof buf) <= 0)
                break;
        }
        return ok ? 0 : 5;
    }

private:
    std::string path;
    int code;
    std::vector<int> ints;
    Element* record;
};

class CommandClasses : public StarterFixture {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to own the sockets and to send as another user";
        struct passwd* pw = getpwnam("nobody");
        if (pw == nullptr)
            GTEST_SKIP() << "no user nobody to send as";
        userUid = pw->pw_uid;
        userGid = pw->pw_gid;
        StarterFixture::SetUp();
        chmod(dir.c_str(), 0755);
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "COMM = " << dir << "\n";
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
        // A refused connection is closed under the sender's feet.
        signal(SIGPIPE, SIG_IGN);
    }

    // Sends one transaction from a child process running as uid to the
    // socket at path while this process serves the starter's loop; returns
    // once the child has ended and the loop has nothing more to serve. The
    // loop's process manager reaps every child of this process, so the
    // sender is one of its processes and is waited for through its handle.
    void sendAs(uid_t uid, gid_t gid, const std::string& path, int code, const std::vector<int>& ints,
                Element* record = nullptr)
    {
        Sender sender(path, code, ints, record);
        if (uid != 0) {
            ASSERT_EQ(sender.setIds(uid, gid, nullptr), 0);
        }
        ASSERT_EQ(sender.forkOnly(nullptr), 0) << "the sender of " << code << " did not start";
        SingleThread& loop = SingleThread::instance();
        for (int i = 0; i < 400 && !sender.done(); ++i)
            loop.run_once(25);
        if (!sender.done())
            sender.kill(SIGKILL);
        ASSERT_TRUE(sender.done()) << "the sender of " << code << " did not end";
        int status = sender.waitStatus();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the sender of " << code << " failed with " << status;
        while (loop.run_once(0) > 0) {
        }
    }

    // The starter configured and holding a one-task job of the user.
    void holdStepOf(Starter& starter)
    {
        starter.config();
        starter.init_userid();
        makeJob(1, userUid);
        job->get_ref(nullptr);
        starter.job = job;
    }

    uid_t userUid = 0;
    gid_t userGid = 0;
};

// The names of the table, in table order, with their classes.
std::vector<std::pair<int, CommandPrivilege>> tableOf(Starter& starter)
{
    std::vector<std::pair<int, CommandPrivilege>> out;
    CommandTable* t = starter.commandTable();
    for (int code : t->codes())
        out.emplace_back(code, t->lookup(code)->privilege);
    return out;
}

TEST(StarterCommandTable, EveryCommandHasAClass)
{
    Starter starter(2);
    starter.initCommandTable();
    registerStarterCommands(&starter);
    std::vector<std::pair<int, CommandPrivilege>> table = tableOf(starter);
    // The starter's 18 and the library's log orders.
    EXPECT_EQ(table.size(), 21u);
    for (const auto& e : table)
        EXPECT_NE(e.second, CommandPrivilege::UNCLASSIFIED)
            << "code " << e.first << " (" << starter.commandTable()->lookup(e.first)->name.chars()
            << ") has no class";
}

TEST_F(CommandClasses, DaemonOrdersFromTheStepsUserAreRefusedAndRootsAreServed)
{
    LogCapture log(D_ALWAYS | D_STARTD | D_FULLDEBUG);
    // One row per daemon-only command: the body a daemon sends with it and
    // what the starter's job manager is left with once root's is served.
    struct Row {
        int code;
        std::vector<int> body;
        std::vector<std::string> served;
    };
    const std::vector<Row> rows = {
        {CMD_Ping, {}, {}},
        {CMD_SendJobStep, {}, {}},
        {CMD_JobLimit, {}, {}},
        {CMD_JobStepCmd, {}, {}},
        {CMD_InitiateExec, {}, {"initiate"}},
        {CMD_CompleteJob, {}, {"complete"}},
        {CMD_CkptOrder, {}, {}},
        {CMD_PreemptJob, {}, {}},
        {CMD_JobResume, {}, {}},
        {CMD_MoveSpoolJobs, {}, {}},
        {CMD_SendMasterPortCmd, {}, {}},
        {CMD_SendTaskStatusCmd, {1, 0, 0}, {"task status"}},
        {CMD_BinaryControlLog, {1}, {}},
        {CMD_BinaryControlSavelog, {0}, {}},
        {CMD_DumpLogs, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        log.clear();
        reportedStates().clear();
        // A starter of its own for each row: its refusals are logged once
        // per sender and minute.
        Starter starter(2);
        starter.config();   // reads the configuration; ends at the missing -p
        starter.init_userid();
        starter.initCommandTable();
        registerStarterCommands(&starter);
        makeJob(1, userUid);
        job->get_ref(nullptr);   // the starter's reference
        starter.job = job;
        RecordingMgr mgr(job);
        // This machine is the step's (a task status is taken from it).
        mgr.hostList.insert(string(static_cast<NetProcess&>(starter).hostName()));
        starter.jobMgr = &mgr;
        string msg;
        ASSERT_EQ(starter.childListenSocket(step, msg), 0) << msg.chars();
        ASSERT_EQ(starter.enableCommandSocket(msg), 0) << msg.chars();
        const CommandTableEntry* e = starter.commandTable()->lookup(r.code);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->privilege.kind, CommandPrivilege::KIND_DAEMON_ONLY);
        std::string name = e->name.chars();
        std::string served = "command " + name + " (" + std::to_string(r.code) + ") from";

        // The step's user on the child socket: refused before anything ran.
        sendAs(userUid, userGid, starter.childSocketPath().chars(), r.code, r.body);
        EXPECT_EQ(log.count(name + " (" + std::to_string(r.code) + ") is sent by daemons only"), 1);
        EXPECT_EQ(log.count("nobody@"), 1) << "the refusal names the sender";
        EXPECT_EQ(log.count(served), 0);
        EXPECT_TRUE(mgr.orders.empty());
        EXPECT_TRUE(reportedStates().empty());

        // Root on the starter's socket: served.
        sendAs(0, 0, starter.unixPath().chars(), r.code, r.body);
        EXPECT_EQ(log.count(served), 1);
        EXPECT_EQ(mgr.orders, r.served);

        starter.jobMgr = nullptr;
        job->rel_ref(nullptr);
        job = nullptr;
    }
}

// A task's end (168) counts only when a machine of the step reports it:
// a daemon of another machine (here: a host list without this machine,
// or none at all, as on a machine without the master task) is refused and
// nothing reaches the job manager.
TEST_F(CommandClasses, TaskStatusOnlyFromAMachineOfTheStep)
{
    LogCapture log(D_ALWAYS | D_STARTD | D_FULLDEBUG);
    // The host lists, "@" standing for this machine's name and "@@" for
    // its first part in another domain.
    struct Row {
        std::vector<std::string> hosts;
        bool served;
    };
    const std::vector<Row> rows = {
        {{}, false},
        {{"m9.example.com", "m8"}, false},
        {{"m9.example.com", "@@"}, true},
        {{"@"}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.hosts.size());
        log.clear();
        Starter starter(2);
        starter.config();
        starter.init_userid();
        starter.initCommandTable();
        registerStarterCommands(&starter);
        std::string local = static_cast<NetProcess&>(starter).hostName();
        makeJob(1, userUid);
        job->get_ref(nullptr);
        starter.job = job;
        RecordingMgr mgr(job);
        for (const std::string& h : r.hosts) {
            std::string name = h == "@" ? local : h == "@@" ? local.substr(0, local.find('.')) + ".other.example" : h;
            mgr.hostList.insert(string(name.c_str()));
        }
        starter.jobMgr = &mgr;
        string msg;
        ASSERT_EQ(starter.enableCommandSocket(msg), 0) << msg.chars();
        sendAs(0, 0, starter.unixPath().chars(), CMD_SendTaskStatusCmd, {3, SIGKILL, 0});
        EXPECT_EQ(mgr.orders, r.served ? std::vector<std::string>{"task status"} : std::vector<std::string>{});
        EXPECT_EQ(log.count("The status of task 3 from " + local + " is refused"), r.served ? 0 : 1);
        starter.jobMgr = nullptr;
        job->rel_ref(nullptr);
        job = nullptr;
    }
}

// The step's own processes reach the child socket as its user: their
// reports are served, and a job of the administrative account orders
// nothing there either.
TEST_F(CommandClasses, TheStepsReportsAreTakenFromItsUser)
{
    LogCapture log(D_ALWAYS | D_STARTD | D_FULLDEBUG, D_PERF_HI);
    Starter starter(2);
    starter.config();
    starter.init_userid();
    starter.initCommandTable();
    registerStarterCommands(&starter);
    makeJob(1, userUid);
    job->get_ref(nullptr);
    starter.job = job;
    RecordingMgr mgr(job);
    starter.jobMgr = &mgr;
    string msg;
    ASSERT_EQ(starter.childListenSocket(step, msg), 0) << msg.chars();
    std::string child = starter.childSocketPath().chars();

    sendAs(userUid, userGid, child, CMD_TaskInstancePidsUpdateCmd, {1, 4242});
    EXPECT_EQ(mgr.orders, std::vector<std::string>{"pids 1"});
    sendAs(userUid, userGid, child, CMD_StarterFailure, {4242, 0});
    EXPECT_EQ(log.count("Start-up failure reported by pid 4242, which is no process of the step; ignored."), 1);
    EXPECT_EQ(log.count("refused"), 0);

    // Root on the child socket is served an order (as before).
    sendAs(0, 0, child, CMD_CompleteJob, {});
    EXPECT_EQ(mgr.orders, (std::vector<std::string>{"pids 1", "complete"}));

    // Of the checkpoint reports, only a request is taken there: it is
    // granted at once to a step with a master task; what a checkpoint did
    // comes on the starter's own socket only.
    for (int event : {CkptUpdateData::REQUEST, CkptUpdateData::ENDED}) {
        CkptUpdateData* u = new CkptUpdateData();
        u->get_ref("test");
        u->stepId = step->id();
        u->event = event;
        sendAs(userUid, userGid, child, CMD_CkptUpdate, {}, u);
        u->rel_ref("test");
    }
    EXPECT_EQ(log.count("Checkpoint update (CKPT_END) on the child socket refused: only requests are taken there."), 1);
    EXPECT_EQ(log.count("Checkpoint update (CKPT_REQUEST) on the child socket refused"), 0);
    EXPECT_EQ(log.count("Cannot receive the checkpoint update"), 0);
    EXPECT_EQ(log.count(std::string("@@@ CkptUpdate ") + Starter::step_id.chars()), 2);

    starter.jobMgr = nullptr;
}

// The administrative account is privileged, but a job of it is still a
// job: its processes on the child socket order their starter nothing.
TEST_F(CommandClasses, AJobOfTheAdministrativeAccountOrdersNothingOnTheChildSocket)
{
    LogCapture log(D_ALWAYS | D_STARTD | D_FULLDEBUG);
    std::ofstream(dir + "/Vorax_config") << "COMM = " << dir << "\nVORAX_USER = nobody\n";
    ASSERT_NE(ConfigStore::instance().load((dir + "/Vorax_config").c_str(), 1), 0);
    Starter starter(2);
    starter.config();
    starter.init_userid();   // works as the administrative account from here
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(setegid(0), 0);
    ASSERT_EQ(starter.adminUid(), userUid);
    starter.initCommandTable();
    registerStarterCommands(&starter);
    makeJob(1, userUid);
    job->get_ref(nullptr);
    starter.job = job;
    RecordingMgr mgr(job);
    starter.jobMgr = &mgr;
    string msg;
    ASSERT_EQ(starter.childListenSocket(step, msg), 0) << msg.chars();

    sendAs(userUid, userGid, starter.childSocketPath().chars(), CMD_CompleteJob, {});
    EXPECT_EQ(log.count("CompleteJob (89) is sent only by a daemon of this machine"), 1);
    EXPECT_TRUE(mgr.orders.empty());
    // Its reports are still its own.
    sendAs(userUid, userGid, starter.childSocketPath().chars(), CMD_TaskInstancePidsUpdateCmd, {0});
    EXPECT_EQ(mgr.orders, std::vector<std::string>{"pids 0"});
    starter.jobMgr = nullptr;
}

// Who may act on the step: the authenticated identity decides, never the
// machine it came from.
TEST_F(CommandClasses, OnlyTheOwnerAnAdministratorOrADaemonMayActOnTheStep)
{
    Starter starter(2);
    holdStepOf(starter);
    kw_set_administrators(nullptr, 0);
    kw_add_administrator("operator");
    struct Case {
        const char* what;
        Identity::Source src;
        uid_t uid;
        const char* user;
        int may;
    };
    const std::vector<Case> cases = {
        {"the owner", Identity::PEERCRED, userUid, "nobody", 1},
        {"the owner from another machine", Identity::MUNGE, userUid, "nobody", 1},
        {"root", Identity::PEERCRED, 0, "root", 1},
        {"another user", Identity::PEERCRED, userUid + 1, "someone", 0},
        {"an administrator", Identity::MUNGE, userUid + 2, "operator", 1},
        {"nobody authenticated", Identity::NONE, userUid, "nobody", 0},
    };
    for (const Case& c : cases) {
        Identity who;
        if (c.src != Identity::NONE)
            who.set(c.src, c.uid, c.uid, c.user, c.src == Identity::MUNGE ? "elsewhere.example.com" : "localhost");
        EXPECT_EQ(starter.mayActOnStep(who), c.may) << c.what;
    }
    kw_set_administrators(nullptr, 0);
}

// The MPICH error notice: the message read is answered with 0 and handed
// to the job manager's removeStep, for the step's owner; anyone else is
// refused with nothing answered and nothing removed. A notice without its
// message is not answered either.
TEST_F(CommandClasses, AnMpichErrorNoticeRemovesTheStepWithItsMessage)
{
    Starter starter(2);
    holdStepOf(starter);
    RecordingMgr mgr(job);
    starter.jobMgr = &mgr;
    LogCapture log(D_ALWAYS);
    struct Case {
        const char* what;
        uid_t uid;
        const char* user;
        bool withMessage;
        int answered;       // the int answered, -1 none
        bool removed;
    } cases[] = {
        {"the owner", userUid, "nobody", true, 0, true},
        {"another user", userUid + 1, "someone", true, -1, false},
        {"the owner, no message", userUid, "nobody", false, -1, false},
    };
    for (const Case& c : cases) {
        mgr.orders.clear();
        datum req{nullptr, 0};
        {
            KwStream enc(&req, XDR_ENCODE);
            string text("task 3 failed");
            if (c.withMessage) {
                ASSERT_TRUE(enc.route(text));
            }
            ASSERT_TRUE(enc.endofrecord(TRUE));
        }
        const int asked = req.dsize;
        {
            KwStream in(&req, XDR_DECODE);
            Identity who;
            who.set(Identity::PEERCRED, c.uid, c.uid, c.user, "localhost");
            in.setIdentity(who);
            MpichErrorInboundTransaction t(in, nullptr);
            t.do_command();
            EXPECT_EQ(t.status != 0, c.answered == 0) << c.what;
        }
        int answer = -1;
        if (req.dsize > asked) {
            datum back{req.dptr + asked, req.dsize - asked};
            KwStream out(&back, XDR_DECODE);
            ASSERT_TRUE(out.route(answer)) << c.what;
        }
        EXPECT_EQ(answer, c.answered) << c.what;
        EXPECT_EQ(mgr.orders, c.removed ? std::vector<std::string>{"remove step: task 3 failed"}
                                        : std::vector<std::string>{})
            << c.what;
        free(req.dptr);
    }
    EXPECT_EQ(log.count("Receiving MpichErrorCmd from API."), 3);
    EXPECT_EQ(log.count("Could not receive  error_msg  from API"), 1);
    starter.jobMgr = nullptr;
}

}  // namespace
