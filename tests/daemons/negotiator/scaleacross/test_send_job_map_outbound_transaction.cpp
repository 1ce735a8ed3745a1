// SendJobMapCmd (108): the body with either map present or absent, the
// acknowledgement read whatever it says, the failure lines and the three
// resends; the job map that follows a change of a distributed step.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "cm/cm.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/file_desc.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/credential.h"
#include "records/job/step_vars.h"
#include "scale_across_records.h"
#include "scaleacross/send_job_map_outbound_transaction.h"

namespace {

using namespace sa_records;

cm& daemon_object()
{
    // Created on the first call and never deleted, so no destructor of it runs at exit.
    static cm* d = new cm();
    return *d;
}

// Copies the text without its terminating NUL: "JOBMAP" gives a dsize of 6. Whoever reads the
// bytes must go by dsize, not by a string length.
datum* buffer(const char* text)
{
    size_t n = strlen(text);
    datum* d = new datum{(char*)malloc(n), (int)n};
    memcpy(d->dptr, text, n);
    return d;
}

// What the job queue daemon read of one exchange.
struct Received {
    // A flag the reading never reached stays -1, which tells it apart from a flag sent as 0 or 1.
    int status = -1;
    std::string cluster, job;
    int jobFlag = -1, credFlag = -1;
    std::string jobMap, credMap;
};

// One send to a daemon whose answer (ack, or none when ack is absent) is
// already waiting; what it read.
Received send(datum* jobMap, datum* credMap, bool answers, int ack)
{
    // fds[0] is the job queue daemon's end, fds[1] the transaction's. One thread plays both sides,
    // so the answer has to be in the socket before do_command() waits for it.
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (answers) {
        // Writes through a duplicate, so that fds[0] itself stays open for reading the body later.
        KwStream a(new FileDesc(dup(fds[0])), XDR_ENCODE);
        EXPECT_TRUE(a.route(ack));
        EXPECT_TRUE(a.endofrecord(TRUE));
    }
    Received r;
    {
        cmJob job("sjm.host.1");
        SendJobMapOutboundTransaction* t = new SendJobMapOutboundTransaction(&job, jobMap, credMap);
        // The test's own reference keeps t valid after do_command(), when its status is still to
        // be read.
        t->get_ref("test");
        t->_cluster_name = "A";   // this cluster's name, as the configuration gives it
        KwStream out(new FileDesc(fds[1]), XDR_ENCODE);
        // Ending the daemon's writing side makes the wait for the answer meet end of file instead
        // of blocking. The other direction stays open, so the body can still be sent and read
        // below.
        if (!answers)
            shutdown(fds[0], SHUT_WR);
        t->stream = &out;
        // Success leaves this 1 as it is; a failed exchange shows as 0.
        t->status = 1;
        t->do_command();
        r.status = t->status;
        // out is a local of this block, so t must not keep pointing to it.
        t->stream = nullptr;
        t->rel_ref("test");
    }
    KwStream in(new FileDesc(fds[0]), XDR_DECODE);
    string c, j;
    // Null pointers make the frees below harmless when no map was sent. The local cm hides the
    // class of that name from here on.
    datum jm{nullptr, 0}, cm{nullptr, 0};
    // Reads in the order of the body: cluster, job, flag, job map, flag, credential map, each map
    // only after a nonzero flag. A job map alone arrives as "A", "sjm.host.1", 1, JOBMAP, 0. If
    // any read fails, the strings of r stay empty.
    if (in.route(c) && in.route(j) && in.route(r.jobFlag) && (r.jobFlag == 0 || in.route(&jm)) &&
        in.route(r.credFlag) && (r.credFlag == 0 || in.route(&cm))) {
        r.cluster = c.chars();
        r.job = j.chars();
        r.jobMap.assign(jm.dptr ? jm.dptr : "", jm.dsize);
        r.credMap.assign(cm.dptr ? cm.dptr : "", cm.dsize);
    }
    free(jm.dptr);
    free(cm.dptr);
    return r;
}

TEST(SendJobMapOutboundTransaction, TheBodyCarriesTheMapsThatArePresentAndAnyAnswerEndsIt)
{
    struct Row {
        const char* what;
        const char* jobMap;   // null: absent
        const char* credMap;
        int ack;
    } rows[] = {
        {"both maps", "JOBMAP", "CREDMAP", 1},
        {"a job map alone", "JOBMAP", nullptr, 0},
        {"an answer of -1 changes nothing", "JOBMAP", nullptr, -1},
        {"no map at all", nullptr, nullptr, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Received r = send(row.jobMap ? buffer(row.jobMap) : nullptr, row.credMap ? buffer(row.credMap) : nullptr,
                          true, row.ack);
        // Holds for the answers 1, 0 and -1 alike: the value received does not alter the status.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.cluster, "A");
        EXPECT_EQ(r.job, "sjm.host.1");
        EXPECT_EQ(r.jobFlag, row.jobMap ? 1 : 0);
        EXPECT_EQ(r.credFlag, row.credMap ? 1 : 0);
        EXPECT_EQ(r.jobMap, row.jobMap ? row.jobMap : "");
        EXPECT_EQ(r.credMap, row.credMap ? row.credMap : "");
    }
}

TEST(SendJobMapOutboundTransaction, AnAnswerThatNeverComesFailsTheSendAndThreeResendsFollow)
{
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    // With answers false the last argument is not used.
    Received r = send(buffer("JOBMAP"), nullptr, false, 0);
    EXPECT_EQ(r.status, 0);
    // The host name between the two spaces is empty, because send() gives its job no scheddHost.
    EXPECT_EQ(log.count("virtual void SendJobMapOutboundTransaction::do_command(): SA: Failed to receive ack from "
                        "Schedd on  for job sjm.host.1."),
              1);
    cmJob job("sjm.host.1");
    SendJobMapOutboundTransaction* t = new SendJobMapOutboundTransaction(&job, nullptr, nullptr);
    t->get_ref("test");
    EXPECT_EQ(t->getCommandCode(), 108);
    // Counts 1 to 3 ask for a resend and 4 gives up. reInit() is called directly, so no stream is
    // needed.
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(t->reInit(i), OutboundTransAction::REINIT_RESEND) << i;
    EXPECT_EQ(t->reInit(4), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(log.count("for job sjm.host.1, will retry. Retry count = 3."), 1);
    EXPECT_EQ(log.count("for job sjm.host.1, 4 times, Giving up."), 1);
    t->rel_ref("test");
}

std::vector<SendJobMapOutboundTransaction*>& sent = sentJobMaps();

TEST(SendJobMapOutboundTransaction, AChangedDistributedStepSendsAFreshJobMapAlone)
{
    daemon_object();
    // Catches the transaction that queueJobMap() makes, so it must be set before that call.
    cmMachine::orderSink = &noteJobMap;
    Machine* schedd = Machine::get_machine("sjm.host");
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        cmJob* job = new cmJob("sjm.host.2");
        job->get_ref("test");
        job->scheddHost(string("sjm.host"));
        Credential* c = new Credential();
        c->uname = "lc";
        job->credential(*c);
        cmStep* s = new cmStep("sjm.host.2.0");
        StepVars* v = new StepVars();
        // Both passes set SCALE_ACROSS; only the copy flag differs, so it alone decides between no
        // send and one.
        v->flags = StepVars::SCALE_ACROSS | (copy ? (unsigned)StepVars::SCALE_ACROSS_COPY : 0u);
        s->stepVars(v);
        job->addStep(s);
        sent.clear();
        SendJobMapOutboundTransaction::queueJobMap(s);
        ASSERT_EQ(sent.size(), copy ? 1u : 0u);
        if (copy) {
            EXPECT_EQ(sent[0]->_job_id, string("sjm.host.2"));
            EXPECT_NE(sent[0]->_job_map, nullptr);
            // The job does have a credential, yet its map is left out.
            EXPECT_EQ(sent[0]->_cred_map, nullptr);
            sent[0]->rel_ref("test");
        }
        job->rel_ref("test");
    }
    // orderSink is static and outlives this test, so it is cleared for the tests that follow.
    cmMachine::orderSink = nullptr;
    schedd->rel_ref("test");
}

}  // namespace
