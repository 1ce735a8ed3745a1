// What the tests of the job queue daemon's own state share: a daemon of the
// test's class with its spool and job queue in a fresh temporary directory,
// and the job of one restartable step the tests file in it.
#ifndef VORAX_TESTS_DAEMONS_SCHEDD_SPOOLED_DAEMON_FIXTURE_H
#define VORAX_TESTS_DAEMONS_SCHEDD_SPOOLED_DAEMON_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "daemon/kv_daemon.h"
#include "file_text.h"
#include "queue/kv_job.h"
#include "records/job/step_vars.h"
#include "step/kv_step.h"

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
