// History records: written by one writer, read back by a second reader;
// torn tails and damaged records skipped; the merge copies whole records
// only; a failed append leaves nothing behind.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "kwapi/spool/element_datum.h"
#include "records/job/job.h"
#include "foundation/containers/kw_string.h"
#include "foundation/objects/job_specs.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/machine/kw_machine.h"

namespace {

struct Dir {
    std::string path;
    Dir() {
        char t[] = "/tmp/vx_hist_XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() { std::string cmd = "rm -rf '" + path + "'"; (void)system(cmd.c_str()); }
};

std::vector<std::pair<unsigned, std::string>> readAll(const std::string& path, long long* torn = nullptr,
                                                      int* damaged = nullptr) {
    std::vector<std::pair<unsigned, std::string>> out;
    HistoryRecordReader r;
    EXPECT_EQ(r.open(path.c_str()), 0);
    HistoryRecord rec;
    while (r.next(rec) == 1) out.push_back({rec.mark, std::string(rec.body, rec.length)});
    if (torn) *torn = r.tornBytes();
    if (damaged) *damaged = r.damaged();
    return out;
}

std::string fileBytes(const std::string& p) {
    FILE* f = fopen(p.c_str(), "rb");
    std::string s;
    if (!f) return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
}

void writeBytes(const std::string& p, const std::string& s) {
    FILE* f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
}

// Bodies with binary content, an empty one, and a large one.
std::vector<std::string> bodies() {
    std::string bin("\0\x01\xff\x80 job", 9);
    return {"first job record", bin, "", std::string(100000, 'z'), "last"};
}

TEST(HistoryRecord, WrittenRecordsReadBackByASecondReader) {
    Dir d;
    std::string p = d.path + "/history";
    {
        HistoryRecordWriter w;
        ASSERT_EQ(w.open(p.c_str(), 0640), 0);
        for (auto& b : bodies()) ASSERT_EQ(w.append(HISTORY_JOB_MARK, b.data(), b.size()), 0);
        ASSERT_EQ(w.append(HISTORY_RESERVATION_MARK, "res text\n", 9), 0);
    }
    // A second writer appends; nothing before is disturbed.
    {
        HistoryRecordWriter w;
        ASSERT_EQ(w.open(p.c_str(), 0640), 0);
        ASSERT_EQ(w.append(HISTORY_JOB_MARK, "again", 5), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~(unsigned)umask(umask(0)));
    auto recs = readAll(p);
    auto b = bodies();
    ASSERT_EQ(recs.size(), b.size() + 2);
    for (size_t i = 0; i < b.size(); i++) {
        EXPECT_EQ(recs[i].first, (unsigned)HISTORY_JOB_MARK);
        EXPECT_EQ(recs[i].second, b[i]) << i;
    }
    EXPECT_EQ(recs[b.size()].first, (unsigned)HISTORY_RESERVATION_MARK);
    EXPECT_EQ(recs[b.size()].second, "res text\n");
    EXPECT_EQ(recs.back().second, "again");
    // The bytes are XDR record marking: last-fragment bit and length.
    std::string raw = fileBytes(p);
    ASSERT_GE(raw.size(), 8u);
    EXPECT_EQ((unsigned char)raw[0], 0x80);
    EXPECT_EQ(raw.substr(4, 4), "VHJ1");
}

TEST(HistoryRecord, TornTailIsSkippedAtEveryCutPoint) {
    Dir d;
    std::string p = d.path + "/history";
    {
        HistoryRecordWriter w;
        ASSERT_EQ(w.open(p.c_str(), 0660), 0);
        ASSERT_EQ(w.append(HISTORY_JOB_MARK, "one", 3), 0);
        ASSERT_EQ(w.append(HISTORY_JOB_MARK, "two", 3), 0);
        ASSERT_EQ(w.append(HISTORY_JOB_MARK, "three-three", 11), 0);
    }
    std::string raw = fileBytes(p);
    size_t thirdStart = 2 * (12 + 3);
    // Every cut inside the last record leaves the first two.
    for (size_t cut = thirdStart + 1; cut < raw.size(); cut++) {
        std::string q = d.path + "/cut";
        writeBytes(q, raw.substr(0, cut));
        long long torn = 0;
        auto recs = readAll(q, &torn);
        ASSERT_EQ(recs.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(recs[1].second, "two");
        EXPECT_EQ(torn, (long long)(cut - thirdStart)) << "cut at " << cut;
    }
}

TEST(HistoryRecord, DamagedRecordIsSkippedAndReadingGoesOn) {
    Dir d;
    std::string p = d.path + "/history";
    {
        HistoryRecordWriter w;
        ASSERT_EQ(w.open(p.c_str(), 0660), 0);
        ASSERT_EQ(w.append(HISTORY_JOB_MARK, "one", 3), 0);
        ASSERT_EQ(w.append(HISTORY_JOB_MARK, "two", 3), 0);
        ASSERT_EQ(w.append(HISTORY_JOB_MARK, "three", 5), 0);
    }
    std::string raw = fileBytes(p);
    raw[15 + 12] ^= 0x20;            // a bit flip in "two"
    std::string bad = raw;
    bad[15 + 15 + 4] = 'X';          // unknown mark on "three"
    writeBytes(p, bad);
    int damaged = 0;
    auto recs = readAll(p, nullptr, &damaged);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].second, "one");
    EXPECT_EQ(damaged, 2);
}

TEST(HistoryRecord, MultiFragmentRecordsOfOtherWritersAreRead) {
    Dir d;
    std::string p = d.path + "/history";
    // "VHJ1" + crc("abcdef") + "abcdef" split into two fragments.
    HistoryRecordWriter w;
    ASSERT_EQ(w.open(p.c_str(), 0660), 0);
    ASSERT_EQ(w.append(HISTORY_JOB_MARK, "abcdef", 6), 0);
    w.close();
    std::string one = fileBytes(p);
    std::string content = one.substr(4);
    std::string frag1 = content.substr(0, 5), frag2 = content.substr(5);
    auto hdr = [](unsigned v) {
        std::string s(4, 0);
        s[0] = (char)(v >> 24); s[1] = (char)(v >> 16); s[2] = (char)(v >> 8); s[3] = (char)v;
        return s;
    };
    writeBytes(p, hdr((unsigned)frag1.size()) + frag1 + hdr(0x80000000u | (unsigned)frag2.size()) + frag2);
    auto recs = readAll(p);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].second, "abcdef");
}

TEST(HistoryRecord, MergeCopiesOnlyWholeRecords) {
    Dir d;
    std::string a = d.path + "/a", b = d.path + "/b";
    {
        HistoryRecordWriter w;
        ASSERT_EQ(w.open(a.c_str(), 0660), 0);
        ASSERT_EQ(w.append(HISTORY_JOB_MARK, "a1", 2), 0);
        ASSERT_EQ(w.append(HISTORY_JOB_MARK, "a2-torn", 7), 0);
    }
    std::string raw = fileBytes(a);
    writeBytes(a, raw.substr(0, raw.size() - 3));   // torn tail
    {
        HistoryRecordWriter w;
        ASSERT_EQ(w.open(b.c_str(), 0660), 0);
        ASSERT_EQ(w.append(HISTORY_JOB_MARK, "b1", 2), 0);
    }
    std::string global = kw_global_history_name(d.path.c_str(), 0, 0).chars();
    EXPECT_NE(global.find("/globalhist."), std::string::npos);
    EXPECT_EQ(global.size(), d.path.size() + strlen("/globalhist.") + 12);
    EXPECT_NE(std::string(kw_global_history_name("/x", 0, 1).chars()).find("/x/reservation_globalhist."),
              std::string::npos);
    int fd = open(global.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0660);
    ASSERT_GE(fd, 0);
    long long bytes = 0;
    EXPECT_EQ(kw_history_merge(a.c_str(), fd, &bytes), 1);
    EXPECT_EQ(bytes, 14);
    EXPECT_EQ(kw_history_merge(b.c_str(), fd, &bytes), 1);
    close(fd);
    // b's record follows a's whole one, not a's torn bytes.
    auto recs = readAll(global);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].second, "a1");
    EXPECT_EQ(recs[1].second, "b1");
    EXPECT_EQ(kw_history_merge((d.path + "/none").c_str(), 1, nullptr), -1);
}

TEST(HistoryRecord, FailedAppendLeavesNoPartialRecord) {
    Dir d;
    std::string p = d.path + "/history";
    {
        HistoryRecordWriter w;
        ASSERT_EQ(w.open(p.c_str(), 0660), 0);
        ASSERT_EQ(w.append(HISTORY_JOB_MARK, "kept", 4), 0);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        HistoryRecordWriter w;
        if (w.open(p.c_str(), 0660) != 0) _exit(10);
        struct rlimit rl = {100, 100};   // the file may reach 100 bytes only
        setrlimit(RLIMIT_FSIZE, &rl);
        std::string big(5000, 'q');
        _exit(w.append(HISTORY_JOB_MARK, big.data(), big.size()) == -1 ? 0 : 11);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    struct stat sb;
    ASSERT_EQ(stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 16);
    long long torn = 0;
    auto recs = readAll(p, &torn);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(torn, 0);
}

TEST(HistoryRecord, WriterDoesNotFollowALink) {
    Dir d;
    std::string target = d.path + "/target", link = d.path + "/history";
    writeBytes(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    HistoryRecordWriter w;
    EXPECT_EQ(w.open(link.c_str(), 0660), -1);
    EXPECT_EQ(fileBytes(target), "precious");
}

// Only a regular file is read: a device, a FIFO or a directory is refused
// when it is opened, so that no reader goes on without end (a device of
// zeros is an endless run of empty fragments) or waits for a writer.
TEST(HistoryRecord, OnlyARegularFileIsRead) {
    Dir d;
    std::string fifo = d.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open here, so that a reader that waited for a writer would
    // not hang the case.
    int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    for (const std::string& p : {std::string("/dev/zero"), fifo, d.path}) {
        HistoryRecordReader r;
        EXPECT_EQ(r.open(p.c_str()), -1) << p;
        EXPECT_STREQ(r.failure(), "not a regular file") << p;
    }
    close(held);
    HistoryRecordReader r;
    EXPECT_EQ(r.open((d.path + "/none").c_str()), -1);
    EXPECT_STREQ(r.failure(), strerror(ENOENT));
}

// A job's history record holds the job with only the step it is about;
// a second reader gets the job back from the file, and the live job is
// not changed.
TEST(HistoryRecord, JobRecordHoldsOnlyItsStep) {
    Dir d;
    std::string path = d.path + "/history";
    Job* job = Job::createNew();
    job->jobNumber = 42;
    job->name("nightly");
    job->scheddHost("hostA.example.org");
    job->createId();
    for (int i = 0; i < 3; i++) {
        Step* s = Step::createNew();
        s->number = i;
        s->name = (std::string("step") + std::to_string(i)).c_str();
        job->addStep(s);
    }
    {
        HistoryRecordWriter w;
        ASSERT_EQ(w.open(path.c_str(), 0660), 0);
        ASSERT_EQ(kw_history_append_job(w, *job, 2), 0);
        ASSERT_EQ(kw_history_append_job(w, *job, 0), 0);
        errno = 0;
        EXPECT_EQ(kw_history_append_job(w, *job, 7), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(job->stepCount(), 3);
    HistoryRecordReader r;
    ASSERT_EQ(r.open(path.c_str()), 0);
    HistoryRecord rec;
    std::vector<std::string> got;
    while (r.next(rec) == 1) {
        EXPECT_EQ(rec.mark, (unsigned)HISTORY_JOB_MARK);
        Job* back = kw_history_decode_job(rec);
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->name().chars(), "nightly");
        EXPECT_STREQ(back->id().chars(), job->id().chars());
        ASSERT_EQ(back->stepCount(), 1);
        UiLink<JobStep>* cur = nullptr;
        got.push_back(back->getFirstJobStep(cur)->name.chars());
        delete back;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"step2", "step0"}));
    EXPECT_EQ(r.damaged(), 0);
    delete job;
}

// A step's record names the machines it ran on and nothing more of them:
// reading it back needs no machine of that name in the reader's registry
// and leaves the reader's machine records as they are. A record as older
// writers made it, with the step's machine-status list, still reads with
// its machines, and one without machines reads with none.
TEST(HistoryRecord, AStepRecordNamesTheMachinesItRanOn) {
    KwMachine* a = dynamic_cast<KwMachine*>(Machine::get_machine("hist-a.example.org"));
    KwMachine* b = dynamic_cast<KwMachine*>(Machine::get_machine("hist-b.example.org"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    Job* job = Job::createNew();
    job->jobNumber = 7;
    job->scheddHost("hostA.example.org");
    job->createId();
    for (int i = 0; i < 2; i++) {
        Step* s = Step::createNew();
        s->number = i;
        job->addStep(s);
    }
    UiLink<JobStep>* jc = nullptr;
    Step* ran = job->getFirstJobStep(jc);
    ran->addMachine(*a)->state(Status::COMPLETED);
    ran->addMachine(*b)->state(Status::COMPLETED);
    a->machine_speed = 3.5;

    std::string fresh, none;
    ASSERT_EQ(kw_history_job_bytes(*job, 0, fresh), 0);
    ASSERT_EQ(kw_history_job_bytes(*job, 1, none), 0);
    datum older;
    ASSERT_EQ(encode_element_datum(job, JR_SPOOL, older), 0);
    std::string old(older.dptr, (size_t)older.dsize);
    free(older.dptr);
    a->machine_speed = 1.25;   // the reader's record changes after the write

    auto names = [](const std::string& body, int& listed) {
        HistoryRecord rec{HISTORY_JOB_MARK, body.data(), body.size(), 0};
        std::vector<std::string> out;
        Job* back = kw_history_decode_job(rec);
        EXPECT_NE(back, nullptr);
        if (!back) return out;
        UiLink<JobStep>* cur = nullptr;
        Step* s = back->getFirstJobStep(cur);
        listed = s ? s->machineCount() : -1;
        SimpleVector<string> v(0, 5);
        if (s) s->ranOnMachines(v);
        for (int i = 0; i < v.size(); i++) out.push_back(v[i].chars());
        delete back;
        return out;
    };
    const std::vector<std::string> both = {"hist-a.example.org", "hist-b.example.org"};
    int listed = -1;
    EXPECT_EQ(names(fresh, listed), both);
    EXPECT_EQ(listed, 0);   // names only: no machine was looked up
    EXPECT_EQ(fresh.find("hist-a.example.org"), fresh.rfind("hist-a.example.org")) << "the machine record travelled";
    EXPECT_EQ(a->machine_speed, 1.25);
    // Written again from a record read back, the names stay.
    {
        HistoryRecord rec{HISTORY_JOB_MARK, fresh.data(), fresh.size(), 0};
        Job* back = kw_history_decode_job(rec);
        ASSERT_NE(back, nullptr);
        std::string again;
        ASSERT_EQ(kw_history_job_bytes(*back, 0, again), 0);
        EXPECT_EQ(names(again, listed), both);
        delete back;
    }
    EXPECT_EQ(names(old, listed), both);
    EXPECT_EQ(listed, 2);
    EXPECT_EQ(names(none, listed), std::vector<std::string>{});
    delete job;
}

// A step's usage per machine and dispatch, with the dispatches' events,
// goes into the history record and the job queue file and reads back from
// both; on any other stream (a start order, the negotiator's copy) it does
// not travel, and a step decoded from one keeps its own.
TEST(HistoryRecord, AStepRecordKeepsTheUsageAndEventsOfEveryDispatch) {
    Job* job = Job::createNew();
    job->jobNumber = 8;
    job->scheddHost("hostA.example.org");
    job->createId();
    Step* s = Step::createNew();
    s->number = 0;
    job->addStep(s);
    auto dispatch = [](MachineUsage* mu, std::vector<const char*> events, int utime) {
        DispatchUsage* d = DispatchUsage::make();
        d->stepUsage.utime_sec = utime;
        int t = 1700000000;
        for (const char* e : events) d->update_event(1, e, t++);
        mu->addDispatchUsage(d);
    };
    dispatch(s->addMachineUsage("m2.example.org"), {"started", "checkpoint_start", "checkpoint_end", "vacated"}, 4);
    dispatch(s->addMachineUsage("m3.example.org"), {"started", "preempt_start", "preempt_end", "completed"}, 9);
    dispatch(s->addMachineUsage("m2.example.org"), {"started"}, 1);
    EXPECT_EQ(s->addMachineUsage("m2.example.org"), s->findMachineUsage("m2.example.org"));
    EXPECT_EQ(s->findMachineUsage("m4.example.org"), nullptr);

    // "machine:utime:event,event|..." per dispatch, in order.
    auto usage = [](Step* st) {
        std::string out;
        UiList<MachineUsage>::cursor_t mc = nullptr;
        for (MachineUsage* mu = st->machineUsageList().next(mc); mu; mu = st->machineUsageList().next(mc)) {
            UiList<DispatchUsage>::cursor_t dc = nullptr;
            for (DispatchUsage* d = mu->dispatches.next(dc); d; d = mu->dispatches.next(dc)) {
                out += std::string(mu->machineName.chars()) + ":" + std::to_string(d->stepUsage.utime_sec) + ":";
                UiList<EventUsage>::cursor_t ec = nullptr;
                for (EventUsage* e = d->events.next(ec); e; e = d->events.next(ec))
                    out += std::string(e->name.chars()) + "@" + std::to_string(e->time) + ",";
                out += "|";
            }
        }
        return out;
    };
    const std::string written = usage(s);
    ASSERT_EQ(written,
              "m2.example.org:4:started@1700000000,checkpoint_start@1700000001,checkpoint_end@1700000002,"
              "vacated@1700000003,|m2.example.org:1:started@1700000000,|"
              "m3.example.org:9:started@1700000000,preempt_start@1700000001,preempt_end@1700000002,"
              "completed@1700000003,|");

    std::string record;
    ASSERT_EQ(kw_history_job_bytes(*job, 0, record), 0);
    HistoryRecord rec{HISTORY_JOB_MARK, record.data(), record.size(), 0};
    Job* back = kw_history_decode_job(rec);
    ASSERT_NE(back, nullptr);
    UiLink<JobStep>* cur = nullptr;
    EXPECT_EQ(usage(back->getFirstJobStep(cur)), written);
    delete back;

    struct Case {
        const char* what;
        unsigned int route;
        bool travels;
    } cases[] = {
        {"job queue file", JR_SPOOL, true},
        {"start order", 0x24000003u, false},
        {"negotiator's copy", 0x32000000u, false},
        {"job list to the negotiator", 0x23000019u, false},
    };
    for (const Case& c : cases) {
        datum d;
        ASSERT_EQ(encode_element_datum(s, c.route, d), 0) << c.what;
        // Decoded into a step with usage of its own, as a start order is
        // decoded into the job queue daemon's step.
        Step* own = Step::createNew();
        own->get_ref(nullptr);
        dispatch(own->addMachineUsage("own.example.org"), {"started"}, 2);
        EXPECT_EQ(decode_element_datum(own, c.route, d), 0) << c.what;
        free(d.dptr);
        EXPECT_EQ(usage(own), c.travels ? written : "own.example.org:2:started@1700000000,|") << c.what;
        own->rel_ref(nullptr);
    }
    delete job;
}

// The usage per machine is read from the job queue file and the history
// record alone. A stream that carries it under any other route word (a
// start order or a scale-across start as the job queue daemon decodes
// them, a job from a submit client, one whose route word claims the job
// queue file's high byte) is read whole and dropped: the step decoded
// into keeps its own list, and the rest of the record still reads.
TEST(HistoryRecord, OnlyTheFilesReadersTakeTheUsageOfADecodedStep) {
    Step* sent = Step::createNew();
    sent->get_ref(nullptr);
    sent->number = 3;
    sent->setId(string("hostA.example.org.8.3"));
    for (const char* m : {"forged1.example.org", "forged2.example.org"}) {
        DispatchUsage* d = DispatchUsage::make();
        d->stepUsage.utime_sec = 99999;
        d->update_event(1, "completed", 1700000000);
        sent->addMachineUsage(m)->addDispatchUsage(d);
    }
    datum d;
    ASSERT_EQ(encode_element_datum(sent, JR_SPOOL, d), 0);
    sent->rel_ref(nullptr);

    auto machines = [](Step* st) {
        std::string out;
        UiList<MachineUsage>::cursor_t mc = nullptr;
        for (MachineUsage* mu = st->machineUsageList().next(mc); mu; mu = st->machineUsageList().next(mc))
            out += std::string(mu->machineName.chars()) + ":" + std::to_string(mu->dispatches.count) + ";";
        return out;
    };
    struct Case {
        const char* what;
        unsigned int route;
        bool takes;
    } cases[] = {
        {"job queue file", JR_SPOOL, true},
        {"history record", JR_HISTORY, true},
        {"start order", 0x32000003u, false},
        {"scale-across start", 0x3200006eu, false},
        {"submitted job", 0x02000022u, false},
        {"submitted job claiming the job queue file", 0x26000022u, false},
    };
    for (const Case& c : cases) {
        Step* own = Step::createNew();
        own->get_ref(nullptr);
        DispatchUsage* mine = DispatchUsage::make();
        mine->stepUsage.utime_sec = 2;
        own->addMachineUsage("own.example.org")->addDispatchUsage(mine);
        EXPECT_EQ(decode_element_datum(own, c.route, d), 0) << c.what;
        EXPECT_EQ(own->number, 3) << c.what;
        EXPECT_EQ(machines(own), c.takes ? "forged1.example.org:1;forged2.example.org:1;" : "own.example.org:1;")
            << c.what;
        own->rel_ref(nullptr);
    }
    free(d.dptr);
}

// A dispatch usage stored into another replaces that one's usage and
// events with copies of its own.
TEST(HistoryRecord, AssignedDispatchUsageReplacesTheEventsItFinds) {
    DispatchUsage* from = DispatchUsage::make();
    from->get_ref(nullptr);
    from->stepUsage.utime_sec = 3;
    from->starterUsage.stime_usec = 5;
    from->value = 11;
    from->update_event(1, "started", 10);
    from->update_event(1, "checkpoint_start", 20);
    DispatchUsage* to = DispatchUsage::make();
    to->get_ref(nullptr);
    to->update_event(1, "stale", 1);
    from->assign(to);
    from->update_event(1, "later", 30);   // the copies are the target's own
    EXPECT_EQ(to->stepUsage.utime_sec, 3);
    EXPECT_EQ(to->starterUsage.stime_usec, 5);
    EXPECT_EQ(to->value, 11);
    std::vector<std::string> names;
    UiList<EventUsage>::cursor_t ec = nullptr;
    for (EventUsage* e = to->events.next(ec); e; e = to->events.next(ec))
        names.push_back(std::string(e->name.chars()) + "@" + std::to_string(e->time));
    EXPECT_EQ(names, (std::vector<std::string>{"started@10", "checkpoint_start@20"}));
    from->assign(from);   // onto itself: nothing changes
    EXPECT_EQ(from->events.count, 3);
    from->rel_ref(nullptr);
    to->rel_ref(nullptr);
}

}  // namespace
