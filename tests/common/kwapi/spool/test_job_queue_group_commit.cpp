// Group commit of the job store: a job with its steps is durable when
// commitJobRecords returns, also when many threads commit at once, and a
// process killed while committing loses nothing it was told is stored.
// Commits of concurrent submitters share one sync, also when the
// submitters hold the thread control; numbers are handed out without a
// sync of their own, and a store that loses everything written after its
// last sync (a machine crash) never hands a number out twice.
//
// Every fsync of the data file is seen here: it is counted, the first one
// after arm() can be held until release, and while the disk is recorded
// each one copies the file as the disk now holds it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "foundation/concurrency/thread.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/spool/job_queue.h"

namespace {

std::atomic<int> g_syncs{0};
std::mutex g_mu;
std::condition_variable g_cv;
bool g_armed = false;
bool g_held = false;       // the first sync after arm() is waiting
bool g_released = false;
bool g_recording = false;
std::string g_disk;        // the data file as of its last sync

bool is_data_file(int fd)
{
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    const char* tail = "/job_queue.pag";
    size_t tl = strlen(tail);
    return static_cast<size_t>(n) >= tl && strcmp(target + n - tl, tail) == 0;
}

std::string read_fd(int fd)
{
    std::string out;
    char buf[65536];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

void seen_sync(int fd)
{
    if (!is_data_file(fd)) return;
    g_syncs++;
    std::unique_lock<std::mutex> lk(g_mu);
    if (g_armed) {
        g_armed = false;
        g_held = true;
        g_cv.notify_all();
        // Bounded: a store that cannot go on without this sync is let go.
        g_cv.wait_for(lk, std::chrono::seconds(5), [] { return g_released; });
        g_held = false;
    }
    if (g_recording) g_disk = read_fd(fd);
}

}  // namespace

extern "C" int fsync(int fd)
{
    static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    int rc = real(fd);
    seen_sync(fd);
    return rc;
}

extern "C" int fdatasync(int fd)
{
    static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    int rc = real(fd);
    seen_sync(fd);
    return rc;
}

namespace {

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
        std::lock_guard<std::mutex> g(g_mu);
        g_armed = g_held = g_released = g_recording = false;
        g_disk.clear();
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_released = true;
            g_recording = false;
        }
        g_cv.notify_all();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // From now on the disk keeps only what a sync made durable (the store
    // was just opened, which syncs its data file).
    void recordDisk()
    {
        int fd = ::open((path + ".pag").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::lock_guard<std::mutex> g(g_mu);
        g_recording = true;
        g_disk = read_fd(fd);
        ::close(fd);
    }
    // The machine stops: the disk holds what the last sync left.
    void crash()
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_recording = false;
        lostTail = g_disk;
    }
    // After the process is gone: the data file as the disk kept it.
    void restoreDisk()
    {
        std::ofstream out(path + ".pag", std::ios::binary | std::ios::trunc);
        out << lostTail;
    }
    std::string dir, path, lostTail;
};

TEST_F(GroupCommit, ConcurrentCommitsAreAllStoredWhole)
{
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        ASSERT_FALSE(q.error());
        std::vector<std::thread> ts;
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
                            if (::write(fds[1], line, static_cast<size_t>(n)) != n) _exit(3);
                        }
                    }
                });
            for (auto& t : ts) t.join();
            _exit(0);
        }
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
            if (nl == std::string::npos) break;
            acknowledged.insert(atoi(text.c_str() + pos));
            pos = nl + 1;
        }
        std::map<int, int> back = read_back(path);
        for (int k : acknowledged) {
            ASSERT_TRUE(back.count(k)) << "job " << k << " was acknowledged and is gone";
            EXPECT_EQ(back[k], 2) << k;
        }
    }
    EXPECT_FALSE(acknowledged.empty());
}

TEST_F(GroupCommit, ConcurrentSubmittersShareOneSync)
{
    struct Case {
        const char* name;
        bool holdControl;   // as the daemon's transaction threads do
    };
    const Case cases[] = {{"plain threads", false}, {"threads holding the thread control", true}};
    const int submitters = 8;
    int base = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        ASSERT_FALSE(q.error());
        // The bytes one job adds, from a job committed on its own.
        long long before = q.dataSize();
        ASSERT_EQ(commit(q, base++, 1), 0);
        long long perJob = q.dataSize() - before;
        before = q.dataSize();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_armed = true;
            g_released = false;
        }
        int syncsBefore = g_syncs.load();
        std::atomic<int> failures{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < submitters; t++)
            ts.emplace_back([&, t] {
                if (c.holdControl) Thread::gainControl();
                if (commit(q, base + t, 1) != 0) failures++;
                if (c.holdControl) Thread::loseControl();
            });
        // The first sync is held; every other submitter writes its job
        // meanwhile and waits for the next sync.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (q.dataSize() < before + submitters * perJob && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(q.dataSize(), before + submitters * perJob) << "writers were held up by a running sync";
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_released = true;
        }
        g_cv.notify_all();
        for (auto& t : ts) t.join();
        base += submitters;
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(g_syncs.load() - syncsBefore, 2) << "the held sync and one shared by the rest";
    }
    EXPECT_EQ(read_back(path).size(), static_cast<size_t>(base - 1));
}

TEST_F(GroupCommit, NumbersNeedNoSyncOfTheirOwn)
{
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
    ASSERT_FALSE(q.error());
    int syncsBefore = g_syncs.load();
    std::vector<int> got;
    for (int i = 0; i < 200; i++) got.push_back(q.getCluster());
    for (int i = 0; i < 200; i++) ASSERT_EQ(got[static_cast<size_t>(i)], i + 1);
    // The counter is synced once per reserved block, not once a number.
    EXPECT_LE(g_syncs.load() - syncsBefore, 200 / 32);
    EXPECT_GE(g_syncs.load() - syncsBefore, 1);
}

TEST_F(GroupCommit, LosingTheUnsyncedTailNeverHandsANumberOutTwice)
{
    // grants: numbers drawn before the crash; arrivals: how many of them
    // arrive (committed) first; closeFirst: the store was closed in order
    // once before (its block given back) and reopened.
    struct Case {
        int grants;
        int arrivals;
        bool closeFirst;
    };
    const Case cases[] = {{1, 0, false}, {5, 3, false}, {64, 64, false}, {65, 10, false},
                          {130, 0, false}, {7, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("grants " + std::to_string(c.grants) + ", arrivals " + std::to_string(c.arrivals) +
                     (c.closeFirst ? ", closed and reopened first" : ""));
        (void)!system(("rm -f '" + path + "'.*").c_str());
        std::vector<int> handed;
        if (c.closeFirst) {
            JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
            for (int i = 0; i < 3; i++) handed.push_back(q.getCluster());
        }
        {
            JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
            ASSERT_FALSE(q.error());
            recordDisk();
            for (int i = 0; i < c.grants; i++) {
                int n = q.getCluster();
                ASSERT_GT(n, 0);
                handed.push_back(n);
                if (i < c.arrivals) {
                    ASSERT_EQ(commit(q, n, 1), 0);
                }
            }
            crash();
        }
        restoreDisk();
        // Every arrival reported stored is there.
        std::map<int, int> back = read_back(path);
        for (int i = 0; i < c.arrivals; i++) {
            EXPECT_TRUE(back.count(handed[handed.size() - static_cast<size_t>(c.grants) + i]));
        }
        JobQueue q(path.c_str(), O_RDWR, 0600, nullptr, nullptr);
        ASSERT_FALSE(q.error()) << JobQueue::err.chars();
        std::set<int> seen(handed.begin(), handed.end());
        ASSERT_EQ(seen.size(), handed.size()) << "a number was handed out twice before the crash";
        for (int i = 0; i < 70; i++) {
            int n = q.getCluster();
            EXPECT_EQ(seen.count(n), 0u) << "number " << n << " handed out again after the crash";
            seen.insert(n);
        }
    }
}

TEST_F(GroupCommit, ClosedInOrderNumberingGoesOnWithoutAGap)
{
    int last = 0;
    for (int round = 0; round < 3; round++) {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        ASSERT_FALSE(q.error());
        for (int i = 0; i < 5; i++) {
            int n = q.getCluster();
            EXPECT_EQ(n, last + 1);
            last = n;
        }
    }
}

}  // namespace
