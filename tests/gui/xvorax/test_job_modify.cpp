// The modification items' command lines: each item's option, the typed
// value one word for the shell whatever it holds (the requirement item's
// word in parentheses), and one kwmodify per selected step the user owns.
#include <gtest/gtest.h>

#include <string>

#include "console_fixture.h"
#include "job_modify.h"
#include "senders.h"

namespace {

// The words the shell makes of a command line's arguments after the
// program, one a line between brackets.
std::string shell_words(const std::string& command)
{
    std::string line = "printf '[%s]\\n'" + command.substr(command.find(' '));
    char** out = nullptr;
    collect_output(line, &out);
    std::string w;
    for (char** p = out; p && *p; p++) w += *p;
    free_strings(out);
    return w;
}

class JobModify : public ConsoleTest {
protected:
    void TearDown() override
    {
        job_selection.clear();
        std::free(this_user.name);
        this_user = ThisUser();
        ConsoleTest::TearDown();
    }
};

TEST_F(JobModify, EachItemsOptionAndTheValueAsOneWord)
{
    struct Case {
        int code;
        const char* value;
        const char* line;
        const char* words;
    } cases[] = {
        {MOD_CPUS, "4", "kwmodify -c '4'", "[-c]\n[4]\n"},
        {MOD_MEMORY, "512", "kwmodify -m '512'", "[-m]\n[512]\n"},
        {MOD_CLASS, "short q", "kwmodify -C 'short q'", "[-C]\n[short q]\n"},
        {MOD_CLASS, "", "kwmodify -C ''", "[-C]\n[]\n"},
        {MOD_ACCOUNT, "a;touch x", "kwmodify -a 'a;touch x'", "[-a]\n[a;touch x]\n"},
        {MOD_QX_CONNECTION, "TORUS", "kwmodify -k 'qx_connection=TORUS'", "[-k]\n[qx_connection=TORUS]\n"},
        {MOD_QX_PARTITION, "P1", "kwmodify -k 'qx_partition=P1'", "[-k]\n[qx_partition=P1]\n"},
        {MOD_QX_ROTATE, "false", "kwmodify -k 'qx_rotate=false'", "[-k]\n[qx_rotate=false]\n"},
        {MOD_QX_SHAPE, "1x2x2", "kwmodify -k 'qx_shape=1x2x2'", "[-k]\n[qx_shape=1x2x2]\n"},
        {MOD_QX_SIZE, "32", "kwmodify -k 'qx_size=32'", "[-k]\n[qx_size=32]\n"},
        {MOD_QX_REQUIREMENT, "Memory >= 2 && \"x\" == 'y'",
         "kwmodify -k 'qx_requirements=(Memory >= 2 && \"x\" == '\\''y'\\'')'",
         "[-k]\n[qx_requirements=(Memory >= 2 && \"x\" == 'y')]\n"},
        {MOD_EXTEND_WALL, "+60", "kwmodify -W '+60'", "[-W]\n[+60]\n"},
        {MOD_SYSPRIO, "-5", "kwmodify -s '-5'", "[-s]\n[-5]\n"},
    };
    for (const Case& c : cases) {
        std::string line = job_modify_command(c.code, c.value);
        EXPECT_EQ(line, c.line) << c.code;
        EXPECT_EQ(shell_words(line), c.words) << line;
    }
    EXPECT_EQ(job_modify_command(MOD_COUNT, "1"), "");
}

TEST_F(JobModify, WhatMayBeTypedAndThePrompts)
{
    EXPECT_EQ(job_modify_items[MOD_CPUS].entry, MODIFY_DIGITS);
    EXPECT_EQ(job_modify_items[MOD_MEMORY].entry, MODIFY_DIGITS);
    EXPECT_EQ(job_modify_items[MOD_EXTEND_WALL].entry, MODIFY_SIGNED);
    EXPECT_EQ(job_modify_items[MOD_SYSPRIO].entry, MODIFY_SIGNED);
    for (int c : {MOD_CLASS, MOD_ACCOUNT, MOD_QX_SIZE, MOD_QX_REQUIREMENT})
        EXPECT_EQ(job_modify_items[c].entry, MODIFY_TEXT) << c;
    // Each item has its own title and help.
    EXPECT_EQ(job_modify_items[MOD_CPUS].title, 113);
    EXPECT_EQ(job_modify_items[MOD_SYSPRIO].help, 260);
    EXPECT_STREQ(job_modify_items[MOD_EXTEND_WALL].title_default, "Extendd Wallclock limits");
}

TEST_F(JobModify, OneCommandPerStepTheUserOwns)
{
    this_user.name = strdup("ann");
    for (auto id : {std::make_pair(1, "ann"), std::make_pair(2, "bob"), std::make_pair(3, "ann")}) {
        job_selection.steps.push_back(selected_step("h", id.first, 0, id.second));
    }
    std::string prefix = "printf '[%s]\\n' " + job_modify_command(MOD_CPUS, "4").substr(9);
    char** out = cmdSendJob1by1Command(prefix.c_str(), 1, 1, 1, JOB_ACCESS_OWNER);
    std::string w;
    for (char** p = out; p && *p; p++) w += *p;
    free_strings(out);
    EXPECT_EQ(w, "[-c]\n[4]\n[h.1.0]\n[-c]\n[4]\n[h.3.0]\n");
    EXPECT_EQ(output(), "2539-052 You do not own Job 2.0.  Access to this job denied.\n");
}

}  // namespace
