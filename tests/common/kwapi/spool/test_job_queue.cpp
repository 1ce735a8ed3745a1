// Spool stores: records, numbering, damage detection, compression,
// durability (the data file is synced before a write returns), failed
// writes reported as failures, and a writer killed at random points.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
extern "C" {
#include <ndbm.h>
}
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/concurrency/thread.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/spool/spool_crc.h"
#include "spool_pattern.h"

// ---- fsync accounting: every fsync/fdatasync of the process is counted
// with the name of the file it was for. ----
static std::atomic<int> g_pagSyncs{0};
static bool isPag(int fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    return strstr(target, ".pag") != nullptr;
}
extern "C" int fsync(int fd) {
    static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (isPag(fd)) g_pagSyncs++;
    return real(fd);
}
extern "C" int fdatasync(int fd) {
    static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    if (isPag(fd)) g_pagSyncs++;
    return real(fd);
}

namespace {

std::string makeDir() {
    char t[] = "/tmp/vx_spool_XXXXXX";
    EXPECT_NE(mkdtemp(t), nullptr);
    return t;
}

void removeTree(const std::string& d) {
    DIR* dir = opendir(d.c_str());
    if (!dir) return;
    while (struct dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        unlink((d + "/" + n).c_str());
    }
    closedir(dir);
    rmdir(d.c_str());
}

std::vector<std::string> listDir(const std::string& d) {
    std::vector<std::string> out;
    DIR* dir = opendir(d.c_str());
    while (dir && (true)) {
        struct dirent* e = readdir(dir);
        if (!e) break;
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    if (dir) closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

datum D(const std::string& s) { return datum{(char*)s.data(), (int)s.size()}; }

struct Calls {
    std::vector<std::string> fns;
    std::vector<int> underControl;   // whether each call held the thread control
};
void recordError(void* a, const char* fn) {
    ((Calls*)a)->fns.push_back(fn);
    ((Calls*)a)->underControl.push_back(Thread::hasControl());
}

struct Scanned {
    std::vector<int> keys;
    std::map<int, std::string> job;
    std::map<int, std::map<int, std::string>> steps;
};
void collect(void* a, int key, const datum& job, int n, const int* nums, const datum* steps) {
    Scanned* s = (Scanned*)a;
    s->keys.push_back(key);
    s->job[key] = std::string(job.dptr, job.dsize);
    for (int i = 0; i < n; i++) s->steps[key][nums[i]] = std::string(steps[i].dptr, steps[i].dsize);
}

class JobQueueTest : public ::testing::Test {
protected:
    void SetUp() override { dir = makeDir(); path = dir + "/job_queue"; }
    void TearDown() override { removeTree(dir); }
    std::string dir, path;
};

TEST_F(JobQueueTest, RecordsComeBackInStoredOrderAfterReopen) {
    {
        Calls c;
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, recordError, &c);
        ASSERT_EQ(q.error(), 0);
        EXPECT_STREQ(q.path(), path.c_str());
        // Stored order, not key order.
        for (int k : {30, 4, 17}) {
            ASSERT_EQ(q.storeJob(k, D(spoolPattern(k, 0, -1))), 0);
            ASSERT_EQ(q.storeStep(k, 1, D(spoolPattern(k, 0, 1))), 0);
            ASSERT_EQ(q.storeStep(k, 0, D(spoolPattern(k, 0, 0))), 0);
        }
        // An update keeps the job's place and replaces its bytes.
        ASSERT_EQ(q.updateJob(4, D(spoolPattern(4, 1, -1))), 0);
        ASSERT_EQ(q.updateStep(4, 1, D(spoolPattern(4, 1, 1))), 0);
        ASSERT_EQ(q.terminate(30), 0);
        EXPECT_TRUE(c.fns.empty());
    }
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"job_queue.dir", "job_queue.pag"}));
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    Scanned s;
    EXPECT_EQ(q.scanJobs(collect, &s), 2);
    EXPECT_EQ(s.keys, (std::vector<int>{4, 17}));
    EXPECT_EQ(s.job[4], spoolPattern(4, 1, -1));
    EXPECT_EQ(s.steps[4][1], spoolPattern(4, 1, 1));
    EXPECT_EQ(s.steps[4][0], spoolPattern(4, 0, 0));
    EXPECT_EQ(s.job[17], spoolPattern(17, 0, -1));
    datum out;
    EXPECT_EQ(q.fetchStep(17, 1, out), 1);
    EXPECT_EQ(std::string(out.dptr, out.dsize), spoolPattern(17, 0, 1));
    free(out.dptr);
    EXPECT_EQ(q.fetchJob(30, out), 0);
    EXPECT_EQ(q.fetchStep(30, 0, out), 0);
}

TEST_F(JobQueueTest, NumbersAreNeverHandedOutTwice) {
    int last;
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        EXPECT_EQ(q.getCluster(), 1);
        EXPECT_EQ(q.getCluster(), 2);
        // A job stored under a number from elsewhere is skipped.
        ASSERT_EQ(q.storeJob(3, D("x")), 0);
        EXPECT_EQ(q.getCluster(), 4);
        // setCluster moves the counter past a number given elsewhere,
        // never back.
        EXPECT_EQ(q.setCluster(10), 0);
        EXPECT_EQ(q.getCluster(), 11);
        EXPECT_EQ(q.setCluster(5), 0);
        last = q.getCluster();
        EXPECT_EQ(last, 12);
        // Freeing: refused for a live job, no effect on numbering.
        EXPECT_EQ(q.clearJobQueueKey(3), -1);
        EXPECT_EQ(q.clearJobQueueKey(12), 0);
        EXPECT_EQ(q.clearJobQueueKey(0), 0);
        EXPECT_EQ(q.clearJobQueueKey(-4), 0);
    }
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    EXPECT_EQ(q.getCluster(), last + 1);
}

// Numbers are reserved a block at a time, so most grants write nothing.
// A process that dies between grants (no orderly close) leaves the rest
// of its block unused: the store's next owner starts beyond every number
// handed out, never at one of them. Grants made alongside one another
// each get a number of their own.
TEST_F(JobQueueTest, AGrantIsNeverRepeatedAfterACrashAndTheBlockIsReturnedAtAClose) {
    for (int grants : {1, 5, 63, 64, 65, 130}) {
        SCOPED_TRACE("grants before the crash: " + std::to_string(grants));
        unlink((path + ".pag").c_str());
        unlink((path + ".dir").c_str());
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            JobQueue* q = new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
            for (int i = 0; i < grants; i++) {
                int n = q->getCluster();
                if (write(fds[1], &n, sizeof n) != (ssize_t)sizeof n) _exit(2);
            }
            _exit(0);   // no close: the reservation stays as it was written
        }
        close(fds[1]);
        std::set<int> handed;
        int n;
        while (read(fds[0], &n, sizeof n) == (ssize_t)sizeof n) handed.insert(n);
        close(fds[0]);
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        ASSERT_EQ(handed.size(), (size_t)grants);
        EXPECT_EQ(*handed.begin(), 1);
        EXPECT_EQ(*handed.rbegin(), grants);
        int next;
        {
            JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
            next = q.getCluster();
            EXPECT_GT(next, grants);
            // The gap is at most what was left of the block.
            EXPECT_LE(next, grants + 64);
            std::vector<std::thread> ts;
            std::mutex m;
            std::set<int> alongside;
            for (int t = 0; t < 4; t++)
                ts.emplace_back([&] {
                    for (int i = 0; i < 40; i++) {
                        int k = q.getCluster();
                        std::lock_guard<std::mutex> g(m);
                        EXPECT_TRUE(alongside.insert(k).second) << "number " << k << " handed out twice";
                        EXPECT_GT(k, next);
                    }
                });
            for (auto& t : ts) t.join();
            next = *alongside.rbegin();
        }
        // An orderly close gives the unused numbers back.
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        EXPECT_EQ(q.getCluster(), next + 1);
    }
}

// A compression (or a recovery) reloads the store in the running process:
// the numbering goes on where it was, not past the reserved block.
TEST_F(JobQueueTest, ACompressionKeepsTheNumberingWhereItWas) {
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    EXPECT_EQ(q.getCluster(), 1);
    ASSERT_EQ(q.storeJob(1, D("one")), 0);
    EXPECT_EQ(q.getCluster(), 2);
    ASSERT_EQ(q.compress(), 0);
    EXPECT_EQ(q.getCluster(), 3);
    // A job stored under a number of its own is still skipped.
    ASSERT_EQ(q.storeJob(4, D("four")), 0);
    ASSERT_EQ(q.compress(), 0);
    EXPECT_EQ(q.getCluster(), 5);
}

TEST_F(JobQueueTest, ClearJobQueueKeyDropsOrphanSteps) {
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    int n = q.getCluster();
    ASSERT_EQ(q.storeStep(n, 0, D("orphan")), 0);
    EXPECT_EQ(q.clearJobQueueKey(n), 0);
    datum out;
    EXPECT_EQ(q.fetchStep(n, 0, out), 0);
    EXPECT_GT(q.getCluster(), n);
}

// Writes a record with the raw dbm interface, bypassing the store, so the
// test can plant damaged records.
void plantRaw(const std::string& path, const std::string& key, const std::string& value) {
    std::vector<char> p(path.begin(), path.end());
    p.push_back(0);
    DBM* db = dbm_open(p.data(), O_RDWR, 0660);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_store(db, D(key), D(value), DBM_REPLACE), 0);
    dbm_close(db);
}

std::string be32(unsigned v) {
    std::string s(4, 0);
    s[0] = (char)(v >> 24); s[1] = (char)(v >> 16); s[2] = (char)(v >> 8); s[3] = (char)v;
    return s;
}

TEST_F(JobQueueTest, DamagedRecordsAreSkipped) {
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        ASSERT_EQ(q.storeJob(1, D(spoolPattern(1, 0, -1))), 0);
        ASSERT_EQ(q.storeJob(2, D(spoolPattern(2, 0, -1))), 0);
    }
    // Job 2 version 0 truncated (a torn write), job 3 with a wrong
    // checksum, job 4 with an unknown mark, a stray short key.
    std::string good2 = spoolPattern(2, 0, -1);
    std::string jk2 = std::string("J") + be32(2) + be32(0);
    {
        std::vector<char> p(path.begin(), path.end());
        p.push_back(0);
        DBM* db = dbm_open(p.data(), O_RDWR, 0660);
        ASSERT_NE(db, nullptr);
        datum v = dbm_fetch(db, D(jk2));
        ASSERT_NE(v.dptr, nullptr);
        std::string torn(v.dptr, v.dsize / 2);
        ASSERT_EQ(dbm_store(db, D(jk2), D(torn), DBM_REPLACE), 0);
        dbm_close(db);
    }
    std::string body = "payload";
    std::string hdr = "VXQ1" + be32((unsigned)body.size()) + be32(12345) + std::string(8, '\0');
    plantRaw(path, std::string("J") + be32(3) + be32(0), hdr + body);
    plantRaw(path, std::string("J") + be32(4) + be32(0), "ABCD" + hdr.substr(4) + body);
    plantRaw(path, "Jx", "junk");

    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    Scanned s;
    EXPECT_EQ(q.scanJobs(collect, &s), 1);
    EXPECT_EQ(s.keys, std::vector<int>{1});
    EXPECT_EQ(s.job[1], spoolPattern(1, 0, -1));
    datum out;
    EXPECT_EQ(q.fetchJob(2, out), 0);
    // The damaged records are gone from the file; the store works on.
    ASSERT_EQ(q.storeJob(2, D(good2)), 0);
    EXPECT_EQ(q.fetchJob(2, out), 1);
    EXPECT_EQ(std::string(out.dptr, out.dsize), good2);
    free(out.dptr);
}

TEST_F(JobQueueTest, OlderVersionLeftByACrashLosesToTheNewer) {
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        ASSERT_EQ(q.storeJob(7, D(spoolPattern(7, 0, -1))), 0);
        ASSERT_EQ(q.updateJob(7, D(spoolPattern(7, 1, -1))), 0);   // now version 1
    }
    // Replant version 0 as a crash between writing version 1 and removing
    // version 0 would have left it: a whole, valid record.
    std::string bodyOld = spoolPattern(7, 0, -1);
    std::string dk = std::string("J") + be32(7) + be32(0);
    std::string orderAndData = std::string(8, '\0') + bodyOld;
    orderAndData[7] = 1;
    unsigned crc = kw_crc32(kw_crc32(0, dk.data(), dk.size()), orderAndData.data(), orderAndData.size());
    plantRaw(path, dk, "VXQ1" + be32((unsigned)bodyOld.size()) + be32(crc) + orderAndData);
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    datum out;
    ASSERT_EQ(q.fetchJob(7, out), 1);
    EXPECT_EQ(std::string(out.dptr, out.dsize), spoolPattern(7, 1, -1));
    free(out.dptr);
}

// The raw disk keys of the file, read with the dbm interface.
std::set<std::string> rawKeys(const std::string& path) {
    std::vector<char> p(path.begin(), path.end());
    p.push_back(0);
    std::set<std::string> out;
    DBM* db = dbm_open(p.data(), O_RDONLY, 0660);
    if (!db) return out;
    for (datum k = dbm_firstkey(db); k.dptr; k = dbm_nextkey(db)) out.insert(std::string(k.dptr, k.dsize));
    dbm_close(db);
    return out;
}

// A new job's first records, written without a promise of durability, are
// replaced where they are by the commit that completes the job: one
// version of each key, nothing left to remove. A record that was committed
// keeps its version until the next one is on disk.
TEST_F(JobQueueTest, AFirstWriteIsReplacedInPlaceAndACommittedRecordGetsANewVersion) {
    const std::string j0 = std::string("J") + be32(5) + be32(0), s0 = std::string("S") + be32(5) + be32(0) + be32(0);
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        // Writes job 5 and its step 0 in their forms v.
        auto commitForm = [&](int v, int wait) {
            const std::string job = spoolPattern(5, v, -1), step = spoolPattern(5, v, 0);
            std::vector<std::pair<int, datum>> steps = {{0, D(step)}};
            return q.commitJobRecords(5, D(job), steps, wait);
        };
        ASSERT_EQ(commitForm(0, 0), 0);
        ASSERT_EQ(commitForm(1, 0), 0);   // still the first records
        ASSERT_EQ(commitForm(2, 1), 0);
        std::set<std::string> keys = rawKeys(path);
        EXPECT_EQ(keys.count(j0), 1u);
        EXPECT_EQ(keys.count(s0), 1u);
        EXPECT_EQ(keys.count(std::string("J") + be32(5) + be32(1)), 0u);
        // Committed now: the next write of the job is a new version, and
        // the old one goes once that is synced.
        const std::string job3 = spoolPattern(5, 3, -1);
        ASSERT_EQ(q.commitJobRecords(5, D(job3), {}, 1), 0);
        keys = rawKeys(path);
        EXPECT_EQ(keys.count(j0), 0u);
        EXPECT_EQ(keys.count(std::string("J") + be32(5) + be32(1)), 1u);
        // A write without waiting over committed records waits for the sync
        // like a commit, and what it wrote is not provisional: the next
        // write of the job adds a version again.
        ASSERT_EQ(commitForm(4, 0), 0);
        ASSERT_EQ(commitForm(5, 0), 0);
        keys = rawKeys(path);
        EXPECT_EQ(keys.count(std::string("J") + be32(5) + be32(3)), 1u);
        EXPECT_EQ(keys.count(std::string("J") + be32(5) + be32(2)), 0u);
        EXPECT_EQ(keys.count(std::string("S") + be32(5) + be32(0) + be32(2)), 1u);
    }
    JobQueue q(path.c_str(), O_RDWR, 0660, nullptr, nullptr);
    datum out;
    ASSERT_EQ(q.fetchJob(5, out), 1);
    EXPECT_EQ(std::string(out.dptr, out.dsize), spoolPattern(5, 5, -1));
    free(out.dptr);
    ASSERT_EQ(q.fetchStep(5, 0, out), 1);
    EXPECT_EQ(std::string(out.dptr, out.dsize), spoolPattern(5, 5, 0));
    free(out.dptr);
}

TEST_F(JobQueueTest, UpdateInterruptedBeforeTheHeaderWriteIsCompletedAtOpen) {
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        for (int k = 1; k <= 300; k++) ASSERT_EQ(q.storeJob(k, D(spoolPattern(k, 0, -1))), 0);
    }
    // The dbm file's header records the end of its allocated space; an
    // update killed before its last write (the header) leaves that end
    // short of blocks the update's buckets and records already use.
    std::string pag = path + ".pag";
    int fd = open(pag.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    unsigned magic = 0;
    ASSERT_EQ(pread(fd, &magic, 4, 0), 4);
    ASSERT_EQ(magic, 0x13579acfu);
    long long shortEnd = st.st_size - 8192;
    ASSERT_EQ(pwrite(fd, &shortEnd, 8, 32), 8);
    close(fd);
    // A crash in the middle of a rebuild leaves a temporary pair.
    std::string stale = dir + "/.compress.job_queue.1.2";
    close(open((stale + ".pag").c_str(), O_CREAT | O_WRONLY, 0600));
    close(open((stale + ".dir").c_str(), O_CREAT | O_WRONLY, 0600));

    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    ASSERT_EQ(q.error(), 0);
    Scanned s;
    EXPECT_EQ(q.scanJobs(collect, &s), 300);
    for (int k = 1; k <= 300; k++) EXPECT_EQ(s.job[k], spoolPattern(k, 0, -1)) << k;
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"job_queue.dir", "job_queue.pag"}));
    for (int k = 301; k <= 400; k++) ASSERT_EQ(q.storeJob(k, D(spoolPattern(k, 0, -1))), 0);
    Scanned again;
    EXPECT_EQ(q.scanJobs(collect, &again), 400);
    for (int k = 1; k <= 400; k++) EXPECT_EQ(again.job[k], spoolPattern(k, 0, -1)) << k;
}

TEST_F(JobQueueTest, CompressKeepsLiveRecordsAndShrinksTheFile) {
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    for (int k = 1; k <= 300; k++) ASSERT_EQ(q.storeJob(k, D(spoolPattern(k, 0, -1))), 0);
    for (int k = 1; k <= 300; k++)
        if (k % 10) { ASSERT_EQ(q.terminate(k), 0); }
    long long before = q.fileSize();
    int eff = q.efficiency();
    EXPECT_LT(eff, 50);
    EXPECT_GT(before, 20000);
    EXPECT_GT(q.dataSize(), 0);
    ASSERT_EQ(q.compress(), 0);
    EXPECT_LT(q.fileSize(), before);
    EXPECT_GT(q.efficiency(), eff);
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"job_queue.dir", "job_queue.pag"}));
    Scanned s;
    EXPECT_EQ(q.scanJobs(collect, &s), 30);
    for (int k = 10; k <= 300; k += 10) EXPECT_EQ(s.job[k], spoolPattern(k, 0, -1));
    // Still writable, and the numbering survived.
    EXPECT_EQ(q.getCluster(), 301);
    ASSERT_EQ(q.storeJob(301, D("after")), 0);
}

TEST_F(JobQueueTest, EveryWriteIsSyncedBeforeItReturns) {
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    struct Op { const char* name; std::function<int()> run; };
    std::vector<Op> ops = {
        {"getCluster", [&] { return q.getCluster() > 0 ? 0 : -1; }},
        {"storeJob", [&] { return q.storeJob(5, D("job five")); }},
        {"storeStep", [&] { return q.storeStep(5, 0, D("step")); }},
        {"updateJob", [&] { return q.updateJob(5, D("job five, again")); }},
        {"terminate", [&] { return q.terminate(5); }},
        {"setCluster", [&] { return q.setCluster(100); }},
    };
    for (auto& op : ops) {
        int before = g_pagSyncs.load();
        EXPECT_EQ(op.run(), 0) << op.name;
        EXPECT_GT(g_pagSyncs.load(), before) << op.name << " returned without syncing the data file";
    }
}

TEST_F(JobQueueTest, FailedWriteIsReportedAsFailure) {
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        ASSERT_EQ(q.storeJob(1, D("small")), 0);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The file may not grow: the big write fails with EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        Calls c;
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, recordError, &c);
        if (q.error()) _exit(10);
        // The caller holds the thread control, as a daemon's thread does:
        // the store gives it up while it works, and the owner's callback
        // and the caller have it again.
        Thread::gainControl();
        struct stat st;
        stat((path + ".pag").c_str(), &st);
        // Only the soft limit: raising a hard limit again needs a privilege
        // the test may not have.
        struct rlimit rl;
        getrlimit(RLIMIT_FSIZE, &rl);
        rlim_t hard = rl.rlim_max;
        rl.rlim_cur = (rlim_t)st.st_size;
        setrlimit(RLIMIT_FSIZE, &rl);
        std::string big(200000, 'b');
        errno = 0;
        if (q.storeJob(2, D(big)) != -1) _exit(11);
        if (errno != EFBIG) _exit(17);
        if (c.fns.empty() || c.fns[0] != "store") _exit(12);
        if (c.underControl[0] != 1 || !Thread::hasControl()) _exit(19);
        if (JobQueue::err.empty()) _exit(13);
        if (q.error() != 1 && q.error() != 0) _exit(14);
        // Once the file may grow again the store works again.
        struct rlimit open = {hard, hard};
        if (setrlimit(RLIMIT_FSIZE, &open) != 0) _exit(18);
        if (q.error() != 0) _exit(15);
        if (q.storeJob(3, D("after")) != 0) _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // What was stored before is still there.
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    datum out;
    ASSERT_EQ(q.fetchJob(1, out), 1);
    EXPECT_EQ(std::string(out.dptr, out.dsize), "small");
    free(out.dptr);
    EXPECT_EQ(q.fetchJob(2, out), 0);
    EXPECT_EQ(q.fetchJob(3, out), 1);
    free(out.dptr);
}

TEST_F(JobQueueTest, OtherThreadsHaveTheThreadControlWhileTheStoreWorks) {
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    ASSERT_EQ(q.storeJob(1, D("one")), 0);
    ASSERT_EQ(Thread::gainControl(), 1);
    // The other thread waits for the control; this one gives it up only
    // inside the store's calls (a fetch: no sync, no wait of its own), and
    // the other then has it.
    std::atomic<int> waiting{0}, got{0};
    std::thread other([&] {
        waiting = 1;
        Thread::gainControl();
        got = 1;
        Thread::loseControl();
    });
    while (!waiting.load()) std::this_thread::yield();
    // Back to back, so that this thread is inside a fetch nearly all the
    // time; bounded at five seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int fetched = 1;
    while (!got.load() && fetched == 1 && std::chrono::steady_clock::now() < until) {
        datum out;
        fetched = q.fetchJob(1, out);
        if (fetched == 1) free(out.dptr);
    }
    EXPECT_EQ(fetched, 1);
    EXPECT_EQ(got.load(), 1);
    EXPECT_TRUE(Thread::hasControl());
    Thread::loseControl();
    other.join();
}

TEST_F(JobQueueTest, UnopenableStoreReportsError) {
    std::string bad = dir + "/missing/job_queue";
    JobQueue q(bad.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    EXPECT_EQ(q.error(), 1);
    EXPECT_NE(strstr(JobQueue::err.chars(), "missing"), nullptr);
    EXPECT_EQ(q.getCluster(), -1);
    EXPECT_EQ(q.storeJob(1, D("x")), -1);
}

// A store's failure sets the last error on the failing caller's thread,
// which may run without the thread control (the job number's draw): a
// reader on another thread, with the control or not, gets one whole text
// of a failure through errText(), never a text being replaced.
TEST_F(JobQueueTest, TheLastErrorIsReadWholeBesideAFailureOnAnotherThread) {
    const std::string bad[] = {dir + "/missing-a/job_queue", dir + "/missing-bb/job_queue"};
    std::set<std::string> texts;
    for (const std::string& p : bad) {
        JobQueue q(p.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        ASSERT_EQ(q.error(), 1);
        texts.insert(JobQueue::errText().chars());
    }
    ASSERT_EQ(texts.size(), 2u);
    std::atomic<int> done{0};
    std::thread failing([&] {
        for (int i = 0; i < 2000; i++) {
            JobQueue q(bad[i % 2].c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        }
        done = 1;
    });
    ASSERT_EQ(Thread::gainControl(), 1);
    int reads = 0, whole = 0;
    while (!done.load() || reads == 0) {
        reads++;
        whole += texts.count(JobQueue::errText().chars()) == 1;
    }
    Thread::loseControl();
    failing.join();
    EXPECT_EQ(whole, reads);
}

TEST_F(JobQueueTest, ReservationAndFairShareStores) {
    {
        ReservationQueue r((dir + "/reservation_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        FairShareQueue f((dir + "/fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        EXPECT_EQ(r.getCluster(), 1);
        ASSERT_EQ(r.storeReservation("hostA.1.r", D("one")), 0);
        ASSERT_EQ(r.storeReservation("hostA.2.r", D("two")), 0);
        ASSERT_EQ(r.updateReservation("hostA.1.r", D("one bis")), 0);
        ASSERT_EQ(r.eliminateReservation("hostA.2.r"), 0);
        ASSERT_EQ(f.storeEntry("USER:alice", D("a")), 0);
        ASSERT_EQ(f.storeEntry("GROUP:staff", D("g")), 0);
    }
    ReservationQueue r((dir + "/reservation_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    std::map<std::string, std::string> got;
    auto grab = [](void* a, const char* id, const datum& b) {
        (*(std::map<std::string, std::string>*)a)[id] = std::string(b.dptr, b.dsize);
    };
    EXPECT_EQ(r.scanReservations(grab, &got), 1);
    EXPECT_EQ(got["hostA.1.r"], "one bis");
    EXPECT_EQ(r.getCluster(), 2);
    datum one;
    ASSERT_EQ(r.fetchReservation("hostA.1.r", one), 1);
    EXPECT_EQ(std::string(one.dptr, one.dsize), "one bis");
    free(one.dptr);
    EXPECT_EQ(r.fetchReservation("hostA.2.r", one), 0) << "eliminated";
    EXPECT_EQ(r.storeReservation("", D("x")), -1) << "a record needs its id";
    EXPECT_EQ(r.storeReservation(nullptr, D("x")), -1);
    FairShareQueue f((dir + "/fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    got.clear();
    EXPECT_EQ(f.scanEntries(grab, &got), 2);
    EXPECT_EQ(got["GROUP:staff"], "g");
    EXPECT_EQ(f.storeEntry("", D("x")), -1);
    ASSERT_EQ(f.fetchEntry("USER:alice", one), 1);
    EXPECT_EQ(std::string(one.dptr, one.dsize), "a");
    free(one.dptr);
    EXPECT_EQ(f.removeEntry("USER:alice"), 0);
    got.clear();
    EXPECT_EQ(f.scanEntries(grab, &got), 1);
    EXPECT_EQ(f.clearAll(), 0);
    EXPECT_EQ(f.scanEntries(grab, &got), 0);
}

// ---- the crash test ----

std::string helperPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = 0;
    std::string s(self);
    return s.substr(0, s.rfind('/')) + "/helper_spool_writer";
}

struct WriterRun {
    std::vector<int> numbers;          // handed out, in order
    std::map<int, int> confirmed;      // job -> version known stored
    std::map<int, int> pending;        // job -> version being written
    std::set<int> deleted, deleting;
};

void parseLine(const std::string& line, WriterRun& r) {
    char c;
    int a = 0, b = 0;
    std::istringstream in(line);
    in >> c >> a >> b;
    switch (c) {
    case 'N': r.numbers.push_back(a); break;
    case 'P': r.pending[a] = b; break;
    case 'S': r.confirmed[a] = b; r.pending.erase(a); r.deleted.erase(a); break;
    case 'X': r.deleting.insert(a); break;
    case 'D': r.deleting.erase(a); r.deleted.insert(a); r.confirmed.erase(a); break;
    }
}

TEST_F(JobQueueTest, WriterKilledAtRandomPointsLosesNothingItReported) {
    std::string helper = helperPath();
    ASSERT_EQ(access(helper.c_str(), X_OK), 0) << helper;
    // VORAX_SPOOL_CRASH_SEED replays a run (the kill moments still follow
    // the clock, so a replay repeats the writers' operations, not the kills).
    const char* fixed = getenv("VORAX_SPOOL_CRASH_SEED");
    unsigned seed = fixed && *fixed ? (unsigned)strtoul(fixed, nullptr, 10) : (unsigned)time(nullptr);
    srandom(seed);
    printf("crash writer seed %u (replay with VORAX_SPOOL_CRASH_SEED=%u)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::set<int> everHanded;
    // What the store held after the last check: job -> version of the job
    // record and of its step 0.
    std::map<int, int> haveJob, haveStep;
    std::set<int> gone;
    int maxHanded = 0;
    auto start = std::chrono::steady_clock::now();
    int iterations = 0;
    auto versionOf = [](const std::string& rec) {
        int n = -1, v = -1;
        sscanf(rec.c_str(), "%d:%d:", &n, &v);
        return v;
    };
    while (iterations < 12 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(12)) {
        iterations++;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::string s = std::to_string(random());
            execl(helper.c_str(), helper.c_str(), path.c_str(), s.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        // Read the reports until the random moment of the kill.
        int runMs = 20 + (int)(random() % 400);
        std::string buf;
        auto t0 = std::chrono::steady_clock::now();
        bool killed = false;
        for (;;) {
            int left = runMs - (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - t0).count();
            if (left <= 0 && !killed) {
                kill(pid, SIGKILL);
                killed = true;
            }
            struct pollfd p = {fds[0], POLLIN, 0};
            int pr = poll(&p, 1, killed ? 1000 : left);
            if (pr <= 0) { if (killed) break; continue; }
            char chunk[4096];
            ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, n);
        }
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "writer ended on its own, status " << status << "\n" << buf.substr(0, 500);
        WriterRun r;
        size_t pos = 0;
        while (true) {
            size_t nl = buf.find('\n', pos);
            if (nl == std::string::npos) break;   // a half line was never complete
            parseLine(buf.substr(pos, nl - pos), r);
            pos = nl + 1;
        }
        for (int n : r.numbers) {
            EXPECT_TRUE(everHanded.insert(n).second) << "number " << n << " handed out twice";
            EXPECT_GT(n, maxHanded) << "number " << n << " went backwards";
            maxHanded = std::max(maxHanded, n);
        }

        // Reopen and check every reported record.
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        ASSERT_EQ(q.error(), 0) << JobQueue::err.chars();
        Scanned s;
        ASSERT_GE(q.scanJobs(collect, &s), 0);
        std::set<int> all;
        for (auto& kv : haveJob) all.insert(kv.first);
        for (auto& kv : r.confirmed) all.insert(kv.first);
        for (auto& kv : r.pending) all.insert(kv.first);
        for (int n : all) {
            bool confirmed = r.confirmed.count(n) > 0;
            bool known = confirmed || haveJob.count(n);
            bool pend = r.pending.count(n) > 0;
            bool mayBeGone = r.deleting.count(n) || (!known && pend);
            if (r.deleted.count(n)) {
                EXPECT_EQ(s.job.count(n), 0u) << "terminated job " << n << " is back";
                continue;
            }
            if (!s.job.count(n)) {
                EXPECT_TRUE(mayBeGone) << "job " << n << " reported stored is missing";
                continue;
            }
            // Each record holds the version last reported (or held before
            // this run), or the version a write in flight was putting there;
            // either must be whole.
            std::set<int> okJob, okStep;
            if (confirmed) { okJob.insert(r.confirmed[n]); okStep.insert(r.confirmed[n]); }
            else if (haveJob.count(n)) { okJob.insert(haveJob[n]); okStep.insert(haveStep[n]); }
            if (pend) { okJob.insert(r.pending[n]); okStep.insert(r.pending[n]); }
            const std::string& got = s.job[n];
            int gv = versionOf(got);
            EXPECT_TRUE(okJob.count(gv) && got == spoolPattern(n, gv, -1))
                << "job " << n << " is not whole or not a version written (found " << gv << ")";
            if (s.steps[n].count(0)) {
                const std::string& st = s.steps[n][0];
                int sv = versionOf(st);
                EXPECT_TRUE(okStep.count(sv) && st == spoolPattern(n, sv, 0))
                    << "step of job " << n << " is not whole (found " << sv << ")";
                haveStep[n] = sv;
            } else {
                // Only a first store cut short before its step was written
                // (in this run or an earlier one) lacks the step.
                bool cutShort = (!known && pend) ||
                                (!confirmed && haveStep.count(n) && haveStep[n] == -1);
                EXPECT_TRUE(cutShort) << "step 0 of job " << n << " missing";
                haveStep[n] = -1;
            }
            haveJob[n] = gv;
        }
        for (int n : r.deleted) gone.insert(n);
        for (auto it = haveJob.begin(); it != haveJob.end();)
            if (!s.job.count(it->first)) { gone.insert(it->first); haveStep.erase(it->first); it = haveJob.erase(it); }
            else ++it;
        for (int n : gone) EXPECT_EQ(s.job.count(n), 0u) << "terminated job " << n << " is back";
        for (auto& kv : s.job) EXPECT_TRUE(haveJob.count(kv.first)) << "unexpected job " << kv.first;
        // A number drawn now is beyond every one reported.
        int next = q.getCluster();
        EXPECT_GT(next, maxHanded);
        everHanded.insert(next);
        maxHanded = std::max(maxHanded, next);
    }
    EXPECT_GE(iterations, 3);
    EXPECT_GT(everHanded.size(), 10u);
}

// The writer kills itself just before the k-th header write of the data
// file: the update that grew the file has written its records and bucket
// (whose free-space table lists the unused tail of the new block) but not
// the header nor the padding of the file to the end of that block. The
// next open must keep every record the writer reported stored.
TEST_F(JobQueueTest, WriterKilledBeforeHeaderWriteLosesNothingItReported) {
    std::string helper = helperPath();
    ASSERT_EQ(access(helper.c_str(), X_OK), 0) << helper;
    for (int k : {2, 3, 5, 8, 13, 21, 34, 55}) {
        SCOPED_TRACE("killed before header write " + std::to_string(k));
        std::string d = dir + "/k" + std::to_string(k);
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        // Each store goes with its own folder (the fixture removes files only).
        struct Remove { std::string d; ~Remove() { removeTree(d); } } removeStore{d};
        std::string store = d + "/job_queue";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::string kk = std::to_string(k);
            execl(helper.c_str(), helper.c_str(), store.c_str(), "1798493151", kk.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string buf;
        auto t0 = std::chrono::steady_clock::now();
        bool timedOut = false;
        for (;;) {
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(20)) {
                kill(pid, SIGKILL);
                timedOut = true;
                break;
            }
            struct pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, n);
        }
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(timedOut) << "writer never reached header write " << k;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        WriterRun r;
        for (size_t pos = 0, nl; (nl = buf.find('\n', pos)) != std::string::npos; pos = nl + 1)
            parseLine(buf.substr(pos, nl - pos), r);
        JobQueue q(store.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        ASSERT_EQ(q.error(), 0) << JobQueue::err.chars();
        Scanned s;
        ASSERT_GE(q.scanJobs(collect, &s), 0);
        for (auto& kv : r.confirmed) {
            int n = kv.first, v = kv.second;
            if (r.deleting.count(n)) continue;
            ASSERT_TRUE(s.job.count(n)) << "job " << n << " reported stored is missing";
            bool pend = r.pending.count(n) > 0;
            const std::string& got = s.job[n];
            EXPECT_TRUE(got == spoolPattern(n, v, -1) || (pend && got == spoolPattern(n, r.pending[n], -1)))
                << "job " << n << " is not whole";
            EXPECT_TRUE(s.steps[n].count(0)) << "step 0 of job " << n << " missing";
        }
        for (int n : r.deleted) EXPECT_EQ(s.job.count(n), 0u) << "terminated job " << n << " is back";
    }
}

}  // namespace
