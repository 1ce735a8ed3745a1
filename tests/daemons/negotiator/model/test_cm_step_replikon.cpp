// The network identity of a parallel step under the checkpoint product,
// filled at its start: the partition manager's host, its primary adapter
// and physical network, and every machine usage's primary adapter; nothing
// for a step that does not need it, and -1 where a machine or an adapter
// is missing. The start order carries it to the job queue daemon.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cm/cm.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "log_capture.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/node_machine_usage.h"
#include "trans/outbound_step_trans_action.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

struct Adapter {
    const char* address;
    const char* netmask;
};

class ReplikonStep : public ::testing::Test {
protected:
    void SetUp() override { daemon_object(); }
    void TearDown() override
    {
        for (cmStep* s : steps)
            s->rel_ref("test");
        for (cmJob* j : jobs)
            j->rel_ref("test");
        for (cmMachine* m : machines)
            m->rel_ref("test");
    }

    // A registered machine with the addresses its name resolved to and its
    // adapters, in order.
    cmMachine* machine(const char* name, std::vector<const char*> own, std::vector<Adapter> adapters)
    {
        cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        for (const char* a : own)
            m->add_address(a);
        int i = 0;
        for (const Adapter& a : adapters) {
            KwAdapter* k = new KwAdapter();
            k->init(string(("en" + std::to_string(i++)).c_str()));
            k->interfaceAddress = a.address;
            k->netmask = a.netmask;
            m->addAdapter(k);
        }
        machines.push_back(m);
        return m;
    }

    // A step of a job of the kind given, one node per list of machines,
    // with the mode, checkpoint setting and step-variables flags given.
    cmStep* step(const char* id, std::vector<std::vector<cmMachine*>> nodeMachines, int mode = Step::PARALLEL,
                 int checkpoint = StepVars::CHECKPOINT_YES, int flags = StepVars::REPLIKON, int jobType = Job::BATCH,
                 const char* submitHost = "submit.host")
    {
        cmJob* j = new cmJob(id);
        j->get_ref("test");
        j->jobType = jobType;
        j->submitHostName = submitHost;
        jobs.push_back(j);
        cmStep* s = new cmStep((std::string(id) + ".0").c_str());
        s->get_ref("test");
        StepVars* v = new StepVars();
        v->checkpoint = checkpoint;
        v->flags = flags;
        s->stepVars(v);
        s->mode = mode;
        for (const std::vector<cmMachine*>& ms : nodeMachines) {
            Node* n = new Node();
            Task* t = new Task();
            t->numTasks = 1;
            n->addTask(t);
            s->addNode(n);
            for (cmMachine* m : ms)
                n->addMachine(*m)->count = 1;
        }
        j->addStep(s);
        steps.push_back(s);
        return s;
    }

    // The usage record of the machine in the node of that index.
    static NodeMachineUsage* usage(cmStep* s, int node, cmMachine* m)
    {
        UiList<Node>::cursor_t nc = nullptr;
        Node* n = s->nodes.next(nc);
        for (int i = 0; i < node; i++)
            n = s->nodes.next(nc);
        return n->machineUsage(*m);
    }

    std::vector<cmMachine*> machines;
    std::vector<cmStep*> steps;
    std::vector<cmJob*> jobs;
};

TEST_F(ReplikonStep, AOneTaskStepTakesItsMachinesOwnAdapterAndNetwork)
{
    // The machine's first adapter is on another network; the one that
    // carries the machine's own address is the primary one.
    cmMachine* m = machine("rk1.m1", {"10.1.0.5"}, {{"192.168.9.1", "255.255.255.0"}, {"10.1.0.5", "255.255.0.0"}});
    cmStep* s = step("rk1.host.1", {{m}});
    // A step restarted elsewhere still names the host of its earlier start.
    s->peHost = "rk1.before";
    EXPECT_EQ(s->replikonAddVimbrePmdAdapterInfo(), 0);
    EXPECT_STREQ(s->pmdHostName.chars(), "rk1.m1");
    EXPECT_STREQ(s->peHost.chars(), "rk1.m1");
    EXPECT_STREQ(s->pmdAdapterAddress.chars(), "10.1.0.5");
    EXPECT_STREQ(s->pmdNetmask.chars(), "255.255.0.0");
    EXPECT_STREQ(s->physicalNetwork.chars(), "10.1.0.0/16");
    EXPECT_STREQ(s->pmdPhysnet.chars(), "10.1.0.0/16");
    EXPECT_STREQ(usage(s, 0, m)->address.chars(), "10.1.0.5");
    EXPECT_STREQ(usage(s, 0, m)->netmask.chars(), "255.255.0.0");
}

TEST_F(ReplikonStep, ATwoMachineStepTakesThePartitionManagerFromItsFirstMachine)
{
    // The second machine's own address is on none of its adapters: its
    // first adapter that has an address stands, without a netmask.
    cmMachine* m1 = machine("rk2.m1", {"10.2.0.1"}, {{"10.2.0.1", "255.255.255.0"}});
    cmMachine* m2 = machine("rk2.m2", {"10.9.9.9"}, {{"", ""}, {"10.2.0.2", ""}, {"10.3.0.2", "255.255.0.0"}});
    cmStep* s = step("rk2.host.1", {{m1, m2}});
    EXPECT_EQ(s->replikonAddVimbrePmdAdapterInfo(), 0);
    EXPECT_STREQ(s->pmdHostName.chars(), "rk2.m1");
    EXPECT_STREQ(s->physicalNetwork.chars(), "10.2.0.0/24");
    EXPECT_STREQ(usage(s, 0, m1)->address.chars(), "10.2.0.1");
    EXPECT_STREQ(usage(s, 0, m1)->netmask.chars(), "255.255.255.0");
    EXPECT_STREQ(usage(s, 0, m2)->address.chars(), "10.2.0.2");
    EXPECT_STREQ(usage(s, 0, m2)->netmask.chars(), "");

    // The same machines as two nodes, the second machine first: its
    // adapter without a netmask leaves the step without a network (the
    // configuration names no default one).
    cmStep* t = step("rk2.host.2", {{m2}, {m1}});
    EXPECT_EQ(t->replikonAddVimbrePmdAdapterInfo(), 0);
    EXPECT_STREQ(t->pmdHostName.chars(), "rk2.m2");
    EXPECT_STREQ(t->pmdAdapterAddress.chars(), "10.2.0.2");
    EXPECT_STREQ(t->physicalNetwork.chars(), "");
    EXPECT_STREQ(usage(t, 1, m1)->address.chars(), "10.2.0.1");
}

TEST_F(ReplikonStep, AStepThatDoesNotNeedItIsLeftAlone)
{
    cmMachine* m = machine("rk3.m1", {"10.3.0.1"}, {{"10.3.0.1", "255.255.255.0"}});
    struct Row {
        const char* what;
        int mode, checkpoint, flags;
    } rows[] = {
        {"a serial step", Step::SERIAL, StepVars::CHECKPOINT_YES, StepVars::REPLIKON},
        {"a step that is not checkpointed", Step::PARALLEL, StepVars::CHECKPOINT_NO, StepVars::REPLIKON},
        {"a step without the checkpoint product", Step::PARALLEL, StepVars::CHECKPOINT_YES, 0},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmStep* s = step(("rk3.host." + std::to_string(++n)).c_str(), {{m}}, r.mode, r.checkpoint, r.flags);
        EXPECT_EQ(s->replikonAddVimbrePmdAdapterInfo(), 0);
        EXPECT_TRUE(s->pmdHostName.empty());
        EXPECT_TRUE(s->peHost.empty());
        EXPECT_TRUE(s->physicalNetwork.empty());
        EXPECT_TRUE(usage(s, 0, m)->address.empty());
    }
}

TEST_F(ReplikonStep, AnInteractiveJobsPartitionManagerRunsOnItsSubmittingHost)
{
    cmMachine* exec = machine("rk4.exec", {"10.4.0.2"}, {{"10.4.0.2", "255.255.0.0"}});
    machine("rk4.submit", {"10.4.0.9"}, {{"10.4.0.9", "255.255.0.0"}});
    cmStep* s = step("rk4.host.1", {{exec}}, Step::PARALLEL, StepVars::USER_INITIATED, StepVars::REPLIKON,
                     Job::INTERACTIVE, "rk4.submit");
    EXPECT_EQ(s->replikonAddVimbrePmdAdapterInfo(), 0);
    EXPECT_STREQ(s->pmdHostName.chars(), "rk4.submit");
    EXPECT_STREQ(s->peHost.chars(), "rk4.submit");
    EXPECT_STREQ(s->pmdAdapterAddress.chars(), "10.4.0.9");
    EXPECT_STREQ(s->physicalNetwork.chars(), "10.4.0.0/16");
    EXPECT_STREQ(usage(s, 0, exec)->address.chars(), "10.4.0.2");

    LogCapture log(D_ALWAYS);
    cmStep* lost = step("rk4.host.2", {{exec}}, Step::PARALLEL, StepVars::CHECKPOINT_YES, StepVars::REPLIKON,
                        Job::INTERACTIVE, "rk4.nowhere");
    EXPECT_EQ(lost->replikonAddVimbrePmdAdapterInfo(), -1);
    EXPECT_EQ(log.count("Cannot find machine rk4.nowhere."), 1);
    EXPECT_TRUE(lost->pmdHostName.empty());
    EXPECT_TRUE(usage(lost, 0, exec)->address.empty());
}

TEST_F(ReplikonStep, AMachineWithoutAnAdapterAddressFailsTheRestKeepsWhatWasWritten)
{
    cmMachine* m1 = machine("rk5.m1", {"10.5.0.1"}, {{"10.5.0.1", "255.255.255.0"}});
    cmMachine* bare = machine("rk5.bare", {"10.5.0.2"}, {{"", ""}});
    cmStep* s = step("rk5.host.1", {{m1, bare}});
    EXPECT_EQ(s->replikonAddVimbrePmdAdapterInfo(), -1);
    EXPECT_STREQ(s->pmdHostName.chars(), "rk5.m1");
    EXPECT_STREQ(s->physicalNetwork.chars(), "10.5.0.0/24");
    EXPECT_STREQ(usage(s, 0, m1)->address.chars(), "10.5.0.1");
    EXPECT_TRUE(usage(s, 0, bare)->address.empty());

    // As the partition manager's host it leaves the step without any.
    cmStep* t = step("rk5.host.2", {{bare, m1}});
    EXPECT_EQ(t->replikonAddVimbrePmdAdapterInfo(), -1);
    EXPECT_TRUE(t->pmdHostName.empty());
    EXPECT_TRUE(usage(t, 0, m1)->address.empty());
}

TEST_F(ReplikonStep, TheStartOrderCarriesItToTheJobQueueDaemon)
{
    cmMachine* m = machine("rk6.m1", {"10.6.0.1"}, {{"10.6.0.1", "255.255.255.0"}});
    cmStep* s = step("rk6.host.1", {{m}});
    s->changeState(Step::PENDING);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        // The job queue daemon's acknowledgement is there before the order.
        KwStream ack(new FileDesc(dup(fds[0])), XDR_ENCODE);
        int one = 1;
        ASSERT_TRUE(ack.route(one));
        ASSERT_TRUE(ack.endofrecord(TRUE));
    }
    {
        KwStream out(new FileDesc(fds[1]), XDR_ENCODE);
        JobStartCommand* t = new JobStartCommand(CMD_JobStart, s);
        t->get_ref("test");
        t->stream = &out;
        t->status = 1;
        t->do_command();
        EXPECT_EQ(t->acknowledgement, 1);
        t->stream = nullptr;
        t->rel_ref("test");
    }
    KwStream in(new FileDesc(fds[0]), XDR_DECODE);
    string id;
    ASSERT_TRUE(in.route(id));
    EXPECT_STREQ(id.chars(), "rk6.host.1.0");
    in.setRouteFlag(0x32000000u | CMD_JobStart);
    cmStep* got = new cmStep();
    got->get_ref("test");
    steps.push_back(got);
    Element* slot = got;
    ASSERT_TRUE(Element::route_decode(in, slot));
    EXPECT_STREQ(got->pmdHostName.chars(), "rk6.m1");
    EXPECT_STREQ(got->peHost.chars(), "rk6.m1");
    EXPECT_STREQ(got->pmdAdapterAddress.chars(), "10.6.0.1");
    EXPECT_STREQ(got->physicalNetwork.chars(), "10.6.0.0/24");
    EXPECT_STREQ(usage(got, 0, m)->address.chars(), "10.6.0.1");
    EXPECT_STREQ(usage(got, 0, m)->netmask.chars(), "255.255.255.0");
}

}  // namespace
