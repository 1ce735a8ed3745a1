// The order of the lists: the primary sort, the secondary sort within runs
// of records equal under the primary key (judged against each run's first
// record), the dispatch order, and the keys a list does not sort by.
#include <gtest/gtest.h>

#include <vector>

#include "console_fixture.h"
#include "job_list.h"
#include "list_sort.h"
#include "machine_list.h"

namespace {

// Fills the console's global job and machine lists by hand, calls cmdResortJobList or
// cmdResortMachineList with a primary and a secondary key, and reads the resulting order back from
// the same globals. job() appends records that jobs() reads back as cluster numbers, and
// machines() does the same for the names. SetUp has to run first, because the records go straight
// into the arrays it allocates. Messages are checked through the text that output() returns.
class ListSort : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        // Each array has 17 zeroed slots, room for 16 records and a null end marker. Nothing
        // checks the bound when records are appended, so a test that needs more than 16 must
        // enlarge these arrays first.
        cmd_ProcList = static_cast<QueueStep**>(std::calloc(17, sizeof(QueueStep*)));
        cmd_ProcStrings = static_cast<char**>(std::calloc(17, sizeof(char*)));
        cmd_StatusList = static_cast<StatusLine**>(std::calloc(17, sizeof(StatusLine*)));
        cmd_StatusStrings = static_cast<char**>(std::calloc(17, sizeof(char*)));
        cmd_Nprocs = cmd_Nmachines = 0;
    }
    void TearDown() override
    {
        // The records go before the arrays that hold them, since the loops read each pointer out
        // of the array. The counts must still be right at this point: a count too high would hand
        // an empty slot to the free function.
        for (int i = 0; i < cmd_Nprocs; i++) free_step(cmd_ProcList[i]);
        for (int i = 0; i < cmd_Nmachines; i++) free_gui_status_line(cmd_StatusList[i]);
        free_strings(cmd_ProcStrings);
        free_strings(cmd_StatusStrings);
        std::free(cmd_ProcList);
        std::free(cmd_StatusList);
        // The globals outlive the test, so they are cleared to keep the base TearDown and the next
        // test from reaching freed memory.
        cmd_ProcList = nullptr;
        cmd_StatusList = nullptr;
        cmd_ProcStrings = cmd_StatusStrings = nullptr;
        cmd_Nprocs = cmd_Nmachines = 0;
        ConsoleTest::TearDown();
    }
    // The list takes ownership of the step, and the returned pointer is just for setting further
    // fields. The class is duplicated because the caller passes a literal. The number comes back
    // as the cluster, which is how the expected orders name the records.
    QueueStep* job(int number, const char* owner, const char* cls, int qdate, int state = 0)
    {
        QueueStep* s = make_step("h", number, 0, owner, state);
        s->class_ = strdup(cls);
        s->q_date = qdate;
        cmd_ProcList[cmd_Nprocs++] = s;
        return s;
    }
    std::vector<int> jobs()
    {
        std::vector<int> v;
        for (int i = 0; i < cmd_Nprocs; i++) v.push_back(cmd_ProcList[i]->cluster);
        return v;
    }
    std::vector<std::string> machines()
    {
        std::vector<std::string> v;
        for (int i = 0; i < cmd_Nmachines; i++) v.push_back(cmd_StatusList[i]->machine_name);
        return v;
    }
};

TEST_F(ListSort, SecondaryKeyOrdersEachRunOfThePrimaryKey)
{
    job(1, "bob", "b", 40);
    job(2, "ann", "a", 30);
    job(3, "cid", "b", 10);
    job(4, "dan", "a", 20);
    job(5, "eve", "b", 20);
    // Class, then submission time within each class.
    cmdResortJobList(3, 1);
    // Class a holds jobs 2 (time 30) and 4 (time 20), giving 4, 2. Class b holds 1 (40), 3 (10)
    // and 5 (20), giving 3, 5, 1.
    EXPECT_EQ(jobs(), (std::vector<int>{4, 2, 3, 5, 1}));
    // Every line is rebuilt in the new order.
    for (int i = 0; i < cmd_Nprocs; i++)
        EXPECT_EQ(std::string(cmd_ProcStrings[i]).substr(0, 24), std::string(format_proc_gui(cmd_ProcList[i])).substr(0, 24));
    // The array of lines must still end in a null right after the last job once it has been
    // rebuilt.
    EXPECT_EQ(cmd_ProcStrings[cmd_Nprocs], nullptr);
    // The keys stay for the next refresh; -1 keeps one.
    cmdResortJobList(-1, -1);
    EXPECT_EQ(JobSortParametersPrimary, 3);
    EXPECT_EQ(JobSortParametersSecondary, 1);
    EXPECT_EQ(output(), "");
    // Equal keys: one sort and the diagnostic line.
    DebugFlags[0] |= XD_FULLDEBUG;
    cmdResortJobList(0, 0);
    EXPECT_NE(output().find("Primary = Secondary (Ignored)"), std::string::npos);
}

TEST_F(ListSort, NoSortKeepsTheQueryOrderAndIgnoresTheSecondary)
{
    job(3, "c", "x", 3);
    job(1, "a", "x", 1);
    job(2, "b", "x", 2);
    // Key 16 asks for no sort. The secondary key 1, submission time, would give 1, 2, 3, so the
    // unchanged 3, 1, 2 shows that it was not applied.
    cmdResortJobList(16, 1);
    EXPECT_EQ(jobs(), (std::vector<int>{3, 1, 2}));
}

TEST_F(ListSort, DispatchOrderFavouredFirstThenPriorityThenStateRank)
{
    QueueStep* idleLow = job(1, "a", "x", 1, 0);
    idleLow->dispatch_priority = 5;
    QueueStep* idleHigh = job(2, "a", "x", 1, 0);
    idleHigh->dispatch_priority = 50;
    QueueStep* idleFavoured = job(3, "a", "x", 1, 0);
    idleFavoured->dispatch_priority = 1;
    // Flag 0x04 has to outweigh the priority: this step has priority 1 and must still come before
    // the idle step with 50.
    idleFavoured->step_flags = 0x04;
    job(4, "a", "x", 1, 3);    // running: rank 0
    job(5, "a", "x", 1, 19);   // not queued: rank 4, after the idle steps (3)
    job(6, "a", "x", 1, 17);   // hold: rank 7
    cmdResortJobList(18, 16);
    // The state rank forms the groups: running 0, idle 3, not queued 4, hold 7. Within the idle
    // group the flagged step 3 leads, then step 2 with priority 50, then step 1 with 5.
    EXPECT_EQ(jobs(), (std::vector<int>{4, 3, 2, 1, 5, 6}));
    EXPECT_EQ(dispatch_rank(23), 99);
    EXPECT_EQ(dispatch_rank(24), 99) << "a state beyond the table ranks last, never past its end";
    EXPECT_EQ(dispatch_rank(1000), 99);
}

TEST_F(ListSort, KeysAListDoesNotSortByLeaveItsOrderWithAMessage)
{
    job(2, "b", "x", 2);
    job(1, "a", "x", 1);
    struct Case {
        int primary, secondary;
        const char* message;
    } jobCases[] = {
        {6, 16, "2539-072 Unrecognized job primary sort request: 6."},
        {19, 16, "2539-072 Unrecognized job primary sort request: 19."},
        {0, 9, "2539-073 Unrecognized job secondary sort request: 9."},
    };
    // The first two cases fail on the primary key. The third has a valid primary key, 0, so its
    // message can come just from the secondary key 9.
    for (const Case& c : jobCases) {
        cmdResortJobList(c.primary, c.secondary);
        EXPECT_NE(output().find(c.message), std::string::npos) << c.primary;
        EXPECT_EQ(cmd_Nprocs, 2);
        EXPECT_NE(cmd_ProcStrings[1], nullptr) << "the lines are rebuilt all the same";
    }
    cmd_StatusList[cmd_Nmachines++] = make_machine("b");
    cmd_StatusList[cmd_Nmachines++] = make_machine("A");
    // The two lists accept different keys: 18 and 1 are used as job keys in the tests above, yet
    // as primary keys the machine list refuses both.
    Case machineCases[] = {
        {18, 16, "2539-074 Unrecognized primary machine sort request: 18."},
        {1, 16, "2539-074 Unrecognized primary machine sort request: 1."},
        {0, 13, "2539-075 Unrecognized secondary machine sort request: 13."},
    };
    for (const Case& c : machineCases) {
        cmdResortMachineList(c.primary, c.secondary);
        EXPECT_NE(output().find(c.message), std::string::npos) << c.primary;
    }
    // Names ignore case.
    cmdResortMachineList(0, 16);
    EXPECT_EQ(machines(), (std::vector<std::string>{"A", "b"}));
}

TEST_F(ListSort, MachineKeys)
{
    StatusLine* a = make_machine("a", "Idle");
    a->load_average = 2.0;
    a->startd_running = 1;
    StatusLine* b = make_machine("b", "Down");
    b->load_average = 0.5;
    b->startd_running = 3;
    StatusLine* c = make_machine("c", "Busy");
    c->load_average = 1.0;
    c->startd_running = 1;
    // From here the list owns the three machines, and TearDown frees them through it.
    for (StatusLine* m : {a, b, c}) cmd_StatusList[cmd_Nmachines++] = m;
    cmdResortMachineList(9, 16);
    EXPECT_EQ(machines(), (std::vector<std::string>{"b", "c", "a"}));
    cmdResortMachineList(8, 16);
    EXPECT_EQ(machines(), (std::vector<std::string>{"c", "b", "a"})) << "execution daemon states in byte order";
    // Machines a and c both run one job. The list stands at c, b, a before this call, so a comes
    // before c through the name key 0.
    cmdResortMachineList(6, 0);
    EXPECT_EQ(machines(), (std::vector<std::string>{"a", "c", "b"})) << "running jobs, then the names";
}

}  // namespace
