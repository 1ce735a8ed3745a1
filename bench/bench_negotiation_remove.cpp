// A remove request by user list (kwcancel -u) against 10,000 queued steps
// of 100 users (one job of 100 one-task Idle steps each), served in process
// by the negotiator's RemoveCommand over a socket pair under the owner's
// identity, the terminate orders taken by a sink. Reports the time of one
// request (selection, answer, 100 steps to Remove Pending) and, apart, the
// time the selection holds global_steppath (the walk that references every
// step under the index's read lock).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_machines.h"

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/machine.h"
#include "usercmd/remove_command.h"

namespace {

const int kUsers = 100, kStepsPerUser = 100;

std::string user_name(int u)
{
    char n[16];
    std::snprintf(n, sizeof n, "u%03d", u);
    return n;
}

cm& queued_steps()
{
    static cm* d = nullptr;
    if (d != nullptr)
        return *d;
    Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS, 0));
    char path[] = "/tmp/vorax-bench-remove-XXXXXX";
    int fd = mkstemp(path);
    std::string text = "SCHEDULER_TYPE = BACKFILL\nVORAX_ADMIN = adm\n";
    if (fd >= 0) {
        if (write(fd, text.data(), text.size()) < 0)
            std::perror("write");
        close(fd);
    }
    ConfigStore::instance().load(path, 0);
    unlink(path);
    d = new cm();
    cmMachine::orderSink = &bench::count_order;
    cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("sched.bench"));
    schedd->stateFlags |= cmMachine::SCHEDD_UP;
    for (int u = 0; u < kUsers; u++) {
        std::string jobId = "sched.bench." + std::to_string(u + 1);
        cmJob* job = new cmJob(jobId.c_str());
        job->get_ref(nullptr);
        job->scheddHost(string("sched.bench"));
        Credential* c = new Credential();
        c->uname = user_name(u).c_str();
        job->credential(*c);
        for (int i = 0; i < kStepsPerUser; i++) {
            std::string id = jobId + "." + std::to_string(i);
            cmStep* s = new cmStep(id.c_str());
            s->get_ref(nullptr);
            StepVars* v = new StepVars();
            v->jobClass = "batch";
            s->stepVars(v);
            Node* n = new Node();
            n->minInstances = n->maxInstances = 1;
            Task* t = new Task();
            t->numTasks = 1;
            n->addTask(t);
            s->addNode(n);
            job->addStep(s);
            d->setup_step(s, nullptr);
            d->global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        }
        d->jobpath.enqueue(job, const_cast<char*>(job->id().chars()));
        queues_lock("bench");
        UiList<JobStep>::cursor_t cur = nullptr;
        for (JobStep* js = job->stepList.steps.next(cur); js != nullptr; js = job->stepList.steps.next(cur))
            d->add_step_queue(static_cast<cmStep*>(js));
        queues_unlock("bench");
    }
    return *d;
}

// One remove request for the user's steps, answered over a socket pair.
int remove_by_user(const std::string& user)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return -2;
    {
        KwCancelParms* p = new KwCancelParms();
        p->get_ref(nullptr);
        p->userList.insert(string(user.c_str()));
        KwStream request(new FileDesc(dup(fds[0])), XDR_ENCODE);
        Element* const e = p;
        request.route(e);
        request.endofrecord(TRUE);
        p->rel_ref(nullptr);
    }
    {
        KwStream s(new FileDesc(fds[1]), XDR_DECODE);
        Identity who;
        who.set(Identity::MUNGE, 2000, 100, user.c_str(), "client.bench");
        s.setIdentity(who);
        RemoveCommand* t = new RemoveCommand(s, nullptr);
        t->get_ref(nullptr);
        t->do_command();
        t->rel_ref(nullptr);
    }
    KwStream reply(new FileDesc(fds[0]), XDR_DECODE);
    int answer = -100;
    if (!xdr_int(reply.xdr(), &answer))
        answer = -100;
    return answer;
}

void reference_step(cmStep* s, void* a, void*)
{
    s->get_ref(nullptr);
    static_cast<std::vector<cmStep*>*>(a)->push_back(s);
}

void BM_RemoveByUserList(benchmark::State& state)
{
    cm& d = queued_steps();
    int u = 0;
    long before = bench::orders_taken();
    for (auto _ : state) {
        int answer = remove_by_user(user_name(u++ % kUsers));
        if (answer != 0)
            state.SkipWithError("the remove was not accepted");
    }
    state.counters["steps_queued"] = static_cast<double>(d.global_steppath.count());
    state.counters["terminate_orders_per_request"] =
        static_cast<double>(bench::orders_taken() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RemoveByUserList)->Iterations(kUsers)->Unit(benchmark::kMillisecond);

// The part of the selection under global_steppath's read lock: every step
// referenced into a list (the matching and filtering run after the lock).
void BM_UserListSelectionLockHeld(benchmark::State& state)
{
    cm& d = queued_steps();
    for (auto _ : state) {
        std::vector<cmStep*> all;
        all.reserve(static_cast<size_t>(kUsers * kStepsPerUser));
        BTreeManager<cmStep, char>::Path p(0, 5);
        auto t0 = std::chrono::steady_clock::now();
        d.global_steppath.scan(p, &reference_step, &all, nullptr);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.PauseTiming();
        for (cmStep* s : all)
            s->rel_ref(nullptr);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UserListSelectionLockHeld)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace
