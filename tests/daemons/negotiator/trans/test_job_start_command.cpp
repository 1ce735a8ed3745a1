// The start orders of a step as the job queue daemon reads them: the step
// id, then for a scale-across start the clusters (110) or this cluster's
// name and the dispatch time (109), then the step.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "log_capture.h"
#include "cm/cm.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "trans/outbound_step_trans_action.h"

namespace {

// The object is made at the first call and shared by every later one; it is never deleted, so its
// destructor does not run at exit.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

class JobStartWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called for its effect alone: the daemon object exists before the job and step are made.
        daemon_object();
        job = new cmJob("sa.host.4");
        job->get_ref("test");
        step = new cmStep("sa.host.4.0");
        step->get_ref("test");
        step->stepVars(new StepVars());
        job->addStep(step);
        // A recognisable value that the cases look for in the decoded step and, for 109, also as
        // the integer sent ahead of it.
        step->dispatchTime = 4242;
        step->changeState(Step::PENDING);
    }
    void TearDown() override
    {
        step->rel_ref("test");
        job->rel_ref("test");
    }
    // Sends the order of that code; the stream the job queue daemon reads,
    // after the step id (checked).
    KwStream* send(int code, Vector<string>* clusters)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        {
            // The acknowledgement is written before the order goes out. Everything runs on one
            // thread, so do_command() must find its answer already waiting in the socket or it
            // would block. The dup leaves fds[0] itself for the reading stream below.
            KwStream ack(new FileDesc(dup(fds[0])), XDR_ENCODE);
            int one = 1;
            EXPECT_TRUE(ack.route(one));
            EXPECT_TRUE(ack.endofrecord(TRUE));
        }
        {
            KwStream out(new FileDesc(fds[1]), XDR_ENCODE);
            JobStartCommand* t = new JobStartCommand(code, step);
            t->get_ref("test");
            // The order only borrows the caller's vector and the stream on this stack, so both
            // pointers are cleared again before its reference is released.
            t->runClusters = clusters;
            t->stream = &out;
            t->status = 1;
            t->do_command();
            EXPECT_EQ(t->status, 1);
            t->runClusters = nullptr;
            t->stream = nullptr;
            t->rel_ref("test");
        }
        // The caller deletes this stream, which is left standing just after the step id.
        KwStream* in = new KwStream(new FileDesc(fds[0]), XDR_DECODE);
        string id;
        EXPECT_TRUE(in->route(id));
        EXPECT_STREQ(id.chars(), "sa.host.4.0");
        return in;
    }
    // The step, last on the stream.
    void expectStep(KwStream& in, int code)
    {
        // The order's code goes into the low bits, so 109 gives 0x3200006D; it is set before the
        // step is decoded.
        in.setRouteFlag(0x32000000u | code);
        cmStep* got = new cmStep();
        got->get_ref("test");
        // The slot already points at a step, so decoding fills that object and the checks below
        // can read it through got.
        Element* slot = got;
        EXPECT_TRUE(Element::route_decode(in, slot));
        EXPECT_STREQ(got->id().chars(), "sa.host.4.0");
        EXPECT_EQ(got->dispatchTime, 4242);
        got->rel_ref("test");
    }
    cmJob* job = nullptr;
    cmStep* step = nullptr;
};

TEST_F(JobStartWire, TheClustersOfAScaleAcrossStartComeBeforeTheStep)
{
    Vector<string>* clusters = new Vector<string>(0, 5);
    clusters->insert(string("east"));
    clusters->insert(string("west"));
    KwStream* in = send(CMD_ScaleAcrossDispatch, clusters);
    Vector<string> names(0, 5);
    ASSERT_TRUE(in->route(names));
    ASSERT_EQ(names.size(), 2);
    EXPECT_STREQ(names[0].chars(), "east");
    EXPECT_STREQ(names[1].chars(), "west");
    // The stream is read in order, so the names have to be taken off before the step can be
    // decoded.
    expectStep(*in, CMD_ScaleAcrossDispatch);
    delete in;
    delete clusters;
}

TEST_F(JobStartWire, ALocalClustersShareNamesTheClusterAndTheDispatchTimeBeforeTheStep)
{
    // No multicluster record for this cluster: the name goes empty, said.
    LogCapture log(D_ALWAYS);
    // The missing record is logged but is no failure: send() still expects a status of 1.
    KwStream* in = send(CMD_LocalResourcesTx, nullptr);
    EXPECT_EQ(log.count("virtual void JobStartCommand::do_command(): Unable to find local cluster information to "
                        "send with transaction "),
              1);
    EXPECT_EQ(log.count(" for step sa.host.4.0 to schedd at "), 1);
    string name;
    int when = 0;
    // Even an empty name takes its place on the stream and must be read, or the dispatch time
    // would be decoded from the wrong position.
    ASSERT_TRUE(in->route(name));
    EXPECT_STREQ(name.chars(), "");
    ASSERT_TRUE(in->route(when));
    EXPECT_EQ(when, 4242);
    expectStep(*in, CMD_LocalResourcesTx);
    delete in;
}

}  // namespace
