// The builder's Hexaspan and MCM options setters: what they store and
// refuse, and the lines the stored values become in a job command file
// written, read back and written again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "builder_restore.h"
#include "builder_setters.h"
#include "builder_step.h"
#include "builder_window.h"
#include "cmd_file_writer.h"
#include "console_fixture.h"
#include "console_temp.h"
#include "mcm_dialog.h"

namespace {

// Drives the builder's setters as the dialog would and checks the fields of the current step, the
// error count and the console text. The setters depend on state set earlier: the job type and the
// kind of request chosen with Build_QX_Select decide whether a value is stored, so the tests make
// those calls first. round_trip() then carries the stored values through a saved command file, a
// fresh builder and a second save. The error count and the flags for messages already shown are
// globals, which is why SetUp and several loops clear them.
class BuilderHexaspanMcm : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        builder_new_job();
        found_errors = 0;
        // A flag left set by an earlier test would suppress the very message that a test here
        // waits for.
        saw_XEMSG117 = saw_XEMSG118 = 0;
        cmdSetExecutable("/bin/true");
    }
    // Reads the global on each call, so a test that has called builder_new_job() gets the current
    // step and not a pointer kept from before.
    BuilderStep* step() { return BuilderProcs; }
    // A file that cannot be opened yields an empty string, which then fails the comparison with
    // the expected lines.
    static std::string read_file(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Keeps the matching lines in file order, each ended by one newline. rfind with position 0 can
    // match just at the start of the line, so it works as a prefix test.
    static std::string qx_and_mcm_lines(const std::string& text)
    {
        std::string out, line;
        std::istringstream in(text);
        while (std::getline(in, line))
            if (line.rfind("# @ qx_", 0) == 0 || line.rfind("# @ mcm_", 0) == 0) out += line + "\n";
        return out;
    }
    // The job written, read back into an emptied builder and written again.
    std::pair<std::string, std::string> round_trip()
    {
        const std::string path = console_private_name("mcmqx.", ".cmd");
        EXPECT_TRUE(cmdSaveJob(path.c_str(), 1));
        const std::string first = read_file(path);
        // The builder is emptied so that the second text can come just from what build_restore()
        // reads, not from values still in memory.
        builder_new_job();
        EXPECT_EQ(build_restore(path.c_str(), 0), 1) << console_output();
        // Removed before the second save, so that a leftover first text can't be read back as the
        // second.
        unlink(path.c_str());
        EXPECT_TRUE(cmdSaveJob(path.c_str(), 1));
        const std::string second = read_file(path);
        unlink(path.c_str());
        return {first, second};
    }
};

TEST_F(BuilderHexaspanMcm, ShapeTextsAndTheirRefusals)
{
    // Each dimension is stored separately. "2X2" leaves 2, 2, 0 and is refused for the missing
    // third. In "99999999999x1x1" the first number is too large and becomes 0, while the two 1s
    // are still stored.
    struct Case {
        const char* text;
        int x, y, z;
        bool refused;
    } cases[] = {
        {"2x2x4", 2, 2, 4, false}, {"2X2", 2, 2, 0, true}, {"x", 0, 0, 0, true},
        {"", 0, 0, 0, true},       {"1x2X3", 1, 2, 3, false}, {"99999999999x1x1", 0, 1, 1, true},
    };
    // Both calls are needed before a shape is accepted: job type 2, and request kind 2, which is
    // by shape.
    cmdSetJobType(2);
    Build_QX_Select(2);
    for (const Case& c : cases) {
        found_errors = saw_XEMSG117 = 0;
        console_output().clear();
        cmdSetQXShape(c.text);
        EXPECT_EQ(step()->qx_shape[0], c.x) << c.text;
        EXPECT_EQ(step()->qx_shape[1], c.y) << c.text;
        EXPECT_EQ(step()->qx_shape[2], c.z) << c.text;
        // A refused text counts as one error however many dimensions are bad: "x" has no usable
        // dimension and still adds 1.
        EXPECT_EQ(found_errors, c.refused ? 1 : 0) << c.text;
        EXPECT_EQ(console_output().find("2539-117") != std::string::npos, c.refused) << console_output();
    }
    // Shown once per commit.
    console_output().clear();
    // The last case of the loop was refused and left saw_XEMSG117 set, so this second bad shape
    // stays silent.
    cmdSetQXShape("x");
    EXPECT_EQ(console_output().find("2539-117"), std::string::npos);
}

TEST_F(BuilderHexaspanMcm, RequestAndJobTypeGateTheSetters)
{
    // Serial step: nothing of the machine line is stored.
    cmdSetJobType(0);
    cmdSetQXReqMemory("64");
    EXPECT_EQ(step()->qx_req_memory, nullptr);
    cmdSetJobType(2);
    // A size typed while the request is by shape is not stored.
    Build_QX_Select(2);
    cmdSetQXSize("16");
    EXPECT_NE(step()->qx_size, 16);
    Build_QX_Select(1);
    cmdSetQXSize("16");
    EXPECT_EQ(step()->qx_size, 16);
    // A value dropped because the job type or request kind does not fit is not an error, so the
    // count is still 0 after both dropped values.
    EXPECT_EQ(found_errors, 0);
    // Letters and zero are refused, the zero still stored.
    for (const char* bad : {"1a", "0", "99999999999"}) {
        found_errors = saw_XEMSG118 = 0;
        console_output().clear();
        cmdSetQXSize(bad);
        // All three texts end as 0: "1a" for its letter, "0" as typed, and "99999999999" because
        // it does not fit an int.
        EXPECT_EQ(step()->qx_size, 0) << bad;
        EXPECT_EQ(found_errors, 1) << bad;
        EXPECT_NE(console_output().find("2539-118 The Hexaspan Size, " + std::string(bad) + ", is not valid."),
                  std::string::npos)
            << console_output();
    }
    // By partition: size and shape are not stored, memory and requirement are.
    step()->qx_size = 5;
    Build_QX_Select(3);
    cmdSetQXSize("8");
    cmdSetQXShape("1x1x1");
    cmdSetQXPartition("P1");
    cmdSetQXReqMemory("32");
    cmdSetQXRequirement("Machine == \"a\"");
    EXPECT_EQ(step()->qx_size, 5);
    EXPECT_EQ(step()->qx_shape[0], 0);
    EXPECT_STREQ(step()->qx_partition, "P1");
    EXPECT_STREQ(step()->qx_req_memory, "32");
    EXPECT_STREQ(step()->qx_req_expression, "Machine == \"a\"");
    // A line break in a text is refused like every other text.
    found_errors = 0;
    // The command file is read line by line, so a stored break would end the qx_partition line and
    // turn the rest into a line of its own. The old value P1 must stay.
    cmdSetQXPartition("P2\nrm -rf x");
    EXPECT_STREQ(step()->qx_partition, "P1");
    EXPECT_EQ(found_errors, 1);
}

TEST_F(BuilderHexaspanMcm, McmValuesGoToTheirGroups)
{
    // The cases build on each other, since the step is not reset between them. 2 replaces 0 in the
    // memory group, 4 fills the second group, and 6 replaces 7 in the task group. 8 and -1 belong
    // to no group and change nothing. A group not yet chosen holds -1.
    struct Case {
        int value, mem, sni, task;
    } cases[] = {{0, 0, -1, -1}, {2, 2, -1, -1}, {4, 2, 4, -1}, {7, 2, 4, 7}, {6, 2, 4, 6}, {8, 2, 4, 6}, {-1, 2, 4, 6}};
    for (const Case& c : cases) {
        cmdSetMcm(c.value);
        EXPECT_EQ(step()->mcm_mem_affinity, c.mem) << c.value;
        EXPECT_EQ(step()->mcm_sni_affinity, c.sni) << c.value;
        EXPECT_EQ(step()->mcm_task_affinity, c.task) << c.value;
    }
}

TEST_F(BuilderHexaspanMcm, DialogValuesBecomeLinesAndComeBack)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas can capture nothing and work just on the global
        // builder.
        void (*fill)();
        const char* lines;
        const char* again;   // the lines written after the read, when they differ
    } cases[] = {
        {"size, mesh", [] {
             // The job type and the request kind come first, because the setters after them drop a
             // value that does not fit.
             cmdSetJobType(2);
             Build_QX_Select(1);
             cmdSetQXSize("32");
             cmdSetQXConnection(2);
             // The bare number becomes a term of the requirements line, (Memory >= 64).
             cmdSetQXReqMemory("64");
         },
         "# @ qx_size = 32\n# @ qx_connection = mesh\n# @ qx_requirements = (Memory >= 64)\n",
         // The memory term comes back as a free requirement.
         "# @ qx_size = 32\n# @ qx_connection = mesh\n# @ qx_requirements =  ((Memory >= 64))\n"},
        {"shape, rotate", [] {
             cmdSetJobType(2);
             Build_QX_Select(2);
             cmdSetQXShape("2x2x4");
             cmdSetQXConnection(1);
             // Value 2 is written as the word false, just as connection 1 above is written as
             // torus.
             cmdSetQXRotate(2);
         },
         "# @ qx_shape = 2x2x4\n# @ qx_rotate = false\n# @ qx_connection = torus\n", nullptr},
        {"partition", [] {
             cmdSetJobType(2);
             Build_QX_Select(3);
             cmdSetQXPartition("P7");
         },
         "# @ qx_partition = P7\n", nullptr},
        {"mcm", [] {
             cmdSetRset("rset_mcm_affinity");
             // One value from each group: 1 gives mcm_mem_pref, 3 mcm_sni_req and 7
             // mcm_accumulate, and they share one line in the order of the groups.
             cmdSetMcm(1);
             cmdSetMcm(3);
             cmdSetMcm(7);
         },
         "# @ mcm_affinity_options = mcm_mem_pref mcm_sni_req mcm_accumulate\n", nullptr},
        {"mcm, one group", [] {
             cmdSetRset("rset_mcm_affinity");
             // The other two groups stay at -1 and add no word to the line.
             cmdSetMcm(6);
         },
         "# @ mcm_affinity_options = mcm_distribute\n", nullptr},
    };
    for (const Case& c : cases) {
        builder_new_job();
        cmdSetExecutable("/bin/true");
        found_errors = 0;
        c.fill();
        const auto trip = round_trip();
        EXPECT_EQ(qx_and_mcm_lines(trip.first), c.lines) << c.name << "\n" << trip.first;
        // Where the text changes on the way back, just the selected lines of the second file are
        // compared. Otherwise the two whole files must be equal, which also covers the lines the
        // filter leaves out.
        if (c.again) EXPECT_EQ(qx_and_mcm_lines(trip.second), c.again) << c.name;
        else EXPECT_EQ(trip.first, trip.second) << c.name;
    }
}

}  // namespace
