// The halt commands kw_vek-halt and kw_tavr-halt: each ends the task
// registered under a job id, a frozen one too, and answers 0 again once
// it has gone; 2 for a job id without a task, 3 on wrong arguments.
#include "run_program.h"
#include "tavr_tasks.h"

namespace {

class TavrHalt : public TavrTasks {};

TEST_F(TavrHalt, EndsTheRegisteredTaskFrozenOrNot)
{
    const std::string replikon = std::string(VORAX_BIN_DIR) + "/replikon";
    int n = 0;
    for (const char* program : {"kw_vek-halt", "kw_tavr-halt"}) {
        std::string path = std::string(VORAX_BIN_DIR) + "/" + program;
        for (bool frozen : {false, true}) {
            std::string jobid = "h" + std::to_string(++n);
            SCOPED_TRACE(std::string(program) + " " + jobid);
            pid_t task = start({replikon, "--jobid", jobid, "--", "/bin/sleep", "30"}, dir + "/out");
            ASSERT_TRUE(registered(jobid));
            if (frozen)
                kill(task, SIGSTOP);
            ProgramResult r = run_program(path, {path, jobid});
            EXPECT_EQ(r.exitCode(), 0) << r.err;
            int st = reap(task);
            ASSERT_TRUE(WIFSIGNALED(st)) << st;
            EXPECT_EQ(WTERMSIG(st), SIGKILL);
            EXPECT_EQ(run_program(path, {program, jobid}).exitCode(), 0) << "already gone";
        }
        struct Case {
            std::vector<std::string> args;
            int exit;
        };
        for (const Case& c : std::vector<Case>{{{}, 3}, {{"../h1"}, 3}, {{"404"}, 2}}) {
            std::vector<std::string> argv = {path};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            ProgramResult w = run_program(path, argv);
            EXPECT_EQ(w.exitCode(), c.exit) << program << " " << testing::PrintToString(c.args);
            EXPECT_FALSE(w.err.empty());
        }
    }
}

}  // namespace
