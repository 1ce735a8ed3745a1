// The Nodes dialog's setters on a step and the geometry window's Save.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder_step.h"
#include "builder_window.h"
#include "console_fixture.h"
#include "nodes_dialog.h"

namespace {

// Calls the Nodes dialog's setters on the current builder step and checks the stored fields, the
// error count and the messages. The node model is chosen first in the tests of counts and
// blocking, as the limits are checked against it. Some messages appear once until their saw_ flag
// is cleared, so the order of setters and flag resets matters. The last test passes rows of task
// IDs to save_geometry_rows(), which either stores one geometry text or logs a message and stores
// nothing.
class Nodes : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        builder_new_job();
        found_errors = 0;
        saw_XEMSG089 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 = 0;
    }
    BuilderStep* s() { return BuilderProcs; }
    static std::string v(const char* t) { return t ? t : "(unset)"; }
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    static size_t count(const std::string& text, const std::string& piece)
    {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
        return n;
    }
};

TEST_F(Nodes, CountsAndTasks)
{
    // Model 1, Min 4 and Max 2: 2539-089 once, both stored.
    cmdSetNodeModel(1);
    // Written straight into the field, so no check runs yet. Min 4 then exceeds Max 2 and is
    // reported; when Max 2 is set again, the flag is already up and neither the message nor the
    // error count grows.
    s()->node_max = 2;
    cmdSetMinNode("4");
    cmdSetMaxNode("2");
    std::string log = output();
    EXPECT_EQ(count(log, "2539-089"), 1u) << log;
    EXPECT_EQ(s()->node_min, 4);
    EXPECT_EQ(s()->node_max, 2);
    EXPECT_EQ(found_errors, 1);

    // A count of 0 is stored and reported; empty unsets.
    found_errors = 0;
    cmdSetMinNode("0");
    EXPECT_EQ(s()->node_min, 0);
    EXPECT_NE(output().find("2539-091 Minimum number of nodes, 0,"), std::string::npos);
    EXPECT_EQ(found_errors, 1);
    cmdSetMaxNode("");
    // -1 means no value, which keeps it apart from a stored 0.
    EXPECT_EQ(s()->node_max, -1);

    // Model 2: Total Tasks 8 with Min 2 and Max 16 reports 16 nodes; with
    // only Min 16 as well.
    builder_new_job();
    cmdSetNodeModel(2);
    s()->node_min = 2;
    s()->node_max = 16;
    cmdSetTotalTasks("8");
    EXPECT_NE(output().find("2539-098 The number of nodes (16) exceeds the number of tasks (8)."),
              std::string::npos);
    // With no maximum the minimum is compared instead, again 16 against 8. The message appears a
    // second time without any flag being cleared.
    s()->node_min = 16;
    s()->node_max = -1;
    cmdSetTotalTasks("8");
    EXPECT_NE(output().find("2539-098 The number of nodes (16)"), std::string::npos);
    EXPECT_EQ(v(s()->total_tasks), "8");

    cmdSetTasksPerNode("0");
    EXPECT_EQ(v(s()->tasks_per_node), "0");
    EXPECT_NE(output().find("2539-093 Tasks Per Node, 0,"), std::string::npos);
}

TEST_F(Nodes, BlockingIsCheckedOncePerCommit)
{
    cmdSetNodeModel(3);
    cmdSetBlocking(2);
    EXPECT_EQ(s()->blocking_kind, 2);
    cmdSetBlockingInteger("4");
    // Blocking still has no total to go with it, but the flag set by the previous call keeps the
    // message to one.
    cmdSetTotalTasks("");
    std::string log = output();
    EXPECT_EQ(count(log, "2539-182 When Blocking is specified, Total Tasks must also be specified."), 1u) << log;
    EXPECT_EQ(v(s()->blocking), "4");

    // Clearing the flags stands for a new commit. Total Tasks 2 is then below the blocking value 4
    // kept from before.
    saw_XEMSG181 = saw_XEMSG182 = 0;
    cmdSetTotalTasks("2");
    EXPECT_NE(output().find("2539-181 The value for blocking (4) exceeds the number of tasks (2)."),
              std::string::npos);
    saw_XEMSG192 = 0;
    cmdSetBlockingInteger("");
    EXPECT_NE(output().find("2539-192"), std::string::npos);
    // Button value 1 is stored as kind 0, and the unknown value 7 leaves the kind at 0.
    cmdSetBlocking(1);
    EXPECT_EQ(s()->blocking_kind, 0);
    cmdSetBlocking(7);
    EXPECT_EQ(s()->blocking_kind, 0);
}

TEST_F(Nodes, GeometryWindowSave)
{
    // A row is one node, and its IDs may be split by blanks or commas. Messages number the nodes
    // from 1, so the repeated ID in the second row is reported for Node 2. The IDs must run from 0
    // without gaps: {"0", "2"} lacks 1, and no rows at all lacks 0.
    struct Case {
        std::vector<std::string> rows;
        const char* stored;   // the task geometry, or null when refused
        const char* logged;
    } cases[] = {
        {{"0 1", "2,3", "4"}, "{(0,1)(2,3)(4)}", ""},
        {{"0 1", "1"}, nullptr, "2539-164 Task ID 1 on Node 2 is a duplicate."},
        {{"0", "2"}, nullptr, "2539-165 These task IDs are missing from the specified range: 1 "},
        {{"0", " , "}, nullptr, "2539-163 A task ID is needed for Node 2."},
        {{}, nullptr, "missing from the specified range: 0 "},
        // The seen table grows past its first flags without losing any.
        {{"600", "0 1 2"}, nullptr, "range: 3 4 5 "},
    };
    for (const Case& c : cases) {
        // A new job for each case, so a refused one is seen to leave the geometry null and not the
        // text of the case before.
        builder_new_job();
        output();
        std::string result;
        EXPECT_EQ(save_geometry_rows(c.rows, &result), c.stored != nullptr);
        EXPECT_EQ(v(s()->task_geometry), v(c.stored));
        const std::string log = output();
        if (*c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
    // A mistyped ten-digit ID answers at once with the first hundred
    // missing IDs, then "...".
    builder_new_job();
    output();
    // The result pointer may be null. ID 0 is present, so the hundred IDs listed run from 1 to
    // 100, and neither the time nor the message grows with the size of the number.
    EXPECT_FALSE(save_geometry_rows({"0", "9999999999"}, nullptr));
    const std::string log = output();
    EXPECT_NE(log.find("range: 1 2 3 "), std::string::npos);
    EXPECT_NE(log.find(" 100 ..."), std::string::npos) << log.substr(0, 200);
    EXPECT_EQ(log.find(" 101 "), std::string::npos);
    EXPECT_EQ(s()->task_geometry, nullptr);
}

}  // namespace
