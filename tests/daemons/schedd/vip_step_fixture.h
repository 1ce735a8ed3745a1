// What the tests of a checkpoint product step's virtual addresses share:
// our virtual-IP server (the replikon_vipserver program) on loopback with
// two networks, the configuration that names it, and parallel steps built
// node by node, machine by machine.
//
// Networks: "192.168.1.0/24" hands out 10.8.0.10 to 10.8.0.40 (netmask
// 255.255.0.0), "192.168.2.0/24" 10.9.0.10 to 10.9.0.40; an adapter whose
// address lies in one of them is on that network.
#ifndef VORAX_TESTS_DAEMONS_SCHEDD_VIP_STEP_FIXTURE_H
#define VORAX_TESTS_DAEMONS_SCHEDD_VIP_STEP_FIXTURE_H

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "child_wait.h"
#include "file_text.h"
#include "foundation/log/kw_error.h"
#include "free_port.h"
#include "kwapi/ckpt/quillon_vip_client.h"
#include "kwapi/config/config_store.h"
#include "munge_fixture.h"
#include "queue/kv_job.h"
#include "records/job/credential.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"
#include "spooled_daemon_fixture.h"
#include "step/kv_step.h"

namespace schedd_test {

const char* const kPeNet = "192.168.1.0/24";
const char* const kOtherNet = "192.168.2.0/24";

// The server, started on a free loopback port with its state in dir, and
// the process's configuration naming it (port as given, so a test can
// leave it out).
class VipServerProcess {
public:
    bool start(const std::string& dir)
    {
        port = free_loopback_port();
        if (port <= 0) return false;
        pid = spawn_child({std::string(VORAX_BIN_DIR) + "/replikon_vipserver", "-s", dir + "/vipserver.state", "-n",
                           std::string(kPeNet) + "=10.8.0.10-10.8.0.40/255.255.0.0", "-n",
                           std::string(kOtherNet) + "=10.9.0.10-10.9.0.40/255.255.255.0", "-b", "127.0.0.1", "-p",
                           std::to_string(port)},
                          {"VORAX_CONFIG=" + dir + "/no-such-config"});
        for (int i = 0; i < 500 && !can_connect_loopback(port); i++) usleep(10000);
        return can_connect_loopback(port);
    }
    ~VipServerProcess()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (wait_exit(pid, 10000) == -1000) {
                kill(pid, SIGKILL);
                wait_exit(pid, 10000);
            }
        }
    }
    // The addresses in use on the network, as the server says.
    std::vector<std::string> held(const char* net)
    {
        QuillonVipClient c(string(net), string("127.0.0.1"), port);
        SimpleVector<string> inUse(0, 5);
        std::vector<std::string> out;
        try {
            c.status(nullptr, &inUse);
        } catch (KwError* e) {
            ADD_FAILURE() << e->text().chars();
            delete e;
        }
        for (int i = 0; i < inUse.size(); i++) out.push_back(inUse[i].chars());
        return out;
    }
    int port = 0;
    pid_t pid = -1;
};

// Writes and reads the configuration that names the server (and the
// port, when port > 0).
inline bool configure_vipserver(const std::string& dir, int port, const char* networks = nullptr)
{
    std::string path = dir + "/Vorax_config";
    std::string text = "REPLIKON_ENABLEMENT = true\nREPLIKON_VIPSERVER_HOST = 127.0.0.1\n";
    text += std::string("REPLIKON_VIPSERVER_NETWORKS = ") + (networks ? networks : "192.168.1.0/24 192.168.2.0/24") +
            "\n";
    if (port > 0) text += "REPLIKON_VIPSERVER_PORT = " + std::to_string(port) + "\n";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fputs(text.c_str(), f);
    fclose(f);
    return ConfigStore::instance().load(path.c_str()) == 1;
}

inline std::string current_user()
{
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// The host part of the steps' ids, "h<pid>": a first start writes
// "/tmp/.ckpt_vip.dat<step id>", a name every test process of the machine
// sees, so the tests of other builds running at the same time must not
// use the same ids.
inline std::string vip_step_host() { return "h" + std::to_string(getpid()); }

// The id of the step a ReplikonStepBuilder of n makes.
inline std::string vip_step_id(int n) { return vip_step_host() + "." + std::to_string(n) + ".0"; }

// A parallel step of the checkpoint product, vip_step_id(n), of a job of
// this process's user, built node by node; what it is made of is let go
// with the job.
class ReplikonStepBuilder {
public:
    explicit ReplikonStepBuilder(int n, const std::string& ckptDir)
    {
        Step* s = nullptr;
        job = restartable_job(n, Job::BATCH, s, vip_step_host());
        step = static_cast<KvStep*>(s);
        step->mode = Step::PARALLEL;
        step->physicalNetwork = kPeNet;
        StepVars* v = step->stepVars();
        v->flags |= StepVars::REPLIKON;
        v->checkpoint = StepVars::CHECKPOINT_YES;
        v->ckptDir = ckptDir.c_str();
        v->ckptFile = "ckpt";
        Credential* c = new Credential();
        c->uname = current_user().c_str();
        c->uid = getuid();
        c->gid = getgid();
        job->credential(*c);
    }
    ~ReplikonStepBuilder()
    {
        job->rel_ref("test");
        for (KwMachine* m : machines) m->rel_ref("test");
    }
    Node* node()
    {
        Node* n = new Node();
        step->addNode(n);
        return n;
    }
    Node* firstNode()
    {
        UiList<Node>::cursor_t c = nullptr;
        return step->nodes.next(c);
    }
    // The node's usage of the machine (made when the node has none).
    NodeMachineUsage* machine(Node* n, const std::string& name, int count = 1)
    {
        KwMachine* m = nullptr;
        for (KwMachine* k : machines)
            if (k->name == name.c_str()) m = k;
        if (m == nullptr) {
            m = dynamic_cast<KwMachine*>(Machine::get_machine(name.c_str()));
            machines.push_back(m);
            step->addMachine(*m);
        }
        NodeMachineUsage* u = n->addMachine(*m);
        u->count = count;
        return u;
    }
    // An IP adapter on the machine: an empty address leaves the usage
    // without netmask (it is then on the parallel-environment network).
    KwAdapterUsage* adapter(NodeMachineUsage* u, const std::string& name, const std::string& address)
    {
        KwAdapter* a = new KwAdapter();
        a->init(string(name.c_str()));
        KwAdapterUsage* au = new KwAdapterUsage();
        au->adapterName = name.c_str();
        au->interfaceAddress = address.c_str();
        au->netmask = address.empty() ? "" : "255.255.255.0";
        u->addAdapter(*a, au);
        return au;
    }
    Task* task(Node* n, int type, int numTasks)
    {
        Task* t = new Task();
        t->parallelType = type;
        t->numTasks = numTasks;
        n->addTask(t);
        return t;
    }
    void instance(Task* t, int id, const std::string& machine)
    {
        TaskInstance* ti = new TaskInstance();
        ti->taskId = id;
        ti->machineName = machine.c_str();
        t->addTaskInstance(ti);
    }
    KvJob* job = nullptr;
    KvStep* step = nullptr;
    std::vector<KwMachine*> machines;
};

// The step of the example of the file's format: one node, two machines,
// one task of two instances per machine, one adapter usage per instance
// on the parallel-environment network.
inline void example_step(ReplikonStepBuilder& b)
{
    Node* n = b.node();
    NodeMachineUsage* u0 = b.machine(n, "m0");
    NodeMachineUsage* u1 = b.machine(n, "m1");
    b.adapter(u0, "eth0", "192.168.1.5");
    b.adapter(u1, "eth0", "192.168.1.6");
    Task* t = b.task(n, Task::PARALLEL, 2);
    b.instance(t, 0, "m0");
    b.instance(t, 1, "m0");
    b.instance(t, 2, "m1");
    b.instance(t, 3, "m1");
}

const char* const kExampleFile =
    "KW_API_VERSION::version=340\n"
    "STEP_VIMBRE::virtual_ip=10.8.0.12\n"
    "STEP::step_pmd_count=2\n"
    "STEP_PMD::virtual_ip=10.8.0.10:task_instance_count=2\n"
    "TASK_INSTANCE::task_id=0:task_instance_adapter_count=1\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.8.0.10\n"
    "TASK_INSTANCE::task_id=1:task_instance_adapter_count=1\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.8.0.10\n"
    "STEP_PMD::virtual_ip=10.8.0.11:task_instance_count=2\n"
    "TASK_INSTANCE::task_id=2:task_instance_adapter_count=1\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.8.0.11\n"
    "TASK_INSTANCE::task_id=3:task_instance_adapter_count=1\n"
    "TASK_INSTANCE_ADAPTER::virtual_ip=10.8.0.11\n";

}  // namespace schedd_test

#endif
