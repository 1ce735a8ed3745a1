// Starts the built execution daemon in the foreground on loopback with a
// private configuration, a kernel-file fixture tree and a fake central
// manager, and checks what an administrator sees: its listeners, its
// reports to the central manager and their pace, its refusals to start,
// its reaction to a reread and its orderly shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cluster_run.h"
#include "file_text.h"
#include "foundation/objects/element.h"
#include "foundation/objects/list_stream.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "munge_fixture.h"
#include "queue_send.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/status/status_file.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "free_port.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"
#include "startd_run_fixture.h"

namespace {

using namespace startd_test;

template <class P>
bool wait_for(P pred, int ms = 10000)
{
    for (int i = 0; i < ms / 20; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// ---------------------------------------------------------------- fake central manager

// What the fake central manager received, in order.
struct Received {
    std::mutex m;
    std::vector<int> codes;                    // command codes
    std::vector<std::vector<int>> updates;     // the member codes of each 20
    std::vector<long long> freeMemory;         // 25120 of each 20 (-1: absent)
    std::vector<double> load;                  // 25031 of each 20 (-1: absent)
    std::vector<int> running;                  // 25086 of each 20 (-1: absent)
    std::vector<std::string> state;            // 25091 of each 20 ("": absent)
    int schedulerType = 2;                     // answered to 120
    int preemptType = 0;                       // answered to 120
    int count(int code)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (int c : codes) n += c == code;
        return n;
    }
    std::vector<int> order()
    {
        std::lock_guard<std::mutex> g(m);
        return codes;
    }
    void reset()
    {
        std::lock_guard<std::mutex> g(m);
        codes.clear();
        updates.clear();
        freeMemory.clear();
        load.clear();
        running.clear();
        state.clear();
    }
};
std::atomic<Received*> received{nullptr};
Received* rcv() { return received.load(); }

// The members of a machine update, read as the central manager reads them.
class RecordingMachine : public KwMachine {
public:
    int decode(KW_Specification spec, KwStream& s) override
    {
        codes.push_back(static_cast<int>(spec));
        return KwMachine::decode(spec, s);
    }
    std::vector<int> codes;
};

datum* read_datum(KwStream& s)
{
    datum* d = static_cast<datum*>(calloc(1, sizeof(datum)));
    s.decode();
    if (!s.route(d)) {
        free(d);
        return nullptr;
    }
    s.skiprecord();
    return d;
}

class FakeStartdInfo : public InboundTransAction {
public:
    FakeStartdInfo(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        datum* d = read_datum(*stream);
        status = d != nullptr;
        if (!d) return;
        RecordingMachine* rm = new RecordingMachine();
        rm->get_ref("fake central manager");
        {
            KwStream ms(d, XDR_DECODE);
            Element* e = rm;
            ms.route(e);
        }
        std::lock_guard<std::mutex> g(rcv()->m);
        rcv()->codes.push_back(CMD_StartdInfo);
        rcv()->updates.push_back(rm->codes);
        bool hasMem = false, hasLoad = false, hasRunning = false, hasState = false;
        for (int c : rm->codes) {
            hasMem |= c == 25120;
            hasLoad |= c == 25031;
            hasRunning |= c == 25086;
            hasState |= c == 25091;
        }
        rcv()->freeMemory.push_back(hasMem ? rm->free_real_memory : -1);
        rcv()->load.push_back(hasLoad ? rm->load_average : -1);
        rcv()->running.push_back(hasRunning ? rm->startd_running : -1);
        rcv()->state.push_back(hasState ? rm->startd_state.chars() : "");
        rm->rel_ref("fake central manager");
        free(d->dptr);
        free(d);
    }
};

class FakeSendAllAdapters : public InboundTransAction {
public:
    FakeSendAllAdapters(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        datum* d = read_datum(*stream);
        if (d) {
            free(d->dptr);
            free(d);
        }
        int sched = 0, preempt = 0;
        {
            std::lock_guard<std::mutex> g(rcv()->m);
            rcv()->codes.push_back(CMD_SendAllAdapters);
            sched = rcv()->schedulerType;
            preempt = rcv()->preemptType;
        }
        stream->encode();
        int a = 17038, b = 17080, end = 4001;
        Element* e1 = Element::allocate_int(sched);
        Element* e2 = Element::allocate_int(preempt);
        // A negative scheduler type: the answer leaves it out.
        status = (sched < 0 || (stream->route(a) && e1->route(*stream))) && stream->route(b) &&
                 e2->route(*stream) && stream->route(end) && stream->endofrecord(TRUE);
        e1->deallocate();
        e2->deallocate();
    }
};

class FakeStartdShutdown : public InboundTransAction {
public:
    FakeStartdShutdown(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        stream->skiprecord();
        std::lock_guard<std::mutex> g(rcv()->m);
        rcv()->codes.push_back(CMD_StartdShutdown);
        status = 1;
    }
};

class FakeCM : public LoopbackPeer {
public:
    ~FakeCM() override { stop(); }
    explicit FakeCM(int port) : LoopbackPeer(port)
    {
        const CommandPrivilege& any = CommandPrivilege::UNCLASSIFIED;
        const CommandRegistration rows[] = {
            {CMD_StartdInfo, "StartdInfo", &CommandDriver<FakeStartdInfo>::run, any},
            {CMD_SendAllAdapters, "SendAllAdapters", &CommandDriver<FakeSendAllAdapters>::run, any},
            {CMD_StartdShutdown, "StartdShutdown", &CommandDriver<FakeStartdShutdown>::run, any},
        };
        registerCommands(rows);
    }
};

// ---------------------------------------------------------------- fake job queue daemon

struct ScheddLog {
    std::mutex m;
    std::vector<std::pair<int, int>> got;   // (command, state)
    std::vector<std::string> steps;
    std::vector<std::string> messages;      // each status's messages, one per line
    std::vector<int> failures;              // error codes reported back (102)
    // Accounting records (60) are read and recorded, then the connection
    // is closed without an answer, as by a daemon that does not take them.
    std::atomic<int> refuseAcct{0};
    std::vector<int> acctUtime;             // each 60's step user CPU seconds (-1: no usage)
    int count(int code, int state)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& p : got) n += p.first == code && p.second == state;
        return n;
    }
    std::vector<std::pair<int, int>> all()
    {
        std::lock_guard<std::mutex> g(m);
        return got;
    }
};
std::atomic<ScheddLog*> schedd{nullptr};
ScheddLog* sch() { return schedd.load(); }

// Records the report; a refused accounting record is recorded and the
// connection closed without an answer.
bool heard(int code, const std::string& stepId, Status& st)
{
    std::lock_guard<std::mutex> g(sch()->m);
    sch()->got.push_back({code, st.state()});
    sch()->steps.push_back(stepId);
    std::string text;
    for (int i = 0; i < st.messages.size(); ++i) text += std::string(st.messages[i].chars()) + "\n";
    sch()->messages.push_back(text);
    if (code == CMD_AcctUpdate)
        sch()->acctUtime.push_back(st.dispatchUsage() ? st.dispatchUsage()->stepUsage.utime_sec : -1);
    return code != CMD_AcctUpdate || !sch()->refuseAcct.load();
}

// The start order the originator reads back with the nodes' errors.
class RecordingOrder : public JobStartOrder {
public:
    explicit RecordingOrder(int first) : JobStartOrder(first) {}
    static JobStartOrder* make(int first) { return new RecordingOrder(first); }
    void reportFailure() override
    {
        if (!schedd) return;
        std::lock_guard<std::mutex> g(sch()->m);
        for (int i = 0; i < errorCount(); ++i) sch()->failures.push_back(errorCode(i));
    }
};

using FakeSchedd = ReportingSchedd<&heard>;

// 3: a start order straight to the daemon, and its answer (-100 while
// none came).
class DirectStartOrder : public OutboundTransAction {
public:
    explicit DirectStartOrder(Job* j) : OutboundTransAction(CMD_JobStart, KW_SOCK_STREAM), job(j)
    {
        job->get_ref("DirectStartOrder");
    }
    ~DirectStartOrder() override { job->rel_ref("DirectStartOrder"); }
    void do_command() override
    {
        stream->setRouteFlag(0x24000003u);
        Element* e = job;
        status = status && stream->route(e) && stream->endofrecord(TRUE);
        stream->setRouteFlag(0);
        if (!status) return;
        stream->decode();
        int a = -100;
        status = stream->route(a) && stream->skiprecord();
        answer = a;
    }
    Job* job;
    std::atomic<int> answer{-100};
};

int send_direct_start(int port, Job* job)
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", port);
    DirectStartOrder* t = new DirectStartOrder(job);
    send_and_wait(q, "startd", t);
    int a = t->answer.load();
    t->rel_ref("test");
    return a;
}

// A job command the originator reads back with the nodes' errors.
class RecordingJobCmd : public HierJobCmd {
public:
    static HierJobCmd* make() { return new RecordingJobCmd(); }
    void reportFailure() override
    {
        if (!schedd) return;
        std::lock_guard<std::mutex> g(sch()->m);
        for (int i = 0; i < errorCount(); ++i) sch()->failures.push_back(errorCode(i));
    }
};

int send_order(int port, int code, bool answered = true)
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", port);
    EmptyOrder* t = new EmptyOrder(code, answered);
    send_and_wait(q, "startd", t);
    int a = t->answer.load();
    t->rel_ref("test");
    return a;
}

// 67: the master names the central manager now in force.
class CMNotify : public OutboundTransAction {
public:
    explicit CMNotify(const char* host) : OutboundTransAction(CMD_CM_Notify, KW_SOCK_STREAM), name(host) {}
    void do_command() override { status = status && stream->route(name) && stream->endofrecord(TRUE); }
    string name;
};

// Runs the stand-in starter by hand (as root, or as uid), as a process
// that is not the step's starter; its log.
// A process that says it is a starter: with a step id it fetches the
// step's job and reports the states; without one it announces itself as a
// prestarted starter (129) and ends.
std::string run_forged_starter(const std::string& dir, const std::string& stepId, uid_t uid,
                               const char* states = "13")
{
    std::string log = dir + "/forged." + std::to_string(uid) + ".log";
    pid_t p = fork();
    if (p == 0) {
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
        setenv("VORAX_FAKE_STARTER_LOG", log.c_str(), 1);
        setenv("VORAX_FAKE_STARTER_STATES", states, 1);
        // A refused sender's connection is closed unanswered: it gives up
        // at once instead of trying again.
        setenv("VORAX_FAKE_STARTER_ONE_TRY", "1", 1);
        std::string bin = std::string(VORAX_BIN_DIR) + "/../tests/helper_startd_fake_starter";
        std::string comm = dir + "/comm";
        if (stepId.empty()) {
            setenv("VORAX_FAKE_STARTER_ANNOUNCE_ONLY", "1", 1);
            execl(bin.c_str(), "Vorax_starter", "-p", "194", "-c", comm.c_str(), (char*)nullptr);
        } else {
            execl(bin.c_str(), "Vorax_starter", "-p", "194", "-s", stepId.c_str(), "-c", comm.c_str(),
                  (char*)nullptr);
        }
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return read_file(log);
}

// ---------------------------------------------------------------- the daemon under test

// The daemon with a starter that ends at once and a mailer that appends
// each mail to mailLog.
class StartdRun : public StartdDaemon {
public:
    StartdRun() : StartdDaemon("vorax-startd")
    {
        mkdir((dir + "/bin").c_str(), 0755);
        starter = dir + "/bin/Vorax_starter";
        write_file(starter, "#!/bin/sh\nexit 0\n");
        chmod(starter.c_str(), 0755);
        mailLog = dir + "/mail.log";
        mailer = dir + "/bin/mail";
        write_file(mailer, "#!/bin/sh\necho \"$@\" >> " + mailLog + "\ncat >> " + mailLog + "\n");
        chmod(mailer.c_str(), 0755);
        settings = {{"STARTER", starter}, {"RELEASEDIR", dir + "/release"}};
    }

    std::string starter, mailLog;
};

class StartdStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        munge = MungeDaemon::shared();
        if (munge == nullptr) GTEST_SKIP() << "no munged available";
        MachineQueue::setDefaultRetry(2, 50, 100);
        MachineQueue::setDefaultConnectTimeout(2000);
        received = &rec;
    }
    void TearDown() override
    {
        // The fakes stop before what they record into goes.
        fakeSchedd.reset();
        cm.reset();
        received = nullptr;
        schedd = nullptr;
    }
    void startSchedd(StartdRun& r)
    {
        schedd = &slog;
        JobStartOrder::_allocFcn = &RecordingOrder::make;
        HierJobCmd::_allocFcn = &RecordingJobCmd::make;
        fakeSchedd.reset(new FakeSchedd(r.scheddPort));
        ASSERT_EQ(fakeSchedd->startStreamConnectionThread(), 0);
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.scheddPort); }));
    }
    ScheddLog slog;
    std::unique_ptr<FakeSchedd> fakeSchedd;
    // Starts the daemon with the stand-in starter (no pool; states as
    // VORAX_FAKE_STARTER_STATES, empty for its default), the fake central
    // manager and the fake job queue daemon; the starter's log file.
    std::string startWithFakeStarter(StartdRun& r, const std::string& states,
                                     std::vector<std::pair<std::string, std::string>> more = {},
                                     std::vector<std::pair<std::string, std::string>> moreEnv = {})
    {
        std::string starterLog = r.dir + "/starter.log";
        r.settings = fake_starter_settings(r, "0");
        r.settings.insert(r.settings.end(), more.begin(), more.end());
        r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}};
        if (!states.empty()) r.env.push_back({"VORAX_FAKE_STARTER_STATES", states});
        r.env.insert(r.env.end(), moreEnv.begin(), moreEnv.end());
        startCM(r);
        startSchedd(r);
        r.start();
        EXPECT_TRUE(r.started()) << r.logText();
        EXPECT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
        return starterLog;
    }
    void startCM(StartdRun& r)
    {
        cm.reset(new FakeCM(r.cmPort));
        ASSERT_EQ(cm->startStreamConnectionThread(), 0);
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.cmPort); }));
    }
    // Starts the daemon with 1000 polls between updates, so that only the
    // first update and forced ones come, and waits for the first.
    void startPacedByHand(StartdRun& r)
    {
        r.settings.push_back({"POLLS_PER_UPDATE", "1000"});
        startCM(r);
        r.start();
        ASSERT_TRUE(r.started()) << r.logText();
        ASSERT_TRUE(wait_for([&] { return rec.count(CMD_StartdInfo) >= 1; })) << r.logText();
    }
    // Starts the daemon as startPacedByHand does; once it has logged line
    // it is still running, and SIGTERM ends it with status 0.
    void runsOnAfter(StartdRun& r, const char* line)
    {
        ASSERT_NO_FATAL_FAILURE(startPacedByHand(r));
        EXPECT_TRUE(wait_for([&] { return r.logText().find(line) != std::string::npos; })) << r.logText();
        EXPECT_EQ(r.waitExit(300), -1000);   // still running
        r.signal(SIGTERM);
        EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    }
    MungeDaemon* munge = nullptr;
    Received rec;
    std::unique_ptr<FakeCM> cm;
};

TEST_F(StartdStart, ReportsItsMachineAtItsPaceAndStopsInOrder)
{
    StartdRun r;
    startCM(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText() << r.errText();

    // Its TCP port and its Unix-domain stream socket.
    EXPECT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
    struct stat st;
    EXPECT_TRUE(wait_for([&] { return stat((r.dir + "/comm/Vorax_startd_stream").c_str(), &st) == 0; }));

    // 120 comes first, then the machine update with the fixed set.
    ASSERT_TRUE(wait_for([&] { return rec.count(CMD_StartdInfo) >= 1; })) << r.logText();
    std::vector<int> order = rec.order();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order[0], CMD_SendAllAdapters);
    std::vector<int> fixed = {25003, 25006, 25010, 25012, 25014, 25016, 25029, 25031, 25033, 25034, 25035,
                              25037, 25041, 25054, 25056, 25059, 25074, 25083, 25086, 25087, 25088, 25089,
                              25090, 25091, 25098, 25099, 25116, 25117, 25118, 25119, 25120, 25132, 25134,
                              25135, 25136, 25137, 25138, 25149, 25150, 25157, 25159};
    {
        std::lock_guard<std::mutex> g(rec.m);
        std::vector<int> first = rec.updates[0];
        for (int code : fixed)
            EXPECT_NE(std::find(first.begin(), first.end(), code), first.end()) << "member " << code;
        // 1536 KB of free memory: 2 MB (a remainder of 512 raises it).
        EXPECT_EQ(rec.freeMemory[0], 2);
        EXPECT_DOUBLE_EQ(rec.load[0], 0.5);
    }

    // A changed kernel value shows in a later update.
    r.setMemFree(3 * 1024 * 1024);
    r.setLoad("2.25");
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(rec.m);
        return !rec.freeMemory.empty() && rec.freeMemory.back() == 3072 && rec.load.back() == 2.25;
    })) << r.logText();

    // SIGTERM: the notice reaches the central manager and the daemon ends
    // in order; a second SIGTERM changes nothing.
    r.signal(SIGTERM);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    // The notice has no answer: the stand-in may record it after the daemon ended.
    EXPECT_TRUE(wait_for([&] { return rec.count(CMD_StartdShutdown) >= 1; })) << r.logText();
    EXPECT_EQ(rec.count(CMD_StartdShutdown), 1);
    EXPECT_EQ(lines_with(r.logText(), "Shutdown completed. Exiting now.").size(), 1u) << r.logText();
    EXPECT_EQ(lines_with(r.logText(), "shutting down now.").size(), 1u);
}

TEST_F(StartdStart, UpdatesFollowThePollsPerUpdatePace)
{
    StartdRun r;
    ASSERT_NO_FATAL_FAILURE(startPacedByHand(r));
    // With 1000 polls between updates (100 ms each here) no second update
    // comes on its own within a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(rec.count(CMD_StartdInfo), 1);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, AnotherSchedulerTypeAtTheCentralManagerShutsTheDaemonDown)
{
    StartdRun r;
    rec.schedulerType = 1;   // backfill, the daemon is configured with API
    startCM(r);
    r.start();
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    EXPECT_NE(r.logText().find("does not match local scheduler type"), std::string::npos) << r.logText();
    // The notice gets no answer: the daemon ends once it has written it,
    // and the central manager may read it only after the daemon is gone.
    EXPECT_TRUE(wait_for([&] { return rec.count(CMD_StartdShutdown) >= 1; })) << r.logText();
    EXPECT_EQ(rec.count(CMD_StartdShutdown), 1);
}

// The preempt support types are compared under the backfill scheduler
// only: another one at the central manager shuts the daemon down there and
// is not looked at under the others.
TEST_F(StartdStart, OnlyUnderBackfillAnotherPreemptSupportTypeShutsTheDaemonDown)
{
    struct Case {
        const char* scheduler;   // the daemon's, and the central manager's
        int type;
        int shutsDown;
    } cases[] = {{"BACKFILL", 1, 1}, {"API", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheduler);
        StartdRun r;
        rec.schedulerType = c.type;
        rec.preemptType = 1;   // the daemon keeps the default, 0
        r.settings.push_back({"SCHEDULER_TYPE", c.scheduler});
        if (c.shutsDown) {
            startCM(r);
            r.start();
            EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
            EXPECT_NE(r.logText().find("does not match local preempt support type"), std::string::npos)
                << r.logText();
        } else {
            // the line of a match, and the machine lock's traces while the
            // adapter report is built, in the transaction's name
            r.settings.push_back({"STARTD_DEBUG", "D_STARTD D_LOCKING"});
            ASSERT_NO_FATAL_FAILURE(runsOnAfter(r, "matches local scheduler type"));
            EXPECT_EQ(r.logText().find("preempt support type"), std::string::npos) << r.logText();
            for (const char* trace : {": Attempting to lock Machine ", " : Got Machine read lock, value = ",
                                      ": Releasing lock on Machine "})
                EXPECT_NE(r.logText().find(std::string("SendAllAdaptersOutboundTransaction::"
                                                       "SendAllAdaptersOutboundTransaction()") + trace),
                          std::string::npos)
                    << trace;
        }
        cm.reset();
    }
}

TEST_F(StartdStart, AnAnswerWithoutASchedulerTypeIsNoMismatch)
{
    StartdRun r;
    rec.schedulerType = -1;   // left out of the answer
    runsOnAfter(r, "names no scheduler type");
}

TEST_F(StartdStart, ShutdownCompletesWithTheCentralManagerDown)
{
    StartdRun r;
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(30000), 0) << r.logText();
    EXPECT_NE(r.logText().find("Shutdown completed. Exiting now."), std::string::npos);
}

TEST_F(StartdStart, RefusesToStartWithoutWhatItNeeds)
{
    struct Case {
        const char* key;
        const char* value;   // null: taken out
        const char* text;
    } cases[] = {
        {"STARTER", nullptr, "No Starter executable specified in config file, aborting"},
        {"RELEASEDIR", "", "RELEASEDIR not specified in config file, aborting"},
        {"JOB_PROLOG", "/etc/passwd", "Access error for prolog program, /etc/passwd. errno = 13: Permission denied, aborting.\n"},
        // the epilog's line has no full stop
        {"JOB_EPILOG", "/etc/passwd", "Access error for epilog program, /etc/passwd. errno = 13: Permission denied, aborting\n"},
    };
    for (const Case& c : cases) {
        StartdRun r;
        std::vector<std::pair<std::string, std::string>> s;
        for (auto& kv : r.settings)
            if (kv.first != c.key) s.push_back(kv);
        if (c.value) s.push_back({c.key, c.value});
        r.settings = s;
        r.start();
        EXPECT_EQ(r.waitExit(10000), 1) << c.key;
        EXPECT_NE(r.logText().find(c.text), std::string::npos) << c.key << "\n" << r.logText();
    }
}

TEST_F(StartdStart, ARereadWithABadPrologDrainsAndMailsAndKeepsRunning)
{
    StartdRun r;
    std::string prolog = r.dir + "/bin/prolog";
    write_file(prolog, "#!/bin/sh\nexit 0\n");
    chmod(prolog.c_str(), 0755);
    r.settings.push_back({"JOB_PROLOG", prolog});
    startCM(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    chmod(prolog.c_str(), 0644);
    r.signal(SIGHUP);
    ASSERT_TRUE(wait_for([&] { return r.logText().find("draining node.") != std::string::npos; })) << r.logText();
    EXPECT_TRUE(wait_for([&] { return read_file(r.mailLog).find(prolog) != std::string::npos; }))
        << read_file(r.mailLog);
    EXPECT_NE(read_file(r.mailLog).find("Vorlane Reconfig Problem"), std::string::npos) << read_file(r.mailLog);
    EXPECT_NE(read_file(r.mailLog).find("Error accessing job_prolog file: \"" + prolog + "\""), std::string::npos)
        << read_file(r.mailLog);
    EXPECT_TRUE(wait_for([&] { return r.logText().find("Got DRAIN command.") != std::string::npos; }));
    EXPECT_EQ(r.waitExit(500), -1000) << r.logText() << r.errText();   // still running
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, AProcessTrackingVersionMismatchMailsAndEnds)
{
    StartdRun r;
    mkdir((r.dir + "/root/proc/processtracking").c_str(), 0755);
    // The command file refuses every command, the version check included.
    mkdir((r.dir + "/root/proc/processtracking/pt_cmd").c_str(), 0755);
    write_file(r.dir + "/root/proc/modules", "proctrk 4096 0 - Live\n");
    r.settings.push_back({"PROCESS_TRACKING", "true"});
    r.settings.push_back({"PROCESS_TRACKING_BACKEND", "file"});
    r.start();
    EXPECT_EQ(r.waitExit(10000), 1) << r.logText();
    EXPECT_NE(r.logText().find("Process tracking version check failed"), std::string::npos) << r.logText();
    EXPECT_NE(read_file(r.mailLog).find("A different version of the Kernel Extension was detected"), std::string::npos)
        << read_file(r.mailLog);
}

TEST_F(StartdStart, ARequestForAnUpdateSendsOneAtOnce)
{
    StartdRun r;
    ASSERT_NO_FATAL_FAILURE(startPacedByHand(r));
    send_order(r.streamPort, CMD_SendContextCmd, false);
    EXPECT_TRUE(wait_for([&] { return rec.count(CMD_StartdInfo) >= 2; }, 5000)) << r.logText();
    // The forced update carries the whole fixed set again.
    {
        std::lock_guard<std::mutex> g(rec.m);
        EXPECT_GE(rec.updates.back().size(), 41u);
    }
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, AStartExpressionTurningFalseForcesAnUpdate)
{
    StartdRun r;
    r.settings.push_back({"START", "LoadAvg < 1.0"});
    ASSERT_NO_FATAL_FAILURE(startPacedByHand(r));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int before = rec.count(CMD_StartdInfo);
    // While START stays true no update is forced.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(rec.count(CMD_StartdInfo), before) << r.logText();
    r.setLoad("4.00");
    EXPECT_TRUE(wait_for([&] { return rec.count(CMD_StartdInfo) > before; }, 5000)) << r.logText();
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, TheExecuteDirectoryKeepsLiveStepsAndLosesTheRestAsItsOwners)
{
    if (geteuid() != 0) GTEST_SKIP() << "removal as the owner needs root";
    const uid_t nobody = 65534;   // a user of the host; no such user: the entry stays
    StartdRun r;
    std::string ex = r.dir + "/execute";
    std::string outside = r.dir + "/outside";
    write_file(outside, "keep\n");
    write_file(ex + "/job_status.node1.1.0", "status of A\n");
    write_file(ex + "/job_usage.node1.1.0", "usage of A\n");
    write_file(ex + "/job_usage.node1.2.0", "usage of B\n");
    mkdir((ex + "/node1.1.0").c_str(), 0755);
    write_file(ex + "/node1.1.0/out", "A's output\n");
    mkdir((ex + "/node1.2.0").c_str(), 0755);
    mkdir((ex + "/node1.2.0/sub").c_str(), 0755);
    write_file(ex + "/node1.2.0/sub/out", "B's output\n");
    ASSERT_EQ(symlink(outside.c_str(), (ex + "/node1.2.0/link").c_str()), 0);
    write_file(ex + "/job_status.planted.9.0", "planted\n");
    mkdir((ex + "/stranger").c_str(), 0755);
    // C's directory holds a directory of root's that its owner cannot empty.
    mkdir((ex + "/node1.3.0").c_str(), 0755);
    mkdir((ex + "/node1.3.0/locked").c_str(), 0755);
    write_file(ex + "/node1.3.0/locked/file", "root's\n");
    for (const char* p : {"/job_usage.node1.2.0", "/node1.2.0", "/node1.2.0/sub", "/node1.2.0/sub/out",
                          "/job_status.planted.9.0"})
        ASSERT_EQ(lchown((ex + p).c_str(), nobody, nobody), 0) << p;
    ASSERT_EQ(lchown((ex + "/node1.2.0/link").c_str(), nobody, nobody), 0);
    ASSERT_EQ(lchown((ex + "/stranger").c_str(), 54321, 54321), 0);   // no such user
    ASSERT_EQ(lchown((ex + "/node1.3.0").c_str(), nobody, nobody), 0);
    chmod(r.dir.c_str(), 0755);   // the owners reach their directories
    startCM(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    // The clean-up is over once the daemon listens.
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();

    struct stat st;
    // A's status file went to the rebuild. This one is not a status file
    // the rebuild can read and no starter can give A back: A ends as a
    // failed recovery, its working directory with it; its files, moved to
    // "terminated", still do not rebuild there and go.
    EXPECT_NE(r.logText().find("the status file of step node1.1.0 cannot be read"), std::string::npos) << r.logText();
    EXPECT_NE(r.logText().find("Startd could not read Job Status File or reach the Starter."), std::string::npos);
    EXPECT_NE(stat((ex + "/job_status.node1.1.0").c_str(), &st), 0);
    EXPECT_NE(stat((ex + "/terminated/job_status.node1.1.0").c_str(), &st), 0);
    EXPECT_NE(stat((ex + "/terminated/job_usage.node1.1.0").c_str(), &st), 0);
    EXPECT_NE(stat((ex + "/job_usage.node1.2.0").c_str(), &st), 0);
    EXPECT_NE(lstat((ex + "/node1.2.0").c_str(), &st), 0) << r.logText();
    EXPECT_EQ(read_file(outside), "keep\n");   // the link's target is untouched
    EXPECT_NE(stat((ex + "/job_status.planted.9.0").c_str(), &st), 0);   // not root's: not a status file
    EXPECT_EQ(r.logText().find("step planted.9.0"), std::string::npos);
    EXPECT_EQ(stat((ex + "/stranger").c_str(), &st), 0);   // owner unknown: left alone
    // What the owner could not remove stays, each failure logged.
    EXPECT_EQ(stat((ex + "/node1.3.0/locked/file").c_str(), &st), 0);
    const std::string log = r.logText();
    EXPECT_NE(log.find("ruid(65534) euid(65534)"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to remove " + ex + "/node1.3.0/locked/file inode("), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to remove " + ex + "/node1.3.0/locked inode("), std::string::npos) << log;
    EXPECT_NE(log.find("Job " + ex + "/node1.3.0 Cannot remove directory"), std::string::npos) << log;
    ASSERT_EQ(stat((ex + "/terminated").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, AStartOrderRunsAStepThroughItsStarterToTheJobQueueDaemon)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    r.settings = fake_starter_settings(r, "0");
    r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();

    send_start_order("node1.1", "node1.1.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }))
        << r.logText() << read_file(starterLog);

    // The starter's command line, exactly; it fetched its job.
    EXPECT_TRUE(wait_for([&] { return read_file(starterLog).find("status 11 ack") != std::string::npos; }));
    std::string sl = read_file(starterLog);
    EXPECT_NE(sl.find("argv Vorax_starter -p 194 -s node1.1.0 -c " + r.dir + "/comm\n"), std::string::npos) << sl;
    EXPECT_NE(sl.find("fetch 1 node1.1\n"), std::string::npos) << sl;
    EXPECT_NE(sl.find("status 11 ack 1"), std::string::npos) << sl;

    // 2, 4 and 11 reach the job queue daemon, the accounting before the
    // final status.
    std::vector<std::pair<int, int>> got = slog.all();
    std::vector<std::pair<int, int>> want = {{CMD_JobStatus, 2}, {CMD_JobStatus, 4}, {CMD_AcctUpdate, 11},
                                             {CMD_JobStatus, 11}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(slog.failures.empty());

    // The ended step's files are in "terminated".
    struct stat st;
    EXPECT_TRUE(wait_for([&] { return stat((r.dir + "/execute/terminated/job_status.node1.1.0").c_str(), &st) == 0; }));
    EXPECT_EQ(stat((r.dir + "/execute/terminated/job_usage.node1.1.0").c_str(), &st), 0);
    EXPECT_NE(stat((r.dir + "/execute/job_status.node1.1.0").c_str(), &st), 0);
    // The reaper of the starter, which hears its end after the final
    // report, sends the final status no second time.
    EXPECT_TRUE(wait_for([&] { return r.logText().find("Starter of step node1.1.0 (pid") != std::string::npos; }))
        << r.logText();
    EXPECT_FALSE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) > 1; }, 500)) << r.logText();
    EXPECT_EQ(slog.count(CMD_AcctUpdate, Status::COMPLETED), 1);

    // The same order again: the dispatch has ended here, nothing starts.
    send_start_order("node1.1", "node1.1.0", 1000, r.streamPort, r.scheddPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(lines_with(read_file(starterLog), "argv ").size(), 1u);

    // A step id that would name a path is refused before any file is made.
    send_start_order("node1.2", "../x", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(slog.m);
        return !slog.failures.empty();
    })) << r.logText();
    EXPECT_NE(stat((r.dir + "/execute/job_status.../x").c_str(), &st), 0);
    EXPECT_NE(stat((r.dir + "/x").c_str(), &st), 0);

    // An order from a host that is neither the job's job queue daemon nor
    // a named node above is refused (the job names a documentation
    // address; nothing is ever sent there).
    {
        std::lock_guard<std::mutex> g(slog.m);
        slog.failures.clear();
    }
    send_start_order("node1.3", "node1.3.0", 1000, r.streamPort, r.scheddPort, "192.0.2.1");
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(slog.m);
        // 0x200: refused for its sender.
        return slog.failures.size() == 1 && slog.failures[0] == 0x200;
    })) << r.logText();
    EXPECT_NE(stat((r.dir + "/execute/job_status.node1.3.0").c_str(), &st), 0);
    EXPECT_EQ(lines_with(read_file(starterLog), "argv ").size(), 1u);

    // The files of an ended step stay for an order of another dispatch,
    // and for one from a host that is not the step's job queue daemon
    // (this step's is another loopback address; nothing is sent there).
    {
        std::lock_guard<std::mutex> g(slog.m);
        slog.failures.clear();
    }
    std::string other = r.dir + "/execute/terminated/job_status.node2.5.0";
    {
        StatusFile f(other.c_str());
        ASSERT_EQ(f.create(), 0);
        string host("127.0.0.2");
        int when = 1000;
        ASSERT_EQ(f.save(StatusFile::SCHEDD_HOST, &host), 0);
        ASSERT_EQ(f.save(StatusFile::DISPATCH_TIME, &when), 0);
    }
    send_job_cmd(CMD_RmStartdFilesTx, "node1.1.0", 999);
    send_job_cmd(CMD_RmStartdFilesTx, "node2.5.0", 1000);
    // Each order's error comes back on a connection of its own, so the two
    // may come in either order.
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(slog.m);
        std::vector<int> got = slog.failures;
        std::sort(got.begin(), got.end());
        return got == std::vector<int>{8, 0x200};
    })) << r.logText();
    EXPECT_EQ(stat((r.dir + "/execute/terminated/job_status.node1.1.0").c_str(), &st), 0);
    EXPECT_EQ(stat(other.c_str(), &st), 0);

    // The job queue daemon has the final status: the files go.
    send_job_cmd(CMD_RmStartdFilesTx, "node1.1.0", 1000);
    EXPECT_TRUE(wait_for([&] { return stat((r.dir + "/execute/terminated/job_status.node1.1.0").c_str(), &st) != 0; }))
        << r.logText();
    EXPECT_TRUE(wait_for([&] { return stat((r.dir + "/execute/terminated/job_usage.node1.1.0").c_str(), &st) != 0; }));

    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// The start order straight from the job queue daemon (3): answered 1 and
// run; the same dispatch again, once it has ended here, answered 2; one
// whose job names another job queue daemon answered 0, and nothing starts.
// The ended starter's own log is merged into the starter log.
TEST_F(StartdStart, ADirectStartOrderIsAnsweredAndRun)
{
    StartdRun r;
    std::string merged = r.dir + "/log/StarterLog";
    std::string starterLog = startWithFakeStarter(r, "", {{"STARTER_LOG", merged}},
                                                  {{"VORAX_FAKE_STARTER_OWN_LOG", merged}});
    ASSERT_FALSE(HasFailure());
    Job* job = make_job("node1.30", "node1.30.0", 1000, "127.0.0.1");
    job->get_ref("test");
    EXPECT_EQ(send_direct_start(r.streamPort, job), 1) << r.logText();
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; })) << r.logText();
    EXPECT_TRUE(wait_for([&] {
        struct stat st;
        return stat((r.dir + "/execute/terminated/job_status.node1.30.0").c_str(), &st) == 0;
    }));
    EXPECT_EQ(send_direct_start(r.streamPort, job), 2) << r.logText();
    job->rel_ref("test");
    EXPECT_TRUE(wait_for([&] { return read_file(merged).find("own log of ") != std::string::npos; }))
        << r.logText();
    std::vector<std::string> pids = lines_with(read_file(starterLog), "pid ");
    ASSERT_EQ(pids.size(), 1u);
    struct stat st;
    EXPECT_NE(stat((merged + "." + pids[0].substr(4)).c_str(), &st), 0) << "the starter's own log stays";
    Job* forged = make_job("node1.31", "node1.31.0", 1000, "192.0.2.1");
    forged->get_ref("test");
    EXPECT_EQ(send_direct_start(r.streamPort, forged), 0) << r.logText();
    forged->rel_ref("test");
    EXPECT_EQ(lines_with(read_file(starterLog), "argv ").size(), 1u);
    EXPECT_NE(r.logText().find("JOB_START: Received start order from"), std::string::npos);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// A status file that cannot be written: the order comes back 128, the
// daemon drains and mails the administrators once, with its log's tail.
TEST_F(StartdStart, AStatusFileThatCannotBeWrittenDrainsAndMailsOnce)
{
    StartdRun r;
    startWithFakeStarter(r, "");
    ASSERT_FALSE(HasFailure());
    // A directory where the status files would go.
    for (const char* id : {"node1.40.0", "node1.41.0"})
        mkdir((r.dir + "/execute/job_status." + id).c_str(), 0700);
    send_start_order("node1.40", "node1.40.0", 1000, r.streamPort, r.scheddPort);
    send_start_order("node1.41", "node1.41.0", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(slog.m);
        return slog.failures == std::vector<int>{128, 128};
    })) << r.logText();
    EXPECT_TRUE(wait_for([&] { return r.logText().find("Got DRAIN command.") != std::string::npos; }));
    EXPECT_TRUE(wait_for([&] { return read_file(r.mailLog).find("Error attempting to write a status file") !=
                                      std::string::npos; }))
        << read_file(r.mailLog);
    std::string mail = read_file(r.mailLog);
    EXPECT_EQ(lines_with(mail, "Error attempting to write a status file").size(), 1u) << mail;
    EXPECT_NE(mail.find("logfile follow"), std::string::npos) << mail;
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// The job queue daemon's orders about a running step: a verify reports
// its status again, a remove and a vacate reach its starter (SIGINT,
// SIGTSTP), whose final status then ends the step; an order about a step
// this node does not hold comes back "not held" (8), and a verify of a step
// that runs under another dispatch kills it (SIGQUIT).
TEST_F(StartdStart, RemoveVacateAndVerifyOrdersReachTheStepsStarter)
{
    StartdRun r;
    std::string starterLog =
        startWithFakeStarter(r, "2 4 -20000 11", {{"MAX_STARTERS", "3"}, {"STARTD_DEBUG", "D_STARTD"}});
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.20", "node1.20.0", 1000, r.streamPort, r.scheddPort);
    send_start_order("node1.21", "node1.21.0", 1000, r.streamPort, r.scheddPort);
    send_start_order("node1.22", "node1.22.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) >= 3; }))
        << r.logText() << read_file(starterLog);
    // Each step's reports reach the job queue daemon once each and in the
    // starter's order, however close together they came.
    for (const char* id : {"node1.20.0", "node1.21.0", "node1.22.0"}) {
        std::vector<int> states;
        {
            std::lock_guard<std::mutex> g(slog.m);
            for (size_t i = 0; i < slog.got.size(); ++i)
                if (slog.steps[i] == id && slog.got[i].first == CMD_JobStatus) states.push_back(slog.got[i].second);
        }
        EXPECT_EQ(states, (std::vector<int>{Status::STARTING, Status::RUNNING})) << id << "\n" << r.logText();
    }

    // Another dispatch of a step that runs here is refused (256) and
    // changes nothing; the same order again is taken (1) and starts nothing.
    send_start_order("node1.22", "node1.22.0", 2000, r.streamPort, r.scheddPort);
    send_start_order("node1.22", "node1.22.0", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(slog.m);
        return slog.failures == std::vector<int>{256};
    })) << r.logText();
    EXPECT_EQ(lines_with(read_file(starterLog), "argv ").size(), 3u);

    // Verify under the same dispatch: the running status once more.
    send_job_cmd(CMD_VerifyJob, "node1.20.0", 1000);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 4; })) << r.logText();

    auto endedAs = [&](const std::string& id, int state) {
        return wait_for([&] {
            std::lock_guard<std::mutex> g(slog.m);
            for (size_t i = 0; i < slog.got.size(); ++i)
                if (slog.steps[i] == id && slog.got[i] == std::make_pair(int(CMD_JobStatus), state)) return true;
            return false;
        });
    };
    // The errors the originator has been told of so far, for the messages.
    auto failuresSeen = [&] {
        std::lock_guard<std::mutex> g(slog.m);
        std::string t = "failures reported:";
        for (int c : slog.failures) t += " " + std::to_string(c);
        return t + "\n";
    };
    struct stat st;
    send_job_cmd(CMD_KillJob, "node1.20.0", 1000);
    EXPECT_TRUE(endedAs("node1.20.0", Status::REMOVED)) << r.logText() << read_file(starterLog);
    EXPECT_TRUE(wait_for([&] { return stat((r.dir + "/execute/terminated/job_status.node1.20.0").c_str(), &st) == 0; }));
    send_job_cmd(CMD_VacateJob, "node1.21.0", 1000);
    EXPECT_TRUE(endedAs("node1.21.0", Status::VACATED)) << r.logText() << read_file(starterLog);
    // A verify of another dispatch: the instance here is killed, and the
    // order comes back "not held" (8). The node reports that error to the
    // originator on a connection of its own once the kill is under way, so
    // it may come after the step's final status: both are waited for before
    // the errors are cleared below.
    send_job_cmd(CMD_VerifyJob, "node1.22.0", 2000);
    EXPECT_TRUE(endedAs("node1.22.0", Status::REMOVED)) << r.logText() << read_file(starterLog);
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(slog.m);
        return slog.failures == std::vector<int>{256, 8};
    })) << failuresSeen() << r.logText();
    std::string sl = read_file(starterLog);
    EXPECT_EQ(lines_with(sl, "signal 02").size(), 1u) << sl;
    EXPECT_EQ(lines_with(sl, "signal 20").size(), 1u) << sl;
    EXPECT_EQ(lines_with(sl, "signal 03").size(), 1u) << sl;

    // Orders about steps this node does not hold.
    {
        std::lock_guard<std::mutex> g(slog.m);
        slog.failures.clear();
    }
    send_job_cmd(CMD_VacateJob, "node1.99.0", 1000);
    send_job_cmd(CMD_VerifyJob, "node1.99.0", 1000);
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(slog.m);
        return slog.failures == std::vector<int>{8, 8};
    })) << failuresSeen() << r.logText();
    // A step that ended here under the same dispatch: its final status is
    // sent again (17).
    int removedBefore = slog.count(CMD_JobStatus, Status::REMOVED);
    send_job_cmd(CMD_VerifyJob, "node1.20.0", 1000);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::REMOVED) == removedBefore + 1; }))
        << r.logText();
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(slog.m);
        return slog.failures.size() == 3 && slog.failures[2] == 17;
    })) << failuresSeen() << r.logText();
    // Rebuilt for an order that came down the tree: its children are not
    // asked again.
    EXPECT_NE(r.logText().find("Recontruct request is from HIC or recollection is not required ."),
              std::string::npos);

    // The job queue daemon has ended a step that still runs here: the order
    // to remove its files vacates it.
    send_start_order("node1.23", "node1.23.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(endedAs("node1.23.0", Status::RUNNING)) << r.logText();
    send_job_cmd(CMD_RmStartdFilesTx, "node1.23.0", 1000);
    EXPECT_TRUE(endedAs("node1.23.0", Status::VACATED)) << r.logText() << read_file(starterLog);

    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, OnlyTheStepsStarterIsHeardAndShutdownOrdersItToEnd)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    chmod(r.dir.c_str(), 0755);
    r.settings = fake_starter_settings(r, "0");
    // The starter reports set-up and running, then waits (until told to end).
    r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_STATES", "2 4 -15000 11"}};
    // Job accounting every 5 (short) seconds: running steps' records go.
    r.settings.push_back({"ACCT", "A_ON"});
    r.settings.push_back({"JOB_ACCT_Q_POLICY", "5"});
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();

    // A drained daemon rejects the order with the reason; resumed, it runs it.
    EXPECT_EQ(send_order(r.streamPort, CMD_DrainSchedd), 1) << r.logText();
    send_start_order("node1.3", "node1.3.0", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::REJECTED) == 1; })) << r.logText();
    // The user reads why, behind the name of the machine that refused it.
    {
        std::lock_guard<std::mutex> g(slog.m);
        std::string why;
        for (size_t i = 0; i < slog.got.size(); ++i)
            if (slog.got[i] == std::make_pair(int(CMD_JobStatus), int(Status::REJECTED))) why = slog.messages[i];
        const std::string reason = ": Startd machine suspended, drained or flushed.\n";
        ASSERT_GT(why.size(), reason.size()) << why;
        EXPECT_EQ(why.substr(why.size() - reason.size()), reason) << why;
        EXPECT_NE(r.logText().find("Job step node1.3.0 is being rejected for the following reason:\n"),
                  std::string::npos) << r.logText();
        EXPECT_NE(r.logText().find(why), std::string::npos) << r.logText();
    }
    EXPECT_EQ(send_order(r.streamPort, CMD_ResumeSchedd), 1) << r.logText();
    send_start_order("node1.4", "node1.4.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; }))
        << r.logText() << read_file(starterLog);

    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_AcctUpdate, Status::RUNNING) >= 1; })) << r.logText();
    // The central manager sees the step's starter in use: its one slot is busy.
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(rec.m);
        return !rec.running.empty() && rec.running.back() == 1 && rec.state.back() == "Busy";
    })) << r.logText();

    // A root process that is not the step's starter, and a process of
    // another user, get no job, and their status changes nothing.
    std::string forged = run_forged_starter(r.dir, "node1.4.0", 0);
    EXPECT_NE(forged.find("fetch 0"), std::string::npos) << forged;
    EXPECT_NE(forged.find("status 13 ack -1"), std::string::npos) << forged;
    std::string other = run_forged_starter(r.dir, "node1.4.0", 65534);
    EXPECT_EQ(other.find("fetch 1"), std::string::npos) << other;
    EXPECT_EQ(other.find("ack 1"), std::string::npos) << other;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REMOVED), 0);
    EXPECT_NE(r.logText().find("is not the step's starter"), std::string::npos) << r.logText();
    // Nor is an end of the user's tasks (117) or an announcement as a
    // prestarted starter (129) heard from a process the daemon did not
    // start.
    std::string tasks = run_forged_starter(r.dir, "node1.4.0", 0, "117");
    EXPECT_NE(tasks.find("tasks ended ack"), std::string::npos) << tasks;
    EXPECT_TRUE(wait_for([&] {
        return r.logText().find("USER_TASKS_TERMINATED for step node1.4.0 refused") != std::string::npos;
    })) << r.logText();
    EXPECT_EQ(r.logText().find("Notification of user tasks termination received"), std::string::npos);
    std::string announced = run_forged_starter(r.dir, "", 0);
    EXPECT_NE(announced.find("announced"), std::string::npos) << announced;
    EXPECT_TRUE(wait_for([&] {
        return r.logText().find("is not a prestarted starter of this daemon") != std::string::npos;
    })) << r.logText();
    EXPECT_EQ(r.logText().find("is available."), std::string::npos);

    // Shutdown with the step running: the starter is told (15), the
    // central manager hears of it, the daemon ends with 0.
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    EXPECT_TRUE(wait_for([&] { return read_file(starterLog).find("signal 15") != std::string::npos; }, 3000))
        << read_file(starterLog);
    EXPECT_TRUE(wait_for([&] { return rec.count(CMD_StartdShutdown) >= 1; })) << r.logText();
    EXPECT_EQ(rec.count(CMD_StartdShutdown), 1);
}

TEST_F(StartdStart, APrestartedStarterTakesTheFirstStepAndIsReplaced)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    r.settings = fake_starter_settings(r, "1");
    r.settings.push_back({"MAX_STARTERS", "2"});
    // Each prestarted starter reports ready two seconds after it starts;
    // each step runs a while after its running report.
    r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog},
             {"VORAX_FAKE_STARTER_READY_MS", "2000"},
             {"VORAX_FAKE_STARTER_STATES", "2 4 -1500 11"}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    std::string comm = r.dir + "/comm";
    ASSERT_TRUE(wait_for([&] { return r.logText().find("is available.") != std::string::npos; })) << r.logText();
    EXPECT_EQ(lines_with(read_file(starterLog), "argv Vorax_starter -p 194 -c " + comm).size(), 1u);

    // A reread hangs up the idle starter, which stays.
    r.signal(SIGHUP);
    EXPECT_TRUE(wait_for([&] { return read_file(starterLog).find("signal 1\n") != std::string::npos; }))
        << read_file(starterLog) << r.logText();

    // The first order goes to the idle starter (128); the pool is refilled.
    send_start_order("node1.1", "node1.1.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; }))
        << r.logText() << read_file(starterLog);
    EXPECT_NE(read_file(starterLog).find("given node1.1.0 node1.1\n"), std::string::npos) << read_file(starterLog);
    EXPECT_TRUE(wait_for([&] {
        return lines_with(read_file(starterLog), "argv Vorax_starter -p 194 -c " + comm).size() == 2u;
    })) << read_file(starterLog) << r.logText();

    // A second order at once: the replacement is not ready yet, so the step
    // gets a starter of its own.
    send_start_order("node1.2", "node1.2.0", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 2; }))
        << r.logText() << read_file(starterLog);
    std::string sl = read_file(starterLog);
    EXPECT_EQ(lines_with(sl, "argv Vorax_starter -p 194 -s node1.2.0 -c " + comm).size(), 1u) << sl;
    EXPECT_EQ(lines_with(sl, "-s node1.1.0").size(), 0u) << sl;

    // A process that is not one of the pool announcing itself is refused.
    EXPECT_EQ(r.logText().find("is not a prestarted starter of this daemon"), std::string::npos);

    // Shutdown ends the idle starter too.
    int before = static_cast<int>(lines_with(read_file(starterLog), "signal 15").size());
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    EXPECT_TRUE(wait_for([&] {
        return static_cast<int>(lines_with(read_file(starterLog), "signal 15").size()) > before;
    }, 5000)) << read_file(starterLog);
}

TEST_F(StartdStart, AStepPastItsCpuLimitHasItsStarterToldOnce)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    r.settings = fake_starter_settings(r, "0");
    r.settings.push_back({"JOB_LIMIT_POLICY", "5"});
    r.settings.push_back({"KERNEL_ROOT", "/"});   // the usage of real processes
    // The step's process spins; the step runs until the test ends it.
    r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog},
             {"VORAX_FAKE_STARTER_BUSY", "1"},
             {"VORAX_FAKE_STARTER_STATES", "2 4 -20000 11"}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
    send_start_order("node1.6", "node1.6.0", 1000, r.streamPort, r.scheddPort, "127.0.0.1", 1);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; })) << r.logText();
    // One CPU second: the soft limit order reaches the starter, once.
    EXPECT_TRUE(wait_for([&] { return read_file(starterLog).find("limit 1 soft 1\n") != std::string::npos; }, 15000))
        << read_file(starterLog) << r.logText();
    EXPECT_NE(r.logText().find("exceeded the task cpu soft limit of 1"), std::string::npos) << r.logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(lines_with(read_file(starterLog), "limit ").size(), 1u) << read_file(starterLog);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, OnlyTheCentralManagerHasTheActiveStepsVerified)
{
    StartdRun r;
    r.settings = fake_starter_settings(r, "0");
    r.settings.push_back({"STARTD_DEBUG", "D_STARTD"});   // the reread's line
    r.settings.push_back({"CENTRAL_MANAGER_LIST", "192.0.2.1"});   // a documentation address: never reached
    r.env = {{"VORAX_FAKE_STARTER_LOG", r.dir + "/starter.log"}, {"VORAX_FAKE_STARTER_STATES", "2 4 -20000 11"}};
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
    send_start_order("node1.9", "node1.9.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; })) << r.logText();

    // From a host that is not the configured central manager: refused.
    send_order(r.streamPort, CMD_VerifyStartdCmd, false);
    EXPECT_TRUE(wait_for([&] {
        return r.logText().find("VerifyStartdCmd (50) is sent only by the central manager") != std::string::npos;
    }))
        << r.logText();
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::RUNNING), 1);

    // This host is the central manager after a reread: the running step's
    // status goes to its job queue daemon once more.
    r.settings.back() = {"CENTRAL_MANAGER_LIST", "127.0.0.1"};
    r.writeConfig();
    r.signal(SIGHUP);
    ASSERT_TRUE(wait_for([&] { return lines_with(r.logText(), "Rereading configuration files.").size() == 1; }))
        << r.logText();
    EXPECT_TRUE(wait_for([&] {
        send_order(r.streamPort, CMD_VerifyStartdCmd, false);
        return wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) >= 2; }, 1000);
    }, 10000)) << r.logText();
    EXPECT_NE(r.logText().find("VERIFY_ACTIVE: Central manager indicates recovery action is necessary."),
              std::string::npos);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, AClassRemovedByAReReadKeepsItsRunningStepAndTakesNoNewOne)
{
    StartdRun r;
    r.settings = fake_starter_settings(r, "0");
    r.settings.push_back({"MAX_STARTERS", "3"});
    r.settings.push_back({"STARTD_DEBUG", "D_STARTD"});   // the reread's line
    r.settings.push_back({"CLASS", "small(2) big(1)"});
    r.env = {{"VORAX_FAKE_STARTER_LOG", r.dir + "/starter.log"}, {"VORAX_FAKE_STARTER_STATES", "2 4 -1500 11"}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
    send_start_order("node1.10", "node1.10.0", 1000, r.streamPort, r.scheddPort, "127.0.0.1", -1, "big");
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; })) << r.logText();

    size_t before = 0;
    {
        std::lock_guard<std::mutex> g(rec.m);
        before = rec.running.size();
    }
    r.settings.back() = {"CLASS", "small(2)"};
    r.writeConfig();
    r.signal(SIGHUP);
    ASSERT_TRUE(wait_for([&] { return lines_with(r.logText(), "Rereading configuration files.").size() == 1; }))
        << r.logText();
    // The new run policy took over the starter in use: the update after the
    // reread still shows it.
    auto reported = [&](int running, const char* state) {
        return wait_for([&] {
            std::lock_guard<std::mutex> g(rec.m);
            for (size_t i = before; i < rec.running.size(); ++i)
                if (rec.running[i] == running && rec.state[i] == state) return true;
            return false;
        });
    };
    EXPECT_TRUE(reported(1, "Running")) << r.logText();
    // The class stays for its running step but offers nothing.
    send_start_order("node1.11", "node1.11.0", 1000, r.streamPort, r.scheddPort, "127.0.0.1", -1, "big");
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::REJECTED) == 1; })) << r.logText();
    EXPECT_NE(r.logText().find("Startd Class specified is not available."), std::string::npos);
    {
        std::lock_guard<std::mutex> g(slog.m);
        EXPECT_TRUE(slog.failures.empty()) << "the refusal is the step's status, not a delivery failure";
    }
    // The running step goes on to its end; a configured class still runs.
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; })) << r.logText();
    EXPECT_TRUE(reported(0, "Idle")) << r.logText();
    send_start_order("node1.12", "node1.12.0", 1000, r.streamPort, r.scheddPort, "127.0.0.1", -1, "small");
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 2; })) << r.logText();
    // A class this machine never had is refused the same way.
    send_start_order("node1.13", "node1.13.0", 1000, r.streamPort, r.scheddPort, "127.0.0.1", -1, "nosuch");
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::REJECTED) == 2; })) << r.logText();
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// The reports move to a new central manager named by the master (67) or
// by a reread of the configuration.
TEST_F(StartdStart, ANewCentralManagerNamedByTheMasterOrARereadGetsTheReports)
{
    for (bool byMaster : {true, false}) {
        SCOPED_TRACE(byMaster ? "67 from the master" : "a reread");
        rec.reset();
        StartdRun r;
        r.settings.push_back({"CENTRAL_MANAGER_LIST", "192.0.2.1"});   // a documentation address: never reached
        startCM(r);
        r.start();
        ASSERT_TRUE(r.started()) << r.logText();
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
        EXPECT_EQ(rec.count(CMD_StartdInfo), 0);
        if (byMaster) {
            MachineQueue q(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", r.streamPort);
            CMNotify* t = new CMNotify("127.0.0.1");
            send_and_wait(q, "startd", t);
            t->rel_ref("test");
        } else {
            r.settings.back() = {"CENTRAL_MANAGER_LIST", "127.0.0.1"};
            r.writeConfig();
            r.signal(SIGHUP);
        }
        // The adapter report and a machine update reach the new one.
        EXPECT_TRUE(wait_for([&] { return rec.count(CMD_SendAllAdapters) >= 1 && rec.count(CMD_StartdInfo) >= 1; }))
            << r.logText();
        EXPECT_NE(r.logText().find(byMaster ? "CM_NOTIFY: Received new central manager 127.0.0.1."
                                            : "The central manager is now 127.0.0.1."),
                  std::string::npos);
        // Both queues to the central manager turn, each on its own port.
        std::vector<std::string> turned = lines_with(r.logText(), "now goes to 127.0.0.1 port ");
        std::set<std::string> ports;
        for (const std::string& l : turned) ports.insert(l.substr(l.rfind(' ') + 1));
        EXPECT_EQ(ports.size(), 2u) << r.logText();
        r.signal(SIGTERM);
        EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
        EXPECT_TRUE(wait_for([&] { return rec.count(CMD_StartdShutdown) >= 1; })) << r.logText();
        EXPECT_EQ(rec.count(CMD_StartdShutdown), 1);
        cm.reset();
    }
}

TEST_F(StartdStart, ThePoolSizeIsClampedToWhatTheMachineCanRun)
{
    struct Case {
        const char* prestarted;
        const char* maxStarters;
        const char* dstgMaxStarters;
        size_t pool;
        const char* logged;
    } cases[] = {
        {"-3", "4", "0", 1, "Prestarted_starters value can't be negative( -3). The default(1) is used."},
        {"10", "4", "2", 6, "Prestarted_Starters are set to Max_Starters + Dstg_Max_Starters(6)."},
    };
    for (const Case& c : cases) {
        StartdRun r;
        cm.reset();
        ASSERT_NO_FATAL_FAILURE(startCM(r));
        std::string starterLog = r.dir + "/starter.log";
        r.settings = fake_starter_settings(r, c.prestarted);
        r.settings.push_back({"MAX_STARTERS", c.maxStarters});
        r.settings.push_back({"DSTG_MAX_STARTERS", c.dstgMaxStarters});
        r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}};
        r.start();
        ASSERT_TRUE(r.started()) << r.logText();
        EXPECT_NE(r.logText().find(c.logged), std::string::npos) << r.logText();
        std::string pre = "argv Vorax_starter -p 194 -c " + r.dir + "/comm";
        EXPECT_TRUE(wait_for([&] { return lines_with(read_file(starterLog), "available").size() == c.pool; }))
            << read_file(starterLog) << r.logText();
        EXPECT_EQ(lines_with(read_file(starterLog), pre).size(), c.pool) << read_file(starterLog);
        r.signal(SIGTERM);
        EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    }
}


TEST_F(StartdStart, OnlyTheLocalMasterDrainsTheDaemon)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    StartdRun r;
    r.settings = fake_starter_settings(r, "0");
    r.env = {{"VORAX_FAKE_STARTER_LOG", r.dir + "/starter.log"}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
    // An ordinary user's drain is not obeyed: the next order runs.
    EXPECT_NE(send_order_as(65534, r.streamPort, CMD_DrainSchedd), 1) << r.logText();
    EXPECT_NE(r.logText().find("DrainStartd (45) is sent by daemons only"), std::string::npos) << r.logText();
    send_start_order("node1.13", "node1.13.0", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; })) << r.logText();
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 0);
    // Drained by the master, the daemon is not resumed by an ordinary user.
    EXPECT_EQ(send_order(r.streamPort, CMD_DrainSchedd), 1) << r.logText();
    EXPECT_NE(send_order_as(65534, r.streamPort, CMD_ResumeSchedd), 1) << r.logText();
    send_start_order("node1.16", "node1.16.0", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::REJECTED) == 1; })) << r.logText();
    EXPECT_EQ(send_order(r.streamPort, CMD_ResumeSchedd), 1) << r.logText();
    send_start_order("node1.17", "node1.17.0", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 2; })) << r.logText();
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 1);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, APrestartedStarterThatDoesNotTakeTheStepIsReplacedForIt)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    r.settings = fake_starter_settings(r, "1");
    r.settings.push_back({"MAX_STARTERS", "2"});
    r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_REFUSE_STEP", "1"}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return r.logText().find("is available.") != std::string::npos; })) << r.logText();
    send_start_order("node1.15", "node1.15.0", 1000, r.streamPort, r.scheddPort);
    // Its answer is not "has the job": the step gets a starter of its own.
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }))
        << r.logText() << read_file(starterLog);
    EXPECT_NE(r.logText().find("did not take step node1.15.0"), std::string::npos) << r.logText();
    EXPECT_EQ(lines_with(read_file(starterLog), "-s node1.15.0 -c").size(), 1u) << read_file(starterLog);
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 0);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// Bound on each step of the case below: four starters, five start orders
// and two verifies go by on a loaded machine.
constexpr int kLoadedMs = 20000;

// A start order the daemon has taken but not yet carried out (its local
// start waits behind another one whose starter has not answered) is held
// here: a verification under its dispatch is not answered "not held" (8),
// which would have its job queue daemon dispatch the step once more while
// this start still runs it; under another dispatch it is. Both steps then
// run once each.
TEST_F(StartdStart, AVerifyOfAStepWhoseStartOrderIsTakenFindsItHeld)
{
    // Every start thread is kept busy by a start whose prestarted starter
    // holds its answer; one more order then waits in a start queue, taken
    // but not yet in the starter table.
    const int threads = 4;   // the daemon's start threads
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    std::string gate = r.dir + "/answer";
    r.settings = fake_starter_settings(r, std::to_string(threads).c_str());
    r.settings.push_back({"MAX_STARTERS", std::to_string(threads + 1)});
    // D_FULLDEBUG logs the order's taking (its local start queued).
    r.settings.push_back({"STARTD_DEBUG", "D_FULLDEBUG"});
    r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_HOLD_ANSWER", gate}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return lines_with(r.logText(), "is available.").size() >= (size_t)threads; }, kLoadedMs))
        << r.logText();
    for (int i = 0; i < threads; i++) {
        std::string job = "node1." + std::to_string(30 + i);
        send_start_order(job, job + ".0", 1000, r.streamPort, r.scheddPort);
    }
    ASSERT_TRUE(wait_for([&] { return lines_with(read_file(starterLog), "holding ").size() == (size_t)threads; }, kLoadedMs))
        << r.logText() << read_file(starterLog);
    const std::string waiting = "node1." + std::to_string(30 + threads) + ".0";
    send_start_order("node1." + std::to_string(30 + threads), waiting, 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return lines_with(r.logText(), "queued LocalJobStart").size() == (size_t)threads + 1; }, kLoadedMs))
        << r.logText();

    send_job_cmd(CMD_VerifyJob, waiting, 1000);
    EXPECT_TRUE(wait_for([&] {
        return r.logText().find("VERIFY_JOB: Step " + waiting + " (dispatched at") != std::string::npos;
    }, kLoadedMs)) << r.logText();
    EXPECT_NE(r.logText().find("is being started here."), std::string::npos) << r.logText();
    send_job_cmd(CMD_VerifyJob, waiting, 2000);
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(slog.m);
        return slog.failures == std::vector<int>{8};
    }, kLoadedMs)) << r.logText();

    write_file(gate, "go\n");
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == threads + 1; }, kLoadedMs))
        << r.logText() << read_file(starterLog);
    {
        std::lock_guard<std::mutex> g(slog.m);
        EXPECT_EQ(slog.failures, std::vector<int>{8});
    }
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REMOVED), 0);
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 0);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// Orders sent together start side by side, each with a starter of its own
// and the pool's one, and each sent twice at once (a repeat while the first
// is being started): every step runs to its final status, once, with one
// starter, and leaves its files in "terminated"; the repeat is ignored,
// never taken for another dispatch. (Under the threads suite this is the
// check of the concurrent starts.)
TEST_F(StartdStart, StartOrdersSentTogetherAllRunToTheirEnd)
{
    const int orders = 8;
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    r.settings = fake_starter_settings(r, "1");
    r.settings.push_back({"MAX_STARTERS", std::to_string(orders)});
    r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
    std::vector<std::thread> senders;
    for (int i = 0; i < 2 * orders; i++) {
        senders.emplace_back([&, i] {
            std::string job = "node1." + std::to_string(60 + i / 2);
            send_start_order(job, job + ".0", 1000, r.streamPort, r.scheddPort);
        });
    }
    for (std::thread& t : senders) t.join();
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == orders; }, 20000))
        << r.logText() << read_file(starterLog);
    struct stat st;
    for (int i = 0; i < orders; i++) {
        std::string id = "node1." + std::to_string(60 + i) + ".0";
        EXPECT_TRUE(wait_for([&] { return stat((r.dir + "/execute/terminated/job_status." + id).c_str(), &st) == 0; }))
            << id;
    }
    EXPECT_FALSE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) > orders; }, 300));
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 0);
    // One starter for each step: the pool's, given it, or its own.
    std::string sl = read_file(starterLog);
    for (int i = 0; i < orders; i++) {
        std::string id = "node1." + std::to_string(60 + i) + ".0";
        EXPECT_EQ(lines_with(sl, "given " + id + " ").size() + lines_with(sl, "-s " + id + " ").size(), 1u)
            << id << "\n" << sl;
    }
    EXPECT_EQ(lines_with(r.logText(), "start order is ignored.").size(), (size_t)orders) << r.logText();
    std::lock_guard<std::mutex> g(slog.m);
    EXPECT_TRUE(slog.failures.empty());
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, EndedPoolStartersDoNotCutTheShutdownWaitShort)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    r.settings = fake_starter_settings(r, "2");
    r.settings.push_back({"MAX_STARTERS", "2"});
    r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_STATES", "2 4 -20000 11"}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return lines_with(r.logText(), "is available.").size() == 2; })) << r.logText();
    // A reread without a pool ends both idle starters.
    for (auto& kv : r.settings)
        if (kv.first == "PRESTARTED_STARTERS") kv.second = "0";
    r.writeConfig();
    r.signal(SIGHUP);
    ASSERT_TRUE(wait_for([&] { return lines_with(r.logText(), "Prestarted starter (pid").size() == 2; }))
        << r.logText();
    // Their command sockets went with them.
    auto sockets = [&] {
        int n = 0;
        if (DIR* dir = opendir((r.dir + "/comm").c_str())) {
            while (struct dirent* e = readdir(dir))
                if (std::string(e->d_name).find("_startd_sun") != std::string::npos) ++n;
            closedir(dir);
        }
        return n;
    };
    EXPECT_EQ(sockets(), 0);
    send_start_order("node1.14", "node1.14.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; })) << r.logText();
    // The shutdown still waits for the step's starter to end.
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    std::string log = r.logText();
    size_t ended = log.find("Starter of step node1.14.0");
    ASSERT_NE(ended, std::string::npos) << log;
    EXPECT_LT(ended, log.find("Shutdown completed. Exiting now.")) << log;
}

// A process that still runs (gone, or ended and waiting to be reaped, is
// not running).
bool running_process(int pid)
{
    char state = process_state(pid);
    return state != 0 && state != 'Z';
}

// The shutdown ends the idle pool starter made available after the last
// step and waits for its end: one that takes a while to end is waited for,
// one that does not end when told is killed; neither outlives the daemon.
TEST_F(StartdStart, TheShutdownEndsTheIdlePoolStarterAndWaitsForItsEnd)
{
    struct Case {
        const char* termMs;   // how the idle starter takes SIGTERM (-1: not at all)
        bool killed;          // the daemon kills it
    } cases[] = {{"300", false}, {"-1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("SIGTERM taken after ") + c.termMs + " ms");
        StartdRun r;
        std::string starterLog = r.dir + "/starter.log";
        r.settings = fake_starter_settings(r, "1");
        r.settings.push_back({"MAX_STARTERS", "2"});
        // Ten of the daemon's seconds for the pool's end: two seconds here.
        r.settings.push_back({"STARTD_MS_PER_SECOND", "200"});
        r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_TERM_MS", c.termMs}};
        startCM(r);
        startSchedd(r);
        r.start();
        ASSERT_TRUE(r.started()) << r.logText();
        ASSERT_TRUE(wait_for([&] { return lines_with(r.logText(), "is available.").size() == 1; })) << r.logText();
        // The step runs on the pool starter; its replacement is made
        // available after the step has ended.
        send_start_order("node1.16", "node1.16.0", 1000, r.streamPort, r.scheddPort);
        ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }))
            << r.logText() << read_file(starterLog);
        ASSERT_TRUE(wait_for([&] { return lines_with(r.logText(), "is available.").size() == 2; }))
            << r.logText() << read_file(starterLog);
        std::vector<std::string> pids = lines_with(read_file(starterLog), "pid ");
        ASSERT_EQ(pids.size(), 2u) << read_file(starterLog);
        int idle = std::atoi(pids[1].c_str() + 4);
        ASSERT_GT(idle, 1);
        ASSERT_TRUE(running_process(idle));

        r.signal(SIGTERM);
        EXPECT_EQ(r.waitExit(30000), 0) << r.logText() << r.errText();
        EXPECT_FALSE(running_process(idle)) << "the idle pool starter outlived the daemon\n" << r.logText();
        std::string log = r.logText();
        size_t ended = log.find("Prestarted starter (pid " + std::to_string(idle) + ") ended");
        EXPECT_NE(ended, std::string::npos) << log;
        EXPECT_LT(ended, log.find("Shutdown completed. Exiting now.")) << log;
        EXPECT_NE(read_file(starterLog).find("signal 15"), std::string::npos) << read_file(starterLog);
        if (c.killed) {
            EXPECT_NE(log.find("Prestarted starter (pid " + std::to_string(idle) + ") did not end"), std::string::npos)
                << log;
        }
        if (running_process(idle)) kill(idle, SIGKILL);
    }
}

class StartdRestart : public StartdStart {
protected:
    // A daemon running step <job>.0 (node1.5.0 unless told) on the
    // stand-in starter, which pauses after its running report; the daemon
    // then killed.
    void runAndKill(StartdRun& r, const std::string& starterLog,
                    std::vector<std::pair<std::string, std::string>> more = {}, const std::string& job = "node1.5")
    {
        r.settings = fake_starter_settings(r, "0");
        r.settings.insert(r.settings.end(), more.begin(), more.end());
        r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_STATES", "2 4 -2500 11"}};
        ASSERT_NO_FATAL_FAILURE(startCM(r));
        ASSERT_NO_FATAL_FAILURE(startSchedd(r));
        r.start();
        ASSERT_TRUE(r.started()) << r.logText();
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
        send_start_order(job, job + ".0", 1000, r.streamPort, r.scheddPort);
        ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; })) << r.logText();
        r.signal(SIGKILL);
        r.waitExit(5000);
    }
    // Then restarts the daemon, which rebuilds the step and pings the
    // starter that outlived it.
    void restartAndReachTheStarter(StartdRun& r, const std::string& starterLog)
    {
        ASSERT_NO_FATAL_FAILURE(runAndKill(r, starterLog));
        r.start();
        ASSERT_TRUE(r.started()) << r.logText();
        ASSERT_TRUE(wait_for([&] { return r.logText().find("rebuilt from its status file") != std::string::npos; }))
            << r.logText();
        ASSERT_TRUE(wait_for([&] { return read_file(starterLog).find("ping\n") != std::string::npos; }))
            << read_file(starterLog) << r.logText() << r.errText();
    }
    int starterPid(const std::string& starterLog)
    {
        std::vector<std::string> l = lines_with(read_file(starterLog), "pid ");
        return l.empty() ? -1 : std::atoi(l[0].c_str() + 4);
    }
    // Kills the case's stand-in starter, found by the directory of its log
    // on its command line: the starter may have ended on its own, and its
    // pid been taken by another process.
    bool killStarter(int pid, const std::string& starterLog)
    {
        return signal_if_command_has(pid, starterLog.substr(0, starterLog.rfind('/')) + "/", SIGKILL);
    }
};

TEST_F(StartdRestart, ARestartedDaemonRebuildsTheStepAndPingsItsStarter)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    ASSERT_NO_FATAL_FAILURE(restartAndReachTheStarter(r, starterLog));
    // The status is sent again, and the starter's last word ends the step.
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 2; })) << r.logText();
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; })) << r.logText();
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdRestart, ADeadStarterGetsARecoveryStarterAndAStrangerIsNeverSignalled)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    ASSERT_NO_FATAL_FAILURE(runAndKill(r, starterLog));
    int old = starterPid(starterLog);
    ASSERT_GT(old, 1);
    killStarter(old, starterLog);
    // A process of the test takes the place of the starter in the status
    // file: its pid, with the dead starter's start time beside it.
    pid_t stranger = fork();
    if (stranger == 0) {
        signal(SIGTERM, SIG_DFL);
        for (;;) pause();
    }
    ASSERT_GT(stranger, 1);
    {
        StatusFile f((r.dir + "/execute/job_status.node1.5.0").c_str());
        int p = stranger;
        ASSERT_EQ(f.save(StatusFile::STARTER_PID, &p), 0) << f.failure().chars();
    }
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    EXPECT_TRUE(wait_for([&] {
        return read_file(starterLog).find("argv Vorax_starter -r -p 194 -s node1.5.0 -c") != std::string::npos;
    })) << read_file(starterLog) << r.logText();
    // The recovery starter reports to the end; the step ends with it.
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }, 15000)) << r.logText();
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    int st = 0;
    EXPECT_EQ(waitpid(stranger, &st, WNOHANG), 0);   // still running: never signalled
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
}

TEST_F(StartdRestart, AStarterGivesBackAStepWhoseStatusFileCannotBeRead)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    ASSERT_NO_FATAL_FAILURE(runAndKill(r, starterLog));
    {
        // A record of the wrong kind: the file no longer gives the step.
        StatusFile f((r.dir + "/execute/job_status.node1.5.0").c_str());
        int wrong = 7;
        ASSERT_EQ(f.save(StatusFile::JOB_CLASS, &wrong), 0) << f.failure().chars();
    }
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    EXPECT_TRUE(wait_for([&] { return r.logText().find("was given back by its starter") != std::string::npos; }))
        << r.logText() << read_file(starterLog);
    EXPECT_NE(read_file(starterLog).find("job asked back"), std::string::npos);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; })) << r.logText();
    EXPECT_EQ(lines_with(read_file(starterLog), "argv ").size(), 1u);   // no other starter
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdRestart, TheEndOfAStarterThatOutlivedTheDaemonIsNoticed)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    ASSERT_NO_FATAL_FAILURE(restartAndReachTheStarter(r, starterLog));
    // The starter, not a child of this daemon, dies without a word: the
    // step gets a recovery starter, which reports it to its end.
    killStarter(starterPid(starterLog), starterLog);
    EXPECT_TRUE(wait_for([&] {
        return read_file(starterLog).find("argv Vorax_starter -r -p 194 -s node1.5.0 -c") != std::string::npos;
    })) << read_file(starterLog) << r.logText();
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }, 15000)) << r.logText();
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, ARestartSendsTheFinalStatusOfEndedStepsAgainAndTidiesTerminated)
{
    StartdRun r;
    r.settings = fake_starter_settings(r, "0");
    r.settings.push_back({"STARTD_DEBUG", "D_STARTD"});
    r.env = {{"VORAX_FAKE_STARTER_LOG", r.dir + "/starter.log"}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
    send_start_order("node1.7", "node1.7.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; })) << r.logText();
    std::string t = r.dir + "/execute/terminated/";
    struct stat st;
    ASSERT_TRUE(wait_for([&] { return stat((t + "job_status.node1.7.0").c_str(), &st) == 0; }));
    r.signal(SIGTERM);
    ASSERT_EQ(r.waitExit(20000), 0) << r.logText();

    // While the daemon is down: a usage file without its status file and a
    // stray file appear in "terminated".
    write_file(t + "job_usage.node1.8.0", "usage of an ended step\n");
    write_file(t + "stray", "x\n");
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 2; })) << r.logText();
    EXPECT_NE(r.logText().find("Recontruct request is not from HIC ."), std::string::npos);
    EXPECT_EQ(stat((t + "job_status.node1.7.0").c_str(), &st), 0);   // kept until the job queue daemon has it
    EXPECT_EQ(stat((t + "job_usage.node1.7.0").c_str(), &st), 0);
    EXPECT_NE(stat((t + "job_usage.node1.8.0").c_str(), &st), 0);
    EXPECT_NE(stat((t + "stray").c_str(), &st), 0);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdRestart, AStepThatHadNotEndedFoundInTerminatedIsReportedFailed)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    ASSERT_NO_FATAL_FAILURE(runAndKill(r, starterLog));
    killStarter(starterPid(starterLog), starterLog);
    // The running step's files end up in "terminated" while the daemon is
    // down.
    std::string ex = r.dir + "/execute/";
    ASSERT_EQ(rename((ex + "job_status.node1.5.0").c_str(), (ex + "terminated/job_status.node1.5.0").c_str()), 0);
    rename((ex + "job_usage.node1.5.0").c_str(), (ex + "terminated/job_usage.node1.5.0").c_str());
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::VACATED) == 1; })) << r.logText();
    EXPECT_NE(r.logText().find("Startd could not read Job Status File or reach the Starter."), std::string::npos);
    struct stat st;
    EXPECT_NE(stat((ex + "terminated/job_status.node1.5.0").c_str(), &st), 0);
    EXPECT_NE(stat((ex + "terminated/job_usage.node1.5.0").c_str(), &st), 0);
    EXPECT_EQ(lines_with(read_file(starterLog), "argv ").size(), 1u);   // no starter for it
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST(StartdCommandLine, VersionAndUsage)
{
    std::string bin = std::string(VORAX_BIN_DIR) + "/Vorax_startd";
    std::string out = make_temp_file("vorax-startd-out");
    std::string cmd = "'" + bin + "' -v > '" + out + "' 2>&1";
    int st = system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(read_file(out).rfind("Vorax_startd", 0), 0u) << read_file(out);
    cmd = "'" + bin + "' -cd > '" + out + "' 2>&1";
    st = system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(read_file(out).find("Usage: Vorax_startd [-f] [-v] [-d] [-c <directory>]"), std::string::npos)
        << read_file(out);
    unlink(out.c_str());
}


// ---------------------------------------------------------------- the end of a starter

class StartdStarterEnd : public StartdRestart {};

// A starter this daemon spawned dies while its step runs: one starter in
// recovery mode takes the step; when that one ends without a word too, the
// step ends with its final state (15 after running) and no third starter
// comes. Record 6 names the recovery starter.
TEST_F(StartdStarterEnd, ADeadStarterGetsOneRecoveryStarterAndThenTheStepEnds)
{
    StartdRun r;
    std::string starterLog =
        startWithFakeStarter(r, "2 4 -20000 11", {}, {{"VORAX_FAKE_STARTER_RECOVERY_STATES", ""}});
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.30", "node1.30.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; }))
        << r.logText() << read_file(starterLog);
    int first = starterPid(starterLog);
    ASSERT_GT(first, 1);
    killStarter(first, starterLog);
    EXPECT_TRUE(wait_for([&] {
        return read_file(starterLog).find("argv Vorax_starter -r -p 194 -s node1.30.0 -c") != std::string::npos;
    })) << read_file(starterLog) << r.logText();
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::VACATED) == 1; }, 15000)) << r.logText();
    std::string log = r.logText();
    EXPECT_NE(log.find("Starter " + std::to_string(first) + " died on signal 9"), std::string::npos) << log;
    EXPECT_NE(log.find("Starter " + std::to_string(first) + " core file generated, coredump status = 0"),
              std::string::npos)
        << log;
    std::vector<std::string> pids = lines_with(read_file(starterLog), "pid ");
    ASSERT_EQ(pids.size(), 2u) << read_file(starterLog);
    int second = std::atoi(pids[1].c_str() + 4);
    EXPECT_NE(log.find("JOB_RECOVERY: Step node1.30.0: Starting in recover mode. Starter process id = " +
                       std::to_string(second)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Starter " + std::to_string(second) + " exited with status 0"), std::string::npos) << log;
    // The step has left: its files are in "terminated", record 6 names the
    // recovery starter.
    std::string ended = r.dir + "/execute/terminated/job_status.node1.30.0";
    struct stat st;
    ASSERT_TRUE(wait_for([&] { return stat(ended.c_str(), &st) == 0; })) << r.logText();
    {
        StatusFile f(ended.c_str());
        int recorded = 0;
        EXPECT_EQ(f.restore(StatusFile::STARTER_PID, &recorded), 0) << f.failure().chars();
        EXPECT_EQ(recorded, second);
    }
    EXPECT_EQ(lines_with(read_file(starterLog), "argv ").size(), 2u) << read_file(starterLog);
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::COMPLETED), 0);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// The starter's pid cannot be saved once a prestarted starter has taken the
// step (the starter spoils the status file as it answers): the step is
// marked, its starter killed, the I/O error handled (drain, one mail) and
// the step rejected with reason 3; the end of that starter gives the step
// being rejected no recovery starter.
TEST_F(StartdStarterEnd, AStarterWhosePidCannotBeSavedIsKilledAndItsStepRejected)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    r.settings = fake_starter_settings(r, "1");
    r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_SPOIL_STATUS", r.dir + "/execute"}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
    ASSERT_TRUE(wait_for([&] { return lines_with(r.logText(), "is available.").size() == 1; })) << r.logText();
    send_start_order("node1.31", "node1.31.0", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::REJECTED) == 1; }))
        << r.logText() << read_file(starterLog);
    EXPECT_NE(read_file(starterLog).find("spoiled the status file of node1.31.0"), std::string::npos)
        << read_file(starterLog);
    int starter = starterPid(starterLog);
    ASSERT_GT(starter, 1);
    EXPECT_TRUE(wait_for([&] { return kill(starter, 0) != 0; })) << "the starter still runs";
    EXPECT_TRUE(wait_for([&] {
        return r.logText().find("Starter of step node1.31.0 (pid " + std::to_string(starter)) != std::string::npos;
    })) << r.logText();
    std::string log = r.logText();
    size_t cant = log.find("JOB_START: node1.31.0 can't to write status file");
    size_t failed = log.find("JOB_START: job starting failed, so node1.31.0 will be rejected.");
    EXPECT_NE(cant, std::string::npos) << log;
    EXPECT_NE(failed, std::string::npos) << log;
    EXPECT_LT(cant, failed) << log;
    EXPECT_NE(log.find("Startd unable to start Starter process."), std::string::npos) << log;
    EXPECT_TRUE(wait_for([&] { return read_file(r.mailLog).find("Error attempting to write a status file") !=
                                      std::string::npos; }))
        << read_file(r.mailLog);
    EXPECT_TRUE(wait_for([&] { return r.logText().find("Got DRAIN command") != std::string::npos; }));
    // No recovery starter, and the step ends only once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(starterLog).find(" -r "), std::string::npos) << read_file(starterLog);
    EXPECT_EQ(r.logText().find("JOB_RECOVERY"), std::string::npos) << r.logText();
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 1);
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::RUNNING), 0);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// A pool starter takes the step (128 answered) and dies at once (status
// 7): the start and the end of that starter agree on one end of the step,
// which gets its recovery starter and ends; the machine then runs the next
// step.
TEST_F(StartdStarterEnd, APoolStarterThatDiesRightAfterTakingTheStepLeavesNoStepStuck)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    r.settings = fake_starter_settings(r, "1");
    r.settings.push_back({"MAX_STARTERS", "2"});
    r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_EXIT_AFTER_ACK", "node1.34.0"}};
    startCM(r);
    startSchedd(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] { return lines_with(r.logText(), "is available.").size() == 1; })) << r.logText();
    send_start_order("node1.34", "node1.34.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return read_file(starterLog).find("exits after the answer") != std::string::npos; }))
        << read_file(starterLog) << r.logText();
    int first = starterPid(starterLog);
    ASSERT_GT(first, 1);
    // The recovery starter takes the step over and ends it.
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }, 15000))
        << r.logText() << read_file(starterLog);
    std::string log = r.logText();
    EXPECT_NE(log.find("Starter " + std::to_string(first) + " exited with status 7"), std::string::npos) << log;
    EXPECT_EQ(lines_with(read_file(starterLog), "argv Vorax_starter -r -p 194 -s node1.34.0 -c").size(), 1u)
        << read_file(starterLog);
    struct stat st;
    EXPECT_TRUE(wait_for([&] {
        return stat((r.dir + "/execute/terminated/job_status.node1.34.0").c_str(), &st) == 0;
    })) << r.logText();
    // The next step runs.
    send_start_order("node1.35", "node1.35.0", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 2; }, 15000))
        << r.logText() << read_file(starterLog);
    {
        std::lock_guard<std::mutex> g(slog.m);
        std::vector<std::string> done;
        for (size_t i = 0; i < slog.got.size(); ++i)
            if (slog.got[i].second == Status::COMPLETED && slog.got[i].first == CMD_JobStatus)
                done.push_back(slog.steps[i]);
        EXPECT_EQ(done, (std::vector<std::string>{"node1.34.0", "node1.35.0"}));
    }
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 0);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// The status file refuses the recovery starter's pid (its mode changed
// while the step ran): the recovery starter is killed, the I/O error
// handled, and its end ends the step with its final state; no third starter.
TEST_F(StartdStarterEnd, ARecoveryStarterWhosePidCannotBeSavedIsKilledAndTheStepEnds)
{
    StartdRun r;
    std::string starterLog = startWithFakeStarter(r, "2 4 -20000 11");
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.32", "node1.32.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; }))
        << r.logText() << read_file(starterLog);
    ASSERT_EQ(chmod((r.dir + "/execute/job_status.node1.32.0").c_str(), 0644), 0);
    int first = starterPid(starterLog);
    ASSERT_GT(first, 1);
    killStarter(first, starterLog);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::VACATED) == 1; }, 15000))
        << r.logText() << read_file(starterLog);
    std::string log = r.logText();
    EXPECT_EQ(lines_with(log, "JOB_RECOVERY: Step node1.32.0: Starting in recover mode.").size(), 1u) << log;
    EXPECT_NE(log.find("JOB_RECOVERY: node1.32.0 can't to write status file"), std::string::npos) << log;
    EXPECT_TRUE(wait_for([&] { return read_file(r.mailLog).find("Error attempting to write a status file") !=
                                      std::string::npos; }))
        << read_file(r.mailLog);
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::COMPLETED), 0);
    EXPECT_LE(lines_with(read_file(starterLog), "argv ").size(), 2u) << read_file(starterLog);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// After a restart: the step's starter has died meanwhile, the recovery
// starter that takes the rebuilt step ends without a word too: the step
// ends with its final state and gets no third starter.
TEST_F(StartdStarterEnd, TheRecoveryStarterOfARebuiltStepEndsItWhenItEndsSilently)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    ASSERT_NO_FATAL_FAILURE(runAndKill(r, starterLog));
    int old = starterPid(starterLog);
    ASSERT_GT(old, 1);
    killStarter(old, starterLog);
    r.env.push_back({"VORAX_FAKE_STARTER_RECOVERY_STATES", ""});
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    EXPECT_TRUE(wait_for([&] {
        return read_file(starterLog).find("argv Vorax_starter -r -p 194 -s node1.5.0 -c") != std::string::npos;
    })) << read_file(starterLog) << r.logText();
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::VACATED) == 1; }, 15000)) << r.logText();
    struct stat st;
    EXPECT_TRUE(wait_for([&] {
        return stat((r.dir + "/execute/terminated/job_status.node1.5.0").c_str(), &st) == 0;
    })) << r.logText();
    EXPECT_EQ(lines_with(read_file(starterLog), "argv ").size(), 2u) << read_file(starterLog);
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::COMPLETED), 0);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// A shutdown ends the step's starter (15): no recovery starter is started,
// and the step is left for the next start of the daemon, its status file
// still in the execute directory.
TEST_F(StartdStarterEnd, AtShutdownAnEndedStarterGetsNoRecoveryStarter)
{
    StartdRun r;
    std::string starterLog = startWithFakeStarter(r, "2 4 -20000 11");
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.33", "node1.33.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; }))
        << r.logText() << read_file(starterLog);
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    EXPECT_NE(read_file(starterLog).find("signal 15"), std::string::npos) << read_file(starterLog);
    EXPECT_EQ(lines_with(read_file(starterLog), "argv ").size(), 1u) << read_file(starterLog);
    EXPECT_EQ(r.logText().find("JOB_RECOVERY"), std::string::npos) << r.logText();
    struct stat st;
    EXPECT_EQ(stat((r.dir + "/execute/job_status.node1.33.0").c_str(), &st), 0);
}

TEST_F(StartdStart, ListensOnItsUnixDomainDatagramSocketToo)
{
    StartdRun r;
    startCM(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText() << r.errText();
    std::string path = r.dir + "/comm/Vorax_startd_dgram";
    struct stat st;
    ASSERT_TRUE(wait_for([&] { return stat(path.c_str(), &st) == 0; })) << r.logText();
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // A datagram socket is bound there: a connection to it is taken (a
    // path nobody is bound to refuses) and a datagram goes out.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    const char ping[] = "ping";
    EXPECT_EQ(send(fd, ping, sizeof ping, 0), static_cast<ssize_t>(sizeof ping)) << strerror(errno);
    close(fd);
    // The stray datagram does not take the daemon down.
    EXPECT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdStart, EveryPollsPerUpdateThPollSendsTheUpdate)
{
    StartdRun r;
    r.settings.push_back({"STARTD_DEBUG", "D_FULLDEBUG D_STARTD"});
    startCM(r);
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    // Polls every 100 ms, an update every 4 polls: three updates and the
    // polls between them.
    ASSERT_TRUE(wait_for([&] { return rec.count(CMD_StartdInfo) >= 3; })) << r.logText();
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    // The polls before each update, read off the log in order: the first
    // poll sends one, then every fourth.
    std::vector<int> pollsBefore;
    int polls = 0;
    for (const std::string& l : lines_with(r.logText(), "")) {
        if (l.find("Exiting evaluate_situation") != std::string::npos)
            polls++;
        else if (l.find("SEND_CONTEXT: Preparing machine context buffer") != std::string::npos) {
            pollsBefore.push_back(polls);
            polls = 0;
        }
    }
    ASSERT_GE(pollsBefore.size(), 3u) << r.logText();
    EXPECT_EQ(pollsBefore[0], 1);
    for (size_t i = 1; i < pollsBefore.size(); ++i)
        EXPECT_EQ(pollsBefore[i], 4) << "update " << i;
}

TEST_F(StartdRestart, TheStartersTheTrackingStillFollowsAreLookedUpInTheRebuiltTable)
{
    // The file contract below the kernel root, with this test as the
    // module: it takes every command and reports what it tracks.
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    std::string pt = r.dir + "/root/proc/processtracking";
    mkdir(pt.c_str(), 0755);
    write_file(pt + "/pt_cmd", "");
    write_file(pt + "/pt_jobs", "0\n");
    write_file(r.dir + "/root/proc/modules", "proctrk 4096 0 - Live\n");
    ASSERT_NO_FATAL_FAILURE(runAndKill(
        r, starterLog, {{"PROCESS_TRACKING", "true"}, {"PROCESS_TRACKING_BACKEND", "file"}, {"STARTD_DEBUG", "D_STARTD"}}));
    int pid = starterPid(starterLog);
    ASSERT_GT(pid, 1);
    EXPECT_NE(read_file(pt + "/pt_cmd").find("2," + std::to_string(pid)), std::string::npos) << read_file(pt + "/pt_cmd");

    // The step's starter was being stopped (state word 0x200); a stranger
    // is tracked too.
    write_file(pt + "/pt_jobs", "2\n" + std::to_string(pid) + " 512\n999999 256\n");
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    std::string pidText = std::to_string(pid);
    ASSERT_TRUE(wait_for([&] {
        return r.logText().find("process tracking reports starter with pid=999999,st=00000100") != std::string::npos;
    })) << r.logText();
    std::string log = r.logText();
    EXPECT_NE(log.find("process tracking reports starter with pid=" + pidText + ",st=00000200"), std::string::npos)
        << log;
    // It is found among the steps rebuilt from the execute directory, and
    // the stranger is not.
    EXPECT_NE(log.find("step node1.5.0 with starter pid " + pidText + " was being stopped."), std::string::npos) << log;
    EXPECT_EQ(lines_with(log, "step with starter pid " + pidText + " not found").size(), 0u) << log;
    EXPECT_EQ(lines_with(log, "step with starter pid 999999 not found in StarterTable").size(), 1u) << log;
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

TEST_F(StartdRestart, AStarterTrackedInItsCgroupIsFoundAgainAfterTheDaemonIsKilled)
{
    if (geteuid() != 0) GTEST_SKIP() << "cgroup tracking needs root";
    std::string cgroup2;
    for (const std::string& l : lines_with(read_file("/proc/self/mountinfo"), " - cgroup2 ")) {
        size_t b = 0;
        for (int k = 0; k < 4; ++k) b = l.find(' ', b) + 1;
        cgroup2 = l.substr(b, l.find(' ', b) - b);
    }
    std::string probe = cgroup2 + "/vorax-probe." + std::to_string(getpid());
    if (cgroup2.empty() || mkdir(probe.c_str(), 0755) != 0)
        GTEST_SKIP() << "no writable cgroup2 mount on this host";
    rmdir(probe.c_str());
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    ASSERT_NO_FATAL_FAILURE(
        runAndKill(r, starterLog, {{"PROCESS_TRACKING", "true"}, {"STARTD_DEBUG", "D_STARTD"}}, "node1.7"));
    int pid = starterPid(starterLog);
    ASSERT_GT(pid, 1);
    std::string pidText = std::to_string(pid);
    EXPECT_EQ(kill(pid, 0), 0);   // the starter outlived the daemon
    // The starter runs in a group of its own below the daemon's subtree.
    std::string groups = read_file("/proc/" + pidText + "/cgroup");
    size_t at = groups.find("0::/");
    ASSERT_NE(at, std::string::npos) << groups;
    std::string group = groups.substr(at + 3, groups.find('\n', at) - at - 3);
    EXPECT_NE(group.find("/Vorax_startd/starter."), std::string::npos) << groups;
    std::string groupDir = cgroup2 + group;

    // The restarted daemon's tracking names the starter, which is found
    // among the steps rebuilt from the execute directory.
    r.start();
    ASSERT_TRUE(r.started()) << r.logText();
    ASSERT_TRUE(wait_for([&] {
        return r.logText().find("process tracking reports starter with pid=" + pidText + ",st=00000000") !=
               std::string::npos;
    })) << r.logText();
    EXPECT_EQ(lines_with(r.logText(), "step with starter pid " + pidText + " not found").size(), 0u) << r.logText();
    // The starter reports the step's end and goes; the daemon, which is not
    // its parent, removes its group once it has gone.
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; })) << r.logText();
    struct stat gone;
    EXPECT_TRUE(wait_for([&] { return stat(groupDir.c_str(), &gone) != 0; }, 20000)) << groupDir << r.logText();
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    // Nothing of the step is left running in its group.
    EXPECT_TRUE(wait_for([&] {
        char state = process_state(pid);
        return state == 0 || state == 'Z';
    })) << read_file("/proc/" + pidText + "/stat");
    struct stat gst;
    if (stat(groupDir.c_str(), &gst) == 0) {
        EXPECT_TRUE(wait_for([&] { return read_file(groupDir + "/cgroup.events").find("populated 0") != std::string::npos; }))
            << read_file(groupDir + "/cgroup.events");
        rmdir(groupDir.c_str());
    }
}

// The accounting, limit, status and poll timers at a fast pace (a second is
// 5 ms: polls every 25 ms, accounting every 10 ms, limit checks every 5 ms,
// status checks every 10 ms) around one step whose starter keeps
// reporting: the step's accounting goes out many times while it runs, then
// its final accounting and status arrive and the daemon ends cleanly. A
// data race or a lock-order fault in the daemon, built with
// ThreadSanitizer, ends it with a report on its standard error.
TEST_F(StartdStart, AccountingTicksAndStatusesOfOneStepAtAFastPaceEndInItsFinalStatus)
{
    StartdRun r;
    std::string gate = r.dir + "/gate";
    std::string states = "2 4";
    for (int i = 0; i < 10; ++i) states += " -20 4";
    states += " 11";
    std::string starterLog = startWithFakeStarter(r, states,
                                                  {{"STARTD_MS_PER_SECOND", "5"},
                                                   {"ACCT", "A_ON"},
                                                   {"JOB_ACCT_Q_POLICY", "2"},
                                                   {"JOB_LIMIT_POLICY", "1"},
                                                   {"KERNEL_ROOT", "/"}},   // the usage of real processes
                                                  {{"VORAX_FAKE_STARTER_GATE", gate}});
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(r.logText().find("Set JOB_ACCT_Q_POLICY to 2"), std::string::npos) << r.logText();
    // A CPU limit far out of reach: the limit checks walk the step too.
    send_start_order("node1.40", "node1.40.0", 1000, r.streamPort, r.scheddPort, "127.0.0.1", 1000000);
    // Many accounting updates of the running step (bounded: the starter
    // holds its final status back until the gate opens, 60 s at most).
    const int ticks = 25;
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_AcctUpdate, Status::RUNNING) >= ticks; }, 30000))
        << slog.count(CMD_AcctUpdate, Status::RUNNING) << "\n" << r.logText() << r.errText();
    write_file(gate, "open\n");
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }, 30000))
        << r.logText() << read_file(starterLog) << r.errText();
    EXPECT_NE(read_file(starterLog).find("gate passed"), std::string::npos) << read_file(starterLog);
    // Every status reached the job queue daemon in its order, the final
    // accounting before the final status.
    std::vector<std::pair<int, int>> got = slog.all();
    std::vector<int> statuses;
    for (auto& g : got)
        if (g.first == CMD_JobStatus) statuses.push_back(g.second);
    std::vector<int> want = {2};
    for (int i = 0; i < 11; ++i) want.push_back(4);
    want.push_back(11);
    EXPECT_EQ(statuses, want);
    auto finalAcct = std::find(got.begin(), got.end(), std::make_pair(int(CMD_AcctUpdate), int(Status::COMPLETED)));
    auto finalStatus = std::find(got.begin(), got.end(), std::make_pair(int(CMD_JobStatus), int(Status::COMPLETED)));
    EXPECT_LT(finalAcct, finalStatus);
    {
        std::lock_guard<std::mutex> g(slog.m);
        EXPECT_TRUE(slog.failures.empty());
    }
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(30000), 0) << r.logText() << r.errText();
    EXPECT_EQ(r.errText().find("ThreadSanitizer"), std::string::npos) << r.errText();
}

// Steps at once, each starter reporting its statuses without a pause, a
// start order arriving meanwhile, and the machine reported at every poll
// (each report walks the starter table): every step ends completed with
// its statuses in their order, the reports go on, and the daemon stops in
// order. Under ThreadSanitizer the daemon stops at its first report of a
// race or a lock-order fault.
TEST_F(StartdStart, StatusesOfManyStepsAndMachineReportsAtAFastPaceEndInOrder)
{
    StartdRun r;
    const int steps = 8, reports = 30;
    std::string states = "2";
    for (int i = 0; i < reports; ++i) states += " 4";
    states += " 11";
    std::string starterLog = startWithFakeStarter(r, states,
                                                  {{"STARTD_MS_PER_SECOND", "5"},
                                                   {"POLLING_FREQUENCY", "2"},
                                                   {"POLLS_PER_UPDATE", "1"},
                                                   {"MAX_STARTERS", std::to_string(steps)},
                                                   {"PRESTARTED_STARTERS", "2"}});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_for([&] { return lines_with(r.logText(), "is available.").size() >= 1; })) << r.logText();
    int reportsBefore = rec.count(CMD_StartdInfo);
    for (int i = 0; i < steps; ++i) {
        std::string job = "node1." + std::to_string(60 + i);
        send_start_order(job, job + ".0", 1000, r.streamPort, r.scheddPort);
    }
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == steps; }, 90000))
        << slog.count(CMD_JobStatus, Status::COMPLETED) << "\n" << r.logText() << r.errText();
    // A starter's report queues a status for the job queue daemon with the
    // step's status as it stands then: a report whose thread is overtaken
    // goes as the later state (a Starting as Running), or not at all once the
    // final status is queued. What is queued arrives, in its order; a send
    // that fails may change the number (a passing status is not sent again
    // once its step has ended, one whose answer was lost is sent again), so
    // each status missing or repeated needs a failed send the daemon logged.
    std::string log = r.logText();
    int failedSends = static_cast<int>(lines_with(log, "JOB_STATUS: SendStatusOutboundTransaction failed.").size());
    int offCount = 0;
    {
        std::lock_guard<std::mutex> g(slog.m);
        for (int i = 0; i < steps; ++i) {
            std::string id = "node1." + std::to_string(60 + i) + ".0";
            SCOPED_TRACE(id);
            std::vector<int> got;
            for (size_t k = 0; k < slog.got.size(); ++k)
                if (slog.got[k].first == CMD_JobStatus && slog.steps[k] == id) got.push_back(slog.got[k].second);
            ASSERT_GE(got.size(), 2u) << log;
            EXPECT_TRUE(got.front() == Status::STARTING || got.front() == Status::RUNNING) << got.front();
            EXPECT_EQ(got.back(), Status::COMPLETED);
            int running = static_cast<int>(std::count(got.begin() + 1, got.end() - 1, Status::RUNNING));
            EXPECT_EQ(running + 2, static_cast<int>(got.size())) << "only Running between the first and the last";
            int queued = static_cast<int>(lines_with(log, "QUEUED_STATUS: Step " + id + " queueing status").size());
            EXPECT_LE(queued, reports + 2);
            offCount += std::abs(queued - static_cast<int>(got.size()));
        }
        EXPECT_TRUE(slog.failures.empty());
    }
    EXPECT_LE(offCount, failedSends) << log;
    // The machine was reported all along, and still is.
    EXPECT_GT(rec.count(CMD_StartdInfo), reportsBefore + 2);
    int reportsAfter = rec.count(CMD_StartdInfo);
    EXPECT_TRUE(wait_for([&] { return rec.count(CMD_StartdInfo) > reportsAfter; }, 30000)) << r.logText();
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(60000), 0) << r.logText() << r.errText();
    EXPECT_EQ(r.errText().find("ThreadSanitizer"), std::string::npos) << r.errText();
}

}  // namespace

namespace {

// START is asked for each step: while it is false here the step is
// rejected with its reason (5) and no starter runs; once it is true again
// the next step runs.
TEST_F(StartdStart, AStepThatStartRefusesIsRejectedWithItsReason)
{
    StartdRun r;
    r.setLoad("4.00");
    std::string starterLog = startWithFakeStarter(r, "", {{"START", "LoadAvg < 1.0"}});
    ASSERT_FALSE(HasFailure());
    auto reportedLoad = [&](double load) {
        return wait_for([&] {
            std::lock_guard<std::mutex> g(rec.m);
            return std::find(rec.load.begin(), rec.load.end(), load) != rec.load.end();
        });
    };
    ASSERT_TRUE(reportedLoad(4.0)) << r.logText();
    send_start_order("node1.50", "node1.50.0", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::REJECTED) == 1; })) << r.logText();
    std::string log = r.logText();
    EXPECT_NE(log.find("JOB_START: Step node1.50.0 \"START\" expression returns FALSE."), std::string::npos) << log;
    EXPECT_NE(log.find("Startd can't eval START expression or is false."), std::string::npos) << log;
    EXPECT_TRUE(lines_with(read_file(starterLog), "argv ").empty());
    {
        std::lock_guard<std::mutex> g(slog.m);
        EXPECT_TRUE(slog.failures.empty()) << "the refusal is the step's status, not a delivery failure";
    }

    r.setLoad("0.50");
    ASSERT_TRUE(reportedLoad(0.5)) << r.logText();
    send_start_order("node1.51", "node1.51.0", 1000, r.streamPort, r.scheddPort);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; })) << r.logText();
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 1);
    EXPECT_EQ(lines_with(read_file(starterLog), "argv ").size(), 1u);
    // A PVM or an NQS step is refused the same way, whatever START says.
    send_start_order("node1.52", "node1.52.0", 1000, r.streamPort, r.scheddPort, "127.0.0.1", -1, nullptr, Step::PVM);
    send_start_order("node1.53", "node1.53.0", 1000, r.streamPort, r.scheddPort, "127.0.0.1", -1, nullptr, Step::NQS);
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::REJECTED) == 3; })) << r.logText();
    log = r.logText();
    EXPECT_NE(log.find("The job step node1.52.0 is a PVM job."), std::string::npos) << log;
    EXPECT_NE(log.find("The job step node1.53.0 is an NQS job."), std::string::npos) << log;
    // So is a checkpointable step while checkpointing through the
    // checkpoint product is not enabled.
    Job* ckpt = make_job("node1.54", "node1.54.0", 1000, "127.0.0.1", -1, nullptr, Step::SERIAL);
    UiLink<JobStep>* sc = nullptr;
    StepVars* ckptVars = new StepVars();
    ckptVars->checkpoint = StepVars::CHECKPOINT_YES;
    ckpt->getFirstJobStep(sc)->stepVars(ckptVars);
    root_send_start_order(ckpt, "node1.54.0");
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::REJECTED) == 4; })) << r.logText();
    log = r.logText();
    EXPECT_NE(log.find("The job step node1.54.0 is a checkpointing job."), std::string::npos) << log;
    EXPECT_EQ(lines_with(read_file(starterLog), "argv ").size(), 1u);
    // The step that ran was pending once its starter was there, with its
    // "started" event.
    EXPECT_NE(log.find("JOB_START: Step node1.51.0: Starting. Starter process id = "), std::string::npos) << log;
    EXPECT_NE(log.find("JOB_START: updating accounting event."), std::string::npos) << log;
    // A parallel step of the checkpoint product whose master's virtual
    // address cannot be had does not run: its starter is ended and the
    // step rejected as one no starter took.
    Job* vip = make_job("node1.55", "node1.55.0", 1000, "127.0.0.1", -1, nullptr, Step::PARALLEL);
    UiLink<JobStep>* vc = nullptr;
    Step* vs = vip->getFirstJobStep(vc);
    StepVars* vipVars = new StepVars();
    vipVars->checkpoint = StepVars::CHECKPOINT_NO;
    vipVars->flags |= StepVars::REPLIKON;
    vs->stepVars(vipVars);
    vs->masterVirtualIp = "10.1.2";
    vs->peHost = "127.0.0.1";
    root_send_start_order(vip, "node1.55.0");
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::REJECTED) == 5; })) << r.logText();
    log = r.logText();
    EXPECT_NE(log.find("2512-020 Internal error: inet_pton call failed (file: "), std::string::npos) << log;
    EXPECT_NE(log.find("JOB_START: job starting failed, so node1.55.0 will be rejected."), std::string::npos) << log;
    EXPECT_EQ(log.find("JOB_START: Step node1.55.0: Starting."), std::string::npos) << log;
    EXPECT_TRUE(wait_for([&] {
        const std::string l = r.logText();
        const size_t at = l.find("Starter of step node1.55.0 (pid ");
        return at != std::string::npos && l.find("ended with wait status 9.", at) != std::string::npos;
    })) << "its starter is killed" << r.logText();
    EXPECT_NE(log.find(": Startd unable to start Starter process."), std::string::npos) << log;
    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// A stand-in master: the daemon runs as its child, and the master stays
// until the test lets it go. This test process is a child subreaper
// meanwhile, so the orphaned daemon becomes its child (not process 1's)
// and its exit status can be read.
class StandInMaster {
public:
    explicit StandInMaster(StartdRun& r) : run(r)
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        r.writeConfig();
        // Everything the two children need is made before the forks.
        std::vector<std::string> args = {std::string(VORAX_BIN_DIR) + "/Vorax_startd", "-f", "-c", r.dir + "/comm"};
        std::vector<std::string> envs = {"VORAX_CONFIG=" + r.config};
        for (auto& kv : r.env) envs.push_back(kv.first + "=" + kv.second);
        for (char** e = environ; *e != nullptr; ++e) envs.push_back(*e);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        std::string err = r.dir + "/stderr";
        int up[2], down[2];
        if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            pid_t d = fork();
            if (d == 0) {
                int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    dup2(fd, 1);
                    dup2(fd, 2);
                }
                execve(argv[0], argv.data(), envp.data());
                _exit(127);
            }
            if (write(up[1], &d, sizeof d) != sizeof d) _exit(2);
            char c;
            while (read(down[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        pid_t d = -1;
        if (read(up[0], &d, sizeof d) == sizeof d) r.pid = d;
        close(up[0]);
        release = down[1];
    }
    // The master ends; its exit status.
    int end()
    {
        if (release >= 0) close(release);
        release = -1;
        int st = -1;
        if (pid > 0 && waitpid(pid, &st, 0) == pid) pid = -1;
        return st;
    }
    ~StandInMaster()
    {
        end();
        // The daemon is this process's child now: the run reaps it.
        if (run.pid > 0) {
            kill(run.pid, SIGKILL);
            waitpid(run.pid, nullptr, 0);
            run.pid = -1;
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    StartdRun& run;
    pid_t pid = -1;
    int release = -1;
};

// The master goes away while a step runs: at its next poll the daemon
// finds its parent changed, tells the step's starter to vacate and then
// shuts down in order.
TEST_F(StartdStart, AnOrphanedDaemonVacatesItsStepsAndShutsDown)
{
    StartdRun r;
    std::string starterLog = r.dir + "/starter.log";
    r.settings = fake_starter_settings(r, "0");
    r.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_STATES", "2 4 -20000 11"}};
    startCM(r);
    startSchedd(r);
    StandInMaster master(r);
    ASSERT_GT(master.pid, 0);
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(r.started()) << r.logText() << r.errText();
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(r.streamPort); })) << r.logText();
    send_start_order("node1.60", "node1.60.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; }))
        << r.logText() << read_file(starterLog);
    // While its master lives the daemon is no orphan.
    EXPECT_EQ(r.logText().find("has been orphaned"), std::string::npos);

    int st = master.end();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
    std::string log = r.logText();
    size_t orphaned = log.find("Vorax_startd has been orphaned! startd will shutdown.");
    size_t vacated = log.find("kill_starter: Sending signal 20 to starter ");
    size_t down = log.find("Vorax_startd shutting down now.");
    ASSERT_NE(orphaned, std::string::npos) << log;
    ASSERT_NE(vacated, std::string::npos) << log;
    ASSERT_NE(down, std::string::npos) << log;
    EXPECT_LT(orphaned, vacated);
    EXPECT_LT(vacated, down);
    EXPECT_NE(log.find("Shutdown completed. Exiting now.", down), std::string::npos) << log;
    EXPECT_EQ(lines_with(log, "has been orphaned").size(), 1u) << log;
    EXPECT_TRUE(wait_for([&] { return rec.count(CMD_StartdShutdown) == 1; })) << log;
}

}  // namespace

// A job queue daemon that refuses the accounting record: the final status
// queued behind it is not held back by its retries, and the record stays
// in the ended step's usage file.
TEST_F(StartdStart, ARefusedFinalAccountingRecordDoesNotHoldBackTheFinalStatus)
{
    StartdRun r;
    slog.refuseAcct = 1;
    std::string starterLog = startWithFakeStarter(r, "");
    send_start_order("node1.7", "node1.7.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }))
        << r.logText() << read_file(starterLog);
    // The refused record is tried again after the status has gone.
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_AcctUpdate, Status::COMPLETED) >= 2; })) << r.logText();
    std::vector<std::pair<int, int>> final;
    for (auto& p : slog.all())
        if (p.second == Status::COMPLETED) final.push_back(p);
    ASSERT_GE(final.size(), 3u);
    EXPECT_EQ(final[0], std::make_pair(int(CMD_AcctUpdate), int(Status::COMPLETED)));
    EXPECT_EQ(final[1], std::make_pair(int(CMD_JobStatus), int(Status::COMPLETED))) << r.logText();
    EXPECT_EQ(final[2], std::make_pair(int(CMD_AcctUpdate), int(Status::COMPLETED)));
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::COMPLETED), 1);
    struct stat st;
    EXPECT_EQ(stat((r.dir + "/execute/terminated/job_usage.node1.7.0").c_str(), &st), 0);
    EXPECT_NE(r.logText().find("Error receiving acknowledgement for step node1.7.0"), std::string::npos);

    r.signal(SIGTERM);
    EXPECT_EQ(r.waitExit(20000), 0) << r.logText() << r.errText();
}

// The usage the starter reports with the final status is larger than
// what the daemon collected from the process tree: the final accounting
// record carries it.
TEST_F(StartdStart, TheFinalAccountingCarriesTheBestUsageOfTheStep)
{
    StartdRun r;
    std::string starterLog = startWithFakeStarter(r, "", {}, {{"VORAX_FAKE_STARTER_FINAL_UTIME", "42"}});
    send_start_order("node1.8", "node1.8.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }))
        << r.logText() << read_file(starterLog);
    std::lock_guard<std::mutex> g(slog.m);
    int finalAcct = -2;
    for (size_t i = 0, a = 0; i < slog.got.size(); ++i)
        if (slog.got[i].first == CMD_AcctUpdate) {
            if (slog.got[i].second == Status::COMPLETED) finalAcct = slog.acctUtime[a];
            ++a;
        }
    EXPECT_EQ(finalAcct, 42) << r.logText();
}
