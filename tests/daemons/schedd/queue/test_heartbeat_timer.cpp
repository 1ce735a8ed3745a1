// The heartbeat to an interactive job's API process: how the interval
// follows the ticks, what a timer without a job or machine does, and how
// many refusals complete the job. The ticks are run by the test, the
// waits between attempts are skipped and the forced completion counted.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include "foundation/wire/connection_socket.h"
#include "log_capture.h"
#include "queue/heartbeat_timer.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/job/job.h"
#include "records/machine/kw_machine.h"
#include "kwapi/trans/trans_action.h"

namespace {

class CountingTimer : public HeartbeatTimer {
public:
    explicit CountingTimer(ScheddJob* j) : HeartbeatTimer(j) {}
    ~CountingTimer() override { update_interval(0); }
    void startForcedCompletion() override { forced++; }
    void delay(int seconds) override { waits.push_back(seconds); }
    int forced = 0;
    std::vector<int> waits;
};

// An interactive job submitted from host, its API process at port, in a
// job record (one reference for the caller).
ScheddJob* interactive_record(const char* host, int port)
{
    KvJob* job = static_cast<KvJob*>(KvJob::createKvJob());
    job->identifier = "h.1";
    job->jobType = Job::INTERACTIVE;
    job->apiPort = port;
    job->submitHostName = host;
    ScheddJob* rec = new ScheddJob(job);
    rec->get_ref("test");
    return rec;
}

// A listening port on the loopback address (fd through fd_out).
int listening_port(int* fdOut)
{
    string err;
    int port = 0;
    *fdOut = kw_tcp_listen("127.0.0.1", 0, 16, &port, err);
    return port;
}

// Takes and closes every connection to the listener while it lives.
class Acceptor {
public:
    explicit Acceptor(int fd) : fd(fd), worker([this] { run(); }) {}
    ~Acceptor()
    {
        done = true;
        worker.join();
        close(fd);
    }
    std::atomic<int> taken{0};

private:
    void run()
    {
        while (!done) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd, nullptr, nullptr);
            if (c >= 0) {
                close(c);
                taken++;
            }
        }
    }
    int fd;
    std::atomic<bool> done{false};
    std::thread worker;
};

TEST(HeartbeatTimer, TheIntervalGrowsAtTicksFifteenThirtyAndFortyTwoAndStopsAtTenMinutes)
{
    int fd = -1;
    int port = listening_port(&fd);
    ASSERT_GT(fd, 0);
    Acceptor api(fd);
    ScheddJob* rec = interactive_record("127.0.0.1", port);
    CountingTimer t(rec);
    ASSERT_EQ(std::string(t.jobId.chars()), "h.1");
    // Not started by the timer's thread: the ticks are the test's.
    t.interval = HeartbeatTimer::minutes(1);
    std::vector<int> seen;
    for (int tick = 1; tick <= 60; tick++) {
        t.IntervalAction();
        seen.push_back(t.interval.load());
    }
    for (int tick = 1; tick <= 60; tick++) {
        int minutes = tick < 14 ? 1 : tick < 29 ? 2 : tick < 41 ? 5 : 10;
        EXPECT_EQ(seen[tick - 1], HeartbeatTimer::minutes(minutes)) << "after tick " << tick;
    }
    EXPECT_EQ(t.forced, 0);
    EXPECT_TRUE(t.waits.empty());
    EXPECT_EQ(api.taken.load() > 0, true);
    rec->rel_ref("test");
}

TEST(HeartbeatTimer, RefusalsCompleteTheJobOnlyWhenAllThreeAttemptsOfATickFail)
{
    int fd = -1;
    int port = listening_port(&fd);
    ASSERT_GT(fd, 0);
    close(fd);   // nobody listens: every attempt is refused
    ScheddJob* rec = interactive_record("127.0.0.1", port);
    CountingTimer t(rec);
    t.interval = HeartbeatTimer::minutes(1);
    LogCapture log(D_ALWAYS | D_DAEMON);
    t.IntervalAction();
    EXPECT_EQ(t.waits, (std::vector<int>{1, 2}));
    EXPECT_EQ(t.forced, 1);
    EXPECT_EQ(log.count("Delaying 1 seconds and retrying"), 1);
    EXPECT_EQ(log.count("Delaying 2 seconds and retrying"), 1);
    EXPECT_EQ(log.count("HEARTBEAT: API Process not responding. Job h.1 submission time "), 1);
    // The timer goes on ticking; the next tick tries again from the start.
    t.IntervalAction();
    EXPECT_EQ(t.forced, 2);
    EXPECT_EQ(t.actionCount, 3);
    rec->rel_ref("test");
}

TEST(HeartbeatTimer, WithoutAJobOrItsMachineTheTimerOnlySlowsToAnHour)
{
    LogCapture log(D_ALWAYS);
    CountingTimer none(nullptr);
    EXPECT_EQ(log.count("heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place."), 1);
    // A submitting host that names no machine: the line of the record's
    // own timer, then of the test's.
    ScheddJob* rec = interactive_record("", 4000);
    CountingTimer unknown(rec);
    EXPECT_EQ(log.count("heartbeatAPI: Unable to obtain machine for . Heartbeating will not take place for job h.1."),
              2);
    for (CountingTimer* t : {&none, &unknown}) {
        EXPECT_TRUE(t->jobId.empty());
        t->interval = HeartbeatTimer::minutes(1);
        t->IntervalAction();
        EXPECT_EQ(t->interval.load(), 3600000);
        EXPECT_EQ(t->actionCount, 1);
        EXPECT_EQ(t->forced, 0);
        EXPECT_TRUE(t->waits.empty());
    }
    rec->rel_ref("test");
}

// A notice to an API process that is gone: given up at its first failure.
class GoneNotice : public OutboundTransAction {
public:
    explicit GoneNotice(std::atomic<int>* d) : OutboundTransAction(CMD_VimbreEvent, KW_SOCK_STREAM), done(d) {}
    ~GoneNotice() override { (*done)++; }
    void do_command() override {}
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    std::atomic<int>* done;
};

// The record of an interactive job takes its queue to the API process off
// the submitting machine when it goes; a batch job's record leaves the
// machine's queues alone.
TEST(HeartbeatTimer, TheJobRecordTakesItsApiQueueOffTheSubmittingMachine)
{
    int fd = -1;
    int port = listening_port(&fd);
    ASSERT_GT(fd, 0);
    close(fd);   // nobody listens: the notice is given up at once
    KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("127.0.0.1"));
    ASSERT_NE(m, nullptr);
    for (int interactive : {1, 0}) {
        std::atomic<int> done{0};
        ScheddJob* rec = interactive_record("127.0.0.1", port);
        if (!interactive) rec->job()->jobType = Job::BATCH;
        ASSERT_EQ(m->queueTransaction("API", port, new GoneNotice(&done), KW_SOCK_STREAM, 0), 1);
        for (int i = 0; i < 200 && done.load() == 0; i++) usleep(25000);
        ASSERT_EQ(done.load(), 1);
        rec->rel_ref("test");
        EXPECT_EQ(m->deleteQueue("API", port, KW_SOCK_STREAM), interactive ? 0 : 1) << interactive;
    }
    m->rel_ref("test");
}

}  // namespace
