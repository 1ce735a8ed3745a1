// One backfill dispatching cycle of the negotiator over 10,000 idle
// one-task steps and 1,000 machines (10 starters of one class each), run
// in process with the start orders taken by a sink instead of a network.
// The machines are grouped as their execution daemons' reports would
// group them (they are made without a report). A second case spreads the
// steps over 100 classes, more step shapes than the map keeps answers
// for (run one case per process: --benchmark_filter). A third case runs
// one hold-and-defer negotiation over the same steps and machines (each
// machine takes one step per negotiation). Prints the cycle's time and the
// resident memory per queued step. Two more cases give the steps to 1,000
// users (a job of ten steps each) and, as the periodic recalculation does,
// evaluate every step's SYSPRIO ("0 - UserUsedShares") before the cycle:
// one with fair share on and the negotiator's table holding the 1,000
// users' records, one with fair share off, the figure without. The last
// two queue 11,000 steps, more than the starters, known to the daemon as
// arrived steps are (the planner finds the running ones there), each
// with the user, group and class records the negotiator gives an arrived
// step under a configuration read (of that MAX_TOP_DOGS): with
// MAX_TOP_DOGS 10 the cycle plans ten top dogs behind the running steps,
// with 0 none. The last one holds 100 one-time and 20 daily reservations,
// waiting, each on a machine of its own, three hours and more ahead, so
// that every step still fits before them: what the cycle pays for the
// reservations it meets (its walks over them run per step) against the
// first case's figure without any. The very last places 1,000 parallel
// steps of 10 one-task instances each, as many tasks as the first case's
// steps, alternately by packing and by blocks of 4. The machine-line case
// runs the first case's cycle on a cluster with a 4x4x8 Hexaspan line
// behind our simulated control system and 50 idle steps of the line among
// the others, of mixed sizes (16 to 2048 c-nodes) and shapes (1x1x1 to
// 2x2x2): the line's load, its placements and the definition and boot of
// each partition started, against the first case's figure without it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

#include "bench_machines.h"
#include "bench_memory.h"

#include "cm/cm.h"
#include "fairshare/cm_fair_share.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_manager.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "kwapi/config/config_store.h"
#include "kwapi/config/fair_share.h"
#include "records/job/credential.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "reservations/cm_reservation.h"
#include "scheduler/hard.h"
#include "scheduler/hold_and_defer.h"
#include "scheduler/scheduler.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/node.h"
#include "records/job/recurring_schedule.h"
#include "records/job/reservation.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/machine.h"
#include "qx_description_builder.h"

namespace {

// "batch" for the one-class case, else batch0 .. batch<n-1>.
string class_name(int k, int classes)
{
    if (classes == 1)
        return string("batch");
    char text[16];
    std::snprintf(text, sizeof text, "batch%d", k);
    return string(text);
}

// users: 0 gives every step to one job without an owner; otherwise the
// steps go to that many owners' jobs and each step's SYSPRIO is evaluated
// while timed, with fair share on or off.
// Waiting reservations, registered as the negotiator files them: ONE_TIME
// one-time ones on node0000.. and RECURRING daily ones on the machines
// after those, one machine each, from three hours ahead on. Listed in made.
void register_reservations(cm* d, int oneTime, int recurring, std::vector<cmReservation*>& made)
{
    const long now = static_cast<long>(time(nullptr));
    // The daily time three hours ahead, in local time as schedules are read.
    time_t ahead = static_cast<time_t>(now + 3 * 3600);
    struct tm at;
    localtime_r(&ahead, &at);
    char daily[32];
    std::snprintf(daily, sizeof daily, "%d %d * * *", at.tm_min, at.tm_hour);
    for (int i = 0; i < oneTime + recurring; i++) {
        char name[32], id[48];
        std::snprintf(name, sizeof name, "node%04d.bench", i);
        std::snprintf(id, sizeof id, "sched.bench.%d.r", i + 1);
        cmReservation* r = new cmReservation();
        r->get_ref("bench");
        r->id = id;
        r->owner = "bench";
        r->scheddHost = "sched.bench";
        r->reservationStatus = RESERVATION_WAITING;
        r->duration = 1800;
        r->setupLead = 300;
        r->expiration = -1;
        if (i < oneTime) {
            r->reservationType = Reservation::ONE_TIME;
            r->start = static_cast<int>(now + 3 * 3600 + 60 * i);
        } else {
            r->reservationType = Reservation::RECURRING;
            r->recurringSchedule.set(string(daily), now);
            r->start = static_cast<int>(r->recurringSchedule.timeAtIndex(0));
        }
        r->setupTime = r->start - r->setupLead;
        cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        m->reservation_occupancy.setReal(0, 31);
        r->addMachine(m);
        m->rel_ref(nullptr);
        string key(r->id);
        d->global_reservation_path.enqueue(r, &key);
        made.push_back(r);
    }
}

void unregister_reservations(cm* d, std::vector<cmReservation*>& made)
{
    for (cmReservation* r : made) {
        string key(r->id);
        d->global_reservation_path.dequeue(&key);
        r->removeAllMachines();
        r->rel_ref("bench");
    }
    made.clear();
}

// topDogs not negative: 1,000 steps more than the starters and that
// MAX_TOP_DOGS. withReservations: 100 one-time and 20 recurring waiting
// reservations ahead. tasksPerStep above 1: parallel steps of that many
// one-task instances, as many tasks in all as one-task steps otherwise,
// placed alternately by packing and by blocks of 4.
// lineSteps above 0: the cluster has a 4x4x8 machine line and that many
// of the steps are the line's, each asking for a size or a shape.
void one_cycle(benchmark::State& state, int classes, bool holdAndDefer = false, int users = 0,
               bool fairShare = false, int topDogs = -1, bool withReservations = false, int tasksPerStep = 1,
               int lineSteps = 0)
{
    const int machines = 1000, steps = (topDogs >= 0 ? 11000 : 10000) / tasksPerStep;
    std::unique_ptr<QxBridgeFiles> line;
    if (lineSteps > 0) {
        line.reset(new QxBridgeFiles);
        QxDescriptionBuilder(4, 4, 8).write(line->state);
        if (!line->loadConfiguration()) {
            state.SkipWithError("the machine line's configuration was not read");
            return;
        }
    }
    // The daemon's log lines go to /dev/null so that only the figures show.
    Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS, 0));
    static cm* d = new cm();
    Hard* hard = holdAndDefer ? nullptr : new Hard();
    Scheduler* policy = hard != nullptr ? static_cast<Scheduler*>(hard) : new HoldandDefer();
    d->scheduler = policy;
    if (lineSteps > 0)
        d->initMachineLine();
    if (topDogs >= 0)
        d->maxTopDogs = topDogs;
    cmMachine::orderSink = &bench::count_order;
    bench::orders_taken() = 0;
    // BENCH_NO_GROUPS set: the machines stay ungrouped, for the figure
    // without groups.
    const bool grouping = std::getenv("BENCH_NO_GROUPS") == nullptr;
    std::vector<string> classNames;
    for (int k = 0; k < classes; k++)
        classNames.push_back(class_name(k, classes));
    // The steps known as arrived ones count in their user's, group's and
    // class's records, which the negotiator makes from the configuration.
    const bool arrived = topDogs >= 0;
    if (arrived && users == 0) {
        std::string path = "/tmp/bench_negotiation_cycle." + std::to_string(getpid()) + ".config";
        std::ofstream(path) << "MAX_TOP_DOGS = " << topDogs << "\n";
        ConfigStore::instance().load(path.c_str(), 0);
        unlink(path.c_str());
    }
    if (users > 0) {
        std::string path = "/tmp/bench_negotiation_cycle." + std::to_string(getpid()) + ".config";
        std::ofstream(path) << "SYSPRIO = 0 - UserUsedShares\n";
        ConfigStore::instance().load(path.c_str(), 0);
        unlink(path.c_str());
        // One share is one CPU second; each user has used a few hundred.
        FairShare::isOn = fairShare ? 1 : 0;
        cmFairShare::cpu_per_share = 1.0;
        d->fairShareTable->clear("bench");
        if (fairShare) {
            FairShareHashtable report("bench");
            const long now = static_cast<long>(time(nullptr));
            for (int u = 0; u < users; u++) {
                char name[32];
                std::snprintf(name, sizeof name, "user%04d", u);
                FairShareData* r = new FairShareData(string(name), 100.0 + u % 500, now, FairShareData::FS_USER, 0);
                report.insert(r->table_key, r, "bench");
            }
            d->fairShareTable->receiveNewData(string("sched.bench"), &report, "bench");
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        cmMachine* sm = bench::schedd_machine();
        for (int i = 0; i < machines; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "node%04d.bench", i);
            cmMachine* m = bench::idle_machine(name, classNames, 10);
            if (grouping && hard != nullptr)
                hard->groupMachine(m);
            m->rel_ref(nullptr);
        }
        std::vector<cmReservation*> reservations;
        if (withReservations)
            register_reservations(d, 100, 20, reservations);
        long before = bench::resident_bytes();
        std::vector<cmJob*> jobs;
        for (int u = 0; u < (users > 0 ? users : 1); u++) {
            cmJob* job = new cmJob(("sched.bench." + std::to_string(u + 1)).c_str());
            job->get_ref(nullptr);
            job->scheddHost(string("sched.bench"));
            // The line's partitions are booted for their job's owner; an
            // arrived step's user record is its job's owner's.
            if (users > 0 || lineSteps > 0 || arrived) {
                char name[32];
                std::snprintf(name, sizeof name, "user%04d", u);
                Credential* c = new Credential();
                c->get_ref(nullptr);
                c->uname = name;
                job->credential(*c);
                c->rel_ref(nullptr);
            }
            jobs.push_back(job);
        }
        std::vector<cmStep*> made;
        for (int i = 0; i < steps; i++) {
            cmStep* s = new cmStep();
            s->number = i;
            StepVars* v = new StepVars();
            v->jobClass = class_name(i % classes, classes);
            v->wallClockLimit.make().hard = 3600;
            s->stepVars(v);
            Node* n = new Node();
            n->minInstances = n->maxInstances = tasksPerStep;
            if (tasksPerStep > 1) {
                s->mode = Step::PARALLEL;
                v->blocking = i % 2 == 0 ? StepVars::BLOCKING_UNLIMITED : 2;
                v->blockingFactor = i % 2 == 0 ? 0 : 4;
            }
            // Every 200th step is the line's while there are such to make:
            // sizes of 16 .. 2048 c-nodes and shapes up to 2x2x2 in turn.
            if (lineSteps > 0 && i % 200 == 0 && i / 200 < lineSteps) {
                static const int sizes[] = {16, 32, 64, 128, 256, 512, 1024, 2048};
                static const int shapes[][3] = {{1, 1, 1}, {1, 2, 1}, {2, 1, 1}, {1, 1, 2}, {2, 2, 1}, {2, 2, 2}};
                const int k = i / 200;
                s->mode = Step::HEXASPAN;
                // The line's tests ask the step's class for each base
                // partition.
                s->class_rec = d->do_get_class(v->jobClass.chars());
                if (k % 2 == 0) {
                    v->qxSize = sizes[(k / 2) % 8];
                } else {
                    const int* sh = shapes[(k / 2) % 6];
                    v->qxShape.make() = Size3D(sh[0], sh[1], sh[2]);
                }
            }
            Task* t = new Task();
            t->numTasks = 1;
            n->addTask(t);
            s->addNode(n);
            jobs[i % jobs.size()]->addStep(s);
            if (arrived)
                d->attach_records(s);
            s->step_sequence = ++cmStep::GlobalStepCnt;
            made.push_back(s);
        }
        if (arrived) {
            // The steps of one job, queued at one time, rank for their user
            // by their identifiers ("...1.10" before "...1.2"); arrivals
            // leave them with the priority keys in that order, and so they
            // start with them here instead of exchanging them one arrival
            // after another as they are queued.
            std::vector<cmStep*> ranked(made);
            std::sort(ranked.begin(), ranked.end(), [](cmStep* a, cmStep* b) { return step_compare(a, b) < 0; });
            const unsigned int first = made.front()->step_sequence;
            for (size_t k = 0; k < ranked.size(); k++)
                ranked[k]->step_sequence = first + static_cast<unsigned int>(k);
        }
        long after = bench::resident_bytes();
        double sysprioMs = 0;
        if (users > 0) {
            state.ResumeTiming();
            auto start = std::chrono::steady_clock::now();
            for (cmStep* s : made) {
                s->sysprio = s->calculate_sysprio();
                s->q_sysprio = s->sysprio;
            }
            sysprioMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            state.PauseTiming();
        }
        for (cmStep* s : made) {
            d->enqueue_step(s);
            if (topDogs >= 0)
                d->global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        }
        state.ResumeTiming();
        policy->do_dispatching();
        state.PauseTiming();
        if (users > 0) {
            state.counters["sysprio_ms"] = sysprioMs;
            std::printf("%d users' steps, fair share %s (%d records): SYSPRIO of every step %.1f ms\n", users,
                        fairShare ? "on" : "off", d->fairShareTable->size(), sysprioMs);
        }
        state.counters["steps_started"] = static_cast<double>(bench::orders_taken());
        if (topDogs >= 0) {
            state.counters["top_dogs"] = static_cast<double>(d->previous_top_dogs.size());
            std::printf("%d top dogs planned (MAX_TOP_DOGS %d)\n", d->previous_top_dogs.size(), topDogs);
        }
        if (withReservations) {
            state.counters["reservations"] = static_cast<double>(reservations.size());
            std::printf("%d waiting reservations (100 one-time, 20 recurring)\n",
                        static_cast<int>(reservations.size()));
            unregister_reservations(d, reservations);
        }
        if (lineSteps > 0) {
            int placed = 0;
            for (cmStep* s : made)
                if (s->mode == Step::HEXASPAN && !s->partitionId.empty())
                    placed++;
            state.counters["line_steps_started"] = placed;
            std::printf("%d steps of the 4x4x8 machine line, %d started on a partition\n", lineSteps, placed);
        }
        state.counters["rss_bytes_per_queued_step"] = static_cast<double>(after - before) / steps;
        state.counters["cores"] = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("one %s: %d steps of %d classes, %d machines, %ld start orders; resident memory per queued "
                    "step %.0f bytes\n",
                    holdAndDefer ? "negotiation" : "cycle", steps, classes, machines, bench::orders_taken(),
                    static_cast<double>(after - before) / steps);
        sm->rel_ref(nullptr);
        state.ResumeTiming();
    }
    cmMachine::orderSink = nullptr;
}

void BM_OneBackfillCycle(benchmark::State& state) { one_cycle(state, 1); }
BENCHMARK(BM_OneBackfillCycle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneBackfillCycleManyShapes(benchmark::State& state) { one_cycle(state, 100); }
BENCHMARK(BM_OneBackfillCycleManyShapes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneHoldAndDeferNegotiation(benchmark::State& state) { one_cycle(state, 1, true); }
BENCHMARK(BM_OneHoldAndDeferNegotiation)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneBackfillCycleOfManyUsers(benchmark::State& state) { one_cycle(state, 1, false, 1000, false); }
BENCHMARK(BM_OneBackfillCycleOfManyUsers)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneBackfillCycleOfManyUsersFairShare(benchmark::State& state) { one_cycle(state, 1, false, 1000, true); }
BENCHMARK(BM_OneBackfillCycleOfManyUsersFairShare)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneBackfillCycleWithTopDogs(benchmark::State& state) { one_cycle(state, 1, false, 0, false, 10); }
BENCHMARK(BM_OneBackfillCycleWithTopDogs)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneBackfillCycleWithoutTopDogs(benchmark::State& state) { one_cycle(state, 1, false, 0, false, 0); }
BENCHMARK(BM_OneBackfillCycleWithoutTopDogs)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneBackfillCycleWithReservations(benchmark::State& state) { one_cycle(state, 1, false, 0, false, -1, true); }
BENCHMARK(BM_OneBackfillCycleWithReservations)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneBackfillCycleOfPackingAndBlockingSteps(benchmark::State& state)
{
    one_cycle(state, 1, false, 0, false, -1, false, 10);
}
BENCHMARK(BM_OneBackfillCycleOfPackingAndBlockingSteps)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneBackfillCycleWithMachineLine(benchmark::State& state)
{
    one_cycle(state, 1, false, 0, false, -1, false, 1, 50);
}
BENCHMARK(BM_OneBackfillCycleWithMachineLine)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
