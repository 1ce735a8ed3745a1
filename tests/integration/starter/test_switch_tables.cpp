// The network side of a parallel step at the starter, against the stand-in
// execution daemon: the machine's two switch adapters sw0 (lid 3) and sw1
// (lid 4) of network 7 are adapter stanzas and state directories of the
// library's switch adapter back end below the kernel root; the step's
// tables are loaded and unloaded there, a failing adapter's bad windows
// reach the daemon (92) and a rejected step's end is reported to it (63).
// The virtual interfaces of a step of the checkpoint product are brought up
// by our interface tool in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "jobmgr/mpich_mgr.h"
#include "jobmgr/parallel_mgr.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/kernel_root.h"
#include "kwapi/status/status_file.h"
#include "log_capture.h"
#include "net_namespace.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/switch_table.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"
#include "starter/starter.h"
#include "status/status_mgr.h"
#include "wait_for.h"

namespace {

const char* const kStepId = "node1.example.com.7.0";

const char* const kAdapters =
    "default: type = machine\n"
    "\tadapter_stanzas = sw0 sw1\n"
    "\n"
    "sw0: type = adapter\n"
    "\tadapter_name = sw0\n"
    "\tnetwork_type = switch\n"
    "\tinterface_name = sw0\n"
    "\tlogical_id = 3\n"
    "\tnetwork_id = 7\n"
    "\n"
    "sw1: type = adapter\n"
    "\tadapter_name = sw1\n"
    "\tnetwork_type = switch\n"
    "\tinterface_name = sw1\n"
    "\tlogical_id = 4\n"
    "\tnetwork_id = 7\n";

std::string helperPath()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    return self.substr(0, self.rfind('/')) + "/helper_starter_fake_startd";
}

std::string hostName()
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return host;
}

// The parallel job manager with the end of a terminated step cut short:
// the step's end is reported to the execution daemon (63) as at the end of
// a step, but the starter does not exit under the test.
class StoppingMgr : public ParallelMgr {
public:
    explicit StoppingMgr(Job* j) : ParallelMgr(j) {}
    void terminateStep(int sig) override
    {
        terminatedWith = sig;
        statusMgr()->stepComplete();
    }
    int terminatedWith = 0;
};

class StarterNetwork : public ::testing::Test {
protected:
    void TearDown() override { finish(); }
    // A fresh directory with the adapters' stanzas and state directories.
    void prepare()
    {
        dir = make_temp_dir("starter-swt");
        ASSERT_FALSE(dir.empty());
        comm = dir + "/comm";
        mkdir(comm.c_str(), 0755);
        mkdir((dir + "/execute").c_str(), 0755);
        std::ofstream(dir + "/admin") << kAdapters;
        for (const char* a : {"sw0", "sw1"})
            ASSERT_EQ(0, system(("mkdir -p '" + state(a) + "'").c_str()));
    }
    void finish()
    {
        mgrHolder.reset();
        mgr = nullptr;
        if (job)
            job->rel_ref(nullptr);
        job = nullptr;
        step = nullptr;
        delete starter;
        starter = nullptr;
        if (fake > 0) {
            kill(fake, SIGKILL);
            waitpid(fake, nullptr, 0);
        }
        fake = -1;
        KernelRoot::set("");
        if (!dir.empty())
            std::system(("rm -rf " + dir).c_str());
        dir.clear();
    }
    // The configuration under the scheduler type, the stand-in execution
    // daemon on the communication directory and a starter of our own.
    void start(const std::string& scheduler, const std::string& extra = "")
    {
        config = dir + "/Vorax_config";
        std::ofstream(config) << "COMM = " << comm << "\n"
                              << "EXECUTE = " << dir << "/execute\n"
                              << "KERNEL_ROOT = " << dir << "/root\n"
                              << "ADMIN_FILE = " << dir << "/admin\n"
                              << "SCHEDULER_TYPE = " << scheduler << "\n"
                              << extra;
        ASSERT_NE(ConfigStore::instance().load(config.c_str(), 1), 0);
        events = dir + "/events";
        std::string ready = dir + "/ready";
        fake = fork();
        if (fake == 0) {
            setenv("VORAX_CONFIG", config.c_str(), 1);
            execl(helperPath().c_str(), "helper_starter_fake_startd", "--comm", comm.c_str(), "--events",
                  events.c_str(), "--ready", ready.c_str(), (char*)nullptr);
            _exit(127);
        }
        ASSERT_TRUE(wait_for([&] { return !read_file(ready).empty(); }, 10000)) << read_file(events);
        starter = new Starter(2);
        starter->config();   // reads the configuration; ends at the missing -p
        Starter::step_id = kStepId;
    }
    // A parallel step whose first table is MPI with windows 10 and 11 on
    // sw0, the second of the given protocol with window 20 on sw1, both of
    // network 7.
    void makeStep(int secondProtocol = KwSwitchTable::MPI)
    {
        job = Job::createNew();
        job->get_ref(nullptr);
        job->id(string("node1.example.com.7"));
        Credential* cred = new Credential();
        cred->uname = "tester";
        cred->uid = 1000;
        cred->gid = 100;
        job->credential(*cred);
        step = Step::createNew();
        step->setId(string(kStepId));
        step->mode = Step::PARALLEL;
        StepVars* sv = StepVars::make();
        sv->checkpoint = StepVars::CHECKPOINT_NO;
        sv->notification = StepVars::NOTIFY_NEVER;
        step->stepVars(sv);
        Node* n = new Node();
        Task* t = new Task();
        t->parallelType = Task::MASTER;
        t->taskVars(TaskVars::make());
        TaskInstance* ti = new TaskInstance();
        ti->machineName = hostName().c_str();
        t->addTaskInstance(ti);
        n->addTask(t);
        step->addNode(n);
        KwSwitchTable* a = new KwSwitchTable();
        a->protocolCode = KwSwitchTable::MPI;
        a->networkIds.insert(7ULL);
        a->addEntry(10, 3);
        a->addEntry(11, 3);
        step->addSwitchTable(a);
        KwSwitchTable* b = new KwSwitchTable();
        b->protocolCode = secondProtocol;
        b->networkIds.insert(7ULL);
        b->addEntry(20, 4);
        step->addSwitchTable(b);
        job->addStep(step);
        mgrHolder.emplace(job);
        mgr = &*mgrHolder;
        mgr->statusMgr()->statusRec()->stateValue = Status::STARTING;
        // The prologs have run, as before every network set-up.
        mgr->statusMgr()->runEpilog(0);
        mgr->statusMgr()->runUeEpilog(0);
    }
    std::string state(const std::string& a) const { return dir + "/root/run/vorax/switch/" + a; }
    std::string calls(const std::string& a) const { return read_file(state(a) + "/calls"); }
    void inject(const std::string& a, const std::string& file, const std::string& value) const
    {
        std::ofstream(state(a) + "/" + file) << value << "\n";
    }
    // The windows the status file holds now (records 104).
    std::vector<std::string> recordedWindows()
    {
        SimpleVector<StatusFile::_adapter_window> list(0, 5);
        std::vector<std::string> out;
        if (mgr->statusFile->restore(StatusFile::WINDOW_LIST, &list) != StatusFile::OK)
            return out;
        for (int i = 0; i < list.size(); i++)
            out.push_back(std::to_string(list[i].window) + "/" + std::to_string(list[i].lid));
        return out;
    }
    int recorded(int code)
    {
        int v = -1;
        return mgr->statusFile->restore(code, &v) == StatusFile::OK ? v : -1;
    }
    bool heard(const std::string& what)
    {
        return wait_for([&] { return read_file(events).find(what) != std::string::npos; }, 10000, 10);
    }

    std::string dir, comm, config, events;
    pid_t fake = -1;
    Starter* starter = nullptr;
    Job* job = nullptr;
    Step* step = nullptr;
    std::optional<StoppingMgr> mgrHolder;
    StoppingMgr* mgr = nullptr;
};

TEST_F(StarterNetwork, LoadOutcomesUnderTheStartersOwnScheduler)
{
    struct Case {
        const char* what;
        int secondProtocol;
        // What the adapters answer: load results and all-tables-required.
        const char* sw0Load;
        const char* sw0Required;
        const char* sw1Load;
        const char* sw1Required;
        const char* sw1Bad;        // the windows sw1 has gone bad on
        int rejected;
        const char* logLine;       // a line the loading logs
        std::vector<std::string> windowsAfter;   // records 104 after the loading
        int flagAfter;             // record 10 after the loading
        const char* sw0Calls;      // a call sw0 must have seen ("" none)
        int sw1Asked;              // sw1 was asked to load
        const char* report92;      // what the daemon heard ("" nothing)
    };
    const std::vector<Case> cases = {
        {"every table loads", KwSwitchTable::MPI, "0", "1", "0", "1", "", 0,
         "Switch table loaded on adapter sw1 for step node1.example.com.7.0, protocol MPI.",
         {"10/3", "11/3", "20/4"}, 1, "load node1.example.com.7.0 MPI 7 10,11", 1, ""},
        {"a failing adapter that needs not all tables, the protocol loaded elsewhere", KwSwitchTable::MPI, "0", "1",
         "-1", "0", "20", 0,
         "Switch Table load error occurred but at least one switch table is loaded for all protocols",
         {"10/3", "11/3"}, 1, "load node1.example.com.7.0 MPI 7 10,11", 1, "92 adapter=sw1 windows=20"},
        {"a failing adapter that needs not all tables, its protocol loaded nowhere", KwSwitchTable::ZOMA, "0", "1",
         "5", "0", "", 1, "for the ZOMA protocol.  Job will be rejected",
         {"10/3", "11/3"}, 0, "unload_windows node1.example.com.7.0 10,11", 1, ""},
        {"a failing adapter that needs all tables", KwSwitchTable::MPI, "0", "1", "5", "1", "", 1,
         "All switch tables required", {"10/3", "11/3"}, 0, "unload_windows node1.example.com.7.0 10,11", 1, ""},
        {"the first adapter fails and needs all tables: nothing more is loaded", KwSwitchTable::MPI, "5", "1", "0",
         "1", "", 1, "loadSwitchTables(): Switch table load on adapter sw0 failed for step node1.example.com.7.0, protocol MPI. RC = 5",
         {}, -1, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        start("KW_DEFAULT");
        if (HasFatalFailure())
            return;
        inject("sw0", "load", c.sw0Load);
        inject("sw0", "all_tables_required", c.sw0Required);
        inject("sw1", "load", c.sw1Load);
        inject("sw1", "all_tables_required", c.sw1Required);
        if (*c.sw1Bad)
            inject("sw1", "bad", c.sw1Bad);
        makeStep(c.secondProtocol);
        LogCapture log(D_ALWAYS | D_SWITCH);
        EXPECT_EQ(mgr->networkSetup(), c.rejected);
        std::string logText;
        for (const std::string& l : log.lines())
            logText += l + "\n";
        EXPECT_EQ(log.count(c.logLine), 1) << c.logLine << "\n" << logText;
        std::vector<std::string> windows = recordedWindows();
        EXPECT_EQ(windows, c.windowsAfter);
        EXPECT_EQ(recorded(StatusFile::SWITCH_TABLE_FLAG), c.flagAfter);
        if (*c.sw0Calls) {
            EXPECT_NE(calls("sw0").find(c.sw0Calls), std::string::npos) << calls("sw0");
        }
        EXPECT_EQ(calls("sw1").find("load ") != std::string::npos, c.sw1Asked != 0) << calls("sw1");
        if (*c.report92) {
            EXPECT_TRUE(heard(c.report92)) << read_file(events);
        } else {
            EXPECT_EQ(read_file(events).find("92 "), std::string::npos) << read_file(events);
        }
        if (c.rejected) {
            EXPECT_EQ(mgr->statusMgr()->stepState(), Status::REJECTED);
            EXPECT_EQ(mgr->terminatedWith, SIGTERM);
            // The rejected step's end reaches the execution daemon.
            EXPECT_TRUE(heard(std::string("63 step=") + kStepId)) << read_file(events);
            EXPECT_NE(read_file(events).find("state=12"), std::string::npos) << read_file(events);
        } else {
            // At the end every recorded window is unloaded, one by one.
            mgr->networkCleanup();
            for (const std::string& w : windows) {
                std::string a = w.substr(w.find('/') + 1) == "3" ? "sw0" : "sw1";
                EXPECT_NE(calls(a).find(std::string("unload_window ") + kStepId + " " + w.substr(0, w.find('/'))),
                          std::string::npos)
                    << calls(a);
            }
            EXPECT_EQ(recorded(StatusFile::SWITCH_TABLE_FLAG), 0);
        }
        finish();
    }
}

TEST_F(StarterNetwork, BackfillAndApiLeaveTheTablesToTheExecutionDaemon)
{
    for (const char* scheduler : {"BACKFILL", "API"}) {
        SCOPED_TRACE(scheduler);
        prepare();
        start(scheduler);
        if (HasFatalFailure())
            return;
        makeStep();
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(mgr->networkSetup(), 0);
        mgr->networkCleanup();
        EXPECT_EQ(log.count("switch table loaded by Startd"), 1);
        EXPECT_EQ(log.count("switch table handled by Startd"), 1);
        // No adapter was asked anything, nothing was recorded.
        EXPECT_EQ(calls("sw0"), "");
        EXPECT_EQ(calls("sw1"), "");
        EXPECT_EQ(recorded(StatusFile::SWITCH_TABLE_FLAG), -1);
        finish();
    }
}

// A starter restarted for recovery always runs the MPICH job manager: the
// end it runs unloads the windows and takes down the interface the lost
// starter recorded, from the status file alone.
TEST_F(StarterNetwork, RecoveryUndoesWhatTheLostStarterRecorded)
{
    prepare();
    start("KW_DEFAULT");
    if (HasFatalFailure())
        return;
    makeStep();
    // What the lost starter did before it went: both tables loaded, one
    // interface up.
    ASSERT_EQ(mgr->networkSetup(), 0);
    mgr->statusMgr()->vipInterfaceMounted(string("vip9"));
    ASSERT_EQ(recordedWindows(), (std::vector<std::string>{"10/3", "11/3", "20/4"}));
    mgrHolder.reset();
    mgr = nullptr;
    EXPECT_EQ(calls("sw0").find("unload"), std::string::npos) << calls("sw0");

    LogCapture log(D_ALWAYS);
    {
        MpichMgr rec(job);
        // The end of the step would end the starter, and the test with it.
        Starter* keep = Starter::theStarter;
        Starter::theStarter = nullptr;
        rec.jobRecovery();
        Starter::theStarter = keep;
        EXPECT_EQ(rec.statusMgr()->switchTableFlag, 0);
        EXPECT_EQ(rec.statusMgr()->vipFlag, 0);
        int flag = -1;
        EXPECT_EQ(rec.statusFile->restore(StatusFile::SWITCH_TABLE_FLAG, &flag), StatusFile::OK);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(rec.statusFile->restore(StatusFile::VIRTUAL_INTERFACE_FLAG, &flag), StatusFile::OK);
        EXPECT_EQ(flag, 0);
    }
    for (const char* w : {"sw0 10", "sw0 11", "sw1 20"}) {
        std::string a(w, 3);
        EXPECT_NE(calls(a).find(std::string("unload_window ") + kStepId + " " + (w + 4)), std::string::npos)
            << calls(a);
    }
    EXPECT_EQ(log.count("Number of windows to be unloaded on adapter with lid 3  = 2."), 1);
    EXPECT_EQ(log.count("CKPT: This is a replikon job.  Unmount virtual interfaces."), 1);
    EXPECT_EQ(log.count("CKPT: removeVirtualInterface successfully unmounted vip9.") +
                  log.count("CKPT: removeVirtualInterface failed to unmounted vip9."),
              1);
}

// The interfaces up now with their IPv4 address.
std::vector<std::string> upInterfaces()
{
    std::vector<std::string> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            std::string(i->ifa_name) == "lo")
            continue;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        out.push_back(std::string(i->ifa_name) + "=" + text);
    }
    freeifaddrs(list);
    return out;
}

TEST_F(StarterNetwork, ReplikonStepMountsItsAddressesAndTakesThemDownAtItsEnd)
{
    std::string tool = std::string(VORAX_BIN_DIR) + "/tavr-ifcfg";
    struct Case {
        const char* what;
        unsigned int restart;
        std::vector<std::string> up;   // after the set-up
    };
    // The master's address, the address of this machine's instances and
    // the one its adapter usage is reached at; the usage that repeats the
    // machine's address adds nothing. A restart finds the first two.
    const std::vector<Case> cases = {
        {"a new step", 0, {"vip0=10.77.0.1", "vip1=10.77.0.2", "vip2=10.77.0.3"}},
        {"a step restarting from its checkpoint", StepVars::RESTART_FROM_CKPT, {"vip0=10.77.0.3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetNamespace ns;
        if (!ns.unavailable().empty()) {
            dprintfx(D_ALWAYS, 0, "ReplikonStepMountsItsAddresses skipped: %s\n", ns.unavailable().c_str());
            GTEST_SKIP() << "no network namespace of our own: " << ns.unavailable();
        }
        prepare();
        start("KW_DEFAULT", "TAVR_IFCFG = " + tool + "\n");
        if (HasFatalFailure())
            return;
        makeStep();
        // No switch tables: the step is of the checkpoint product only.
        while (KwSwitchTable* t = step->switchTables.delete_first())
            t->rel_ref(nullptr);
        StepVars* sv = step->stepVars();
        sv->flags |= StepVars::REPLIKON | c.restart;
        step->masterVirtualIp = "10.77.0.1";
        step->virtualNetmask = "255.255.255.0";
        step->physicalNetwork = "net0";
        UiList<Node>::cursor_t nc = nullptr;
        Node* n = step->nodes.next(nc);
        Task* par = new Task();
        par->parallelType = Task::PARALLEL;
        TaskInstance* ti = new TaskInstance();
        ti->taskId = 0;
        ti->machineName = hostName().c_str();
        par->addTaskInstance(ti);
        n->addTask(par);
        KwMachine* m = new KwMachine();
        m->get_ref(nullptr);
        m->init(string(hostName().c_str()));
        NodeMachineUsage* u = n->addMachine(*m);
        u->virtualIp = "10.77.0.2";
        for (const char* addr : {"10.77.0.3", "10.77.0.2"}) {
            KwAdapter* a = new KwAdapter();
            a->init(string(std::string("en").append(addr + 8).c_str()));
            KwAdapterUsage* au = new KwAdapterUsage();
            au->adapterName = a->adapterName();
            au->interfaceAddressVirtual = addr;
            u->addAdapter(*a, au);
        }
        LogCapture log(D_ALWAYS);
        int rc = mgr->networkSetup();
        if (rc != 0 && log.count("cannot be made") > 0) {
            dprintfx(D_ALWAYS, 0, "ReplikonStepMountsItsAddresses skipped: this kernel makes no virtual links\n");
            GTEST_SKIP() << "this kernel makes no virtual links";
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(upInterfaces(), c.up);
        EXPECT_EQ(recorded(StatusFile::VIRTUAL_INTERFACE_FLAG), 1);
        SimpleVector<string> names(0, 5);
        ASSERT_EQ(mgr->statusFile->restore(StatusFile::VIRTUAL_INTERFACE_NAMES, &names), StatusFile::OK);
        ASSERT_EQ(static_cast<size_t>(names.size()), c.up.size());
        for (int i = 0; i < names.size(); i++)
            EXPECT_EQ(std::string(names[i].chars()), c.up[i].substr(0, c.up[i].find('=')));

        // The end of the step takes every one down.
        mgr->networkCleanup();
        EXPECT_EQ(upInterfaces(), std::vector<std::string>{});
        EXPECT_EQ(log.count("CKPT: removeVirtualInterface successfully unmounted"), static_cast<int>(c.up.size()));
        EXPECT_EQ(recorded(StatusFile::VIRTUAL_INTERFACE_FLAG), 0);
        m->rel_ref(nullptr);
        finish();
    }
}

}  // namespace
