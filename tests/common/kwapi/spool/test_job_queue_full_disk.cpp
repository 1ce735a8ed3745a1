// A spool store on a file system that fills up: every write that cannot be
// made fails and says so, nothing reported stored is lost, and once space
// is freed the store works again by itself, without being reopened.
// The write that finds the disk full may be the one that splits a bucket
// of the dbm file: the directory then names two new buckets that were
// never written in place of the one holding the earlier records, unless
// the store undoes the update that failed.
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
    // Fills what is left but the given number of 4 KiB pages.
    bool fillLeaving(const std::string& name, int pages) {
        long long n = fill(name);
        long long keep = n - 4096LL * pages;
        return n >= 0 && truncate((dir + "/" + name).c_str(), keep > 0 ? keep : 0) == 0;
    }
    std::string dir, why;
    bool mounted = false;
};

void collectText(void* a, const char* id, const datum& bytes) {
    (*(std::map<std::string, std::string>*)a)[id] = std::string(bytes.dptr, bytes.dsize);
}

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

// Reservations are written until one finds the disk full, with the disk
// left with a different number of free pages in each case, so that the
// failing write comes at every point of the file's growth (a new record,
// a bucket split, a doubled directory); the record sizes are those of a
// small and of a large reservation. Every write answered 0 is there once
// space is back: in the store that took writes again, and after a
// restart.
TEST(JobQueueFullDisk, EveryReservationAnsweredStoredSurvivesTheWriteThatFoundTheDiskFull) {
    struct Case {
        int bytes;   // size of one record
        int pages;   // free pages left when the reservations start
    };
    std::vector<Case> cases;
    for (int bytes : {200, 700})
        for (int pages = 0; pages <= 40; pages++) cases.push_back({bytes, pages});
    for (const Case& k : cases) {
        SCOPED_TRACE("record size " + std::to_string(k.bytes) + ", free pages " + std::to_string(k.pages));
        SmallFileSystem fs(1024);
        if (!fs.mounted) GTEST_SKIP() << fs.why;
        std::string path = fs.dir + "/reservation_queue";
        std::map<std::string, std::string> stored;
        {
            ReservationQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
            ASSERT_EQ(q.error(), 0) << JobQueue::err.chars();
            ASSERT_TRUE(fs.fillLeaving("filler", k.pages));
            std::string pad(k.bytes, 'r');
            bool full = false;
            for (int n = 100; n < 3000 && !full; n++) {
                std::string id = "vm." + std::to_string(n) + ".r";
                std::string body = id + ":" + pad;
                if (q.storeReservation(id.c_str(), D(body)) == 0) stored[id] = body;
                else full = true;
            }
            ASSERT_TRUE(full) << "the file system never filled";
            ASSERT_EQ(q.error(), 1);

            ASSERT_EQ(unlink((fs.dir + "/filler").c_str()), 0);
            ASSERT_EQ(q.error(), 0) << JobQueue::err.chars();
            std::map<std::string, std::string> seen;
            EXPECT_EQ(q.scanReservations(collectText, &seen), (int)stored.size());
            for (auto& kv : stored) ASSERT_EQ(seen[kv.first], kv.second) << kv.first;
            // The write that failed is done again.
            ASSERT_EQ(q.storeReservation("vm.redo.r", D("redo")), 0) << JobQueue::err.chars();
            stored["vm.redo.r"] = "redo";
        }
        ReservationQueue again(path.c_str(), O_RDWR, 0660, nullptr, nullptr);
        ASSERT_EQ(again.error(), 0) << JobQueue::err.chars();
        std::map<std::string, std::string> seen;
        EXPECT_EQ(again.scanReservations(collectText, &seen), (int)stored.size());
        for (auto& kv : stored) ASSERT_EQ(seen[kv.first], kv.second) << kv.first;
    }
}

}  // namespace
