// The routines the checkpoint helpers share: the node list, the library
// loader and its errors, the callback that writes the launch prefix, the
// printers and the configuration record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "file_text.h"
#include "foundation/log/kw_error.h"
#include "glue.h"
#include "tavr_job.h"

namespace {

// The tests call the shared routines directly in the test process and catch the KwError pointers
// they throw, which the catcher then deletes. The routines take their settings from globals such
// as cmdName and tavrLibraryPath and from environment variables, so a test sets those it depends
// on before the call. A loaded library shows in tavrHandle and in the tavr_func table. Text meant
// for standard output is caught at descriptor 1 by captureStdout, and the jobs come from
// makeTavrJob.
const std::string kLib = std::string(VORAX_BIN_DIR) + "/../lib/tavr/libtavr.so";

// Runs fn with standard output on a pipe; what it wrote.
template <class F>
std::string captureStdout(F fn)
{
    // The pipe is read only after fn has returned, so fn must write no more than the pipe holds,
    // or it would block. Buffered output counts only if fn flushes it before it returns.
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    int saved = dup(1);
    dup2(p[1], 1);
    // Leaves descriptor 1 as the only write end. Putting the saved descriptor back then closes it,
    // and the read loop below gets its end of file instead of waiting forever.
    close(p[1]);
    fn();
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    return out;
}

TEST(TavrGlue, NodeListPutsTheStepPairFirstThenEveryMachine)
{
    Job* job = makeTavrJob({{"a1", "a2", "a3"}, {"b1", "b2", "b3"}});
    int count = 0;
    char** nodes = nullptr;
    char** vnodes = nullptr;
    buildNodeList(job, &count, &nodes, &vnodes);
    // One pair for the step plus two nodes of three machines: 1 + 2 * 3 = 7.
    ASSERT_EQ(count, 7);
    EXPECT_STREQ(nodes[0], "pmd.example.com");
    EXPECT_STREQ(vnodes[0], "10.1.0.1");
    const char* want[] = {"a1", "a2", "a3", "b1", "b2", "b3"};
    for (int i = 1; i < 7; ++i) {
        EXPECT_STREQ(nodes[i], want[i - 1]);
        EXPECT_EQ(std::string(vnodes[i]), "10.1.0." + std::to_string(i + 1));
    }
    freeNodeList(count, nodes, vnodes);
    job->rel_ref(nullptr);

    // A job without a step has no pair to put first, so the call throws instead of giving a list.
    Job* empty = Job::createNew();
    empty->get_ref(nullptr);
    KwError* err = nullptr;
    try {
        buildNodeList(empty, &count, &nodes, &vnodes);
    } catch (KwError* e) {
        err = e;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->text().chars()).find("Unable to get Step object."), std::string::npos);
    delete err;
    empty->rel_ref(nullptr);
}

TEST(TavrGlue, LoaderNamesTheLibraryAndTheMissingSymbol)
{
    cmdName = "kw_tavr-test";
    EXPECT_EQ(closeTavrLibrary(), 0) << "nothing loaded";
    struct Case {
        std::string path;
        const char* text;   // empty: loads
        int number;
    };
    const std::string kwapi = std::string(VORAX_BIN_DIR) + "/../lib/libkwapi.so";
    const std::vector<Case> cases = {
        {kLib, "", 0},
        {"/nonexistent/libtavr.so", "kw_tavr-test: 2512-027 Dynamic load of /nonexistent/libtavr.so from  failed. errno=0 [",
         19},
        {kwapi, "kw_tavr-test: 2512-713 Dynamic symbol tavr_execute not found in library ", 152},
    };
    for (const Case& c : cases) {
        tavrLibraryPath = c.path.c_str();
        KwError* err = nullptr;
        try {
            loadTavrLibrary();
        } catch (KwError* e) {
            err = e;
        }
        if (!*c.text) {
            EXPECT_EQ(err, nullptr);
            EXPECT_NE(tavr_func.tavr_execute, nullptr);
            EXPECT_NE(tavr_func.tavr_restart, nullptr);
            EXPECT_NE(tavr_func.tavr_checkpoint, nullptr);
            EXPECT_EQ(closeTavrLibrary(), 0);
            EXPECT_EQ(tavrHandle, nullptr);
            continue;
        }
        ASSERT_NE(err, nullptr) << c.path;
        EXPECT_EQ(err->set, 1);
        EXPECT_EQ(err->number, c.number);
        // rfind with position 0 is a prefix test; what follows the prefix is left open.
        EXPECT_EQ(std::string(err->text().chars()).rfind(c.text, 0), 0u) << err->text().chars();
        // Holds for the third case too, where the library opens but lacks the symbol: a failed
        // load keeps no handle, and the next case starts with nothing loaded.
        EXPECT_EQ(tavrHandle, nullptr);
        delete err;
    }
    tavrLibraryPath = "/usr/lib/libtavr.so";
}

TEST(TavrGlue, CallbackWritesOneLineAndRefusesEmptyOrUnknownModes)
{
    cmdName = "kw_tavr-test";
    char a0[] = "/opt/tavrrun", a1[] = "--jobid", a2[] = "21", a3[] = "--";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    int rc = -1;
    std::string out = captureStdout([&] { rc = tavr_init_callback(0, 0, nullptr, nullptr, nullptr, 4, argv, nullptr); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "/opt/tavrrun --jobid 21 -- \n");
    // The count decides, not the array: argv still holds four strings, but a count of 0 gives
    // status 1 and no output.
    out = captureStdout([&] { rc = tavr_init_callback(0, 0, nullptr, nullptr, nullptr, 0, argv, nullptr); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "");
    out = captureStdout([&] { rc = tavr_init_callback(2, 0, nullptr, nullptr, nullptr, 4, argv, nullptr); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "");
}

TEST(TavrGlue, LogFileTakesProgressLinesOnlyWhenItOpens)
{
    std::string dir = make_temp_dir("tavrglue");
    cmdName = "kw_tavr-test";
    setenv("KW_TAVR_LOG", (dir + "/log").c_str(), 1);
    setupPrinters();
    progress("progress %d\n", 1);
    EXPECT_NE(read_file(dir + "/log").find("kw_tavr-test:progress 1"), std::string::npos) << read_file(dir + "/log");
    // A log in a directory that does not exist: only the error printer.
    setenv("KW_TAVR_LOG", (dir + "/none/log").c_str(), 1);
    // The second setup has to drop the first log as well, or "progress 2" would still reach the
    // old file.
    setupPrinters();
    progress("progress %d\n", 2);
    EXPECT_EQ(access((dir + "/none").c_str(), F_OK), -1);
    EXPECT_EQ(read_file(dir + "/log").find("progress 2"), std::string::npos);
    unsetenv("KW_TAVR_LOG");

    setenv("TAVR_LOG_FILE", "/tmp/l", 1);
    setenv("TAVR_FD_RESTORESTDIO0", "1", 1);
    // An inherited value would make vek_log non-null; unset variables must come out as null
    // pointers.
    unsetenv("TAVR_VEK_LOG");
    _tavr_cfg_t cfg;
    setupTavrConfig(&cfg);
    EXPECT_STREQ(cfg.log_file, "/tmp/l");
    EXPECT_STREQ(cfg.restore_stdio0, "1");
    EXPECT_EQ(cfg.vek_log, nullptr);
    EXPECT_EQ(cfg.reserved, nullptr);
    unsetenv("TAVR_LOG_FILE");
    unsetenv("TAVR_FD_RESTORESTDIO0");
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
