// The main cluster's dispatch cycle with 1, 10 and 50 waiting scale-across
// steps over two local clusters, A and B, whose central managers are the
// tests' scripted ones: they answer every order in process at once (the
// cycle's own synchronisation is taken as answered), and offer their nodes only
// 100 s ahead, so that no step starts now. Under the class's default
// MAX_TOP_DOGS (one) the first step is planned as a top dog and the others
// meet the limit after their start now (BM_MainCycleClassDefaultTopDogs);
// with room for every step each is planned as one
// (BM_MainCycleEveryStepATopDog). One cycle is the plan opened, every
// step's attempt, the cycle's end (its top dogs become the record of the
// last cycle), the plan closed and the synchronisation released. Prints
// the cycle's time, the orders the main cluster sent per step
// (exchanges_per_step) and the top dogs a cycle planned.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "foundation/log/kw_printer.h"
#include "scripted_locals.h"

namespace {

using namespace scripted_locals;

// The tests' main cluster with its scripted locals, set up once per run;
// TestBody is never run.
class MainCycle : public MainWithScriptedLocals {
public:
    void TestBody() override {}
    // everyTopDog: the class takes a top dog for every step; otherwise its
    // default limit (one) holds.
    void setUp(int waiting, bool everyTopDog)
    {
        if (everyTopDog)
            admin = "c1: type = class\n\tmax_top_dogs = 1000\n";
        SetUp();
        // Only the lines every cycle writes anyway are formatted.
        log.reset();
        Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS, 0));
        daemon_object().maxTopDogs = 1000;
        here.scale_across_timeout = 30;
        job = new cmJob("sa-main.schedd.1");
        job->get_ref("bench");
        job->scheddHost(string("sa-main.schedd"));
        for (int i = 0; i < waiting; i++) {
            cmStep* s = sa_records::scale_across_step(daemon_object(), job, 2);
            for (KwMCluster* c : locals)
                s->getScaleAcross()._distribution_states.state(c, ScaleAcross::RECEIVED);
            steps.push_back(s);
        }
        const std::map<int, int> later = {{100, 1}};
        world().script = [later](const std::string&, MetaData* o) -> MetaResponse* {
            if (dynamic_cast<MetaOrderSynchronize*>(o) != nullptr)
                return new MetaResponseSynchronize();
            if (dynamic_cast<MetaOrderSchedulingAid*>(o) != nullptr)
                return aid({100}, {});
            return offers(o, later);
        };
    }
    // One cycle; the orders it sent.
    size_t cycle()
    {
        cm& d = daemon_object();
        World& w = world();
        // The cycle's own synchronisation is taken as answered by both.
        d._sync_states->clear();
        for (KwMCluster* c : locals)
            d._sync_states->state(c, ScaleAcross::RECEIVED);
        const size_t before = w.sent.size();
        sa_records::open_plan(d, hard);
        for (cmStep* s : steps) {
            w.step = s;
            hard.schedule_scale_across_step_main(s);
        }
        planned = 0;
        for (cmStep* s : steps)
            planned += s->topDog != nullptr;
        // The cycle's end: its top dogs become the record of the last cycle.
        hard.do_dispatching_post_process();
        sa_records::close_plan(d);
        hard.unsynchronizeWithLocalClusters();
        cm::waitForClusterMarkings();
        const size_t sent = w.sent.size() - before;
        // What the scripted queue keeps of the orders is let go.
        for (OutboundTransAction* t : w.held)
            t->rel_ref("test");
        w.held.clear();
        w.sent.clear();
        return sent;
    }
    void tearDown()
    {
        cm& d = daemon_object();
        d._sync_states->clear();
        // The last cycle's record of top dogs goes with its steps.
        for (int i = 0; i < d.previous_top_dogs.size(); i++)
            delete d.previous_top_dogs[i];
        d.previous_top_dogs.clear();
        TearDown();
    }
    int planned = 0;   // the top dogs the last cycle planned
};

void run(benchmark::State& state, bool everyTopDog)
{
    const int waiting = static_cast<int>(state.range(0));
    MainCycle main;
    main.setUp(waiting, everyTopDog);
    main.cycle();   // the first cycle plans the top dogs the others give back
    size_t orders = 0, cycles = 0;
    for (auto _ : state) {
        orders += main.cycle();
        cycles++;
    }
    state.counters["top_dogs"] = main.planned;
    main.tearDown();
    state.counters["waiting_steps"] = waiting;
    state.counters["exchanges_per_step"] = cycles ? static_cast<double>(orders) / cycles / waiting : 0;
}

void BM_MainCycleClassDefaultTopDogs(benchmark::State& state) { run(state, false); }
void BM_MainCycleEveryStepATopDog(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_MainCycleClassDefaultTopDogs)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainCycleEveryStepATopDog)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
