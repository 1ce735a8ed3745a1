// What the tests of the job queue daemon's own state share: a daemon of the
// test's class with its spool and job queue in a fresh temporary directory,
// the job of one restartable step the tests file in it, the steps a test
// files on named machines, the queues' retry settings of a test and a
// stand-in peer that takes the daemon's orders and reports about steps.
#ifndef VORAX_TESTS_DAEMONS_SCHEDD_SPOOLED_DAEMON_FIXTURE_H
#define VORAX_TESTS_DAEMONS_SCHEDD_SPOOLED_DAEMON_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "fake_daemon.h"
#include "file_text.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "queue/kv_job.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

namespace schedd_test {

// A job "<host>.<n>" of the type given with one restartable step
// "<host>.<n>.0" (returned in step), referenced for the caller; not yet in
// any tree.
inline KvJob* restartable_job(int n, int jobType, Step*& step, const std::string& host = "h")
{
    KvJob* job = static_cast<KvJob*>(KvJob::createKvJob());
    job->jobNumber = n;
    job->jobqueue_key = n;
    job->identifier = (host + "." + std::to_string(n)).c_str();
    job->jobType = jobType;
    Step* st = KvStep::createKvStep();
    st->number = 0;
    st->setId(string((std::string(job->identifier.chars()) + ".0").c_str()));
    StepVars* v = StepVars::make();
    v->flags = StepVars::RESTART;
    st->stepVars(v);
    job->addStep(st);
    job->get_ref("test");
    step = st;
    return job;
}

// The job of restartable_job with `steps` steps in all ("<host>.<n>.0" ..),
// every one of them a scale-across step.
inline KvJob* scale_across_job(int n, int steps)
{
    Step* first = nullptr;
    KvJob* job = restartable_job(n, Job::BATCH, first);
    for (int i = 1; i < steps; i++) {
        Step* st = KvStep::createKvStep();
        st->number = i;
        st->setId(string((std::string(job->identifier.chars()) + "." + std::to_string(i)).c_str()));
        st->stepVars(StepVars::make());
        job->addStep(st);
    }
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* js = job->stepList.steps.next(cur); js; js = job->stepList.steps.next(cur))
        dynamic_cast<KvStep*>(js)->stepVars()->flags |= StepVars::SCALE_ACROSS;
    return job;
}

// The steps a test files in a daemon, each the one step of a job "h.<n>",
// with the references that keep them; release lets go of all of them.
struct FiledSteps {
    // The step on the named machines (of that oldest protocol version), in
    // the trees, filed in `state` and moved on every machine to `status`
    // (so filed on the machines where that status is a queued one); the
    // step record is referenced (not locked). Null when it is not found.
    ScheddStep* make(KvDaemon* d, int n, const std::vector<std::string>& on, int state, int status,
                     int oldestVersion = 0)
    {
        Step* st = nullptr;
        KvJob* job = restartable_job(n, Job::BATCH, st);
        jobs.push_back(job);
        std::vector<KwMachine*> ms;
        for (const std::string& name : on) {
            ms.push_back(dynamic_cast<KwMachine*>(Machine::get_machine(name.c_str())));
            machines.push_back(ms.back());
            st->addMachine(*ms.back());
        }
        st->oldestVersion = oldestVersion;
        EXPECT_EQ(d->insertJob(job, 0), 0);
        ScheddStep* ss = d->findStep(st->id(), "test");
        if (ss == nullptr) return nullptr;
        held.push_back(ss);
        ss->Lock("test");
        if (state != Step::IDLE) d->requeueStep(ss, state);
        // Moved through the filing, so the step is filed on the machines
        // where `status` is a queued one; the status is then set as asked
        // even where the filing clears it.
        for (int i = 0; i < static_cast<int>(ms.size()); i++) {
            ss->requeueStep(i, status);
            st->machineStatus(*ms[i])->state(status);
        }
        ss->UnLock("test");
        return ss;
    }
    void release()
    {
        for (ScheddStep* ss : held) ss->rel_stepRef("test");
        for (KwMachine* m : machines) m->rel_ref("test");
        for (KvJob* j : jobs) j->rel_ref("test");
        held.clear();
        machines.clear();
        jobs.clear();
    }
    std::vector<KvJob*> jobs;
    std::vector<KwMachine*> machines;
    std::vector<ScheddStep*> held;
};

// The queues' retry limit, back-off and connect time-out for a test; the
// defaults come back when it goes.
struct QueueDefaults {
    QueueDefaults(int retries, int firstMs, int maxMs)
    {
        MachineQueue::setDefaultRetry(retries, firstMs, maxMs);
        MachineQueue::setDefaultConnectTimeout(2000);
    }
    ~QueueDefaults()
    {
        MachineQueue::setDefaultRetry(MachineQueue::DEFAULT_RETRY_LIMIT, MachineQueue::DEFAULT_BACKOFF_INITIAL_MS,
                                      MachineQueue::DEFAULT_BACKOFF_MAX_MS);
        MachineQueue::setDefaultConnectTimeout(MachineQueue::DEFAULT_CONNECT_TIMEOUT_MS);
    }
};

// One request over a memory stream: what `write` puts in the record is
// handed to `run` (the daemon's handler); the int answered, -1000 when
// nothing was.
inline int int_answer_of(const std::function<void(KwStream&)>& write, const std::function<void(KwStream&)>& run)
{
    datum in{nullptr, 0};
    {
        KwStream enc(&in, XDR_ENCODE);
        write(enc);
        EXPECT_TRUE(enc.endofrecord(TRUE));
    }
    const int sent = in.dsize;
    {
        KwStream dec(&in, XDR_DECODE);
        run(dec);
    }
    int answer = -1000;
    if (in.dsize > sent) {
        datum reply{in.dptr + sent, in.dsize - sent};
        KwStream back(&reply, XDR_DECODE);
        back.route(answer);
    }
    free(in.dptr);
    return answer;
}

// Sends t to the negotiator stand-in listening on port of loopback through
// a stream queue of its own (retries quick and many), which it drains and
// shuts down; false when it did not drain.
inline bool send_to_negotiator(OutboundTransAction* t, int port)
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, "cm", "127.0.0.1", port);
    q.setRetryLimit(20);
    q.setBackoff(5, 10);
    Machine* m = Machine::get_machine("cm");
    q.enQueue(t, m);
    bool drained = q.drain(20000);
    q.shutdown();
    if (m) m->rel_ref("test");
    return drained;
}

// A stand-in for the execution daemons and the negotiator on loopback: it
// records "<code> <step id>" for every transaction (for the codes it is
// told carry one, "<code> <step id> <dispatch time>", the int after the
// id) and answers one int and closes, but for the codes it is told are not
// answered, whose connection goes on. The answers are those of `script`
// for the first transactions, then `answer`.
class StepIdPeer {
public:
    explicit StepIdPeer(std::vector<int> unanswered = {}, std::vector<int> timed = {})
        : quiet(std::move(unanswered)), withTime(std::move(timed)),
          peer([this](int code, KwStream& s, int* keep) -> Element* {
              string id;
              s.route(id);
              std::string seen = std::to_string(code) + " " + id.chars();
              if (std::find(withTime.begin(), withTime.end(), code) != withTime.end()) {
                  int dispatch = -1;
                  s.route(dispatch);
                  seen += " " + std::to_string(dispatch);
              }
              s.skiprecord();
              int a = answer;
              {
                  std::lock_guard<std::mutex> g(m);
                  got.push_back(seen);
                  if (got.size() <= script.size()) a = script[got.size() - 1];
              }
              if (std::find(quiet.begin(), quiet.end(), code) != quiet.end()) return nullptr;
              s.encode();
              s.route(a);
              s.endofrecord(TRUE);
              *keep = 0;
              return nullptr;
          })
    {
    }
    bool start() { return peer.start(); }
    int port() const { return peer.port(); }
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> g(m);
        return got;
    }
    int count(const std::string& what)
    {
        std::vector<std::string> r = received();
        return static_cast<int>(std::count(r.begin(), r.end(), what));
    }
    std::atomic<int> answer{1};
    // Set before the peer is sent anything.
    std::vector<int> script;

private:
    std::vector<int> quiet;
    std::vector<int> withTime;
    std::mutex m;
    std::vector<std::string> got;
    FakeDaemon peer;
};

// The daemon as it runs, made with no arguments.
class PlainDaemon : public KvDaemon {
public:
    PlainDaemon() : KvDaemon(1) {}
};

// A test with a daemon of class Daemon (a KvDaemon made with no arguments)
// whose spool directory and job queue are in a temporary directory named
// from prefix; the daemon, then the directory, go when the test ends.
template <class Daemon>
class SpooledDaemonTest : public ::testing::Test {
protected:
    explicit SpooledDaemonTest(const char* prefix) : dirPrefix(prefix) {}
    void SetUp() override
    {
        dir = make_temp_dir(dirPrefix);
        d = new Daemon();
        d->setSpoolDirectory(dir.c_str());
        ASSERT_EQ(d->createJobQueue(), nullptr);
    }
    void TearDown() override
    {
        delete d;
        d = nullptr;
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // Loads a configuration whose administration file holds admin (its
    // stanzas), with this daemon's host as the process's host; true when
    // loaded.
    bool loadAdmin(const std::string& admin)
    {
        ConfigStore& c = ConfigStore::instance();
        c.set_host_name(d->hostName());
        const std::string file = dir + "/admin";
        return write_whole(file, admin, 0644) &&
               write_whole(dir + "/Vorax_config", "ADMIN_FILE = " + file + "\n", 0644) &&
               c.load((dir + "/Vorax_config").c_str()) == 1;
    }
    const char* dirPrefix;
    std::string dir;
    Daemon* d = nullptr;
};

// A daemon whose job commands down the tree, reports to the negotiator and
// notices to the user stay in the process: the orders are recorded as
// "<command>@<machine>", the negotiator's step reports as the state told
// (-1: a rejection), its other transactions kept unsent.
class RecordingDaemon : public KvDaemon {
public:
    RecordingDaemon() : KvDaemon(1) {}
    ~RecordingDaemon() override { waitForBackground(); }
    // The daemon's own threads (a hierarchical order's failure report
    // among them) have ended.
    void settle() { waitForBackground(); }
    void sendHierJobCmd(const string&, int command, const SimpleVector<string>& machines, const SimpleVector<string>*, int) override
    {
        std::lock_guard<std::mutex> g(m);
        for (int i = 0; i < machines.size(); i++) orders.push_back(std::to_string(command) + "@" + machines[i].chars());
    }
    void hierarchicalJobStart(ScheddStep*, KvStep*, const SimpleVector<string>&, int, KwMCluster*) override {}
    void tellCM(ScheddStep*, int state, int) override
    {
        std::lock_guard<std::mutex> g(m);
        reports.push_back(state);
    }
    void tellCM(ScheddStep*, const string&, int) override
    {
        std::lock_guard<std::mutex> g(m);
        reports.push_back(-1);   // a rejection
    }
    void notifyUser(ScheddStep*, int, int) override {}
    // With sendsBeforeNoThread n >= 0, the background sends after the
    // next n find no thread (the communique is dropped), as when none
    // can be started.
    int sendInBackground(HierarchicalCommunique* hc) override
    {
        int left = sendsBeforeNoThread.load();
        while (left > 0 && !sendsBeforeNoThread.compare_exchange_weak(left, left - 1)) {
        }
        if (left == 0) {
            delete hc;
            return 0;
        }
        return KvDaemon::sendInBackground(hc);
    }
    std::atomic<int> sendsBeforeNoThread{-1};
    void queueNegotiator(OutboundTransAction* t) override
    {
        std::lock_guard<std::mutex> g(m);
        toNegotiator.push_back(t);
    }
    std::vector<OutboundTransAction*> toNegotiator;
    std::vector<int> reportsSeen()
    {
        std::lock_guard<std::mutex> g(m);
        return reports;
    }
    std::mutex m;
    std::vector<std::string> orders;
    std::vector<int> reports;
};

// A test with a RecordingDaemon and the steps it files in it; when it ends
// the daemon's threads are waited for and what it kept for the negotiator
// let go before the steps are.
class RecordingDaemonTest : public SpooledDaemonTest<RecordingDaemon> {
protected:
    explicit RecordingDaemonTest(const char* prefix) : SpooledDaemonTest(prefix) {}
    void TearDown() override
    {
        // Nothing the daemon still sends may reach a step the test lets go.
        if (d) d->settle();
        if (d)
            for (OutboundTransAction* t : d->toNegotiator) {
                t->get_ref("test");
                t->rel_ref("test");
            }
        filed.release();
        SpooledDaemonTest::TearDown();
    }
    // A job "h.<n>" of one restartable step on the named machines, in the
    // trees, its step filed in `state` and moved on every machine to
    // `status` (so filed on the machines where that status is a queued
    // one); the step record is referenced (not locked).
    ScheddStep* makeStep(int n, const std::vector<std::string>& on, int state, int status)
    {
        return filed.make(d, n, on, state, status);
    }
    // The step, whose one queued order q holds blocked, is filed Idle: the
    // order is purged with the step's queued work; then q goes on and ends
    // with nothing left.
    void fileIdleWhileQueued(ScheddStep* ss, MachineQueue* q)
    {
        EXPECT_EQ(ss->activeTransactionCount(), 1);
        ss->Lock("test");
        d->requeueStep(ss, Step::IDLE);
        ss->UnLock("test");
        EXPECT_EQ(ss->activeTransactionCount(), 0);
        q->unBlockQueue();
        EXPECT_TRUE(q->drain(5000));
    }
    FiledSteps filed;
    std::vector<KvJob*>& jobs = filed.jobs;
    std::vector<KwMachine*>& machines = filed.machines;
    std::vector<ScheddStep*>& held = filed.held;
};

}  // namespace schedd_test

#endif
