// An execution daemon stand-in for the job queue daemon's tests. It takes
// hierarchical start orders (HierarchicalMessageCmd, 103, carrying the
// job and the step) and, for an accepted one,
// reports the step's statuses back to the job queue daemon (JobStatus, 63)
// as the given list says. One line per event in the events file:
//   start job=<job id> steps=<n> step=<step id>
//   swallowed step=<step id>               (a start order taken and forgotten)
//   extend step=<id> seconds=<s> hard=<0|1> soft=<0|1>   a wall-clock extension (35)
//   jobcmd step=<step id> command=<code>   (53 and 89 then report 13, 56 reports 15;
//                                           95 and 96 as below)
//   order step=<step id> command=<code>    (a direct PreemptJob, 95, or JobResume, 96)
//   reported step=<id> status=<code> answer=<int>
//   movespool step=<id> host=<new schedd host> dispatch=<time|none> answer=<int>
//                                          (MoveSpoolJobs, 156, answered with
//                                           --movespool, 1 by default)
// A preempt order, direct or through the tree, is answered by the status
// 18 (preempted); the n-th resume order by the n-th list of
// --resume-statuses (default 4: running again), the last list for those
// after it.
//
//   helper_schedd_startd --events FILE --ready FILE --addr A --port P
//       --schedd-port S [--answer N] [--statuses 2,4,11] [--exit N] [--hier 1]
//       [--verify CODE]   (the node's answer to VerifyJob; 8: it does not hold
//                          the step; 17: the step ended here under that
//                          dispatch, and its final status, rejected, is sent)
//       [--status-gate FILE]  (the last status is sent once FILE exists)
//       [--swallow-first 1]   (the first start order of each step is taken
//                              and then forgotten, as by a node that died
//                              right after it)
//       [--resume-statuses 4/2,4]  (the statuses reported after each resume
//                                   order, lists apart by '/')
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_daemon.h"
#include "foundation/objects/attributed_list.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/concurrency/semaphore.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

int g_answer = 1;
int g_exit = 0;
int g_scheddPort = 0;
int g_hier = 0;   // report with HierarchicalStatusCmd (158)
int g_verify = HierarchicalData::DELIVERED;   // the answer to VerifyJob (55)
int g_swallowFirst = 0;
std::string g_statusGate;   // the last status waits for this file
std::vector<int> g_statuses = {2, 4, 11};
std::vector<std::vector<int>> g_resumeStatuses = {{4}};
std::atomic<int> g_resumes{0};


class StatusOut : public OutboundTransAction {
public:
    StatusOut(const std::string& id, int code)
        : OutboundTransAction(g_hier ? CMD_HierarchicalStatusCmd : CMD_JobStatus, KW_SOCK_STREAM), step(id.c_str()),
          st(code)
    {
        sourceDaemon = KW_ROUTE_STARTD;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        KwStream& s = *stream;
        if (!status) return;
        Status* x = new Status();
        x->get_ref(nullptr);
        x->state(st);
        if (st == Status::COMPLETED) x->exitStatus(g_exit);
        int dispatch = 0;
        Element* e = x;
        AttributedList<KwMachine, Status>* list = nullptr;
        if (g_hier) {
            // This machine's status in a list of (machine, status) pairs.
            list = new AttributedList<KwMachine, Status>();
            list->get_ref(nullptr);
            Machine* me = Machine::get_machine("127.0.0.3");
            KwMachine* km = dynamic_cast<KwMachine*>(me);
            AttributedList<KwMachine, Status>::cursor_t c = nullptr;
            if (km) list->add(*km, x, c);
            if (me) me->rel_ref(nullptr);
            e = list;
        }
        status = s.route(step) && s.route(dispatch) && s.route(static_cast<Element* const&>(e)) && s.endofrecord(TRUE);
        if (list) list->rel_ref(nullptr);
        x->rel_ref(nullptr);
        if (!status) return;
        s.decode();
        int a = -100;
        status = s.route(a) && s.skiprecord();
        event("reported step=%s status=%d answer=%d", step.chars(), st, a);
    }
    // A connection the busy daemon refused is made again, as an execution
    // daemon does, a bounded number of times.
    _reinit_rc reInit(int) override { return ++attempts < 10 ? REINIT_RESEND : REINIT_GIVE_UP; }
    int attempts = 0;
    string step;
    int st;
};

// A starter's request about one step: the step id, then the answer.
class StarterRequestOut : public OutboundTransAction {
public:
    StarterRequestOut(int code, const std::string& id) : OutboundTransAction(code, KW_SOCK_STREAM), step(id.c_str())
    {
        sourceDaemon = KW_ROUTE_STARTER;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    // Sends the request; 1 when the answer can be read.
    int request()
    {
        KwStream& s = *stream;
        if (!status || !(status = s.route(step) && s.endofrecord(TRUE))) return 0;
        s.decode();
        return 1;
    }
    string step;
};

// SendExecutable (59): the status int, then for status 1 the file record
// (name, 64-bit size, chunks).
class ExecutableOut : public StarterRequestOut {
public:
    explicit ExecutableOut(const std::string& id) : StarterRequestOut(CMD_SendExecutable, id) {}
    void do_command() override
    {
        KwStream& s = *stream;
        if (!request()) return;
        s.decode();
        int code = -1;
        if (!(status = s.route(code) && s.skiprecord())) return;
        long long got = 0;
        if (code == 1) {
            string name;
            long long size = -1;
            if (!(status = s.route(name) && kw_linux_xdr_int64_t(s.xdr(), &size))) return;
            while (got < size) {
                char* p = nullptr;
                unsigned int len = 0;
                if (!xdr_bytes(s.xdr(), &p, &len, 65536) || len == 0) break;
                free(p);
                got += len;
            }
            s.skiprecord();
        }
        event("exec step=%s status=%d bytes=%lld", step.chars(), code, got);
    }
};

// SendCredentials (81): the routed credential.
class CredentialsOut : public StarterRequestOut {
public:
    explicit CredentialsOut(const std::string& id) : StarterRequestOut(CMD_SendCredentials, id) {}
    void do_command() override
    {
        KwStream& s = *stream;
        if (!request()) return;
        s.decode();
        Element* e = nullptr;
        status = Element::route_decode(s, e) && s.skiprecord();
        Credential* c = dynamic_cast<Credential*>(e);
        event("credentials step=%s user=%s", step.chars(), c ? c->uname.chars() : "?");
        if (e) e->deallocate();
    }
};

void report(std::string stepId)
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, "127.0.0.1", "127.0.0.1", g_scheddPort);
    q.setRetryLimit(10);
    q.setBackoff(50, 400);
    Machine* m = Machine::get_machine("localhost");
    // The starter's fetches: the executable twice at once, and the
    // credentials.
    {
        MachineQueue q2(MachineQueue::STREAM_QUEUE, "127.0.0.1", "127.0.0.1", g_scheddPort);
        q.enQueue(new ExecutableOut(stepId), m);
        q2.enQueue(new ExecutableOut(stepId), m);
        q.drain(kFakeAnswerWaitMs);
        q2.drain(kFakeAnswerWaitMs);
        q2.shutdown();
        q.enQueue(new CredentialsOut(stepId), m);
        q.drain(kFakeAnswerWaitMs);
    }
    for (size_t k = 0; k < g_statuses.size(); k++) {
        int code = g_statuses[k];
        // With --status-gate the last status waits (at most a minute) for
        // the file.
        for (int i = 0; k + 1 == g_statuses.size() && !g_statusGate.empty() && i < 3000 &&
                        access(g_statusGate.c_str(), F_OK) != 0;
             i++)
            usleep(20000);
        q.enQueue(new StatusOut(stepId, code), m);
        q.drain(kFakeAnswerWaitMs);
    }
    q.shutdown();
    if (m) m->rel_ref(nullptr);
}

// The start order as it reaches this node of the tree: the job and the
// step to start.
class FakeStartOrder : public JobStartOrder {
public:
    explicit FakeStartOrder(int first) : JobStartOrder(first) {}
    static JobStartOrder* make(int first) { return new FakeStartOrder(first); }
    void deliver(Semaphore* sem, int& rc, HierarchicalCommunique&) override
    {
        Job* j = job();
        event("start job=%s steps=%d step=%s", j ? j->id().chars() : "?", j ? j->stepCount() : 0, stepId.chars());
        // As an execution daemon that cannot set the step up answers.
        rc = g_answer == 1 ? JobStartOrder::STARTED : JobStartOrder::NOT_INITIALIZED;
        if (rc == JobStartOrder::STARTED) {
            static std::mutex mtx;
            static std::set<std::string> started, swallowed;
            std::lock_guard<std::mutex> g(mtx);
            if (g_swallowFirst && swallowed.insert(stepId.chars()).second)
                event("swallowed step=%s", stepId.chars());
            else if (started.insert(stepId.chars()).second)
                std::thread(report, std::string(stepId.chars())).detach();
        }
        if (sem) sem->v();
    }
};

// The statuses of a step after an order, one after the other.
void report_statuses(std::string stepId, std::vector<int> codes)
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, "127.0.0.1", "127.0.0.1", g_scheddPort);
    q.setRetryLimit(10);
    q.setBackoff(50, 400);
    Machine* m = Machine::get_machine("localhost");
    for (int code : codes) {
        q.enQueue(new StatusOut(stepId, code), m);
        q.drain(kFakeAnswerWaitMs);
    }
    q.shutdown();
    if (m) m->rel_ref(nullptr);
}

// The final status of a step after a remove or vacate order.
void report_final(std::string stepId, int code) { report_statuses(stepId, {code}); }

// What the step's processes do on a preempt or resume order, reported.
void obey_preempt_order(const string& stepId, int command)
{
    std::vector<int> codes = {static_cast<int>(Status::PREEMPTED)};
    if (command == CMD_JobResume) {
        size_t n = static_cast<size_t>(g_resumes++);
        codes = g_resumeStatuses[std::min(n, g_resumeStatuses.size() - 1)];
    }
    std::thread(report_statuses, std::string(stepId.chars()), codes).detach();
}

// A direct preempt (95) or resume (96) order: the step id; not answered.
class PreemptOrderIn : public InboundTransAction {
public:
    PreemptOrderIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        string id;
        status = s.route(id) && s.skiprecord();
        if (!status) return;
        int code = transactionCode();
        event("order step=%s command=%d", id.chars(), code);
        obey_preempt_order(id, code);
    }
};

// A wall-clock extension (35): the step id, the seconds, the hard and soft
// flags; not answered.
class ExtendIn : public InboundTransAction {
public:
    ExtendIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        string id;
        long long seconds = 0;
        int hard = 0, soft = 0;
        status = s.route(id) && s.route(seconds) && s.route(hard) && s.route(soft) && s.skiprecord();
        if (status) event("extend step=%s seconds=%lld hard=%d soft=%d", id.chars(), seconds, hard, soft);
    }
};

// A job command as it reaches this node. A remove (53) or vacate (56)
// order is answered, as an execution daemon does, by the step's final
// status (13 removed, 15 vacated).
class FakeJobCmd : public HierJobCmd {
public:
    static HierJobCmd* make() { return new FakeJobCmd(); }
    void deliver(Semaphore* sem, int& rc, HierarchicalCommunique&) override
    {
        event("jobcmd step=%s command=%d", stepId.chars(), command);
        rc = command == CMD_VerifyJob ? g_verify : HierarchicalData::DELIVERED;
        if (command == CMD_KillJob || command == CMD_VacateJob || command == CMD_CompleteJob)
            std::thread(report_final, std::string(stepId.chars()), command == CMD_VacateJob ? 15 : 13).detach();
        if (command == CMD_PreemptJob || command == CMD_JobResume) obey_preempt_order(stepId, command);
        if (command == CMD_VerifyJob && g_verify == 17)
            std::thread(report_final, std::string(stepId.chars()), static_cast<int>(Status::REJECTED)).detach();
        if (sem) sem->v();
    }
};

int g_moveAnswer = 1;

class MoveSpoolIn : public InboundTransAction {
public:
    MoveSpoolIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        string step, host;
        int dispatch = -1;
        status = s.route(step) && s.route(host);
        bool withTime = remoteVersion() >= 160;
        if (status && withTime) status = s.route(dispatch);
        if (status) status = s.skiprecord();
        if (!status) return;
        event("movespool step=%s host=%s dispatch=%s answer=%d", step.chars(), host.chars(),
              withTime ? std::to_string(dispatch).c_str() : "none", g_moveAnswer);
        s.encode();
        int a = g_moveAnswer;
        status = s.route(a) && s.endofrecord(TRUE);
    }
};

class FakeStartd : public FakeDaemon {
public:
    const char* myName() override { return "fake_startd"; }
    int initialize(int, char**) override
    {
        registerCommand(CMD_HierarchicalMessageCmd, "HierarchicalMessageCmd",
                        &CommandDriver<HierarchicalMessageIn>::run);
        registerCommand(CMD_PreemptJob, "JobPreempt", &CommandDriver<PreemptOrderIn>::run);
        registerCommand(CMD_JobResume, "JobResume", &CommandDriver<PreemptOrderIn>::run);
        registerCommand(CMD_MoveSpoolJobs, "MoveSpoolJobs", &CommandDriver<MoveSpoolIn>::run);
        registerCommand(CMD_ModifyJob, "ExtendWallClockLimits", &CommandDriver<ExtendIn>::run);
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    FakeStartd* d = new FakeStartd();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (d->option(k, v)) continue;
        if (k == "--schedd-port") g_scheddPort = std::atoi(v.c_str());
        else if (k == "--answer") g_answer = std::atoi(v.c_str());
        else if (k == "--movespool") g_moveAnswer = std::atoi(v.c_str());
        else if (k == "--exit") g_exit = std::atoi(v.c_str());
        else if (k == "--hier") g_hier = std::atoi(v.c_str());
        else if (k == "--verify") g_verify = std::atoi(v.c_str());
        else if (k == "--swallow-first") g_swallowFirst = std::atoi(v.c_str());
        else if (k == "--status-gate") g_statusGate = v;
        else if (k == "--statuses") g_statuses = int_list(v);
        else if (k == "--resume-statuses") {
            g_resumeStatuses.clear();
            std::stringstream ss(v);
            std::string list;
            while (std::getline(ss, list, '/')) g_resumeStatuses.push_back(int_list(list));
            if (g_resumeStatuses.empty()) g_resumeStatuses.push_back({4});
        }
    }
    JobStartOrder::_allocFcn = &FakeStartOrder::make;
    HierJobCmd::_allocFcn = &FakeJobCmd::make;
    HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, g_scheddPort);
    int rc = d->main(argc, argv);
    _exit(rc);
}
