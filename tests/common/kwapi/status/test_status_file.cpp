// Step status and usage files: records written and read back, the name's
// parts, writers in two processes, and damaged or planted files refused.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_text.h"
#include "kwapi/status/status_file.h"
#include "kwapi/status/usage_file.h"
#include "records/job/status.h"

// Every fsync and fdatasync of the process is counted, by the kind of
// file it was for.
static std::atomic<int> g_fileSyncs{0}, g_dirSyncs{0};
static void countSync(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) g_dirSyncs++;
    else g_fileSyncs++;
}
extern "C" int fsync(int fd)
{
    static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    countSync(fd);
    return real(fd);
}
extern "C" int fdatasync(int fd)
{
    static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    countSync(fd);
    return real(fd);
}

namespace {

class StatusFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("statusfile");
        ASSERT_FALSE(dir.empty());
        StatusFile::setDirectory(dir.c_str());
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        StatusFile::setDirectory(nullptr);
    }
    std::string dir;
};

TEST_F(StatusFileTest, RecordsWrittenAndReadBack)
{
    StatusFile f(string("sched.example.org.12.3"));
    EXPECT_EQ(f.fileName(), string((dir + "/job_status.sched.example.org.12.3").c_str()));
    EXPECT_EQ(f.fileExists(), 0);
    ASSERT_EQ(f.create(), 0);
    EXPECT_EQ(f.create(), 1) << "a second create finds the file";

    int uid = 501, pid = 4242, dispatch = 1700000000;
    long long hard = 1LL << 40, soft = -1;
    string klass("long"), host("sched.example.org"), children("a b c ");
    EXPECT_EQ(f.save(StatusFile::UID, &uid), 0);
    EXPECT_EQ(f.save(StatusFile::STARTER_PID, &pid), 0);
    EXPECT_EQ(f.save(StatusFile::DISPATCH_TIME, &dispatch), 0);
    EXPECT_EQ(f.save(StatusFile::TASK_CPU_HARD_LIMIT, &hard), 0);
    EXPECT_EQ(f.save(StatusFile::TASK_CPU_SOFT_LIMIT, &soft), 0);
    EXPECT_EQ(f.save(StatusFile::JOB_CLASS, &klass), 0);
    EXPECT_EQ(f.save(StatusFile::SCHEDD_HOST, &host), 0);
    EXPECT_EQ(f.save(StatusFile::CHILDREN, &children), 0);
    string v1("A=1"), v2("B=two words");
    EXPECT_EQ(f.save(StatusFile::USER_VARS, &v1), 0);
    EXPECT_EQ(f.save(StatusFile::USER_VARS, &v2), 0);
    pid = 4343;   // a later save replaces
    EXPECT_EQ(f.save(StatusFile::STARTER_PID, &pid), 0);
    Rusage ru;
    ru.utime_sec = 7;
    ru.counters[0] = 1LL << 33;
    ru.value = -3;
    EXPECT_EQ(f.save(StatusFile::STEP_USAGE, &ru), 0);

    // Read back through a second handle, built from the bare file name.
    StatusFile g("job_status.sched.example.org.12.3");
    ASSERT_EQ(g.valid(), 1);
    EXPECT_EQ(g.scheddHost(), string("sched.example.org"));
    EXPECT_EQ(g.jobNumber(), 12);
    EXPECT_EQ(g.stepNumber(), 3);
    int i = 0;
    long long ll = 0;
    string s;
    EXPECT_EQ(g.restore(StatusFile::UID, &i), 0);
    EXPECT_EQ(i, 501);
    EXPECT_EQ(g.restore(StatusFile::STARTER_PID, &i), 0);
    EXPECT_EQ(i, 4343);
    EXPECT_EQ(g.restore(StatusFile::DISPATCH_TIME, &i), 0);
    EXPECT_EQ(i, 1700000000);
    EXPECT_EQ(g.restore(StatusFile::TASK_CPU_HARD_LIMIT, &ll), 0);
    EXPECT_EQ(ll, 1LL << 40);
    EXPECT_EQ(g.restore(StatusFile::TASK_CPU_SOFT_LIMIT, &ll), 0);
    EXPECT_EQ(ll, -1);
    EXPECT_EQ(g.restore(StatusFile::CHILDREN, &s), 0);
    EXPECT_EQ(s, string("a b c "));
    SimpleVector<string> vars;
    EXPECT_EQ(g.restore(StatusFile::USER_VARS, &vars), 0);
    ASSERT_EQ(vars.size(), 2);
    EXPECT_EQ(vars[0], string("A=1"));
    EXPECT_EQ(vars[1], string("B=two words"));
    Rusage back;
    EXPECT_EQ(g.restore(StatusFile::STEP_USAGE, &back), 0);
    EXPECT_EQ(back.utime_sec, 7);
    EXPECT_EQ(back.counters[0], 1LL << 33);
    EXPECT_EQ(back.value, -3);

    // Absent records (4: the starter's recovery tells them from failures)
    // and records of another kind.
    EXPECT_EQ(g.restore(StatusFile::HIER_STATE, &i), 4);
    EXPECT_EQ(g.restore(StatusFile::TASK_CPU_HARD_LIMIT, &i), StatusFile::FAILED);
    EXPECT_EQ(g.restore(StatusFile::UID, &s), StatusFile::FAILED);

    struct stat sb;
    ASSERT_EQ(stat(f.fileName().chars(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_EQ(sb.st_uid, geteuid());
    // Only the file itself: no temporary file is left behind.
    EXPECT_EQ(system(("test $(ls -A '" + dir + "' | wc -l) -eq 1").c_str()), 0);

    EXPECT_EQ(g.remove(), 0);
    EXPECT_EQ(f.fileExists(), 0);
    EXPECT_EQ(f.save(StatusFile::UID, &uid), StatusFile::FAILED) << "a save does not bring a removed file back";
}

// Several texts added at once follow the texts saved one by one, in
// order; none added writes nothing; a record that does not collect takes
// none.
TEST_F(StatusFileTest, TextsAppendedTogetherFollowTheOnesSavedBefore)
{
    StatusFile f(string("sched.example.org.13.0"));
    ASSERT_EQ(f.create(), 0);
    string first("VORAX_STEP_ID=sched.example.org.13.0");
    ASSERT_EQ(f.save(StatusFile::PROLOG_ENV, &first), 0);
    SimpleVector<string> more;
    more.insert(string("VORAX_STEP_NAME=0"));
    more.insert(string(""));
    more.insert(string("VORAX_STEP_ARGS=a b"));
    ASSERT_EQ(f.append(StatusFile::PROLOG_ENV, more), 0);
    ASSERT_EQ(f.append(StatusFile::USER_VARS, SimpleVector<string>()), 0);

    StatusFile g("job_status.sched.example.org.13.0");
    SimpleVector<string> back;
    ASSERT_EQ(g.restore(StatusFile::PROLOG_ENV, &back), 0);
    ASSERT_EQ(back.size(), 4);
    EXPECT_EQ(back[0], first);
    EXPECT_EQ(back[1], string("VORAX_STEP_NAME=0"));
    EXPECT_EQ(back[2], string(""));
    EXPECT_EQ(back[3], string("VORAX_STEP_ARGS=a b"));
    // Nothing added writes nothing: the file stays readable.
    SimpleVector<string> vars;
    EXPECT_EQ(g.restore(StatusFile::USER_VARS, &vars), StatusFile::NOT_PRESENT);

    EXPECT_EQ(f.append(StatusFile::JOB_CLASS, more), StatusFile::FAILED);
    string klass;
    EXPECT_EQ(g.restore(StatusFile::JOB_CLASS, &klass), StatusFile::NOT_PRESENT);
}

TEST_F(StatusFileTest, StatusRecordsRoundTrip)
{
    StatusFile f(string("h.1.0"));
    ASSERT_EQ(f.create(), 0);
    Status st;
    st.stateValue = Status::RUNNING;
    st.exitValue = 256;
    st.messageLevel = Status::MSG_ERROR;
    st.messages.insert(string("first"));
    st.messages.insert(string("second line"));
    st.starterUsage.stime_sec = 11;
    st.stepUsage.counters[13] = 99;
    ASSERT_EQ(f.saveStatus(st), 0);
    Status back;
    ASSERT_EQ(f.restoreStatus(back), 0);
    EXPECT_EQ(back.stateValue, Status::RUNNING);
    EXPECT_EQ(back.exitValue, 256);
    EXPECT_EQ(back.messageLevel, Status::MSG_ERROR);
    ASSERT_EQ(back.messages.size(), 2);
    EXPECT_EQ(back.messages[1], string("second line"));
    EXPECT_EQ(back.starterUsage.stime_sec, 11);
    EXPECT_EQ(back.stepUsage.counters[13], 99);

    // Status::state writes through the status file the status points at.
    Status live;
    live.statusFile = &f;
    EXPECT_EQ(live.state(Status::SUSPENDED), 0);
    Status again;
    again.statusFile = &f;
    ASSERT_EQ(again.restoreStatus(), 0);
    EXPECT_EQ(again.stateValue, Status::SUSPENDED);
    ASSERT_EQ(f.remove(), 0);
    EXPECT_EQ(live.state(Status::COMPLETED), 2) << "a state that cannot be written says so";
    EXPECT_EQ(live.stateValue, Status::COMPLETED);
    Status none;
    EXPECT_EQ(none.state(Status::RUNNING), 0) << "no status file: nothing to write";
    EXPECT_EQ(none.restoreStatus(), 2);
}

// A file made with its records holds them from its first moment, beside
// the status records; a second create finds the file and leaves it as the
// first one made it.
TEST_F(StatusFileTest, AFileMadeWithItsRecordsIsNeverReplacedByASecondCreate)
{
    StatusFile f(string("h.2.0"));
    Status st;
    st.stateValue = Status::PENDING;
    st.messages.insert(string("queued"));
    RecordFile::Records recs;
    recs[StatusFile::DISPATCH_TIME] = RecordFile::intValue(1000);
    StatusFile::statusRecords(st, recs);
    ASSERT_EQ(f.create(recs), 0);
    RecordFile::Records other;
    other[StatusFile::DISPATCH_TIME] = RecordFile::intValue(2000);
    // The second creates find the file without a temporary file of their
    // own: the directory is not written (its time, set back, stays).
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
    EXPECT_EQ(f.create(other), 1);
    EXPECT_EQ(f.create(), 1);
    struct stat ds;
    ASSERT_EQ(stat(dir.c_str(), &ds), 0);
    EXPECT_EQ(ds.st_mtim.tv_sec, 1000000) << "a second create wrote in the directory";
    int when = 0;
    EXPECT_EQ(f.restore(StatusFile::DISPATCH_TIME, &when), 0);
    EXPECT_EQ(when, 1000);
    Status back;
    ASSERT_EQ(f.restoreStatus(back), 0);
    EXPECT_EQ(back.stateValue, Status::PENDING);
    ASSERT_EQ(back.messages.size(), 1);
    EXPECT_EQ(back.messages[0], string("queued"));
    EXPECT_EQ(system(("test $(ls -A '" + dir + "' | wc -l) -eq 1").c_str()), 0) << "no temporary file is left";
}

// Changes made in a batch stay off the disk until the last batch of the
// file closes, then land as one change, in order, the status as it was
// when saved; a read or a flush of the same file writes them first.
TEST_F(StatusFileTest, ABatchWritesItsChangesAsOneWhenItCloses)
{
    StatusFile f(string("h.3.0"));
    ASSERT_EQ(f.create(), 0);
    StatusFile other("job_status.h.3.0");
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    auto directoryUntouched = [&] {
        struct stat ds;
        return stat(dir.c_str(), &ds) == 0 && ds.st_mtim.tv_sec == 1000000;
    };
    int mark = 1, dispatch = 7;
    Status st;
    st.statusFile = &f;
    {
        StatusFile::Batch outer(&f);
        ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
        string first("A=1");
        SimpleVector<string> more;
        more.insert(string("B=2"));
        EXPECT_EQ(f.save(StatusFile::PROLOG_ENV, &first), 0);
        EXPECT_EQ(f.append(StatusFile::PROLOG_ENV, more), 0);
        {
            StatusFile::Batch inner(&f);
            EXPECT_EQ(f.save(StatusFile::EPILOG_PENDING, &mark), 0);
            EXPECT_EQ(st.state(Status::STARTING), 0);
        }
        st.stateValue = Status::RUNNING;   // after the save: not what was saved
        EXPECT_EQ(f.holding(), 4) << "the inner batch's close wrote before the outer one";
        EXPECT_TRUE(directoryUntouched()) << "a held change was written";
        EXPECT_EQ(other.restore(StatusFile::EPILOG_PENDING, &mark), StatusFile::NOT_PRESENT);
    }
    EXPECT_EQ(f.holding(), 0);
    EXPECT_EQ(system(("test $(ls -A '" + dir + "' | wc -l) -eq 1").c_str()), 0) << "one file, no temporary one";
    SimpleVector<string> env;
    ASSERT_EQ(other.restore(StatusFile::PROLOG_ENV, &env), 0);
    ASSERT_EQ(env.size(), 2);
    EXPECT_EQ(env[0], string("A=1"));
    EXPECT_EQ(env[1], string("B=2"));
    mark = 0;
    EXPECT_EQ(other.restore(StatusFile::EPILOG_PENDING, &mark), 0);
    EXPECT_EQ(mark, 1);
    Status back;
    ASSERT_EQ(other.restoreStatus(back), 0);
    EXPECT_EQ(back.stateValue, Status::STARTING);

    // A read of the batching file, and a flush, write what it holds.
    StatusFile::Batch b(&f);
    EXPECT_EQ(f.save(StatusFile::DISPATCH_TIME, &dispatch), 0);
    int got = 0;
    EXPECT_EQ(f.restore(StatusFile::DISPATCH_TIME, &got), 0);
    EXPECT_EQ(got, 7);
    dispatch = 8;
    EXPECT_EQ(f.save(StatusFile::DISPATCH_TIME, &dispatch), 0);
    EXPECT_EQ(f.flush(), 0);
    EXPECT_EQ(other.restore(StatusFile::DISPATCH_TIME, &got), 0);
    EXPECT_EQ(got, 8);
    // A removed file takes its held changes with it; a batch of no file
    // does nothing.
    EXPECT_EQ(f.save(StatusFile::DISPATCH_TIME, &dispatch), 0);
    ASSERT_EQ(f.remove(), 0);
    EXPECT_EQ(b.close(), 0);
    EXPECT_EQ(f.fileExists(), 0);
    StatusFile::Batch none(nullptr);
    EXPECT_EQ(none.close(), 0);
}

// A change that leaves the records as they are writes no new file and
// syncs nothing: the execution daemon saving the status its starter has
// just saved keeps the starter's file, whose store synced it and its
// directory. Any real difference still replaces the file, with one sync
// of the new file and one of the directory before the change returns.
TEST_F(StatusFileTest, AChangeThatChangesNothingKeepsTheFileAsItIs)
{
    StatusFile starter(string("h.4.0"));
    ASSERT_EQ(starter.create(), 0);
    StatusFile daemon("job_status.h.4.0");
    Status mine;
    mine.stateValue = Status::RUNNING;
    mine.stepUsage.utime_sec = 3;
    mine.messages.insert(string("started"));
    ASSERT_EQ(starter.saveStatus(mine), 0);
    int mark = 1;
    ASSERT_EQ(starter.save(StatusFile::EPILOG_PENDING, &mark), 0);
    auto inode = [&] {
        struct stat st;
        return stat(starter.fileName().chars(), &st) == 0 ? st.st_ino : 0;
    };
    struct Case {
        const char* what;
        std::function<int()> change;
        bool rewrites;
    };
    const Case cases[] = {
        {"the same status from the other writer", [&] {
             Status same;
             same.update(mine);
             return daemon.saveStatus(same);
         }, false},
        {"the same record again", [&] { return daemon.save(StatusFile::EPILOG_PENDING, &mark); }, false},
        {"the same records saved together", [&] {
             RecordFile::Records recs;
             recs[StatusFile::EPILOG_PENDING] = RecordFile::intValue(1);
             return daemon.saveRecords(recs);
         }, false},
        {"the same status and record in a batch", [&] {
             StatusFile::Batch batch(&daemon);
             Status same;
             same.update(mine);
             if (daemon.saveStatus(same) != 0 || daemon.save(StatusFile::EPILOG_PENDING, &mark) != 0) return -1;
             return batch.close();
         }, false},
        {"another state", [&] {
             Status other;
             other.update(mine);
             other.stateValue = Status::COMPLETED;
             return daemon.saveStatus(other);
         }, true},
        {"a record of the same value but another kind", [&] {
             long long wide = 1;
             return daemon.save(StatusFile::EPILOG_PENDING, &wide);
         }, true},
        {"a new record", [&] {
             int when = 9;
             return daemon.save(StatusFile::DISPATCH_TIME, &when);
         }, true},
    };
    for (const Case& c : cases) {
        ino_t before = inode();
        ASSERT_NE(before, 0u) << c.what;
        int fileSyncs = g_fileSyncs, dirSyncs = g_dirSyncs;
        ASSERT_EQ(c.change(), 0) << c.what;
        EXPECT_EQ(inode() != before, c.rewrites) << c.what;
        EXPECT_EQ(g_fileSyncs - fileSyncs, c.rewrites ? 1 : 0) << c.what << ": file syncs";
        EXPECT_EQ(g_dirSyncs - dirSyncs, c.rewrites ? 1 : 0) << c.what << ": directory syncs";
        EXPECT_EQ(system(("test $(ls -A '" + dir + "' | wc -l) -eq 1").c_str()), 0) << c.what << ": a file is left";
    }
    Status back;
    ASSERT_EQ(starter.restoreStatus(back), 0);
    EXPECT_EQ(back.stateValue, Status::COMPLETED);
    ASSERT_EQ(back.messages.size(), 1);
    int when = 0;
    EXPECT_EQ(starter.restore(StatusFile::DISPATCH_TIME, &when), 0);
    EXPECT_EQ(when, 9);
}

TEST_F(StatusFileTest, NamesGiveTheirParts)
{
    struct Case {
        const char* name;
        int valid;
        const char* host;
        int job, step;
    } cases[] = {
        {"job_status.a.b.c.7.2", 1, "a.b.c", 7, 2},
        {"job_status.host.0.0", 1, "host", 0, 0},
        {"job_status.host.7", 0, "", -1, -1},
        {"job_status.host.x.2", 0, "", -1, -1},
        {"job_status..7.2", 0, "", -1, -1},
        {"job_usage.host.7.2", 0, "", -1, -1},
        {".tmp.job_status.host.7.2.Ab12Cd", 0, "", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusFile f(c.name);
        EXPECT_EQ(f.valid(), c.valid);
        EXPECT_EQ(f.scheddHost(), string(c.host));
        EXPECT_EQ(f.jobNumber(), c.job);
        EXPECT_EQ(f.stepNumber(), c.step);
    }
    StatusFile full("/var/x/terminated/job_status.h.3.1");
    EXPECT_EQ(full.fileName(), string("/var/x/terminated/job_status.h.3.1"));
    EXPECT_EQ(full.jobNumber(), 3);
}

// The daemon and the starter write the same file from two processes:
// every record of both survives.
TEST_F(StatusFileTest, WritersInTwoProcessesLoseNothing)
{
    StatusFile f(string("h.5.0"));
    ASSERT_EQ(f.create(), 0);
    const int n = 40;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StatusFile c(string("h.5.0"));
        int bad = 0;
        for (int i = 0; i < n; i++) bad |= c.save(200 + i, &i);
        _exit(bad);
    }
    for (int i = 0; i < n; i++) EXPECT_EQ(f.save(300 + i, &i), 0);
    int ws = 0;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    for (int i = 0; i < n; i++) {
        int a = -1, b = -1;
        EXPECT_EQ(f.restore(200 + i, &a), 0);
        EXPECT_EQ(f.restore(300 + i, &b), 0);
        EXPECT_EQ(a, i);
        EXPECT_EQ(b, i);
    }
}

std::string bytes_of(const std::string& path) { return read_file(path); }

void put_bytes(const std::string& path, const std::string& b, mode_t mode)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

// Each file has a lock of its own: a change of one step's file goes on
// while another's is locked, and writers in several threads and another
// process, each renaming its new file over the one the others wait on,
// still lose nothing.
TEST_F(StatusFileTest, OneFilesLockHoldsUpNoOtherFileAndWritersStillLoseNothing)
{
    StatusFile a(string("h.6.0")), b(string("h.7.0"));
    ASSERT_EQ(a.create(), 0);
    ASSERT_EQ(b.create(), 0);
    {
        RecordFile::FileLock held(dir + "/job_status.h.6.0");
        ASSERT_TRUE(held.held());
        int v = 5;
        std::future<int> other = std::async(std::launch::async, [&] { return b.save(StatusFile::UID, &v); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(other.get(), 0);
    }

    const int n = 30, threads = 3;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StatusFile c(string("h.6.0"));
        int bad = 0;
        for (int i = 0; i < n; i++) bad |= c.save(100 + i, &i);
        _exit(bad);
    }
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int t = 0; t < threads; t++) {
        writers.emplace_back([&, t] {
            StatusFile w(string("h.6.0"));
            for (int i = 0; i < n; i++)
                if (w.save(200 + t * 100 + i, &i) != 0) failed++;
        });
    }
    for (std::thread& w : writers) w.join();
    int ws = 0;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_EQ(failed.load(), 0);
    for (int base : {100, 200, 300, 400}) {
        for (int i = 0; i < n; i++) {
            int got = -1;
            EXPECT_EQ(a.restore(base + i, &got), 0) << base + i;
            EXPECT_EQ(got, i);
        }
    }
}

TEST_F(StatusFileTest, DamagedAndPlantedFilesAreRefused)
{
    const std::string id = "h.9.0";
    const std::string path = dir + "/job_status." + id;
    std::string good;
    {
        StatusFile f(string(id.c_str()));
        ASSERT_EQ(f.create(), 0);
        int v = 77;
        string t("text");
        ASSERT_EQ(f.save(StatusFile::STARTER_PID, &v), 0);
        ASSERT_EQ(f.save(StatusFile::JOB_CLASS, &t), 0);
        good = bytes_of(path);
    }
    const std::string elsewhere = dir + "/elsewhere";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"truncated", [&] { put_bytes(path, good.substr(0, good.size() - 5), 0600); }},
        {"cut inside the header", [&] { put_bytes(path, good.substr(0, 10), 0600); }},
        {"empty", [&] { put_bytes(path, "", 0600); }},
        {"one byte changed", [&] { std::string b = good; b[b.size() / 2] ^= 0x20; put_bytes(path, b, 0600); }},
        {"a usage file's magic", [&] { std::string b = good; b[3] = 'U'; put_bytes(path, b, 0600); }},
        {"bytes after the records", [&] { put_bytes(path, good + "xx", 0600); }},
        {"oversized", [&] { put_bytes(path, good + std::string(RecordFile::MAX_FILE, 'z'), 0600); }},
        {"mode 0644", [&] { put_bytes(path, good, 0644); }},
        {"mode 0400", [&] { put_bytes(path, good, 0400); }},
        {"owned by another user",
         [&] { put_bytes(path, good, 0600); ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0); }},
        {"a symbolic link to a sound file",
         [&] {
             put_bytes(elsewhere, good, 0600);
             unlink(path.c_str());
             ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
         }},
        {"a hard link to a sound file",
         [&] {
             put_bytes(elsewhere, good, 0600);
             unlink(path.c_str());
             ASSERT_EQ(link(elsewhere.c_str(), path.c_str()), 0);
         }},
        {"a FIFO", [&] { unlink(path.c_str()); ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"a directory", [&] { unlink(path.c_str()); ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        StatusFile f(string(id.c_str()));
        int v = 0;
        EXPECT_EQ(f.restore(StatusFile::STARTER_PID, &v), StatusFile::FAILED);
        EXPECT_EQ(v, 0);
        EXPECT_FALSE(f.failure().length() == 0);
        Status st;
        EXPECT_EQ(f.restoreStatus(st), StatusFile::FAILED);
        // A save reads first, so it refuses the same file instead of
        // building on it.
        int w = 1;
        EXPECT_EQ(f.save(StatusFile::UID, &w), StatusFile::FAILED);
        rmdir(path.c_str());
        unlink(path.c_str());
        unlink(elsewhere.c_str());
    }
    // The sound file is accepted again.
    put_bytes(path, good, 0600);
    StatusFile f(string(id.c_str()));
    int v = 0;
    EXPECT_EQ(f.restore(StatusFile::STARTER_PID, &v), 0);
    EXPECT_EQ(v, 77);
}

TEST_F(StatusFileTest, UsageFileWrittenReadBackAndRefusedWhenPlanted)
{
    DispatchUsage du;
    du.value = 5;
    du.starterUsage.utime_sec = 3;
    du.stepUsage.counters[2] = 123456789012LL;
    Rusage a, b;
    a.stime_usec = 9;
    b.counters[5] = 8;
    du.update_usage(17, "step started", a, b);
    du.update_event(18, "checkpoint", 1700000001);
    UsageFile uf(&du, dir.c_str());
    uf.fileName(string("h.2.1"));
    EXPECT_EQ(uf.fileName(), string((dir + "/job_usage.h.2.1").c_str()));
    ASSERT_EQ(uf.fileWrite(), 0) << uf.failure().chars();
    EXPECT_EQ(uf.fileExists(), 1);

    DispatchUsage back;
    UsageFile rf(&back, dir.c_str());
    rf.fileName(string("h.2.1"));
    ASSERT_EQ(rf.fileRead(), 0) << rf.failure().chars();
    EXPECT_EQ(back.value, 5);
    EXPECT_EQ(back.starterUsage.stime_usec, 9);   // update_usage set it
    EXPECT_EQ(back.stepUsage.counters[5], 8);
    ASSERT_EQ(back.events.count, 2);
    EXPECT_EQ(back.events.first->elem->code, 17);
    EXPECT_EQ(back.events.first->elem->name, string("step started"));
    EXPECT_EQ(back.events.last->elem->time, 1700000001);
    EXPECT_EQ(back.events.last->elem->name, string("checkpoint"));

    // Planted: a link to the sound file, and the file made readable to all.
    std::string path = dir + "/job_usage.h.2.1", moved = dir + "/kept";
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), path.c_str()), 0);
    DispatchUsage untouched;
    untouched.value = 42;
    UsageFile pf(&untouched, dir.c_str());
    pf.fileName(string("h.2.1"));
    EXPECT_EQ(pf.fileRead(), -1);
    EXPECT_EQ(untouched.value, 42);
    unlink(path.c_str());
    ASSERT_EQ(rename(moved.c_str(), path.c_str()), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(pf.fileRead(), -1);
    EXPECT_EQ(untouched.value, 42);
    EXPECT_EQ(pf.remove(), 0);
    EXPECT_EQ(pf.fileExists(), 0);

    // A write makes a new file without the directory's lock (held here,
    // as by a change of a step's file that is not there yet).
    {
        UsageFile nf(&du, dir.c_str());
        nf.fileName(string("h.3.1"));
        std::future<int> made;   // its end is waited for once the lock is let go
        RecordFile::DirLock held(dir + "/job_usage.h.3.1");
        ASSERT_TRUE(held.held());
        made = std::async(std::launch::async, [&] { return nf.fileWrite(); });
        ASSERT_EQ(made.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(made.get(), 0);
        EXPECT_EQ(nf.fileExists(), 1);
    }

    // Attached, the handle goes with its usage; detached, it stays the
    // caller's.
    DispatchUsage* owned = DispatchUsage::make();
    UsageFile* h = new UsageFile(owned, dir.c_str());
    h->attach();
    EXPECT_EQ(owned->usageFile, h);
    delete owned;   // deletes h too (a leak or double free shows under the sanitizers)
    DispatchUsage kept;
    UsageFile mine(&kept, dir.c_str());
    mine.attach();
    mine.detach();
    EXPECT_EQ(kept.usageFile, nullptr);
}

}  // namespace
