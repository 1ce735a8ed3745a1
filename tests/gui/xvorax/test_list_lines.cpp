// The lines of the job and machine panes: the identifier column's
// shortening, the state letters, dates and blank fields, the headings, and
// the machine line with its state abbreviations.
#include <gtest/gtest.h>

#include <ctime>

#include "console_fixture.h"
#include "job_list.h"
#include "machine_list.h"

namespace {

class JobLines : public ConsoleTest {
protected:
    void TearDown() override
    {
        for (QueueStep* s : made) free_step(s);
        ConsoleTest::TearDown();
    }
    QueueStep* step(const char* host, int job, const char* name, int state = 0)
    {
        QueueStep* s = make_step(host, job, 0, "alice", state);
        std::free(s->step_name);
        s->step_name = strdup(name);
        s->class_ = strdup("No_Class");
        s->q_date = 1700000000;
        made.push_back(s);
        return s;
    }
    std::string line(QueueStep* s) { return format_proc_gui(s); }
    std::vector<QueueStep*> made;
};

std::string date_of(int when)
{
    std::time_t t = when;
    struct tm l;
    localtime_r(&t, &l);
    char b[32];
    std::snprintf(b, sizeof b, " %2d/%-2d %02d:%02d", l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min);
    return b;
}

TEST_F(JobLines, IdentifierColumnIsShortenedToItsWidth)
{
    struct Case {
        int width;
        const char* host;
        int job;
        const char* name;
        const char* column;
    } cases[] = {
        // The domain goes first; then the step name takes what is left.
        {24, "hosta.example.com", 123, "abcdefghijklmnopqrstu", "hosta.123.abcdefghijklm-"},
        // Fits as it is: the domain stays.
        {24, "h.dom", 7, "s", "h.dom.7.s               "},
        // Both too long at width 30: host 21, step 8 (A = 21, B = 8).
        {30, "averyveryverylonghostname", 123456, "stepnameislong", "averyveryverylonghos-.stepnam-"},
        // A short step name: the host and job number are cut.
        {24, "averyveryverylonghostname", 1, "st", "averyveryverylonghos-.st"},
    };
    for (const Case& c : cases) {
        JobIdLen = c.width;
        std::string l = line(step(c.host, c.job, c.name));
        EXPECT_EQ(l.substr(0, static_cast<size_t>(c.width)), c.column) << c.host << " " << c.name;
        EXPECT_EQ(l[static_cast<size_t>(c.width)], ' ');
    }
}

TEST_F(JobLines, StateLettersByStateHoldBitsAndCheckpoint)
{
    struct Case {
        int state, flags, checkpointing;
        const char* letters;
    } cases[] = {
        {0, 0, 0, "I"},     {0, 0x10, 0, "H"},  {0, 0x18, 0, "HS"}, {0, 0x08, 0, "S"},  {15, 0x10, 0, "H"},
        {1, 0, 0, "P"},     {2, 0, 0, "ST"},    {3, 0, 0, "R"},     {3, 0, 1, "CK"},    {4, 0, 0, "CP"},
        {5, 0, 0, "XP"},    {6, 0, 0, "RP"},    {7, 0, 0, "VP"},    {8, 0, 0, "C"},     {9, 0, 0, "X"},
        {10, 0, 0, "RM"},   {11, 0, 0, "V"},    {12, 0, 0, "CA"},   {13, 0, 0, "NR"},   {14, 0, 0, "X"},
        {16, 0, 0, "SX"},   {17, 0, 0, "H"},    {17, 0x08, 0, "S"}, {17, 0x18, 0, "HS"}, {17, 0x10, 0, "H"},
        {18, 0, 0, "D"},    {19, 0, 0, "NQ"},   {20, 0, 0, "E"},    {21, 0, 0, "EP"},   {22, 0, 0, "MP"},
        {23, 0, 0, "?"},
    };
    for (const Case& c : cases) {
        QueueStep* s = step("h", 1, "0", c.state);
        s->step_flags = c.flags;
        s->checkpointing = c.checkpointing;
        // The identifier (24), the owner (11), the date (12), then the state.
        std::string st = line(s).substr(24 + 11 + 12, 3);
        EXPECT_EQ(st, std::string(" ") + c.letters + (std::strlen(c.letters) == 1 ? " " : "")) << c.state;
    }
}

TEST_F(JobLines, DatesBlankFieldsAndTheHostOfRunningSteps)
{
    JobDhLen = 11;
    JobDdLen = 14;
    JobCcLen = 3;
    JobHostLen = 8;
    QueueStep* idle = step("h", 1, "0", 0);
    idle->running_host = strdup("node1.example.com");
    QueueStep* done = step("h", 2, "0", 8);
    done->dispatch_date = 1700000100;
    done->completion_date = 1700000200;
    done->completion_code = 7;
    QueueStep* running = step("h", 3, "0", 3);
    running->running_host = strdup("node1.example.com");

    // After identifier, owner and submission date: hold, dispatch.
    const size_t at = 24 + 11 + 12;
    std::string l = line(idle);
    EXPECT_EQ(l.substr(24 + 11, 12), date_of(1700000000)) << "the submission date always shows";
    EXPECT_EQ(l.substr(at, 12), std::string(12, ' ')) << "no hold date: 12 blanks";
    EXPECT_EQ(l.substr(at + 12, 15), std::string(15, ' ')) << "no dispatch date";
    // Not running: no host, though one is known.
    EXPECT_EQ(l.find("node1"), std::string::npos);
    EXPECT_NE(l.find("   "), std::string::npos);

    std::string d = line(done);
    EXPECT_EQ(d.substr(at + 12, 15), date_of(1700000100) + "   ") << "a wider date column pads the date";
    // The return code shows once there is a completion date.
    EXPECT_EQ(d.substr(d.size() - 4), "   7");
    l = line(idle);
    EXPECT_EQ(l.substr(l.size() - 4), "    ") << "no completion date: a blank return code";

    // A running step's host, its domain forced off when it is too long.
    std::string r = line(running);
    EXPECT_NE(r.find(" node1    "), std::string::npos) << r;
}

TEST_F(JobLines, HeadingsFollowTheColumnsAndAreCut)
{
    std::string h = format_proc_gui(nullptr);
    EXPECT_EQ(h, "Id | Name                Owner      Submitted   ST PRI Class        Running On ");
    JobOwnerLen = 3;
    JobNhLen = 2;
    h = format_proc_gui(nullptr);
    EXPECT_EQ(h, "Id | Name                Own Submitted   ST PRI Class        Running On  #H");
    // The identifier label is never cut.
    JobIdLabel = const_cast<char*>("A label longer than twenty-four");
    EXPECT_EQ(std::string(format_proc_gui(nullptr)).substr(0, 31), "A label longer than twenty-four");
}

class MachineLines : public ConsoleTest {};

TEST_F(MachineLines, LineHeadingsAndAbbreviations)
{
    EXPECT_EQ(std::string(format_status_gui(nullptr)),
              "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys    ");
    StatusLine* m = make_machine("node1", "Running");
    m->schedd_queued = 2;
    m->schedd_active = 1;
    m->startd_running = 1;
    m->load_average = 0.5;
    m->keyboard_idle = 123456;
    EXPECT_EQ(std::string(format_status_gui(m)),
              "node1                     Avail     2   1 Run      1  0.50 9999 x86_64    Linux    ");
    EXPECT_EQ(m->keyboard_idle, 9999) << "the record keeps the lowered idle time";
    MachNfwLen = 2;
    MachDLen = 4;
    m->free_windows = -1;
    m->free_disk = 12;
    std::string l = format_status_gui(m);
    EXPECT_EQ(l.substr(l.size() - 8), "      12") << "a blank #W, then the disk";
    free_gui_status_line(m);

    struct Case {
        const char* state;
        const char* shown;
    } cases[] = {{"Avail", "Avail"},   {"running", "Run"},     {"Busy", "Busy"},        {"Suspend", "Suspnd"},
                 {"Killed", "Kill"},   {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},     {"DOWN", "Down"},
                 {"None", "None"},     {"Flush", "Flush"},     {"Drained", "Drned"},    {"Draining", "Drning"},
                 {"Reserved", "Resrvd"}, {"Flushed", "(?\?\?)"}, {"Flushing", "(?\?\?)"},   {"Unknown", "(?\?\?)"},
                 {nullptr, "(?\?\?)"}};
    for (const Case& c : cases) EXPECT_STREQ(status_shorten(c.state), c.shown) << (c.state ? c.state : "none");
}

TEST_F(MachineLines, PlaceholderOfAMachineWithoutStanza)
{
    StatusLine* p = dummy_status_line("ghost");
    EXPECT_STREQ(p->schedd_state, "Down");
    EXPECT_STREQ(p->startd_state, "Down");
    EXPECT_STREQ(p->arch, "(Unknown)");
    EXPECT_STREQ(p->opsys, "(Unknown)");
    EXPECT_EQ(p->free_windows, -1);
    free_gui_status_line(p);
}

}  // namespace
