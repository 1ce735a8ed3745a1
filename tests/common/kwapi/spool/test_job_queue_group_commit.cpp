// Group commit of the job store: a job with its steps is durable when
// commitJobRecords returns, also when many threads commit at once, and a
// process killed while committing loses nothing it was told is stored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/spool/job_queue.h"

namespace {

// Commits records whose text can be recomputed from the job key, then judges the store by opening
// its file again. commit builds the text, and read_back rebuilds it during a scan and leaves out a
// job that differs, so damage shows up as a missing key. One test commits from sixteen threads of
// one process; the other commits in a forked child, kills it, and compares the store with the keys
// the child reported through a pipe. A datum made here borrows the string's memory, so the string
// must outlive its use.
datum bytes_of(const std::string& s)
{
    datum d;
    d.dptr = const_cast<char*>(s.data());
    d.dsize = static_cast<int>(s.size());
    return d;
}

// Commits job key with n steps whose bytes name the job and the step.
int commit(JobQueue& q, int key, int n)
{
    std::string job = "job " + std::to_string(key);
    std::vector<std::string> texts;
    for (int i = 0; i < n; i++) texts.push_back("step " + std::to_string(key) + "." + std::to_string(i));
    // Taken only after texts is complete: growing that vector moves its strings, and the datums
    // would then point at freed memory.
    std::vector<std::pair<int, datum>> steps;
    for (int i = 0; i < n; i++) steps.emplace_back(i, bytes_of(texts[static_cast<size_t>(i)]));
    return q.commitJobRecords(key, bytes_of(job), steps);
}

// job key -> step count, read back through a fresh open.
std::map<int, int> read_back(const std::string& path)
{
    std::map<int, int> out;
    JobQueue q(path.c_str(), O_RDWR, 0600, nullptr, nullptr);
    q.scanJobs(
        [](void* arg, int key, const datum& job, int stepCount, const int*, const datum* steps) {
            auto& m = *static_cast<std::map<int, int>*>(arg);
            std::string j(job.dptr, static_cast<size_t>(job.dsize));
            if (j != "job " + std::to_string(key)) return;
            // Compares the prefix up to the key: for key 12 that is 5 + 2 = 7 characters, "step
            // 12", which "step 12.0" passes.
            for (int i = 0; i < stepCount; i++)
                if (std::string(steps[i].dptr, static_cast<size_t>(steps[i].dsize)).compare(
                        0, 5 + std::to_string(key).size(), "step " + std::to_string(key)) != 0)
                    return;
            m[key] = stepCount;
        },
        &out);
    return out;
}

class GroupCommit : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-group");
        path = dir + "/job_queue";
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    std::string dir, path;
};

TEST_F(GroupCommit, ConcurrentCommitsAreAllStoredWhole)
{
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        ASSERT_FALSE(q.error());
        std::vector<std::thread> ts;
        // One slot per thread, so the counts need no lock; they are checked after the join.
        std::vector<int> failures(16, 0);
        for (int t = 0; t < 16; t++)
            ts.emplace_back([&, t] {
                for (int i = 0; i < 10; i++)
                    if (commit(q, 1 + t * 10 + i, 1 + (i % 3)) != 0) failures[static_cast<size_t>(t)]++;
            });
        for (auto& t : ts) t.join();
        for (int f : failures) EXPECT_EQ(f, 0);
        // A rewrite replaces the records in place of the old versions.
        ASSERT_EQ(commit(q, 1, 2), 0);
    }
    std::map<int, int> back = read_back(path);
    // Still 160, as the second commit of key 1 replaced its single step with two and added no job.
    ASSERT_EQ(back.size(), 160u);
    EXPECT_EQ(back[1], 2);
    EXPECT_EQ(back[2], 2);
    EXPECT_EQ(back[3], 3);
}

TEST_F(GroupCommit, KilledWhileCommittingLosesNothingAcknowledged)
{
    unsigned seed = static_cast<unsigned>(time(nullptr));
    srandom(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::set<int> acknowledged;
    int next = 1;
    for (int round = 0; round < 6; round++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        int base = next;
        // Keeps the keys of rounds apart: a child uses at most base + 3 * 20000 + 19999 = base +
        // 79999.
        next += 100000;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
            std::vector<std::thread> ts;
            for (int t = 0; t < 4; t++)
                ts.emplace_back([&, t] {
                    for (int i = 0; i < 20000; i++) {
                        int key = base + t * 20000 + i;
                        if (commit(q, key, 2) == 0) {
                            char line[32];
                            int n = snprintf(line, sizeof line, "%d\n", key);
                            // Reported only after the commit returned 0. A line this short goes
                            // into the pipe in one piece, so lines of the four threads do not mix.
                            if (::write(fds[1], line, static_cast<size_t>(n)) != n) _exit(3);
                        }
                    }
                });
            for (auto& t : ts) t.join();
            // Leaves without running the test framework's exit path a second time in the child.
            _exit(0);
        }
        // With the parent's copy of the write end open, the read loop below would never see end of
        // file.
        close(fds[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 200));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        size_t pos = 0;
        while (true) {
            size_t nl = text.find('\n', pos);
            // A last line without its newline is not counted as acknowledged.
            if (nl == std::string::npos) break;
            acknowledged.insert(atoi(text.c_str() + pos));
            pos = nl + 1;
        }
        std::map<int, int> back = read_back(path);
        // The set grows over the rounds, so jobs from earlier rounds must survive later kills too.
        // A job stored but killed before its report is not an error.
        for (int k : acknowledged) {
            ASSERT_TRUE(back.count(k)) << "job " << k << " was acknowledged and is gone";
            EXPECT_EQ(back[k], 2) << k;
        }
    }
    // Without a single acknowledged key the checks above would pass having tested nothing.
    EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
