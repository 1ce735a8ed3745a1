// The job fetch of a starter (88): the job comes with only the step the
// starter asked for, even when the step's job holds others.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/startd.h"
#include "foundation/objects/list_stream.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "job_step_ids.h"
#include "kwapi/trans/starter_protocol.h"
#include "protocol/starter_commands.h"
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
