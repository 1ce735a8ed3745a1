// The fixture of the tests of our checkpoint stand-ins: a private temporary
// directory holding the task registry, the tasks started (killed and reaped
// at the end), a bounded reap and the count a checkpoint saved.
#ifndef VORAX_TESTS_TOOLS_TAVR_TAVR_TASKS_H
#define VORAX_TESTS_TOOLS_TAVR_TAVR_TASKS_H

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "task_output.h"

const std::string kCounter = std::string(VORAX_BIN_DIR) + "/../tests/helper_ckpt_counter";

class TavrTasks : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("tavr");
        ASSERT_FALSE(dir.empty());
        chmod(dir.c_str(), 0700);
        setenv("TAVR_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
        setenv("TAVR_CKPT_WAIT", "10", 1);
    }
    void TearDown() override
    {
        for (pid_t p : children) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        unsetenv("TAVR_REGISTRY_DIR");
        unsetenv("TAVR_CKPT_WAIT");
        std::system(("rm -rf " + dir).c_str());
    }
    // Starts argv, standard output to out; reaped at the end if not before.
    pid_t start(const std::vector<std::string>& argv, const std::string& out)
    {
        pid_t p = start_with_output(argv, out);
        children.push_back(p);
        return p;
    }
    // The status of the child once it ended (at most 20 s), -1 if it did not.
    int reap(pid_t p)
    {
        for (int i = 0; i < 1000; ++i) {
            int st = 0;
            if (waitpid(p, &st, WNOHANG) == p) {
                children.erase(std::find(children.begin(), children.end(), p));
                return st;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // Whether the registry holds the job's pid file (within 10 s).
    bool registered(const std::string& jobid)
    {
        std::string pid = dir + "/registry/" + jobid + "/pid";
        return wait_for([&] { return access(pid.c_str(), F_OK) == 0; }, 10000, 10);
    }
    // The count the counter saved into a checkpoint directory.
    std::string savedCount(const std::string& gen)
    {
        std::string s = read_file(gen + "/ckpt.state");
        return s.size() > 32 ? std::string(s.c_str() + 32) : std::string();
    }

    std::string dir;
    std::vector<pid_t> children;
};

#endif
