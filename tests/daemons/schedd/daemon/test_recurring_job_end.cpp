// The end of a job bound to a recurring reservation: whether it runs again
// (its reservation held, recurring, with an occurrence before its
// expiration) or leaves the job queue; what runs again is Idle, counted
// so, with its executables kept; and its announcement to the negotiator,
// which binds its steps to the occurrence the negotiator answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "fake_daemon.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/spool/spool_file.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "queue/schedd_job.h"
#include "records/job/reservation.h"
#include "spooled_daemon_fixture.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/recurring_job_arrived_outbound_transaction.h"

namespace {

TEST(RecurringOccurrenceId, AllBeforeTheLastLetterRThenTheOccurrence)
{
    const struct {
        const char* id;
        int n;
        const char* expected;
    } rows[] = {
        {"host.12.r.3", 7, "host.12.r.7"},
        {"127.0.0.2.1.r", 2, "127.0.0.2.1.r.2"},
        {"127.0.0.2.1.r.10", 11, "127.0.0.2.1.r.11"},
        {"server.4", 9, "server.9"},   // the last r wins, suffix or not
        {"abc.1", 5, "r.5"},           // no r at all
        {"r.4", 6, "r.6"},             // only at the front
        {"", 0, "r.0"},
    };
    for (const auto& r : rows)
        EXPECT_STREQ(recurring_occurrence_id(string(r.id), r.n).chars(), r.expected) << r.id;
}

class RecurringJobEnd : public schedd_test::RecordingDaemonTest {
protected:
    RecurringJobEnd() : RecordingDaemonTest("vorax-recurring") {}
    void TearDown() override
    {
        for (auto& held : d->scheddReservationTree) held.second->rel_ref("test");
        d->scheddReservationTree.clear();
        RecordingDaemonTest::TearDown();
    }
    // A held reservation "h.1.r" of the daemon: recurring by the rule
    // given from now (one-time for an empty rule), expiring as given.
    Reservation* hold(const char* rule, int expiration)
    {
        Reservation* r = new Reservation();
        r->get_ref("test");
        r->id = "h.1.r";
        if (*rule) {
            EXPECT_EQ(r->recurringSchedule.set(string(rule), time(nullptr)), 0);
        }
        r->expiration = expiration;
        d->scheddReservationTree[r->id.chars()] = r;
        return r;
    }
    // A job of one completed step, recurring or not, bound as given, with
    // a job command file, an executable and a checkpoint file spooled.
    ScheddStep* endedStep(int n, int recurring, const char* reservation)
    {
        ScheddStep* ss = makeStep(n, {}, Step::COMPLETED, Status::COMPLETED);
        if (ss == nullptr) return nullptr;
        KvStep* st = ss->step();
        st->recurring = recurring;
        st->reservation_id = reservation;
        st->historyWritten = 1;
        ss->completionCounted = 1;
        ss->job()->incrementCompletedCount();
        ss->job()->job()->executables.insert(string("/bin/true"));
        for (const std::string& f : spoolFiles(n)) std::ofstream(f) << "x\n";
        return ss;
    }
    std::vector<std::string> spoolFiles(int n)
    {
        return {spoolJcfName(dir.c_str(), n).chars(), spoolExecName(dir.c_str(), n, 0).chars(),
                spoolCkptName(dir.c_str(), n, 0).chars()};
    }
    static bool exists(const std::string& f) { return access(f.c_str(), F_OK) == 0; }
};

// A job runs again only when its first step is recurring and the held
// reservation it names is recurring with a next occurrence that its
// expiration does not precede; every other job leaves the job queue with
// its spool files.
TEST_F(RecurringJobEnd, OnlyAJobOfAHeldRecurringReservationWithAFurtherOccurrenceRunsAgain)
{
    const char* daily = "0 10 * * *";
    RecurringSchedule s;
    ASSERT_EQ(s.set(string(daily), time(nullptr)), 0);
    const int next = static_cast<int>(s.nextOccurrence(time(nullptr) + 1));
    const struct {
        const char* what;
        int recurring;
        const char* rule;       // null: no reservation held
        int expiration;
        const char* boundTo;
        bool again;
    } rows[] = {
        {"not recurring", 0, daily, -1, "h.1.r.0", false},
        {"reservation not held", 1, nullptr, -1, "h.1.r.0", false},
        {"one-time reservation", 1, "", -1, "h.1.r", false},
        {"expires before the next occurrence", 1, daily, next - 1, "h.1.r.0", false},
        {"expires at the next occurrence", 1, daily, next, "h.1.r.3", true},
        {"never expires", 1, daily, -1, "h.1.r.0", true},
    };
    int n = 300;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        for (auto& held : d->scheddReservationTree) held.second->rel_ref("test");
        d->scheddReservationTree.clear();
        if (r.rule) hold(r.rule, r.expiration);
        ScheddStep* ss = endedStep(++n, r.recurring, r.boundTo);
        ASSERT_NE(ss, nullptr);
        ScheddJob* rec = ss->job();
        rec->get_ref("test");
        const std::string id = rec->id().chars();
        const int ended = d->jobsEnded.load();
        const KvDaemon::StepCounts before = d->stepCounts();
        LogCapture log(D_ALWAYS);
        d->stepsHaveTerminated(rec);
        const std::vector<std::string> files = spoolFiles(n);
        EXPECT_FALSE(exists(files[2]));   // checkpoint files go either way
        ScheddJob* found = d->findJob(string(id.c_str()));
        if (r.again) {
            ASSERT_NE(found, nullptr);
            schedd_job_release(found, "test");
            EXPECT_EQ(ss->step()->state(), Step::IDLE);
            EXPECT_EQ(d->stepCounts().completed, before.completed - 1);
            EXPECT_EQ(d->stepCounts().idle, before.idle + 1);
            EXPECT_EQ(ss->step()->historyWritten, 0);
            EXPECT_EQ(ss->completionCounted, 0);
            EXPECT_EQ(rec->completedCount(), 0);
            EXPECT_EQ(std::string(ss->step()->reservation_id.chars()), r.boundTo);
            EXPECT_TRUE(exists(files[0]) && exists(files[1]));
            // No negotiator is configured: the announcement is logged as
            // not queued.
            EXPECT_EQ(log.count("The next occurrence of job " + id + " could not be queued"), 1);
            EXPECT_EQ(d->jobsEnded.load(), ended);
            d->deleteJob(rec->job());
        } else {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(d->jobsEnded.load(), ended + 1);
            EXPECT_FALSE(exists(files[0]) || exists(files[1]));
        }
        schedd_job_release(rec, "test");
    }
}

// A stand-in negotiator that reads the job and answers the occurrence
// number and the acknowledgement; -100 for either: the connection closes
// before it.
class RecurringArrival : public RecurringJobEnd {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        RecurringJobEnd::SetUp();
    }
    // Sends the job of ss to a negotiator answering occurrence and ack;
    // the times the negotiator was sent it and the transaction's status.
    int announce(ScheddStep* ss, int occurrence, int ack, int* status, std::vector<std::string>* sentIds)
    {
        std::atomic<int> seen{0};
        FakeDaemon neg([&](int code, KwStream& s, int* keep) -> Element* {
            *keep = 0;
            if (code != CMD_RecurringJobArrived) return nullptr;
            seen++;
            Element* e = neg.takeRequest(s);
            if (occurrence == -100) return e;
            int o = occurrence, a = ack;
            xdr_int(s.xdr(), &o);
            if (ack != -100) xdr_int(s.xdr(), &a);
            s.endofrecord(TRUE);
            return e;
        });
        if (!neg.start()) return -1;
        RecurringJobArrivedOutboundTransaction* t = new RecurringJobArrivedOutboundTransaction(5, ss->job());
        t->get_ref("test");
        EXPECT_TRUE(schedd_test::send_to_negotiator(t, neg.port()));
        *status = t->status;
        t->rel_ref("test");
        for (const FakeDaemon::Request& r : neg.requests()) {
            Job* j = dynamic_cast<Job*>(r.record);
            UiLink<JobStep>* cur = nullptr;
            Step* first = j ? j->getFirstJobStep(cur) : nullptr;
            sentIds->push_back(first ? first->reservation_id.chars() : "?");
        }
        return seen.load();
    }
};

// The occurrence the negotiator answers becomes every step's reservation
// id, kept in the job store; -1 (no such reservation there) unbinds the
// steps as the negotiator did. Without an acknowledgement the job is sent
// six times, then given up with a reset of the negotiator link; every
// retry starts from the id the last one wrote.
TEST_F(RecurringArrival, TheAnsweredOccurrenceBindsEveryStepAndAMissingAnswerIsRetriedSixTimes)
{
    const struct {
        const char* what;
        int occurrence, ack;
        int sends;
        const char* boundTo;
        int stored;   // the id read back from the job store
    } rows[] = {
        {"occurrence 7", 7, 1, 1, "h.1.r.7", 1},
        {"unknown reservation", -1, 1, 1, "", 1},
        {"no acknowledgement", 4, -100, 6, "h.1.r.4", 1},
        {"no occurrence number", -100, 0, 6, "h.1.r.3", 0},
    };
    int n = 400;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ScheddStep* ss = endedStep(++n, 1, "h.1.r.3");
        ASSERT_NE(ss, nullptr);
        LogCapture log(D_ALWAYS);
        int status = -1;
        std::vector<std::string> sent;
        ASSERT_EQ(announce(ss, r.occurrence, r.ack, &status, &sent), r.sends);
        EXPECT_EQ(std::string(ss->step()->reservation_id.chars()), r.boundTo);
        // The first send carries the id the step ran with; a retry the one
        // the last attempt wrote.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), "h.1.r.3");
        EXPECT_EQ(sent.back(), r.sends > 1 ? r.boundTo : "h.1.r.3");
        if (r.sends > 1) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(log.count("tried to send to central manager 6 times. Giving up."), 1);
            EXPECT_EQ(log.count("Queuing ResetCMOutboundTransaction to central manager."), 1);
        } else {
            EXPECT_NE(status, 0);
            EXPECT_EQ(log.count("Giving up"), 0);
        }
        EXPECT_EQ(log.count("JobQueue update failed"), 0);
        if (r.stored) {
            // What the job store holds comes back into the step.
            ss->step()->reservation_id = "changed";
            ASSERT_EQ(d->jobQueue->fetch(*ss->step()), 1);
            EXPECT_EQ(std::string(ss->step()->reservation_id.chars()), r.boundTo);
        }
    }
}

}  // namespace
