// The checkpoint settings of a builder step: the rule that keeps Restart
// consistent with Checkpoint, and the length check of the checkpoint
// file's full path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "builder_setters.h"
#include "builder_step.h"
#include "builder_window.h"
#include "ckpt_dialog.h"
#include "console_fixture.h"

namespace {

class Ckpt : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        builder_new_job();
        found_errors = 0;
        saw_XINFO125 = saw_XEMSG103 = 0;
    }
    BuilderStep* s() { return BuilderProcs; }
};

TEST_F(Ckpt, CheckpointingKeepsRestartYes)
{
    cmdSetRestart(0);
    ASSERT_STREQ(s()->restart, "no");
    cmdSetCheckpoint(1);
    EXPECT_STREQ(s()->restart, "yes");
    EXPECT_NE(output().find("Restart has been reset to yes."), std::string::npos);
    // Checkpoint no afterwards keeps Restart yes, and says nothing.
    cmdSetCheckpoint(0);
    EXPECT_STREQ(s()->restart, "yes");
    EXPECT_EQ(output(), "");
    // A parallel-machine step is not held to the rule.
    cmdSetRestart(0);
    store_job_type(s(), 2);
    cmdSetCheckpoint(2);
    EXPECT_STREQ(s()->restart, "no");
    cmdSetRestartCkpt(1);
    EXPECT_STREQ(s()->restart_from_ckpt, "yes");
    cmdSetRestartCkpt(-1);
    EXPECT_EQ(s()->restart_from_ckpt, nullptr);
}

TEST_F(Ckpt, FullPathLength)
{
    const std::string dir = "/" + std::string(200, 'd') + "/";
    struct Case {
        const char* dir;
        std::string file;
        size_t length;
        const char* logged;   // a piece of the log, or "" for none
    } cases[] = {
        // 246 characters with a macro reference: may exceed.
        {dir.c_str(), "$(jobid)" + std::string(246 - dir.size() - 8, 'f'), 246, "may exceed 255 characters"},
        // The same length without one: no report; 255 neither.
        {dir.c_str(), std::string(246 - dir.size(), 'f'), 246, ""},
        {dir.c_str(), std::string(255 - dir.size(), 'f'), 255, ""},
        {dir.c_str(), std::string(256 - dir.size(), 'f'), 256, "2539-103 The length of the ckpt file full path"},
        {nullptr, "/abs/f", 6, ""},
    };
    for (const Case& c : cases) {
        saw_XINFO125 = saw_XEMSG103 = 0;
        found_errors = 0;
        output();
        const std::string path = cmdCheckCkptFileDir(c.dir, c.file.c_str());
        EXPECT_EQ(path.size(), c.length) << path;
        const std::string log = output();
        if (*c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            EXPECT_EQ(found_errors, 1);
        } else {
            EXPECT_EQ(log, "") << path;
        }
    }
    // A relative directory under the initial directory (the class has
    // no checkpoint directory).
    set_string(&s()->initialdir, "/home/u", "initialdir");
    EXPECT_EQ(cmdCheckCkptFileDir("sub", "f"), "/home/u/sub/f");
    EXPECT_EQ(cmdCheckCkptFileDir("/abs", "f"), "/abs/f");
    EXPECT_EQ(cmdCheckCkptFileDir("/abs", ""), "");
    // The too-long path is still stored.
    saw_XEMSG103 = 0;
    const std::string longname(300, 'f');
    cmdSetCkptFile(longname.c_str());
    EXPECT_EQ(s()->ckpt_file, longname);
    EXPECT_NE(output().find("2539-103"), std::string::npos);
}

}  // namespace
