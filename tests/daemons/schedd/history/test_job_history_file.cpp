// The job and reservation history files on a private directory: what one
// append leaves in the file, when a file is (re)made, and what a failure
// switches off.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cluster_run.h"
#include "daemon/kv_daemon.h"
#include "file_text.h"
#include "foundation/wire/kw_stream.h"
#include "history/job_history_file.h"
#include "history/reservation_history_file.h"
#include "kwapi/config/config_store.h"
#include "kwapi/spool/element_datum.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "log_capture.h"
#include "queue/kv_job.h"
#include "records/job/reservation.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"
#include "step/schedd_step.h"
#include "step/kv_step.h"
#include "wait_for.h"

namespace {

class HistoryFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-hist");
        std::string cfg = dir + "/Vorax_config";
        path = dir + "/history";
        std::ofstream(cfg) << "HISTORY_PERMISSION = 0640\nHISTORY = " << path << "\n";
        ASSERT_EQ(ConfigStore::instance().load(cfg.c_str(), 1), 1);
        Job::_allocFcn = &KvJob::createKvJob;
        Step::_allocFcn = &KvStep::createKvStep;
        d = new KvDaemon(1);
        d->accountingFlags = 1 | 8;
    }
    void TearDown() override
    {
        delete d;
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // A job "h.<n>" with that many steps, all finished.
    KvJob* makeJob(int n, int steps)
    {
        KvJob* j = static_cast<KvJob*>(KvJob::createKvJob());
        j->jobNumber = n;
        j->identifier = ("h." + std::to_string(n)).c_str();
        j->jobName = "hist";
        for (int i = 0; i < steps; i++) {
            Step* st = KvStep::createKvStep();
            st->number = i;
            st->setId(string((std::string(j->identifier.chars()) + "." + std::to_string(i)).c_str()));
            st->changeState(Step::COMPLETED);
            st->startTime = 1000 + i;
            j->addStep(st);
        }
        j->get_ref("test");
        return j;
    }
    static KvStep* stepOf(Job* j, int n)
    {
        UiLink<JobStep>* cur = nullptr;
        for (Step* s = j->getFirstJobStep(cur); s; s = j->getNextJobStep(cur))
            if (s->number == n) return static_cast<KvStep*>(s);
        return nullptr;
    }
    // The step ids of every job record in the file, one entry per record.
    std::vector<std::string> recordSteps()
    {
        std::vector<std::string> out;
        HistoryRecordReader r;
        if (r.open(path.c_str()) != 0) return out;
        HistoryRecord rec;
        while (r.next(rec) == 1) {
            Job* j = kw_history_decode_job(rec);
            if (j == nullptr) {
                out.push_back("?");
                continue;
            }
            std::string ids;
            UiLink<JobStep>* cur = nullptr;
            for (Step* s = j->getFirstJobStep(cur); s; s = j->getNextJobStep(cur)) {
                if (!ids.empty()) ids += ",";
                ids += s->id().chars();
                EXPECT_EQ(s->startTime, 1000 + s->number);
            }
            out.push_back(ids);
            j->get_ref(nullptr);
            j->rel_ref(nullptr);
        }
        return out;
    }
    std::string dir, path;
    KvDaemon* d = nullptr;
};

// Three steps finishing one by one leave three records, each with the job
// and exactly its step; a step already written is not written again; the
// file is made with the configured mode on the first write and made anew
// when it was removed between two writes.
TEST_F(HistoryFileTest, OneRecordPerStepEachWithItsStepAlone)
{
    KvJob* j = makeJob(1, 3);
    {
        JobHistoryFile h(path.c_str());
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        for (int n : {1, 0, 1, 2}) h.append(stepOf(j, n));
        EXPECT_EQ(recordSteps(), (std::vector<std::string>{"h.1.1", "h.1.0", "h.1.2"}));
        for (int n : {0, 1, 2}) EXPECT_EQ(stepOf(j, n)->historyWritten, 1);

        ASSERT_EQ(unlink(path.c_str()), 0);
        KvJob* k = makeJob(2, 1);
        h.append(stepOf(k, 0));
        EXPECT_EQ(recordSteps(), (std::vector<std::string>{"h.2.0"}));
        k->rel_ref("test");
    }
    EXPECT_EQ(d->accountingFlags.load() & 1, 1);
    // The live job keeps all its steps.
    EXPECT_EQ(j->stepCount(), 3);
    j->rel_ref("test");
}

// A history that cannot be written: the log line once, job accounting off,
// no record; a link in place of the file is never followed.
// The usage dump of a step under accounting detail: the overall line, each
// machine, each dispatch with the count of its events, each event.
TEST_F(HistoryFileTest, TheUsageDumpShowsEachMachineDispatchAndEvent)
{
    KvJob* j = makeJob(3, 1);
    KvStep* st = stepOf(j, 0);
    st->starterUsageTotal.make().utime_sec = 7;
    st->stepUsageTotal.make().stime_sec = 3;
    st->stepUsageTotal.make().stime_usec = 42;
    MachineUsage* mu = st->addMachineUsage(string("m1"));
    DispatchUsage* du = DispatchUsage::make();
    du->update_event(1, "started", 1000);
    du->update_event(2, "ended", 1010);
    mu->addDispatchUsage(du);   // the machine usage's reference
    LogCapture log(D_ACCOUNT, D_ACCOUNT_DETAIL_HI);
    JobHistoryFile::display_job_usage(j);
    const char* usage = " starter stime =      0.000000, utime =      0.000000\n step stime =      0.000000, utime = "
                        "     0.000000\n";
    std::vector<std::string> want = {
        "Job Step Id: h.3.0\n",
        "Overall Step -\n starter stime =      0.000000, utime =      7.000000\n step stime =      3.000042, utime = "
        "     0.000000\n",
        "Machine m1\n",
        std::string("Dispatch 2 -\n") + usage,
        std::string("Event started -\n") + usage,
        std::string("Event ended -\n") + usage,
    };
    std::vector<std::string> got = log.lines();
    std::string all;
    for (const std::string& l : got) all += "[" + l + "]";
    ASSERT_EQ(got.size(), want.size()) << all;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << i;
    j->rel_ref("test");
}

TEST_F(HistoryFileTest, FailureSwitchesJobAccountingOffAndLinksAreNotFollowed)
{
    LogCapture log(0);
    KvJob* j = makeJob(3, 2);
    {
        JobHistoryFile h((dir + "/missing/history").c_str());
        EXPECT_EQ(h.fd(), -1);
        h.append(stepOf(j, 0));
        EXPECT_EQ(d->accountingFlags.load() & 1, 0);
        EXPECT_EQ(d->accountingFlags.load() & 8, 8);
        EXPECT_EQ(stepOf(j, 0)->historyWritten, 0);
        EXPECT_EQ(log.count("Writing h.3[hist] to history file FAILED, errno = 2."), 1);
    }
    std::string target = dir + "/target";
    std::ofstream(target) << "";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    d->accountingFlags = 1;
    {
        JobHistoryFile h(path.c_str());
        h.append(stepOf(j, 1));
        EXPECT_EQ(d->accountingFlags.load() & 1, 0);
    }
    EXPECT_EQ(read_file(target), "");
    j->rel_ref("test");
}

// The retrieval bracket: an empty file answers -1, one with records 1 and
// is emptied on request; a path that cannot be opened answers -2.
TEST_F(HistoryFileTest, RetrievalSeesEmptyAndFullFilesAndTruncates)
{
    KvJob* j = makeJob(4, 1);
    JobHistoryFile h(path.c_str());
    EXPECT_EQ(h.init(), -1);
    h.complete(0);
    h.append(stepOf(j, 0));
    EXPECT_EQ(h.init(), 1);
    h.complete(1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    JobHistoryFile none((dir + "/missing/history").c_str());
    EXPECT_EQ(none.init(), -2);
    none.complete(0);
    j->rel_ref("test");
}

// The size of a file, -1 when it is missing.
off_t file_size(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// GetHistory's answer by the requester's protocol: versions 7 to 69 and
// above 70 must acknowledge before the file is emptied, so with no
// acknowledgement every record stays; 70 and below 7 send none and the
// file is emptied after a good send. A requester that is not an
// administrator gets -3, one asking for the reservation history while that
// accounting is off -2; neither empties anything.
TEST_F(HistoryFileTest, RetrievalAnswersAndTruncatesByTheRequestersProtocol)
{
    KvJob* j = makeJob(6, 1);
    struct Row {
        int version, authorized, reservation;
        int code;
        bool emptied;
        const char* line;
    };
    const Row rows[] = {
        {69, 1, 0, 1, false, "GET_HISTORY: trunc = 0 ack = 0 RemoteVersion = 69"},
        {71, 1, 0, 1, false, "GET_HISTORY: trunc = 0 ack = 0 RemoteVersion = 71"},
        {70, 1, 0, 1, true, "GET_HISTORY: trunc = 1 ack = 0 RemoteVersion = 70"},
        {6, 1, 0, 1, true, "GET_HISTORY: trunc = 1 ack = 0 RemoteVersion = 6"},
        {71, 0, 0, -3, false, "GET_HISTORY:  User is not authorized."},
        {71, 1, 1, -2, false, "GET_HISTORY:  No history file available."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        unlink(path.c_str());
        d->accountingFlags = 1;
        d->makeHistoryFiles();
        stepOf(j, 0)->historyWritten = 0;
        JobHistoryFile(path.c_str()).append(stepOf(j, 0));
        const off_t full = file_size(path);
        ASSERT_GT(full, 0);
        datum out{nullptr, 0};
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        {
            KwStream s(&out, XDR_DECODE);
            s.setPeerVersion(r.version);
            d->historyRetrieval(s, nullptr, r.reservation, r.authorized);
        }
        ASSERT_GT(out.dsize, 0);
        KwStream dec(&out, XDR_DECODE);
        int code = 99;
        EXPECT_TRUE(dec.route(code));
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(file_size(path), r.emptied ? 0 : full);
        EXPECT_EQ(log.count(r.line), 1);
        free(out.dptr);
    }
    j->rel_ref("test");
}

// The state letter of a thread of this process ('S' while it sleeps on a
// lock), 0 when it cannot be read.
char thread_state(pid_t tid)
{
    _ProcInfo s;
    return read_stat("/proc/self/task/" + std::to_string(tid) + "/stat", s) ? s.state : 0;
}

// A step that ends while a retrieval holds the file waits for it and lands
// after the truncation, so the next retrieval collects it: neither lost with
// the records sent nor written into the file being sent.
TEST_F(HistoryFileTest, AStepEndingDuringARetrievalLandsInTheNextOne)
{
    KvJob* j = makeJob(5, 2);
    JobHistoryFile h(path.c_str());
    h.append(stepOf(j, 0));
    const off_t sentSize = file_size(path);
    ASSERT_EQ(h.init(), 1);

    std::atomic<pid_t> tid{0};
    std::thread ender([&] {
        tid = gettid();
        h.append(stepOf(j, 1));
    });
    // Bounded: the appending thread is asleep on the retrieval's lock.
    EXPECT_TRUE(wait_for([&] { return tid.load() != 0 && thread_state(tid.load()) == 'S'; }, 5000));
    EXPECT_EQ(file_size(path), sentSize);
    h.complete(1);
    ender.join();
    EXPECT_EQ(recordSteps(), (std::vector<std::string>{"h.5.1"}));
    EXPECT_EQ(h.init(), 1);
    h.complete(1);
    EXPECT_EQ(file_size(path), 0);
    j->rel_ref("test");
}

// One text per pending occurrence, each a whole record of its own; of a
// recurring reservation, the entry of its live occurrence is that
// occurrence's own text.
TEST_F(HistoryFileTest, ReservationHistoryWritesOneTextPerPendingOccurrence)
{
    Reservation* r = new Reservation();
    r->get_ref("test");
    r->id = "h.7.r";
    r->owner = "ivan";
    struct {
        std::vector<int> pending;
        int live;  // the live occurrence's number; 0: one-time
        std::vector<std::string> texts;
    } cases[] = {{{-1}, 0, {"h.7.r ivan -1"}},
                 {{4, 5}, 0, {"h.7.r ivan 4", "h.7.r ivan 5"}},
                 {{4, 5}, 5, {"h.7.r ivan 4", "h.7.r.5 olga 5"}},
                 {{4, 5}, 6, {"h.7.r ivan 4", "h.7.r ivan 5"}}};
    std::string rpath = dir + "/reservation_history";
    for (auto& c : cases) {
        unlink(rpath.c_str());
        r->historyPendingOccurrences = c.pending;
        r->recurringSchedule = RecurringSchedule();
        r->setFirstOccurrence(nullptr);
        if (c.live) {
            r->recurringSchedule.set(string("0 10 * * 1-5"), 1704067200);
            Reservation* o = new Reservation();
            o->setData(r);
            o->isOccurrence = 1;
            o->id = ("h.7.r." + std::to_string(c.live)).c_str();
            o->owner = "olga";
            r->setFirstOccurrence(o);
        }
        ReservationHistoryFile h(rpath.c_str());
        h.append(r);
        HistoryRecordReader rd;
        ASSERT_EQ(rd.open(rpath.c_str()), 0);
        HistoryRecord rec;
        std::vector<std::string> seen;
        auto field = [](const std::string& text, const std::string& name) {
            size_t at = text.find("\n" + name + ": ");
            if (at == std::string::npos && text.compare(0, name.size() + 2, name + ": ") == 0) at = 0;
            else if (at != std::string::npos) at++;
            if (at == std::string::npos) return std::string("?");
            at += name.size() + 2;
            return text.substr(at, text.find('\n', at) - at);
        };
        while (rd.next(rec) == 1) {
            EXPECT_EQ(rec.mark, static_cast<unsigned>(HISTORY_RESERVATION_MARK));
            std::string text(rec.body, rec.length);
            seen.push_back(field(text, "Reservation") + " " + field(text, "Owner") + " " +
                           field(text, "Occurrence"));
        }
        EXPECT_EQ(seen, c.texts) << "live " << c.live;
    }
    r->setFirstOccurrence(nullptr);
    r->recurringSchedule = RecurringSchedule();
    // Unwritable: reservation accounting goes off, job accounting stays.
    ReservationHistoryFile bad((dir + "/missing/r").c_str());
    bad.append(r);
    EXPECT_EQ(d->accountingFlags.load() & 8, 0);
    EXPECT_EQ(d->accountingFlags.load() & 1, 1);
    r->rel_ref("test");
}

// Opening and closing a history file hold its lock for write, traced under
// the lock flag with the file's own lock name.
TEST_F(HistoryFileTest, OpeningAndClosingTraceTheFileLock)
{
    struct {
        const char* cls;
        const char* lock;
    } cases[] = {{"JobHistoryFile", "Job History File Lock"}, {"ReservationHistoryFile", "Reservation History File Lock"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.cls);
        LogCapture log(D_LOCKING);
        std::string path = dir + "/traced_" + c.cls;
        if (c.cls[0] == 'J') delete new JobHistoryFile(path.c_str());
        else delete new ReservationHistoryFile(path.c_str());
        const std::string cls(c.cls), lock(c.lock);
        for (const std::string& who : {cls + "::" + cls + "(String&)", cls + "::~" + cls + "()"}) {
            EXPECT_EQ(log.count("LOCK: (" + who + ") Attempting to lock " + lock + " for write.  Current state is "), 1)
                << who;
            EXPECT_EQ(log.count(who + " : Got " + lock + " write lock.  state = "), 1) << who;
            EXPECT_EQ(log.count("LOCK: (" + who + ") Releasing lock on " + lock + ".  state = "), 1) << who;
        }
    }
}

// A step that completed before the daemon stopped keeps its one record: the
// job ends after the restart without writing it again; a step that
// completes after the restart is written once.
TEST_F(HistoryFileTest, CompletedStepIsNotWrittenAgainAfterARestart)
{
    auto start = [&]() {
        delete d;
        d = new KvDaemon(1);
        d->accountingFlags = 1;
        d->setSpoolDirectory(dir.c_str());
        ASSERT_EQ(d->createJobQueue(), nullptr);
        d->makeHistoryFiles();
    };
    start();
    KvJob* j = makeJob(9, 2);
    KvStep* done = stepOf(j, 0);
    KvStep* running = stepOf(j, 1);
    running->changeState(Step::RUNNING);
    KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("hm0"));
    running->addMachine(*m)->state(Status::RUNNING);
    d->writeHistory(done);   // the record written when it completed
    j->jobqueue_key = 9;
    ASSERT_EQ(d->jobQueue->commitJob(*j), 0);
    j->rel_ref("test");
    EXPECT_EQ(recordSteps(), (std::vector<std::string>{"h.9.0"}));

    start();
    d->readJobQueue();
    ScheddStep* ss = d->findStep(string("h.9.1"), "test");
    ASSERT_NE(ss, nullptr);
    ss->Lock("test");
    Status* s = ss->step()->machineStatus(*m);
    ASSERT_NE(s, nullptr);
    s->state(Status::COMPLETED);
    d->updateJobStatus(ss, Status::COMPLETED, 0);
    ss->UnLock("test");
    ss->rel_stepRef("test");
    for (int i = 0; i < 500 && d->jobsEnded.load() == 0; i++) usleep(10000);
    EXPECT_EQ(d->jobsEnded.load(), 1);
    EXPECT_EQ(recordSteps(), (std::vector<std::string>{"h.9.0", "h.9.1"}));
    m->rel_ref("test");
}

}  // namespace

namespace {

// A step's record names its machine, the one record of that machine that
// every step run there shares; the start orders of the next steps decode
// the negotiator's copy of the machine into it while the records of the
// steps that ended are written. Every record must read back as its step's,
// naming the machine: a record torn by the start orders would not, and
// would be lost silently. The record holds the name alone, so reading it
// back leaves the machine as the last start order left it.
TEST_F(HistoryFileTest, RecordsStayWholeWhileStartOrdersRewriteTheirMachine)
{
    KvJob* j = makeJob(11, 1);
    KvStep* done = stepOf(j, 0);
    KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("busy-m"));
    ASSERT_NE(m, nullptr);
    done->addMachine(*m)->state(Status::COMPLETED);
    KvJob* other = makeJob(12, 1);
    KvStep* target = stepOf(other, 0);
    // The negotiator's copies of that machine: its step list grows with
    // every step started there.
    std::vector<datum> orders;
    KvJob* sender = makeJob(13, 1);
    KvStep* copy = stepOf(sender, 0);
    copy->addMachine(*m)->state(Status::PENDING);
    for (int k = 0; k < 64; k++) {
        m->append_step(string(("busy.step." + std::to_string(k) + ".0").c_str()));
        m->cpus = k + 1;
        datum d;
        ASSERT_EQ(encode_element_datum(copy, 0x32000000u, d), 0);
        orders.push_back(d);
    }
    std::atomic<int> stop{0};
    std::thread starter([&] {
        for (int i = 0; !stop.load() && i < 200000; i++) decode_element_datum(target, 0x32000000u, orders[i % orders.size()]);
    });
    {
        JobHistoryFile h(path.c_str());
        for (int i = 0; i < 300; i++) {
            done->historyWritten = 0;
            h.append(done);
        }
    }
    stop = 1;
    starter.join();
    std::vector<std::string> steps = recordSteps();
    EXPECT_EQ(steps.size(), 300u);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "h.11.0"), 300);
    // Each record reads back naming the machine, and reading them changes
    // nothing of the machine.
    const int cpus = m->cpus;
    const int listed = m->stepList.size();
    HistoryRecordReader r;
    ASSERT_EQ(r.open(path.c_str()), 0);
    HistoryRecord rec;
    int named = 0;
    while (r.next(rec) == 1) {
        Job* hj = kw_history_decode_job(rec);
        if (hj == nullptr) continue;
        UiLink<JobStep>* cur = nullptr;
        Step* hs = hj->getFirstJobStep(cur);
        SimpleVector<string> names(0, 5);
        if (hs) hs->ranOnMachines(names);
        if (names.size() == 1 && strcmp(names[0].chars(), "busy-m") == 0) named++;
        hj->get_ref(nullptr);
        hj->rel_ref(nullptr);
    }
    EXPECT_EQ(named, 300);
    EXPECT_EQ(m->cpus, cpus);
    EXPECT_EQ(m->stepList.size(), listed);
    for (datum& d : orders) free(d.dptr);
    m->rel_ref("test");
    j->rel_ref("test");
    other->rel_ref("test");
    sender->rel_ref("test");
}

}  // namespace

namespace {

// A step that gets no record says why: one without its job, one written
// already, and every step while job accounting is off.
TEST_F(HistoryFileTest, AStepWithoutARecordIsLoggedWithTheReason)
{
    LogCapture log(0);
    KvJob* j = makeJob(14, 1);
    KvStep* st = stepOf(j, 0);
    KvStep* orphan = static_cast<KvStep*>(KvStep::createKvStep());
    orphan->get_ref("test");
    orphan->setId(string("h.15.0"));
    {
        JobHistoryFile h(path.c_str());
        h.append(st);
        h.append(st);
        h.append(orphan);
    }
    EXPECT_EQ(recordSteps(), (std::vector<std::string>{"h.14.0"}));
    EXPECT_EQ(log.count("The history record of step h.14.0 is written already"), 1);
    EXPECT_EQ(log.count("No history record is written for step h.15.0: the step has no job."), 1);

    d->configuredAccounting = 1;
    d->accountingFlags = 0;
    d->writeHistory(stepOf(j, 0));
    EXPECT_EQ(log.count("No history record is written for step h.14.0: job accounting is off."), 1);
    orphan->rel_ref("test");
    j->rel_ref("test");
}

}  // namespace
