// A spool store on a file system that fills up: every write that cannot be
// made fails and says so, nothing reported stored is lost, and once space
// is freed the store works again by itself, without being reopened.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/containers/kw_string.h"
#include "kwapi/spool/job_queue.h"

namespace {

datum D(const std::string& s) { return datum{(char*)s.data(), (int)s.size()}; }

struct Calls {
    std::vector<std::string> fns;
};
void recordError(void* a, const char* fn) { ((Calls*)a)->fns.push_back(fn); }

void collect(void* a, int key, const datum& job, int, const int*, const datum*) {
    (*(std::map<int, std::string>*)a)[key] = std::string(job.dptr, job.dsize);
}

// A tmpfs of a few hundred KiB of its own, mounted for the test and taken
// down at its end; unavailable (the test skips) without the right to mount.
class SmallFileSystem {
public:
    explicit SmallFileSystem(int kib) {
        char t[] = "/tmp/vx_fullfs_XXXXXX";
        if (!mkdtemp(t)) return;
        dir = t;
        std::string opts = "size=" + std::to_string(kib) + "k,mode=0700";
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0) mounted = true;
        else why = std::string("cannot mount a tmpfs: ") + strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
        if (!dir.empty()) rmdir(dir.c_str());
    }
    // Fills what is left with a file; the bytes it took.
    long long fill(const std::string& name) {
        int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return -1;
        std::string block(4096, 'f');
        long long n = 0;
        for (int i = 0; i < 100000; i++) {
            ssize_t w = ::write(fd, block.data(), block.size());
            if (w <= 0) break;
            n += w;
        }
        ::close(fd);
        return n;
    }
    std::string dir, why;
    bool mounted = false;
};

TEST(JobQueueFullDisk, StoreWorksAgainOnceSpaceIsFreedAndLosesNothingItReported) {
    SmallFileSystem fs(512);
    if (!fs.mounted) GTEST_SKIP() << fs.why;
    std::string path = fs.dir + "/job_queue";
    Calls calls;
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, recordError, &calls);
    ASSERT_EQ(q.error(), 0) << JobQueue::err.chars();

    // Some jobs are stored; then the rest of the file system is taken by
    // other files (the spool's job files, a log), and jobs go on coming
    // until the store cannot take one. Every job reported stored is
    // remembered.
    std::map<int, std::string> stored;
    std::string payload(3000, 'p');
    auto add = [&]() {
        int n = q.getCluster();
        if (n < 0) return false;
        std::string body = std::to_string(n) + ":" + payload;
        if (q.storeJob(n, D(body)) != 0) return false;
        stored[n] = body;
        return true;
    };
    for (int i = 0; i < 20; i++) ASSERT_TRUE(add()) << JobQueue::err.chars();
    ASSERT_GT(fs.fill("filler"), 0);
    bool full = false;
    for (int i = 0; i < 200 && !full; i++) full = !add();
    ASSERT_TRUE(full) << "the file system never filled";
    ASSERT_FALSE(calls.fns.empty());
    // The store stays refused while there is no room.
    EXPECT_EQ(q.getCluster(), -1);
    EXPECT_EQ(q.storeJob(100000, D("no room")), -1);

    // Space freed: the next calls work, without the store being reopened
    // by its owner.
    ASSERT_EQ(unlink((fs.dir + "/filler").c_str()), 0);
    int n = q.getCluster();
    ASSERT_GT(n, 0) << JobQueue::err.chars();
    for (auto& kv : stored) EXPECT_NE(n, kv.first);
    ASSERT_EQ(q.storeJob(n, D("after")), 0) << JobQueue::err.chars();
    stored[n] = "after";
    datum out;
    ASSERT_EQ(q.fetchJob(n, out), 1);
    EXPECT_EQ(std::string(out.dptr, out.dsize), "after");
    free(out.dptr);

    // Everything reported stored is there, in this run and after a reopen.
    std::map<int, std::string> seen;
    EXPECT_GE(q.scanJobs(collect, &seen), 0);
    for (auto& kv : stored) EXPECT_EQ(seen[kv.first], kv.second) << kv.first;
    JobQueue again(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    ASSERT_EQ(again.error(), 0);
    seen.clear();
    again.scanJobs(collect, &seen);
    for (auto& kv : stored) EXPECT_EQ(seen[kv.first], kv.second) << kv.first;
    EXPECT_GT(again.getCluster(), n);
}

}  // namespace
