// The starter's checkpoint file names in both forms over the generations
// on disk, the checkpoint variables of a serial step, and what it reads
// from its checkpoint programs (result header, launch prefix).
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>

#include "../starter_fixture.h"
#include "process/ckpt_result.h"

namespace {

// Runs the same name checks over both forms. The plain one keeps generations as dir/ck.0 and
// dir/ck.1; the product one keeps them in dir/ck, where ckpt_current links to the newest.
class CkptFileNames : public StarterFixture {
protected:
    // The step's checkpoint: directory dir, file "ck"; the subdirectory
    // form for a checkpoint product job.
    void setCkpt(StepVars* sv, int product)
    {
        sv->checkpoint = StepVars::CHECKPOINT_YES;
        sv->ckptDir = dir.c_str();
        sv->ckptFile = "ck";
        // This flag alone selects the subdirectory form; directory and file name are the same for
        // both.
        if (product) sv->flags |= StepVars::REPLIKON;
    }
    void touch(const std::string& path, time_t when)
    {
        // The stream closes at the end of the statement, before utime sets the stamp; a later
        // write would put the present time back.
        std::ofstream(path) << "x";
        struct utimbuf t = {when, when};
        utime(path.c_str(), &t);
    }
};

TEST_F(CkptFileNames, NewOldErrorAndRestartNamesFollowTheNewestGeneration)
{
    struct Case {
        int product;
        int newest;   // the generation on disk that is newest; -1 none
        const char* newFile;
        const char* oldFile;
        const char* errFile;
        const char* restart;
    };
    // A new checkpoint goes to the generation that is not the newest, so the last good one is
    // never overwritten: newest 0 gives new 1 and old 0. With none on disk, 0 is the new one. A
    // plain restart reads the newest file, a product restart always goes through ckpt_current.
    const Case cases[] = {
        {0, -1, "/ck.0", "/ck.1", "/ck.err", "/ck.0"},
        {0, 0, "/ck.1", "/ck.0", "/ck.err", "/ck.0"},
        {0, 1, "/ck.0", "/ck.1", "/ck.err", "/ck.1"},
        {1, -1, "/ck/ckpt_0", "/ck/ckpt_1", "/ck/ckpt_err", "/ck/ckpt_current"},
        {1, 0, "/ck/ckpt_1", "/ck/ckpt_0", "/ck/ckpt_err", "/ck/ckpt_current"},
        {1, 1, "/ck/ckpt_0", "/ck/ckpt_1", "/ck/ckpt_err", "/ck/ckpt_current"},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left, since one stray generation would change the newest.
        std::system(("rm -rf " + dir + "/ck " + dir + "/ck.*").c_str());
        if (c.product) {
            mkdir((dir + "/ck").c_str(), 0755);
            // The link's target is never created here, so the generation has to come from the
            // link's text.
            if (c.newest >= 0) symlink(("ckpt_" + std::to_string(c.newest)).c_str(), (dir + "/ck/ckpt_current").c_str());
        } else if (c.newest >= 0) {
            // Both generations exist and differ only in their times, 2000 against 1000, so the
            // time alone decides.
            touch(dir + "/ck.0", c.newest == 0 ? 2000 : 1000);
            touch(dir + "/ck.1", c.newest == 1 ? 2000 : 1000);
        }
        std::string label = std::to_string(c.product) + "/" + std::to_string(c.newest);
        withManager(4, [&](SerialMgr& m) {
            setCkpt(step->stepVars(), c.product);
            // The generations are looked at as the job's owner: this test's.
            job->credential()->uid = getuid();
            job->credential()->gid = getgid();
            string base;
            // No case expects -9, so an index that was never set cannot pass.
            int index = -9;
            m.setCkptFileTag(base, index);
            EXPECT_EQ(std::string(base.chars()), dir + "/ck") << label;
            EXPECT_EQ(index, c.newest) << label;
            string newFile, errFile, oldFile, restart, restartErr;
            m.setCkptFileNames(newFile, errFile, oldFile);
            m.setRestartFileNames(restart, restartErr);
            EXPECT_EQ(std::string(newFile.chars()), dir + c.newFile) << label;
            EXPECT_EQ(std::string(oldFile.chars()), dir + c.oldFile) << label;
            EXPECT_EQ(std::string(errFile.chars()), dir + c.errFile) << label;
            EXPECT_EQ(std::string(restart.chars()), dir + c.restart) << label;
            // The restart shares its error file with the checkpoint itself.
            EXPECT_EQ(std::string(restartErr.chars()), dir + c.errFile) << label;
        });
    }
}

TEST_F(CkptFileNames, AnAbsoluteCheckpointFileIsTheBaseItself)
{
    // An absolute file name ignores the directory; a relative one is joined to it, as the second
    // half shows.
    StepVars sv;
    sv.ckptDir = "/ckpt";
    sv.ckptFile = "/elsewhere/f";
    EXPECT_STREQ(JobMgr::ckptBaseName(sv).chars(), "/elsewhere/f");
    sv.ckptFile = "f";
    EXPECT_STREQ(JobMgr::ckptBaseName(sv).chars(), "/ckpt/f");
}

TEST_F(CkptFileNames, ACheckpointableSerialStepGetsItsVariables)
{
    // Gives the whole NAME=value entry, or a text no variable can have when it is missing.
    auto value = [](SerialMgr& m, const char* name) {
        string* e = m.environment().findUserVar(string(name));
        return e ? std::string(e->chars()) : std::string("(none)");
    };
    withManager(4, [&](SerialMgr& m) {
        m.setCkptVars();
        EXPECT_EQ(value(m, "CHECKPOINT"), "(none)");
        EXPECT_EQ(value(m, "VORAX_CKPT_FILE"), "(none)");
    });
    withManager(4, [&](SerialMgr& m) {
        setCkpt(step->stepVars(), 0);
        // A value the user set is replaced, not doubled.
        string* old = new string("CHECKPOINT=no");
        m.environment().addUserVar(old);
        delete old;
        m.setCkptVars();
        EXPECT_EQ(value(m, "CHECKPOINT"), "CHECKPOINT=yes");
        EXPECT_EQ(value(m, "VORAX_CKPT_FILE"), "VORAX_CKPT_FILE=" + dir + "/ck");
        // findUserVar gives back a single entry and would not show a doubled one, so the list is
        // counted by hand.
        int checkpoints = 0;
        for (int i = 0; i < m.environment().userVars.size(); i++)
            if (std::string(m.environment().userVars[i].chars()).rfind("CHECKPOINT=", 0) == 0) checkpoints++;
        EXPECT_EQ(checkpoints, 1);
    });
}

TEST(CkptProgramResult, TheHeaderGivesTheReturnCodeAndErrorsItHolds)
{
    // Four different values, so that a word read into the wrong field is noticed.
    const int words[4] = {5, 7, 0x754, 0x1f};
    const int good[4] = {0, 7, 8, 9};
    struct Case {
        const int* header;
        int bytes;
        int rc, primary, s1, s2;
    };
    // A field counts only when all its four bytes have arrived: 12 bytes fill the return code and
    // two errors, and the last stays 0. With fewer than 4 bytes the return code is -1. After a
    // return code of 0 the words 7, 8 and 9 are ignored.
    const Case cases[] = {
        {words, 0, -1, 0, 0, 0},   // nothing written
        {words, 3, -1, 0, 0, 0},   // less than the return code
        {words, 4, 5, 0, 0, 0},
        {words, 8, 5, 7, 0, 0},
        {words, 12, 5, 7, 0x754, 0},
        {words, 16, 5, 7, 0x754, 0x1f},
        {good, 16, 0, 0, 0, 0},    // a good result keeps its errors at 0
    };
    for (const Case& c : cases) {
        CkptProgramResult r =
            parseCkptProgramResult(reinterpret_cast<const unsigned char*>(c.header), c.bytes, "msg");
        EXPECT_EQ(r.returnCode, c.rc) << c.bytes;
        EXPECT_EQ(r.primaryError, c.primary) << c.bytes;
        EXPECT_EQ(r.secondaryError1, c.s1) << c.bytes;
        EXPECT_EQ(r.secondaryError2, c.s2) << c.bytes;
        EXPECT_EQ(r.message, "msg");
    }
}

TEST(CkptProgramResult, TheLaunchPrefixIsTheFirstLine)
{
    EXPECT_EQ(tavrLaunchPrefix(""), "");
    // Without a newline the line does not count as complete, so there is no prefix.
    EXPECT_EQ(tavrLaunchPrefix("tavrrun --jobid 3 --"), "");
    EXPECT_EQ(tavrLaunchPrefix("tavrrun --jobid 3 --\n"), "tavrrun --jobid 3 --");
    // Only the text up to the first newline is taken, and the newline itself is dropped.
    EXPECT_EQ(tavrLaunchPrefix("first\nsecond\n"), "first");
}

}  // namespace
