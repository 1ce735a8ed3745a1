// A step's switch tables on the machine's switch adapters: loaded when the
// step enters the starter table, cleaned when it leaves, a step whose
// tables do not load rejected; the adapters are state directories of the
// library's switch adapter back end below a fixture kernel root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/startd.h"
#include "core/startd_machine.h"
#include "file_text.h"
#include "kernel_root_dir.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "protocol/node_orders.h"
#include "records/job/switch_table.h"
#include "records/machine/kw_adapter.h"
#include "steps/load_swt.h"
#include "steps/startd_step.h"

namespace {

class SwitchTables : public KernelRootDir {
protected:
    void SetUp() override
    {
        KernelRootDir::SetUp();
        useScheduler("BACKFILL");
        machine = new StartdMachine();
        machine->get_ref(nullptr);
        d.setMachine(machine);
        adapter("sw0", 7, 3);
        adapter("sw1", 7, 4);
        adapter("sw2", 8, 3);
    }
    void TearDown() override
    {
        d.setMachine(nullptr);
        machine->rel_ref(nullptr);
        KernelRootDir::TearDown();
    }
    void useScheduler(const char* type)
    {
        std::string path = root + "/Vorax_config";
        std::ofstream(path) << "SCHEDULER_TYPE = " << type << "\n";
        ASSERT_EQ(ConfigStore::instance().load(path.c_str(), 1), 1);
    }
    // A switch adapter of the machine with its state directory.
    void adapter(const char* name, unsigned long long net, int lid)
    {
        KwSwitchAdapter* a = new KwSwitchAdapter();
        a->name = name;
        a->networkId = net;
        a->lid = lid;
        machine->addAdapter(a);
        ASSERT_EQ(0, system(("mkdir -p '" + dir(name) + "'").c_str()));
    }
    std::string dir(const std::string& name) { return root + "/run/vorax/switch/" + name; }
    void put(const std::string& name, const char* file, const char* text)
    {
        std::ofstream(dir(name) + "/" + file) << text;
    }
    std::string calls(const std::string& name) { return read_file(dir(name) + "/calls"); }
    int loaded(const std::string& name, const std::string& key)
    {
        struct stat st;
        return stat((dir(name) + "/loaded/" + key).c_str(), &st) == 0;
    }
    // A table of the protocol on network 7 with a window on lid 3 (sw0) and
    // one on lid 4 (sw1).
    static KwSwitchTable* table(int protocol, int w0, int w1)
    {
        KwSwitchTable* t = new KwSwitchTable();
        t->protocolCode = protocol;
        t->networkIds.insert(7ULL);
        t->addEntry(w0, 3, 0);
        t->addEntry(w1, 4, 1);
        return t;
    }

    Startd d;
    StartdMachine* machine = nullptr;
};

// Two tables of one protocol, each on both adapters of its network: every
// pair loads when the step enters, one protocol entry is kept, and the
// step's removal cleans every table it loaded.
TEST_F(SwitchTables, TablesLoadWhenTheStepEntersAndAreCleanedWhenItLeaves)
{
    StartdStep s;
    s.setId(string("node1.1.0"));
    s.addSwitchTable(table(KwSwitchTable::MPI, 10, 20));
    s.addSwitchTable(table(KwSwitchTable::MPI, 11, 21));
    ASSERT_EQ(1, d.starter_table.addEntry(&s));
    EXPECT_EQ("load node1.1.0 MPI 7 10\nload node1.1.0 MPI 7 11\n", calls("sw0"));
    EXPECT_EQ("load node1.1.0 MPI 7 20\nload node1.1.0 MPI 7 21\n", calls("sw1"));
    EXPECT_EQ("", calls("sw2"));   // another network
    EXPECT_TRUE(loaded("sw0", "MPI.7.10") && loaded("sw0", "MPI.7.11"));
    EXPECT_TRUE(loaded("sw1", "MPI.7.20") && loaded("sw1", "MPI.7.21"));
    EXPECT_NE(Status::REJECTED, s._status.state());

    d.starter_table.removeEntry(&s);
    EXPECT_EQ(0, d.starter_table.stepCount());
    EXPECT_NE(std::string::npos, calls("sw0").find("clean MPI 7 10\nclean MPI 7 11\n"));
    EXPECT_NE(std::string::npos, calls("sw1").find("clean MPI 7 20\nclean MPI 7 21\n"));
    EXPECT_FALSE(loaded("sw0", "MPI.7.10") || loaded("sw0", "MPI.7.11"));
    EXPECT_FALSE(loaded("sw1", "MPI.7.20") || loaded("sw1", "MPI.7.21"));
}

// A failed load of error class 1 ends the walk: the adapters after it are
// not asked, and the step is rejected with reason 10 and cleaned as it
// leaves the table.
TEST_F(SwitchTables, ALoadFailureOfClassOneStopsTheWalkAndRejectsTheStep)
{
    put("sw0", "load", "1\n");
    LogCapture log(D_ALWAYS);
    StartdStep s;
    s.setId(string("node1.2.0"));
    s._status.state(Status::PENDING);
    s.addSwitchTable(table(KwSwitchTable::MPI, 10, 20));
    s.addSwitchTable(table(KwSwitchTable::ZOMA, 11, 21));
    EXPECT_EQ(-2, d.starter_table.addEntry(&s));
    EXPECT_EQ("load node1.2.0 MPI 7 10\nclean MPI 7 10\nclean ZOMA 7 11\n", calls("sw0"));
    EXPECT_EQ(std::string::npos, calls("sw1").find("load"));
    EXPECT_EQ(1, log.count("Load switch table failed for step node1.2.0, reason Switch table load on adapter sw0 "
                           "failed, rc = 1."));
    EXPECT_EQ(Status::REJECTED, s._status.state());
    ASSERT_EQ(1, s._status.messages.size());
    EXPECT_EQ(std::string(d.hostName()) + ": Startd could not load the adapter windows.",
              s._status.messages[0].chars());
    EXPECT_EQ(0, d.starter_table.stepCount());
}

// The load's verdict after the walk: a failure of another class goes on
// with the next pair, and fails the load only when it was the last load
// and some protocol has no table loaded.
TEST_F(SwitchTables, AFailureOfAnotherClassFailsOnlyWhenAProtocolHasNoTable)
{
    struct Case {
        const char* name;
        const char* sw0;   // injected load results of sw0, in call order
        const char* sw1;
        int failed;
        const char* flags;   // the loaded flag of each protocol in order
    } cases[] = {
        {"every table loads", "0", "0", 0, "11"},
        {"the last load fails, MPI has sw0's", "0", "0 2", 0, "11"},
        {"ZOMA has no table", "0 2", "0 2", 1, "10"},
        {"an early failure, the last load works", "2 0", "0", 0, "11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* a : {"sw0", "sw1"})
            (void)!system(("rm -f '" + dir(a) + "/calls'").c_str());
        put("sw0", "load", c.sw0);
        put("sw1", "load", c.sw1);
        put("sw0", "error_class", "2\n");
        put("sw1", "error_class", "2\n");
        StartdStep s;
        s.setId(string("node1.3.0"));
        s.addSwitchTable(table(KwSwitchTable::MPI, 10, 20));
        s.addSwitchTable(table(KwSwitchTable::ZOMA, 11, 21));
        LoadSWT load;
        EXPECT_EQ(1, s.walkSwitchTables(load));
        EXPECT_EQ(c.failed, load.failed());
        std::string flags;
        for (int i = 0; i < load.loadedFlags.size(); i++)
            flags += std::to_string(load.loadedFlags[i]);
        EXPECT_EQ(c.flags, flags);
        EXPECT_EQ(2, load.loadedProtocols.size());
    }
}

// Under the hold-and-defer scheduler the starter loads the tables: the
// daemon touches none.
TEST_F(SwitchTables, UnderHoldAndDeferTheDaemonLoadsNothing)
{
    useScheduler("HOLD_AND_DEFER");
    StartdStep s;
    s.setId(string("node1.4.0"));
    s.addSwitchTable(table(KwSwitchTable::MPI, 10, 20));
    ASSERT_EQ(1, d.starter_table.addEntry(&s));
    d.starter_table.removeEntry(&s);
    EXPECT_EQ("", calls("sw0"));
    EXPECT_EQ("", calls("sw1"));
}

// The window commands: disable and its check stop at the first failure,
// which is logged once with the label; the enable runs on adapters of kind
// 92, 69 or 68 only.
TEST_F(SwitchTables, WindowCommandsStopAtTheirFirstFailure)
{
    StartdStep s;
    s.setId(string("node1.5.0"));
    s.addSwitchTable(table(KwSwitchTable::MPI, 10, 20));
    s.addSwitchTable(table(KwSwitchTable::ZOMA, 11, 21));
    put("sw1", "command.5", "4\n");
    LogCapture log(D_ALWAYS);
    DisableSWT disable;
    disable.label = "stop:";
    EXPECT_EQ(0, s.walkSwitchTables(disable));
    EXPECT_EQ(4, disable.result);
    EXPECT_EQ(1, log.count("stop: disable FAILED for node1.5.0 on adapter sw1."));
    EXPECT_EQ("command 5 MPI 7 10\n", calls("sw0"));   // the ZOMA table is not tried
    CheckForDisableSWT check;
    EXPECT_EQ(1, s.walkSwitchTables(check));
    EXPECT_EQ(0, check.result);

    put("sw1", "kinds", "69\n");
    put("sw1", "command.3", "3\n");
    PreTarvosEnableSWT enable;
    enable.label = "stop:";
    EXPECT_EQ(1, s.walkSwitchTables(enable));
    EXPECT_EQ(3, enable.result);
    EXPECT_EQ(std::string::npos, calls("sw0").find("command 3"));
    EXPECT_EQ(2, log.count("stop: pre-tarvos enable FAILED for node1.5.0 on adapter sw1."));
}

// A running step of two tables (MPI on both adapters, then ZOMA on both)
// preempted and resumed where it runs; its starter is not signalled.
StartdStep::StatusView running_view()
{
    StartdStep::StatusView v;
    v.state = Status::RUNNING;
    Status st;
    st.state(Status::RUNNING);
    v.preemptable = st.isPreemptable();
    return v;
}

void make_running(StartdStep& s, const char* id)
{
    s.setId(string(id));
    s._starter_pid = 0;
    s.change_state(StartdStep::STARTD_JOB_RUNNING);
}

// Adapters of any other type: the stop disables and checks every table,
// then enables and cleans them for the next time slice; the resume loads
// them again before the processes go on.
TEST_F(SwitchTables, AStopFreesTheWindowsAndTheResumeLoadsThemAgain)
{
    struct Case {
        const char* name;
        const char* disable;   // sw0's injected command 5 results
        const char* check;     // and command 6 results
        const char* load;      // sw0's injected load results at the resume
        int preemptAnswer, unpreemptAnswer;
        std::vector<std::pair<int, int>> mails;   // (1 stop or 2 resume, result)
        const char* sw0Calls;
    } cases[] = {
        {"every window works", "0", "0", "0", 0, 0, {},
         "command 5 MPI 7 10\ncommand 5 ZOMA 7 11\ncommand 6 MPI 7 10\ncommand 6 ZOMA 7 11\nclean MPI 7 10\n"
         "clean ZOMA 7 11\nload node1.6.0 MPI 7 10\nload node1.6.0 ZOMA 7 11\n"},
        // The stop's window result is that of the check.
        {"the first disable fails", "6 0", "0", "0", 0, 0, {},
         "command 5 MPI 7 10\ncommand 6 MPI 7 10\ncommand 6 ZOMA 7 11\nclean MPI 7 10\nclean ZOMA 7 11\n"
         "load node1.6.0 MPI 7 10\nload node1.6.0 ZOMA 7 11\n"},
        {"the first check fails", "0", "6 0", "0", 1, 0, {{1, StartdStep::RC_STOP_RESUME_WINDOWS}},
         "command 5 MPI 7 10\ncommand 5 ZOMA 7 11\ncommand 6 MPI 7 10\nclean MPI 7 10\nclean ZOMA 7 11\n"
         "load node1.6.0 MPI 7 10\nload node1.6.0 ZOMA 7 11\n"},
        {"a failed load is cleaned and loaded once more", "0", "0", "3 0", 0, 0, {},
         "command 5 MPI 7 10\ncommand 5 ZOMA 7 11\ncommand 6 MPI 7 10\ncommand 6 ZOMA 7 11\nclean MPI 7 10\n"
         "clean ZOMA 7 11\nload node1.6.0 MPI 7 10\nclean MPI 7 10\nclean ZOMA 7 11\nload node1.6.0 MPI 7 10\n"
         "load node1.6.0 ZOMA 7 11\n"},
        {"the second load fails too", "0", "0", "3", 0, 1, {{2, StartdStep::RC_STOP_RESUME_WINDOWS}},
         "command 5 MPI 7 10\ncommand 5 ZOMA 7 11\ncommand 6 MPI 7 10\ncommand 6 ZOMA 7 11\nclean MPI 7 10\n"
         "clean ZOMA 7 11\nload node1.6.0 MPI 7 10\nclean MPI 7 10\nclean ZOMA 7 11\nload node1.6.0 MPI 7 10\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* a : {"sw0", "sw1"})
            (void)!system(("rm -rf '" + dir(a) + "' && mkdir -p '" + dir(a) + "'").c_str());
        put("sw0", "command.5", c.disable);
        put("sw0", "command.6", c.check);
        put("sw0", "load", c.load);
        StartdStep s;
        make_running(s, "node1.6.0");
        s.addSwitchTable(table(KwSwitchTable::MPI, 10, 20));
        s.addSwitchTable(table(KwSwitchTable::ZOMA, 11, 21));
        EXPECT_EQ(c.preemptAnswer, s.preempt(running_view()));
        EXPECT_EQ(0, s._windows_kept);
        EXPECT_EQ(1, s._stopped);
        EXPECT_EQ(c.unpreemptAnswer, s.unpreempt(running_view()));
        EXPECT_EQ(c.unpreemptAnswer, s._stopped);
        EXPECT_EQ(c.mails, s._owed_mails);
        EXPECT_EQ(c.sw0Calls, calls("sw0"));
    }
}

// Adapters of type 32: the stop disables and checks on the step's first
// table only and leaves the windows with the step; the resume enables them
// after the processes; a failed preempt of such a step vacates it.
TEST_F(SwitchTables, OnAdaptersOfTypeThirtyTwoTheFirstTableIsDisabledAndEnabled)
{
    for (const char* a : {"sw0", "sw1"})
        put(a, "type", "32\n");
    StartdStep s;
    make_running(s, "node1.7.0");
    s.addSwitchTable(table(KwSwitchTable::MPI, 10, 20));
    s.addSwitchTable(table(KwSwitchTable::ZOMA, 11, 21));
    EXPECT_EQ(32, s.adapterType());
    EXPECT_EQ(0, s.preempt(running_view()));
    EXPECT_EQ(0, s.unpreempt(running_view()));
    // The adapter that serves the step is the last of the walk's pairs.
    EXPECT_EQ("", calls("sw0"));
    EXPECT_EQ("command 5 MPI 7 20\ncommand 6 MPI 7 20\ncommand 3 MPI 7 20\n", calls("sw1"));

    // A preempt whose windows could not be disabled vacates the step only
    // on an adapter of type 32.
    put("sw1", "command.6", "1\n");
    for (const char* type : {"32\n", "0\n"}) {
        SCOPED_TRACE(type);
        put("sw0", "type", type);
        put("sw1", "type", type);
        StartdStep v;
        make_running(v, "node1.8.0");
        v._status.state(Status::RUNNING);
        v.addSwitchTable(table(KwSwitchTable::MPI, 10, 20));
        ASSERT_EQ(1, d.starter_table.addEntry(&v));
        preempt_held_step(&v, 1);
        EXPECT_EQ(1, v._last_stop_rc);
        EXPECT_EQ(type[0] == '3' ? Status::VACATED : Status::RUNNING, v._status.state());
        d.starter_table.removeEntry(&v);
    }
}

// Under preemption support 3, or for a step without tables, no window is
// touched at the stop and none at the resume.
TEST_F(SwitchTables, AStepWithoutTablesKeepsItsWindowsUntouched)
{
    StartdStep s;
    make_running(s, "node1.9.0");
    EXPECT_EQ(0, s.preempt(running_view()));
    EXPECT_EQ(1, s._windows_kept);
    EXPECT_EQ(0, s.unpreempt(running_view()));
    EXPECT_EQ(-1, s.adapterType());
    EXPECT_EQ("", calls("sw0"));
}

}  // namespace
