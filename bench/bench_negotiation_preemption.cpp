// One preemption search of the backfill scheduler: 100 machines of 10
// starters each run 1,000 one-task steps of class low; a step of class
// high asks for 10 whole machines (10 instances of 10 tasks) and its rule
// PREEMPT_CLASS[high] = ENOUGH { low } lets it suspend them. Run in process
// with the orders taken by a sink. Prints the search's time, its trials
// (placements, and victims kept tried against the requirement layer) and
// the victims ordered.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "bench_machines.h"

#include "cm/cm.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "scheduler/hard.h"
#include "scheduler/scheduler.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/machine.h"

namespace {

// Preempt orders seen by take_order, zeroed just before the timed dispatch so that nothing from
// the untimed set-up counts.
long g_preempts = 0;

// Installed as cmMachine::orderSink, so orders of both dispatches end here. Only CMD_PreemptJob is
// counted; start orders are taken without a trace.
int take_order(cmMachine&, OutboundTransAction* t)
{
    if (t->getCommandCode() == CMD_PreemptJob)
        g_preempts++;
    // The reference is taken only to be dropped again, which lets go of an order nobody else
    // holds.
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

// Builds a step of INSTANCES times TASKS tasks, gives it to the job and queues it. The class
// record is set before the step is queued. The pointer returned lets the caller requeue the step
// later.
cmStep* add_step(cm* d, cmJob* job, int number, const char* cls, int instances, int tasks)
{
    cmStep* s = new cmStep();
    s->number = number;
    StepVars* v = new StepVars();
    v->jobClass = cls;
    v->wallClockLimit.make().hard = 3600;
    s->stepVars(v);
    Node* n = new Node();
    n->minInstances = n->maxInstances = instances;
    Task* t = new Task();
    t->numTasks = tasks;
    n->addTask(t);
    s->addNode(n);
    job->addStep(s);
    s->step_sequence = ++cmStep::GlobalStepCnt;
    s->class_rec = d->do_get_class(cls);
    d->enqueue_step(s);
    return s;
}

void BM_OnePreemptionSearch(benchmark::State& state)
{
    // 100 machines of 10 starters hold exactly the 1,000 low steps, so no starter is left free and
    // the high step can only start by preempting.
    const int machines = 100, starters = 10, lows = 1000;
    Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS, 0));
    // A writable array, because mkstemp puts the name it chose over the X's.
    char path[] = "/tmp/vorax-bench-preempt-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0)
        close(fd);
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // load reads it.
    std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = 2\nMAX_TOP_DOGS = 0\n"
                           "PREEMPT_CLASS[high] = ENOUGH { low }\n";
    ConfigStore::instance().load(path, 0);
    unlink(path);
    static cm* d = new cm();
    // Static because KwConfig::this_cluster keeps pointing to it after this function returns.
    static KwCluster cluster;
    cluster.preemptionSupport = 2;
    KwConfig::this_cluster = &cluster;
    Hard* hard = new Hard();
    d->scheduler = hard;
    d->maxTopDogs = 0;
    cmMachine::orderSink = &take_order;
    ClassRec* high = d->do_get_class("high");
    d->do_get_class("low");
    // Needs the configuration loaded above. The rule's names are then matched to class records
    // index by index.
    high->readPreemptClass(nullptr);
    if (high->preempt_rule != nullptr)
        for (size_t i = 0; i < high->preempt_rule->names.size(); i++)
            high->preempt_rule->classes[i] = d->do_get_class(high->preempt_rule->names[i].c_str());
    for (auto _ : state) {
        state.PauseTiming();
        cmMachine* sm = bench::schedd_machine();
        for (int i = 0; i < machines; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "pnode%03d.bench", i);
            // The last argument caps the whole machine at 10 starters; the two classes' 10 each
            // would otherwise add up to 20.
            cmMachine* m = bench::idle_machine(name, {string("low"), string("high")}, starters,
                                               cmMachine::STARTD_INFO_RECEIVED, starters);
            m->rel_ref(nullptr);
        }
        cmJob* job = new cmJob("sched.bench.1");
        job->get_ref(nullptr);
        job->scheddHost(string("sched.bench"));
        std::vector<cmStep*> started;
        for (int i = 0; i < lows; i++)
            started.push_back(add_step(d, job, i, "low", 1, 1));
        // Untimed: this dispatch places the low steps on the idle machines.
        hard->do_dispatching();
        // Their execution daemons' word: the low steps run.
        for (cmStep* s : started) {
            // The state changes while the step is out of the queue, and it is queued again as
            // running.
            d->dequeue_step(s);
            s->changeState(Step::RUNNING);
            d->enqueue_step(s);
        }
        // Numbered 1000, after the low steps' 0 to 999; 100 / 10 gives 10 instances of 10 tasks,
        // 100 tasks in all.
        add_step(d, job, lows, "high", machines / 10, starters);
        g_preempts = 0;
        state.ResumeTiming();
        hard->do_dispatching();
        state.PauseTiming();
        state.counters["trials"] = static_cast<double>(hard->lastPreemptionTrials);
        state.counters["placements"] = static_cast<double>(hard->lastPreemptionPlacements);
        state.counters["victims"] = static_cast<double>(g_preempts);
        std::printf("one preemption search: %d running low steps on %d machines, a high step of %d machines; "
                    "%d trials (%d of them placements, the others a victim kept against the requirement layer), "
                    "%ld victims ordered\n",
                    lows, machines, machines / 10, hard->lastPreemptionTrials, hard->lastPreemptionPlacements, g_preempts);
        sm->rel_ref(nullptr);
        // Timing must run again at the end of the body, since the next pass begins by pausing it.
        state.ResumeTiming();
    }
    cmMachine::orderSink = nullptr;
}
// One iteration, because the body leaves its steps with the static cm and a second pass would not
// start from the same state.
BENCHMARK(BM_OnePreemptionSearch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
