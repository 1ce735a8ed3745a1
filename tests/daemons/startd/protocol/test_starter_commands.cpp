// The job fetch of a starter (88): the job comes with only the step the
// starter asked for, even when the step's job holds others. A starter's
// report of windows it could not clean (92).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/startd.h"
#include "core/startd_machine.h"
#include "file_text.h"
#include "kernel_root_dir.h"
#include "log_capture.h"
#include "records/machine/kw_adapter.h"
#include "foundation/objects/list_stream.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "job_step_ids.h"
#include "kwapi/trans/starter_protocol.h"
#include "protocol/starter_commands.h"
#include "protocol/startd_outbound_transaction.h"
#include "records/job/kw_limit.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "steps/startd_step.h"

TEST(SendJobStep, TheStarterGetsTheJobWithOnlyItsStep)
{
    Startd d;
    // The step's job holds its two neighbours too.
    Job* job = new Job();
    job->get_ref("test");
    job->id(string("h.5"));
    StartdStep* mine = nullptr;
    for (int i = 0; i < 3; i++) {
        StartdStep* s = new StartdStep();
        job->addStep(s);
        s->setId(string(("h.5." + std::to_string(i)).c_str()));
        if (i == 1) mine = s;
    }
    ASSERT_EQ(d.starter_table.addEntry(mine), 1);
    mine->_starter_pid = getpid();
    mine->_status.stateValue = Status::STARTING;

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    KwStream server(new FileDesc(sv[1]), XDR_DECODE);
    Identity starter;
    starter.set(Identity::PEERCRED, 0, 0, "root", "localhost", getpid());
    server.setIdentity(starter);
    int reply = -100;
    std::vector<std::string> got;
    std::thread client([&] {
        KwStream c(new FileDesc(sv[0]), XDR_ENCODE);
        string id("h.5.1");
        if (!c.route(id) || !c.endofrecord(TRUE)) return;
        c.decode();
        if (!c.route(reply) || !c.skiprecord() || reply != StarterProtocol::FOUND) return;
        c.setRouteFlag(StarterProtocol::JOB_TO_STARTER);
        Element* e = nullptr;
        if (!c.route(e) || !c.skiprecord()) return;
        got = step_ids(dynamic_cast<Job*>(e));
        kwlist::dispose(e);
        c.encode();
        int ack = StarterProtocol::ACK_HAS_JOB;
        c.route(ack);
        c.endofrecord(TRUE);
    });
    SendJobStepInboundTransaction* t = new SendJobStepInboundTransaction(server, nullptr);
    t->get_ref("test");
    t->do_command();
    client.join();
    EXPECT_EQ(StarterProtocol::FOUND, reply);
    EXPECT_EQ(std::vector<std::string>{"h.5.1"}, got);
    EXPECT_TRUE(mine->_flags & StartdStep::HAS_JOB);
    // The daemon's own job is not changed by what it sends.
    EXPECT_EQ(3u, step_ids(job).size());
    t->rel_ref("test");
    d.starter_table.removeEntry(mine);
    job->rel_ref("test");
    Startd::theStartd = nullptr;
}

namespace {

// A switch-table failure report (92) sent to the handler by a sender of
// that identity: the adapter name and, unless bodyless, the window ids.
// The reply it got; -100 for none.
int report_switch_failure(const Identity& sender, const char* adapter, std::vector<int> windows, bool bodyless = false)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -200;
    KwStream server(new FileDesc(sv[1]), XDR_DECODE);
    server.setIdentity(sender);
    int reply = -100;
    std::thread client([&] {
        KwStream c(new FileDesc(sv[0]), XDR_ENCODE);
        string name(adapter);
        Vector<int> ids(0, 5);
        for (int w : windows)
            ids.insert(w);
        if (!c.route(name) || (!bodyless && !ids.route(c)) || !c.endofrecord(TRUE))
            return;
        if (bodyless)
            shutdown(sv[0], SHUT_WR);
        c.decode();
        if (!c.route(reply))
            reply = -100;
    });
    SwitchTableFailureInboundTransaction* t = new SwitchTableFailureInboundTransaction(server, nullptr);
    t->get_ref("test");
    t->do_command();
    t->rel_ref("test");
    shutdown(sv[1], SHUT_RDWR);
    client.join();
    return reply;
}

class SwitchTableFailure : public KernelRootDir {
protected:
    void SetUp() override
    {
        KernelRootDir::SetUp();
        machine = new StartdMachine();
        machine->get_ref(nullptr);
        d.setMachine(machine);
        KwSwitchAdapter* sw = new KwSwitchAdapter();
        sw->name = "sw0";
        machine->addAdapter(sw);
        KwAdapter* plain = new KwAdapter();
        plain->name = "en0";
        machine->addAdapter(plain);
        for (const char* a : {"sw0", "en0"})
            ASSERT_EQ(0, system(("mkdir -p '" + root + "/run/vorax/switch/" + a + "'").c_str()));
        job = new Job();
        job->get_ref("test");
        job->id(string("h.6"));
        step = new StartdStep();
        job->addStep(step);
        step->setId(string("h.6.0"));
        ASSERT_EQ(d.starter_table.addEntry(step), 1);
        step->_starter_pid = starterPid;
    }
    void TearDown() override
    {
        d.starter_table.removeEntry(step);
        job->rel_ref("test");
        d.setMachine(nullptr);
        machine->rel_ref(nullptr);
        Startd::theStartd = nullptr;
        KernelRootDir::TearDown();
    }
    std::string bad(const char* a) { return read_file(root + "/run/vorax/switch/" + a + "/bad"); }

    static const pid_t starterPid = 4242;
    Startd d;
    StartdMachine* machine = nullptr;
    Job* job = nullptr;
    StartdStep* step = nullptr;
};

// Only a starter of one of the table's steps, known by the pid the kernel
// gives for the Unix-domain socket, has its windows marked bad; everyone
// who sends a whole report is answered 0.
TEST_F(SwitchTableFailure, OnlyAStartersReportMarksWindowsBad)
{
    Identity starter, otherPid, overTcp;
    starter.set(Identity::PEERCRED, 0, 0, "root", "localhost", starterPid);
    otherPid.set(Identity::PEERCRED, 0, 0, "root", "localhost", starterPid + 1);
    overTcp.set(Identity::MUNGE, 0, 0, "root", "localhost", starterPid);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(0, report_switch_failure(otherPid, "sw0", {3, 5}));
    EXPECT_EQ(0, report_switch_failure(overTcp, "sw0", {3, 5}));
    EXPECT_EQ(2, log.count("SWITCHTABLEFAILURE for adapter sw0 refused: the sender (uid 0, pid "));
    EXPECT_EQ("", bad("sw0"));

    EXPECT_EQ(0, report_switch_failure(starter, "sw0", {3, 5}));
    EXPECT_EQ(3, log.count("Received Switch Table error ( adapter sw0, windows 3 5 ) from starter."));
    EXPECT_EQ("3\n5\n", bad("sw0"));
    // An adapter that is not a switch adapter, or none of that name: the
    // reply only.
    EXPECT_EQ(0, report_switch_failure(starter, "en0", {1}));
    EXPECT_EQ(0, report_switch_failure(starter, "sw9", {1}));
    EXPECT_EQ("", bad("en0"));
    EXPECT_EQ("3\n5\n", bad("sw0"));
    // A report without its windows is logged and not answered.
    EXPECT_EQ(-100, report_switch_failure(starter, "sw0", {}, true));
    EXPECT_EQ(1, log.count("SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter."));
    EXPECT_EQ("3\n5\n", bad("sw0"));
}

}  // namespace

// The orders a step's starter is sent (128 the job, 78 a limit, 95 and 96
// the preempt and the resume) are each tried at most four times; the job
// and the limit are not tried again while the daemon shuts down.
TEST(StarterOrderRetries, EachOrderIsTriedAtMostFourTimes)
{
    Startd d;
    StartdStep s;
    s.setId(string("h.1.0"));
    LogCapture log(D_ALWAYS);
    auto tries = [](OutboundTransAction& t) {
        int n = 1;
        while (n < 20 && t.reInit(n) == OutboundTransAction::REINIT_RESEND)
            ++n;
        return n;
    };
    JobStepOutboundTransaction job(&s, nullptr);
    JobLimitOutboundTransaction limit(&s, 0, KwLimit(KwLimit::STEP_CPU));
    PreemptOutboundTransaction preempt(&s);
    UnpreemptOutboundTransaction resume(&s);
    for (OutboundTransAction* t : std::vector<OutboundTransAction*>{&job, &limit, &preempt, &resume})
        EXPECT_EQ(4, tries(*t)) << t->getCommandCode();
    EXPECT_EQ(1, log.count("JobStep outbound transaction failed, retry_count=4."));
    EXPECT_EQ(1, log.count("JobLimit outbound transaction failed, retry_count=4."));
    const int logged = log.count("outbound transaction failed");
    d.shutting_down = 1;
    JobStepOutboundTransaction late(&s, nullptr);
    JobLimitOutboundTransaction lateLimit(&s, 0, KwLimit(KwLimit::STEP_CPU));
    EXPECT_EQ(OutboundTransAction::REINIT_GIVE_UP, late.reInit(1));
    EXPECT_EQ(OutboundTransAction::REINIT_GIVE_UP, lateLimit.reInit(1));
    EXPECT_EQ(logged, log.count("outbound transaction failed"));   // nothing logged
    Startd::theStartd = nullptr;
}
