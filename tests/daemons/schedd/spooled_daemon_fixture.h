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
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "fake_daemon.h"
#include "file_text.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "queue/kv_job.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

namespace schedd_test {

// A job "h.<n>" of the type given with one restartable step "h.<n>.0"
// (returned in step), referenced for the caller; not yet in any tree.
inline KvJob* restartable_job(int n, int jobType, Step*& step)
{
    KvJob* job = static_cast<KvJob*>(KvJob::createKvJob());
    job->jobNumber = n;
    job->jobqueue_key = n;
    job->identifier = ("h." + std::to_string(n)).c_str();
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

// A stand-in for the execution daemons and the negotiator on loopback: it
// records "<code> <step id>" for every transaction and answers `answer`
// (one int) and closes, but for the codes it is told are not answered,
// whose connection goes on.
class StepIdPeer {
public:
    explicit StepIdPeer(std::vector<int> unanswered = {})
        : quiet(std::move(unanswered)), peer([this](int code, KwStream& s, int* keep) -> Element* {
              string id;
              s.route(id);
              s.skiprecord();
              {
                  std::lock_guard<std::mutex> g(m);
                  got.push_back(std::to_string(code) + " " + id.chars());
              }
              if (std::find(quiet.begin(), quiet.end(), code) != quiet.end()) return nullptr;
              s.encode();
              int a = answer;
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

private:
    std::vector<int> quiet;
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
    const char* dirPrefix;
    std::string dir;
    Daemon* d = nullptr;
};

}  // namespace schedd_test

#endif
