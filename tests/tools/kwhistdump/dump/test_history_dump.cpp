// The history printer reads what the job queue daemon's writer appends:
// every step record with its owner, state, times and how it ended, the
// usage and accounting events of each of its dispatches, a filter by job
// or step, and damaged or torn files reported, not fatal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dump/history_dump.h"
#include "file_text.h"
#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "kwapi/spool/element_datum.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/machine/kw_machine.h"

namespace {

// The caller owns the job and deletes it. The number and host are set before createId, and
// together they give the identifier the tests look for: host node1.example.org and number 7 give
// node1.example.org.7, and step 1 of it node1.example.org.7.1.
Job* makeJob(int number, const char* owner, unsigned uid, int steps)
{
    Job* job = Job::createNew();
    job->jobNumber = number;
    job->name("nightly");
    job->scheddHost("node1.example.org");
    job->createId();
    Credential* c = new Credential();
    c->uname = owner;
    c->uid = uid;
    job->credential(*c);
    for (int i = 0; i < steps; i++) {
        Step* s = Step::createNew();
        s->number = i;
        s->name = (std::string("step") + std::to_string(i)).c_str();
        s->changeState(Step::COMPLETED);
        s->queue_date = 1700000000;
        s->dispatchTime = 1700000005;
        s->startTime = 1700000006;
        s->completionDate = 1700000010 + i;
        // A wait status keeps the exit code in its second byte, and a low byte of 0 means no
        // signal ended the process. Step 1 stores 3 << 8, which is 768, and the printer has to
        // turn that back into 3.
        s->completionCode = (3 * i) << 8;   // exit status 0, 3, ...
        job->addStep(s);
    }
    return job;
}

// The result of one run: what print returned, the full text of both streams, and the dump's own
// count of the records it showed.
struct Printed {
    int rc;
    std::string out, err;
    int shown;
};

// The printer writes to FILE streams, so each run gives it two temporary files and reads them back
// as strings. Each run also has its own HistoryDump, so no count carries over from an earlier one.
Printed run(const std::string& path, const HistoryDumpOptions& o)
{
    std::string outFile = make_temp_file("vorax-hd-out"), errFile = make_temp_file("vorax-hd-err");
    FILE* out = fopen(outFile.c_str(), "w");
    FILE* err = fopen(errFile.c_str(), "w");
    HistoryDump d(o);
    Printed p;
    p.rc = d.print(path.c_str(), out, err);
    p.shown = d.printed();
    // Both streams are closed before the files are read, because buffered text may reach a file
    // only at the close.
    fclose(out);
    fclose(err);
    p.out = read_file(outFile);
    p.err = read_file(errFile);
    unlink(outFile.c_str());
    unlink(errFile.c_str());
    return p;
}

// The file holds four records in this order: step 7.1, a reservation, step 8.0, step 7.0. Job 7 is
// written with its later step first, so a printer that sorted by job or step would fail the order
// test.
class HistoryDumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-hd");
        path = dir + "/history";
        Job* a = makeJob(7, "alice", 1234, 2);
        Job* b = makeJob(8, "bob", 1235, 1);
        HistoryRecordWriter w;
        ASSERT_EQ(w.open(path.c_str(), 0600), 0);
        // The last argument picks the step, so job 7 holds two steps but this adds one record,
        // that of 7.1.
        ASSERT_EQ(kw_history_append_job(w, *a, 1), 0);
        // The length 13 is that of the text without its terminating zero. This record is no step
        // record: the tests still expect three shown and nothing on the error stream.
        ASSERT_EQ(w.append(HISTORY_RESERVATION_MARK, "a reservation", 13), 0);
        ASSERT_EQ(kw_history_append_job(w, *b, 0), 0);
        ASSERT_EQ(kw_history_append_job(w, *a, 0), 0);
        delete a;
        delete b;
    }
    // The negation uses the result of system, which a plain cast to void does not do for compilers
    // that warn about ignored results.
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir, path;
};

TEST_F(HistoryDumpTest, BlocksShowEveryStepRecordInFileOrder)
{
    Printed p = run(path, {});
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.shown, 3);
    EXPECT_EQ(p.err, "");
    size_t first = p.out.find("node1.example.org.7.1"), second = p.out.find("node1.example.org.8.0"),
           third = p.out.find("node1.example.org.7.0");
    // The positions are checked against npos before they are compared: npos is the largest size_t,
    // so a missing third identifier would otherwise pass as coming after the second.
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(p.out.find("Owner:      alice (uid 1234)"), std::string::npos);
    EXPECT_NE(p.out.find("Ended with: exit status 3"), std::string::npos);
    // Steps 7.0 and 8.0 both have number 0 and so exit status 0; the single status 3 above is that
    // of 7.1.
    EXPECT_EQ(occurrences(p.out, "Ended with: exit status 0"), 2);
    EXPECT_EQ(occurrences(p.out, "State:      Completed"), 3) << p.out;
}

// One line per record, selected by job or by step identifier.
TEST_F(HistoryDumpTest, OneLineRecordsAndFilters)
{
    // The job identifier selects both records of job 7, the step identifier one of them, and a job
    // that is not in the file none. Selecting nothing is no error: rc stays 0.
    struct Case {
        const char* only;
        int lines;
        const char* needle;
    } cases[] = {
        {"", 3, "owner=bob"},
        {"node1.example.org.7", 2, "step=node1.example.org.7.1"},
        {"node1.example.org.7.0", 1, "completion_code=0 events=-\n"},
        {"node1.example.org.9", 0, ""},
    };
    for (const Case& c : cases) {
        HistoryDumpOptions o;
        o.only = c.only;
        o.oneLine = true;
        Printed p = run(path, o);
        EXPECT_EQ(p.rc, 0) << c.only;
        // Counting newlines as well as "offset=" shows that the output is the records alone, one
        // line each, with no heading or total around them.
        EXPECT_EQ(occurrences(p.out, "\n"), c.lines) << c.only << "\n" << p.out;
        EXPECT_EQ(occurrences(p.out, "offset="), c.lines) << c.only;
        EXPECT_NE(p.out.find(c.needle), std::string::npos) << c.only << "\n" << p.out;
    }
}

// A torn tail (a crash during an append) and a missing file.
TEST_F(HistoryDumpTest, TornTailIsReportedAndMissingFileFails)
{
    // O_APPEND puts the torn bytes behind the four whole records, so all three step records must
    // still be printed and counted before the damage is met.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const unsigned char torn[] = {0x80, 0x00, 0x01, 0x00, 'V', 'H'};
    ASSERT_EQ(write(fd, torn, sizeof torn), (ssize_t)sizeof torn);
    close(fd);
    Printed p = run(path, {});
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.shown, 3);
    EXPECT_NE(p.err.find("ends in an incomplete record"), std::string::npos) << p.err;

    Printed missing = run(dir + "/none", {});
    // A missing file gives 1, where the torn one above gave 0, so a caller can tell a file that
    // was not read at all from one read up to its damage.
    EXPECT_EQ(missing.rc, 1);
    EXPECT_EQ(missing.shown, 0);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
}

// Each dispatch of a step shows its machine, its usage and its events, in
// the record's order (a machine the step left first): a block line per
// dispatch and per event, one "events" field in a one-line record; a step
// without any dispatch shows "-".
TEST(HistoryDump, EachDispatchShowsItsMachineUsageAndEvents)
{
    std::string dir = make_temp_dir("vorax-hd-usage"), path = dir + "/history";
    Job* job = makeJob(9, "carol", 1236, 2);
    UiLink<JobStep>* cur = nullptr;
    Step* s = job->getFirstJobStep(cur);
    // Adds one dispatch to step 9.0 on the named machine. All its events get the same time, so the
    // order in which they are printed can come only from the record and not from their times.
    auto dispatch = [&](const char* machine, std::vector<const char*> events, int utime) {
        DispatchUsage* d = DispatchUsage::make();
        d->stepUsage.utime_sec = utime;
        // The microseconds are printed as the fraction: 3 s and 250000 microseconds show as
        // 3.250000 s. The system time is not set and shows as 0.000000 s.
        d->stepUsage.utime_usec = 250000;
        for (const char* e : events) d->update_event(1, e, 1700000100);
        s->addMachineUsage(machine)->addDispatchUsage(d);
    };
    dispatch("m2", {"started", "checkpoint_start", "checkpoint_end", "vacated"}, 3);
    dispatch("m3", {"started", "completed"}, 7);
    HistoryRecordWriter w;
    ASSERT_EQ(w.open(path.c_str(), 0600), 0);
    ASSERT_EQ(kw_history_append_job(w, *job, 0), 0);
    // Step 9.1 was given no dispatch, so its record is the one that must show "events=-".
    ASSERT_EQ(kw_history_append_job(w, *job, 1), 0);
    delete job;

    Printed block = run(path, {});
    EXPECT_EQ(block.rc, 0);
    // The text searched for runs over a line end, so the first event has to stand directly below
    // the line of its own dispatch. It stops before the time, whose form is not tested here.
    const size_t left = block.out.find("  Machine:    m2, dispatch 1: user 3.250000 s, system 0.000000 s\n"
                                       "    Event:    started at "),
                 ended = block.out.find("  Machine:    m3, dispatch 1: user 7.250000 s");
    ASSERT_NE(left, std::string::npos) << block.out;
    ASSERT_NE(ended, std::string::npos) << block.out;
    EXPECT_LT(left, ended);
    // This needs no check against npos: a missing event gives the largest size_t, which is not
    // less than the position of m3.
    EXPECT_LT(block.out.find("    Event:    checkpoint_end at "), ended) << block.out;
    // Four events on m2 and two on m3 make six.
    EXPECT_EQ(occurrences(block.out, "    Event:    "), 6) << block.out;

    HistoryDumpOptions o;
    o.oneLine = true;
    Printed line = run(path, o);
    // Commas part the events of a dispatch and a semicolon parts the dispatches. The newline in
    // the text makes this the last field of the line.
    EXPECT_NE(line.out.find(" events=m2:started,checkpoint_start,checkpoint_end,vacated;m3:started,completed\n"),
              std::string::npos)
        << line.out;
    EXPECT_NE(line.out.find("step=node1.example.org.9.1 "), std::string::npos) << line.out;
    EXPECT_NE(line.out.find(" events=-\n"), std::string::npos) << line.out;
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

// A record of an older writer carries the machine-status list instead of
// the usage per machine: each machine's status gives its one dispatch.
TEST(HistoryDump, ARecordOfAnOlderWriterShowsTheUsageItsStatusesHeld)
{
    std::string dir = make_temp_dir("vorax-hd-older"), path = dir + "/history";
    Job* job = makeJob(10, "dave", 1237, 1);
    UiLink<JobStep>* cur = nullptr;
    Step* s = job->getFirstJobStep(cur);
    KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("old1.example.org"));
    ASSERT_NE(m, nullptr);
    // Here the usage hangs on the machine's status, set through dispatchUsage below, and not on a
    // usage per machine as addMachineUsage makes it in the test above.
    Status* st = s->addMachine(*m);
    st->state(Status::COMPLETED);
    DispatchUsage* d = DispatchUsage::make();
    d->stepUsage.utime_sec = 5;
    d->update_event(1, "started", 1700000100);
    d->update_event(1, "completed", 1700000200);
    st->dispatchUsage(d);
    // The form the older writer wrote: the machine-status list, no usage
    // per machine.
    datum older;
    ASSERT_EQ(encode_element_datum(job, 0, older), 0);
    HistoryRecordWriter w;
    ASSERT_EQ(w.open(path.c_str(), 0600), 0);
    // The encoded job is appended under the job mark directly, since kw_history_append_job would
    // choose the form itself. The buffer stays the test's and is freed after the append.
    ASSERT_EQ(w.append(HISTORY_JOB_MARK, older.dptr, static_cast<size_t>(older.dsize)), 0);
    free(older.dptr);
    delete job;
    // The machine is counted by reference and is not the job's to delete, so it is released
    // separately, once the job with the status that names it is gone.
    m->rel_ref(nullptr);

    Printed block = run(path, {});
    EXPECT_EQ(block.rc, 0) << block.err;
    EXPECT_NE(block.out.find("  Machine:    old1.example.org, dispatch 1: user 5.000000 s"), std::string::npos)
        << block.out;
    EXPECT_EQ(occurrences(block.out, "    Event:    "), 2) << block.out;
    HistoryDumpOptions o;
    o.oneLine = true;
    Printed line = run(path, o);
    EXPECT_NE(line.out.find(" events=old1.example.org:started,completed\n"), std::string::npos) << line.out;
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
