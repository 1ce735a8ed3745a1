// A small negotiator for the user requests: the daemon object with one
// configuration (administrator "adm", the BACKFILL scheduler), jobs of the
// users "ann" and "bob" held for the job queue daemon "jq.host", the
// orders given to job queue daemons captured, and a request run by its
// handler over a socket pair under the identity given.
#ifndef VORAX_TESTS_NEGOTIATOR_USERCMD_FIXTURE_H
#define VORAX_TESTS_NEGOTIATOR_USERCMD_FIXTURE_H

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "file_text.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "negotiator_objects.h"
#include "preempt/job_start_preempt_collection.h"
#include "scheduler/hard.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/machine.h"
#include "trans/machine_down_command.h"
#include "trans/negotiator_cmd.h"
#include "trans/outbound_step_trans_action.h"

namespace usercmd_fixture {

inline cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

inline long& clock_now()
{
    static long now = 1700000000;
    return now;
}
inline void fake_tod(struct timeval* tv)
{
    tv->tv_sec = clock_now();
    tv->tv_usec = 0;
}

// The requests' configuration, with the extra lines given; loaded again
// each time.
inline void load_configuration_with(const char* extra)
{
    std::string admin = make_temp_file("vorax-usercmd-admin");
    { std::ofstream(admin) << "default: type = user\n"; }
    std::string path = make_temp_file("vorax-usercmd");
    {
        std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nVORAX_ADMIN = adm\nADMIN_FILE = " << admin << "\n"
                            << extra;
    }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    unlink(path.c_str());
    unlink(admin.c_str());
}

inline void load_configuration()
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    load_configuration_with("");
}

// An order given to a job queue daemon (or execution daemon).
struct Order {
    std::string to;
    int code;
    std::string step;
    std::string names;   // MachineFailure: the machines named
};

inline std::vector<Order>& orders()
{
    static std::vector<Order> v;
    return v;
}

inline int capture(cmMachine& m, OutboundTransAction* t)
{
    Order o{m.name.chars(), t->getCommandCode(), "", ""};
    if (auto* st = dynamic_cast<OutboundStepTransAction*>(t))
        if (st->step != nullptr)
            o.step = st->step->id().chars();
    negotiator_objects::read_machine_down_notice(t, o.step, o.names);
    orders().push_back(o);
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

// The identity a request comes with.
inline Identity user(const char* name, uid_t uid = 1000)
{
    Identity id;
    id.set(Identity::MUNGE, uid, 100, name, "client.host");
    return id;
}

// A request's answer: the integer sent, or none.
struct Answer {
    std::optional<int> value;
    int status;   // the transaction's completion status
};

// The integer a handler answered on its connection's other end fd (closed
// here), or none when nothing came within five seconds.
inline std::optional<int> answer_on(int fd)
{
    std::optional<int> answer;
    struct pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, 5000) == 1) {
        KwStream reply(new FileDesc(fd), XDR_DECODE);
        int v = 0;
        if (xdr_int(reply.xdr(), &v))
            answer = v;
    } else {
        close(fd);
    }
    return answer;
}

// Runs a request (the record given) through handler T as if it came over
// a connection authenticated as who; bytes, when given, are sent instead
// of the record.
template <class T>
Answer run_request(CmdParms* record, const Identity& who, const std::string* bytes = nullptr)
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (bytes != nullptr) {
        EXPECT_EQ(write(fds[0], bytes->data(), bytes->size()), static_cast<ssize_t>(bytes->size()));
    } else {
        KwStream request(new FileDesc(dup(fds[0])), XDR_ENCODE);
        Element* const e = record;
        EXPECT_TRUE(request.route(e));
        EXPECT_TRUE(request.endofrecord(TRUE));
    }
    Answer a;
    {
        KwStream s(new FileDesc(fds[1]), XDR_DECODE);
        s.setIdentity(who);
        T* t = new T(s, nullptr);
        t->get_ref(nullptr);
        t->do_command();
        a.status = t->status;
        t->rel_ref(nullptr);
    }
    // The handler's end of the connection is closed: an answer is there
    // now or never.
    a.value = answer_on(fds[0]);
    return a;
}

// The backfill scheduler in force while it lives.
struct BackfillInForce {
    explicit BackfillInForce(cm& daemon) : d(daemon), saved(daemon.scheduler) { d.scheduler = &hard; }
    ~BackfillInForce() { d.scheduler = saved; }
    cm& d;
    Scheduler* saved;
    Hard hard;
};

// The victim's container, no longer anyone's victim, goes.
void forget_victim(JobStartPreemptCollection* c, cmStep* victim)
{
    c->lock.p();
    PreemptPendingSet::iterator v = c->findPreemptPendingStep(victim);
    EXPECT_NE(v, c->preemptPendingSet.end());
    if (v != c->preemptPendingSet.end()) {
        EXPECT_EQ((*v)->directPreemptor, c->startingList.end());
        PreemptPendingCMStepContainer* pending = *v;
        c->removeToBePreemptedStep(pending);
        c->preemptPendingSet.erase(v);
        delete pending;
    }
    c->lock.v();
}

class UserRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_object();
        load_configuration();
        Timer::set_tod_source(fake_tod);
        cmMachine::orderSink = &capture;
        orders().clear();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
        scheddMachine = machine("jq.host");
        scheddMachine->stateFlags |= cmMachine::SCHEDD_UP;
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        negotiator_objects::release_steps_and_jobs(d, jobs, steps);
        negotiator_objects::release_machines(d, machines, true);
        cmMachine::orderSink = nullptr;
        Timer::set_tod_source(nullptr);
        log.reset();
    }

    cmMachine* machine(const char* name) { return negotiator_objects::current_machine(name, machines); }

    // A job of the owner held for the job queue daemon on the host, with
    // n one-task steps of the class received in the state given, set up
    // and indexed; a running-like step runs on the machine given (an
    // execution machine "exec.host" when none).
    cmJob* make_job(const char* id, const char* owner, int n, int state = Step::IDLE, const char* schedd = "jq.host",
                    cmMachine* on = nullptr)
    {
        cm& d = daemon_object();
        cmJob* job = new cmJob(id);
        job->get_ref("test");
        job->scheddHost(string(schedd));
        Credential* c = new Credential();
        c->uname = owner;
        job->credential(*c);
        for (int i = 0; i < n; i++) {
            std::string sid = std::string(id) + "." + std::to_string(i);
            cmStep* s = new cmStep(sid.c_str());
            s->get_ref("test");
            StepVars* v = new StepVars();
            v->jobClass = "c1";
            v->group = "g1";
            s->stepVars(v);
            Node* node = new Node();
            node->minInstances = node->maxInstances = 1;
            Task* t = new Task();
            t->numTasks = 1;
            node->addTask(t);
            s->addNode(node);
            s->name = ("s" + std::to_string(i)).c_str();
            job->addStep(s);
            s->changeState(state);
            if (s->isRunningLike()) {
                if (on == nullptr)
                    on = machine("exec.host");
                node->addMachine(*on)->count = 1;
            }
            EXPECT_EQ(d.setup_step(s, nullptr), 1);
            d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
            steps.push_back(s);
        }
        d.jobpath.enqueue(job, const_cast<char*>(job->id().chars()));
        jobs.push_back(job);
        queues_lock("test");
        UiList<JobStep>::cursor_t cur = nullptr;
        for (JobStep* js = job->stepList.steps.next(cur); js != nullptr; js = job->stepList.steps.next(cur))
            d.add_step_queue(static_cast<cmStep*>(js));
        queues_unlock("test");
        return job;
    }
    cmStep* step(const std::string& id)
    {
        for (cmStep* s : steps)
            if (id == s->id().chars())
                return s;
        ADD_FAILURE() << "no step " << id;
        return nullptr;
    }
    // The codes of the orders to the step's job queue daemon.
    static std::vector<int> codes_for(const std::string& stepId)
    {
        std::vector<int> out;
        for (const Order& o : orders())
            if (o.step == stepId)
                out.push_back(o.code);
        return out;
    }
    int logged(const std::string& part) { return log->count(part); }

    std::unique_ptr<LogCapture> log;
    cmMachine* scheddMachine = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmStep*> steps;
    std::vector<cmJob*> jobs;
};

}  // namespace usercmd_fixture

#endif
