// A step's credential proxy: made on demand from its job's credential (a
// counted proxy without a child, said in the log), shared while the step
// has it, released with the step; a job without a credential gets none.
#include <gtest/gtest.h>

#include "kwapi/process/get_dce_process.h"
#include "log_capture.h"
#include "records/job/credential.h"
#include "spooled_daemon_fixture.h"

namespace {

class StepProxy : public schedd_test::SpooledDaemonTest<schedd_test::PlainDaemon> {
protected:
    StepProxy() : SpooledDaemonTest("vorax-step-proxy") {}
    schedd_test::FiledSteps steps;
};

TEST_F(StepProxy, MadeOnceFromTheCredentialAndReleasedWithTheStep)
{
    LogCapture log(D_ALWAYS);
    const int before = GetDceProcess::alive();
    ScheddStep* ss = steps.make(d, 1, {}, Step::IDLE, Status::NONE);
    ASSERT_NE(ss, nullptr);
    // No credential: no proxy.
    EXPECT_EQ(ss->startProxy(), -1);
    EXPECT_EQ(log.count("ScheddStep::startProxy failed to start proxy for job step h.1.0."), 1);
    EXPECT_EQ(GetDceProcess::alive(), before);

    Credential* cr = new Credential();
    cr->uname = "alice";
    steps.jobs[0]->credential(*cr);
    EXPECT_EQ(ss->startProxy(), 1);
    EXPECT_EQ(ss->startProxy(), 1);   // the step's own again
    EXPECT_EQ(GetDceProcess::alive(), before + 1);
    EXPECT_EQ(log.count("The credential proxy process of step h.1.0 is not available in this release."), 1);
    GetDceProcess* p = ss->proxy();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->display_ref(), 2);   // the step's and ours
    p->rel_ref("test");
    ss->proxy(nullptr);
    EXPECT_EQ(GetDceProcess::alive(), before);
    steps.release();
}

}  // namespace
