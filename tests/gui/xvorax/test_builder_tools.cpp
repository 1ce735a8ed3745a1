// The builder's Tools items without a display: the name Save proposes,
// the whole job as View shows it, and a new job.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "builder_setters.h"
#include "builder_step.h"
#include "builder_tools.h"
#include "builder_window.h"
#include "cmd_file_writer.h"
#include "console_fixture.h"
#include "console_temp.h"
#include "debug_print.h"

namespace {

// Job, current step and error count are globals that outlive a test, so each test starts from a
// new job and a zero count.
class Tools : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        builder_new_job();
        found_errors = 0;
    }
    // A directory that cannot be opened counts as 0, the same as an empty one.
    static int files_in(const std::string& dir)
    {
        int n = 0;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) n++;
            closedir(d);
        }
        return n;
    }
};

TEST_F(Tools, SaveProposesTheLastFileElseTheExecutable)
{
    std::free(keep_fileid);
    keep_fileid = nullptr;
    EXPECT_EQ(proposed_save_name("/bin/sleep"), "/bin/sleep.cmd");
    EXPECT_EQ(proposed_save_name(""), "");
    EXPECT_EQ(proposed_save_name(nullptr), "");
    // The test frees this string again, so it has to come from the heap and cannot be a literal.
    keep_fileid = strdup("/home/u/job.cmd");
    EXPECT_EQ(proposed_save_name("/bin/sleep"), "/home/u/job.cmd");
    std::free(keep_fileid);
    keep_fileid = nullptr;
}

TEST_F(Tools, ViewShowsTheSavedTextAndLeavesNoFile)
{
    cmdSetExecutable("/bin/sleep");
    cmdSetWallClockLimit("00:10:00");
    char** lines = view_job_lines();
    ASSERT_NE(lines, nullptr) << output();
    std::string shown;
    // The pieces are joined with nothing between them, so the comparison holds only if each line
    // brings its own line break.
    for (char** l = lines; *l; l++) shown += *l;
    free_strings(lines);
    EXPECT_EQ(shown, job_file_text(First_Proc, writer_facts(), nullptr));
    EXPECT_NE(shown.find("# @ wall_clock_limit = 00:10:00"), std::string::npos) << shown;
    EXPECT_EQ(files_in(console_private_dir()), 0);
}

TEST_F(Tools, NewJobLeavesOneEmptyStep)
{
    cmdSetExecutable("/bin/sleep");
    insert_proc_after_current();
    // Two steps must exist first, or the count of 1 afterwards would prove nothing about the
    // second step being dropped.
    ASSERT_EQ(Total_Num_Steps, 2);
    EXPECT_EQ(new_job(), 0);
    EXPECT_EQ(Total_Num_Steps, 1);
    // The remaining step is also emptied: the executable set on the first step is gone.
    EXPECT_EQ(First_Proc->executable, nullptr);
}

}  // namespace
