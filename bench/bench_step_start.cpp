// What one step's start costs as its job grows: the encode and decode of
// the start order for one step of a job of 1, 100 and 10,000 steps (what
// the job queue daemon sends, what each execution daemon of the tree reads
// and forwards) and of the answer to the starter's job fetch (88) for one
// step of such a job. The "WholeJob" figures are the same exchanges with
// every step of the job on the wire, for comparison. Counters: the bytes
// on the wire and the steps they carry.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "foundation/objects/context.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/element_datum.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/trans/starter_protocol.h"
#include "protocol/starter_commands.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"

namespace {

// The route word of the communique that carries a start order (103).
const unsigned int ORDER_ROUTE = 0x24000067u;

// A job of `steps` serial steps as a user submits them: each with its
// step variables (an environment of 20 entries), one node on one machine,
// a master task and its instance.
Job* make_job(int steps)
{
    Job* job = Job::createNew();
    job->get_ref(nullptr);
    job->id(string("bench.example.1"));
    job->name(string("many"));
    job->scheddHost(string("bench.example"));
    Credential* cred = new Credential();
    cred->uname = "someone";
    cred->uid = 1000;
    cred->gid = 1000;
    job->credential(*cred);
    KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("bench-node.example"));
    for (int i = 0; i < steps; i++) {
        Step* s = Step::createNew();
        job->addStep(s);
        s->setId(string(("bench.example.1." + std::to_string(i)).c_str()));
        s->number = i;
        s->name = ("step" + std::to_string(i)).c_str();
        s->mode = Step::SERIAL;
        s->dispatchTime = 1700000000;
        StepVars* sv = StepVars::make();
        sv->initialDir = "/home/someone/work";
        sv->inputFile = "/dev/null";
        sv->outputFile = ("out." + std::to_string(i)).c_str();
        sv->errorFile = ("err." + std::to_string(i)).c_str();
        sv->envRef.make().environment = new Vector<string>(0, 5);
        for (int e = 0; e < 20; e++)
            sv->envRef->environment->insert(string(("VARIABLE_" + std::to_string(e) + "=some value").c_str()));
        s->stepVars(sv);
        Node* n = new Node();
        Task* t = new Task();
        t->parallelType = Task::MASTER;
        TaskVars* tv = TaskVars::make();
        tv->exec = "/home/someone/bin/program";
        tv->execArgs = ("-n " + std::to_string(i) + " --input data").c_str();
        t->taskVars(tv);
        TaskInstance* ti = new TaskInstance();
        ti->taskId = 0;
        t->addTaskInstance(ti);
        n->addTask(t);
        n->addMachine(*m);
        s->addNode(n);
        s->refreshMachineList();
    }
    m->rel_ref(nullptr);
    return job;
}

// The last step: every step before it is looked at and left out.
string last_step(Job* job) { return string(("bench.example.1." + std::to_string(job->stepCount() - 1)).c_str()); }

// An order with every step of its job on the wire.
class WholeJobOrder : public JobStartOrder {
public:
    WholeJobOrder() : JobStartOrder(1) {}
    int enableRoute(Element*) override { return 1; }
};

void start_order(benchmark::State& state, bool whole)
{
    Job* job = make_job(static_cast<int>(state.range(0)));
    JobStartOrder* order = whole ? new WholeJobOrder() : JobStartOrder::allocJobStartOrder(1);
    order->get_ref(nullptr);
    order->setJob(job);
    order->stepId = last_step(job);
    double bytes = 0, steps = 0;
    for (auto _ : state) {
        datum d{nullptr, 0};
        if (encode_element_datum(order, ORDER_ROUTE, d) != 0) state.SkipWithError("encode failed");
        JobStartOrder* back = JobStartOrder::allocJobStartOrder(0);
        back->get_ref(nullptr);
        if (decode_element_datum(back, ORDER_ROUTE, d) != 0) state.SkipWithError("decode failed");
        bytes = d.dsize;
        steps = back->job() != nullptr ? back->job()->stepCount() : 0;
        free(d.dptr);
        back->rel_ref(nullptr);
    }
    state.counters["bytes"] = bytes;
    state.counters["steps_sent"] = steps;
    order->rel_ref(nullptr);
    job->rel_ref(nullptr);
}

void BM_StartOrder(benchmark::State& state) { start_order(state, false); }
void BM_StartOrderWholeJob(benchmark::State& state) { start_order(state, true); }

// The job of 88's answer as the execution daemon writes it, under the
// transaction's own filter (or none), read back as the starter reads it.
class Forward : public RouteFilter {
public:
    explicit Forward(TransAction& t) : owner(t) {}
    int enableRoute(Element* e) override { return owner.enableRoute(e); }

private:
    TransAction& owner;
};

void job_fetch(benchmark::State& state, bool whole)
{
    Job* job = make_job(static_cast<int>(state.range(0)));
    datum none{nullptr, 0};
    KwStream idle(&none, XDR_DECODE);
    SendJobStepInboundTransaction* t = new SendJobStepInboundTransaction(idle, nullptr);
    t->get_ref(nullptr);
    t->stepId = last_step(job);
    Forward filter(*t);
    double bytes = 0, steps = 0;
    for (auto _ : state) {
        datum d{nullptr, 0};
        int rc;
        {
            RouteFilter::Scope scope(whole ? nullptr : &filter);
            rc = encode_element_datum(job, StarterProtocol::JOB_TO_STARTER, d);
        }
        if (rc != 0) state.SkipWithError("encode failed");
        Job* back = Job::createNew();
        back->get_ref(nullptr);
        if (decode_element_datum(back, StarterProtocol::JOB_TO_STARTER, d) != 0) state.SkipWithError("decode failed");
        bytes = d.dsize;
        steps = back->stepCount();
        free(d.dptr);
        back->rel_ref(nullptr);
    }
    state.counters["bytes"] = bytes;
    state.counters["steps_sent"] = steps;
    t->rel_ref(nullptr);
    job->rel_ref(nullptr);
}

void BM_JobFetch(benchmark::State& state) { job_fetch(state, false); }
void BM_JobFetchWholeJob(benchmark::State& state) { job_fetch(state, true); }

}  // namespace

BENCHMARK(BM_StartOrder)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartOrderWholeJob)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JobFetch)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JobFetchWholeJob)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
