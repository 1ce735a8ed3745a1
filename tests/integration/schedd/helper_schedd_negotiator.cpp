// A negotiator stand-in for the job queue daemon's tests. It serves the
// codes the job queue daemon sends to its negotiator and writes one line
// per event to an events file:
//   jobnew id=<job id> ending=<int>     JobNew (7), answered with --ack
//   info idle=.. pending=.. starting=.. running=.. total=.. held=.. state=..   ScheddInfo (19),
//                                        answered with --interval (0: fair share off), or
//                                        with --interval-after-alljobs once an alljobs line
//                                        was written
//   fairshare table=<name> records=<n> <key>=<CPU seconds>...
//                                        fair-share data (153), the records in key order,
//                                        answered with --fairshare-ack (default 600)
//   reset                                ScheddReset (22)
//   shutdown                             ScheddShutdown (24)
//   alljobs count=<n> ids=<id,...>       the answer to its SendAllJobs (25)
//   allstep step=<id> state=<s> preempting=<id> preempttime=<t> ... noderes=<r>
//                                        each step of that answer, before its alljobs line
//                                        (noderes: the first node's own requirements,
//                                        name(amount) joined by ",")
//   enabled <answer>                     the answer to its EnableNegotiatorQueue (118)
//   jobstart step=<id> reply=<int>       the answer to its JobStart (3)
//   status code=<c> step=<id> field=<f>  a step report (8 to 12, 98, 99, 114; the field is
//                                        the completion code or the vacate-and-hold mark)
//   notfound code=<c> step=<id>          a step report for a step this negotiator
//                                        does not hold (answered 1 all the same)
//   movespool job=<id> source=<host> target=<host> answer=<n>
//                                        MoveSpoolJobs (156), answered with the next
//                                        value of --movespool (a comma list, the last
//                                        one repeated; 0: the connection is dropped)
//   mkres number=<n> host=<h> owner=<u> admin=<0|1> type=<t> step=<id> answer=<rc>
//                                        MakeReservation (123), answered with the next
//                                        value of --mkres (a comma list, the last one
//                                        repeated; -100: the connection is dropped;
//                                        -101: -5 is written but the end of its
//                                        record never comes)
// With --resync every reset is answered with SendAllJobs and, after
// --enable-delay milliseconds, EnableNegotiatorQueue. With --start HOST
// the first step of every new job is started on HOST (JobStart, 3);
// with --start-all every step. The negotiator holds the steps of the jobs
// it received (JobNew, and the answers to its SendAllJobs) and, as the
// negotiator drops a duplicate, starts none of a job it holds already;
// with --forget it keeps none (it starts every job it gets), as a
// negotiator that dropped them. With --restart-rejected a step reported rejected is started again.
//
//   helper_schedd_negotiator --events FILE --ready FILE --addr A --port P
//       --schedd-port S [--ack N] [--resync] [--enable-delay MS] [--log FILE]
//       [--forget] [--restart-rejected] [--start-gate FILE]
//       [--oldest-version N]   (the oldest protocol of a started step's machines)
//       [--interval N] [--interval-after-alljobs N] [--fairshare-ack N]
//       [--movespool N,...] [--mkres RC,...] [--commands FILE]
// With --start-gate the steps are started only once FILE exists.
//
// As a cluster's central manager in a set of clusters it also writes
//   remote code=<c> step=<id>            a report to a cluster's negotiator (174 to 179)
//   remotereset                          RemoteScheddReset (180)
// and with --commands FILE it carries out, in order, each line added to
// FILE (read every 20 ms), writing one line for each:
//   distribute JOB C1,C2                 DistributeJobCmd (173) naming the clusters
//                                        -> distribute job=<id> answer=<a>
//   refetch C1,C2                        RefetchJobsTx (116) naming the clusters
//                                        -> refetch answer=<a>
//   dispatch STEP C1,C2                  ScaleAcrossDispatch (110) of the held step,
//                                        dispatched now, running on the clusters
//                                        -> sadispatch step=<id> dispatch=<t> reply=<a>
//   resources STEP CLUSTER TIME HOST,..  LocalResourcesTx (109): the held step (a bare
//                                        one when it is not held) on the hosts, with
//                                        that dispatch time
//                                        -> resources step=<id> cluster=<c> answer=<a>
//   down CLUSTER STEP,..                 ClusterFailure (187) -> down cluster=<c> answer=<a>
//   fetch CLUSTER                        RemoteSendAllJobs (181); the jobs are held, then
//                                        RemoteEnableNegotiatorQueue (182) is sent
//                                        -> fetched cluster=<c> count=<n> ids=<id,...>
//                                           (count=-1: no answer), remoteenabled <a>
// (an answer of -100: none came).
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <thread>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "foundation/log/kw_printer.h"
#include "fake_daemon.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "records/command/cmd_parms.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/step.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

std::string g_commands;

int g_ack = 1;
int g_resync = 0;
int g_enableDelay = 0;
int g_scheddPort = 0;
std::string g_startHost;
std::string g_startGate;
int g_startAll = 0;
int g_forget = 0;
int g_restartRejected = 0;
int g_oldestVersion = -1;
int g_interval = 0;
int g_intervalAfterAllJobs = 0;
bool g_intervalChanges = false;
int g_fairShareAck = 600;
std::atomic<bool> g_allJobsAnswered{false};

// The jobs this negotiator holds, by step id (one job reference each).
std::mutex g_heldMutex;
std::map<std::string, Job*> g_held;

// Holds the steps of j that are not held yet; false when every one was
// held already (a job sent again, which the negotiator drops as a
// duplicate).
bool hold_job(Job* j)
{
    if (g_forget) return true;
    std::lock_guard<std::mutex> g(g_heldMutex);
    bool fresh = false;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur)) {
        std::string id = st->id().chars();
        if (g_held.count(id)) continue;
        j->get_ref(nullptr);
        g_held[id] = j;
        fresh = true;
    }
    return fresh;
}

// The held job of a step, with a reference for the caller; null when the
// step is not held.
Job* held_job(const std::string& step)
{
    std::lock_guard<std::mutex> g(g_heldMutex);
    auto it = g_held.find(step);
    if (it == g_held.end()) return nullptr;
    it->second->get_ref(nullptr);
    return it->second;
}

void start_steps(Job* job, std::string only);


class JobNewIn : public InboundTransAction {
public:
    JobNewIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        Element* e = nullptr;
        Element* ending = nullptr;
        status = Element::route_decode(s, e) && Element::route_decode(s, ending);
        Job* j = dynamic_cast<Job*>(e);
        int end = -1;
        if (ending) ending->to_int(end);
        if (status) status = s.skiprecord();
        if (status) event("jobnew id=%s ending=%d", j ? j->id().chars() : "?", end);
        if (ending) ending->deallocate();
        if (!status) return;
        // A job it holds already is not started again.
        bool fresh = j != nullptr && hold_job(j);
        if (fresh && !g_startHost.empty()) {
            j->get_ref(nullptr);
            std::thread(start_steps, j, std::string()).detach();
        }
        if (g_ack < 0) {
            status = 0;   // close without answering
            return;
        }
        s.encode();
        int a = g_ack;
        status = s.route(a) && s.endofrecord(TRUE);
    }
};

// A step report: step id, dispatch time, then by code the completion code
// (10) or the rejecting machine (11); answered with 1.
class StepReportIn : public InboundTransAction {
public:
    StepReportIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        int code = transactionCode();
        s.decode();
        string id;
        int dispatch = 0, field = 0;
        string machineName;
        status = s.route(id) && s.route(dispatch);
        if (status && code == CMD_JobCompleted) status = s.route(field);
        if (status && code == CMD_JobRejected) status = s.route(machineName);
        // JobVacated carries the vacate-and-hold mark to a negotiator above
        // protocol 191.
        if (status && code == CMD_JobVacated && s.peerVersion() > 191) status = s.route(field);
        if (status) status = s.skiprecord();
        if (!status) return;
        event("status code=%d step=%s field=%d machine=%s", code, id.chars(), field, machineName.chars());
        s.encode();
        int one = 1;
        status = s.route(one) && s.endofrecord(TRUE);
        // As the negotiator does, the report is answered before the step is
        // looked for.
        Job* j = held_job(id.chars());
        if (j == nullptr) {
            event("notfound code=%d step=%s", code, id.chars());
            return;
        }
        if (code == CMD_JobRejected && g_restartRejected && !g_startHost.empty())
            std::thread(start_steps, j, std::string(id.chars())).detach();
        else
            j->rel_ref(nullptr);
    }
};

class InfoIn : public InboundTransAction {
public:
    InfoIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        datum d{nullptr, 0};
        status = s.route(&d) && s.skiprecord();
        if (!status) return;
        KwStream mem(&d, XDR_DECODE);
        mem.setRouteFlag(0x23000013);
        Element* e = nullptr;
        int ok = Element::route_decode(mem, e);
        KwMachine* m = dynamic_cast<KwMachine*>(e);
        if (ok && m)
            event("info idle=%d pending=%d starting=%d running=%d total=%d held=%d state=%d", m->idle_steps,
                  m->pending_steps, m->starting_steps, m->running_steps, m->total_steps, m->held_steps,
                  m->schedd_state);
        else
            event("info undecodable");
        free(d.dptr);
        s.encode();
        int interval = g_intervalChanges && g_allJobsAnswered ? g_intervalAfterAllJobs : g_interval;
        status = s.route(interval) && s.endofrecord(TRUE);
    }
};

// Fair-share data (153): the table's name and its stream form.
class FairShareDataIn : public InboundTransAction {
public:
    FairShareDataIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        string name;
        FairShareHashtable t("fake_negotiator");
        status = s.route(name) && t.routeFastPath(s, "fake_negotiator") && s.skiprecord();
        if (!status) {
            event("fairshare undecodable");
            return;
        }
        std::map<std::string, double> records;
        for (auto it = t.records().begin(); it != t.records().end(); ++it)
            records[it.key().chars()] = it.value()->fs_cpu;
        std::string text;
        char b[64];
        for (const auto& r : records) {
            snprintf(b, sizeof b, "=%.0f", r.second);
            text += " " + r.first + b;
        }
        event("fairshare table=%s records=%d%s", name.chars(), t.size(), text.c_str());
        s.encode();
        int ack = g_fairShareAck;
        status = s.route(ack) && s.endofrecord(TRUE);
    }
};

// Reads a list of jobs up to the count that ends it, calling each(job)
// for every job (0 from it ends the list as failed); 0 when the list
// cannot be read.
template <class F>
int read_jobs(KwStream& s, int& count, F each)
{
    for (int i = 0; i < 100000; i++) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return 0;
        if (e->type() == KWT_INTEGER) {
            e->to_int(count);
            e->deallocate();
            return 1;
        }
        Job* j = dynamic_cast<Job*>(e);
        int ok = j == nullptr || each(j);
        e->deallocate();
        if (!ok) return 0;
    }
    return 0;
}

// SendAllJobs (25) to the job queue daemon: every job, then the count.
class SendAllJobsOut : public OutboundTransAction {
public:
    SendAllJobsOut() : OutboundTransAction(CMD_SendAllJobs, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        KwStream& s = *stream;
        if (!status || !(status = s.endofrecord(TRUE))) return;
        s.decode();
        std::string ids;
        int count = -1;
        status = read_jobs(s, count, [&](Job* j) {
            ids += (ids.empty() ? "" : ",") + std::string(j->id().chars());
            UiLink<JobStep>* cur = nullptr;
            for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur))
            {
                StepVars* v = st->stepVars();
                std::string noderes;
                if (Node* n = st->firstNode())
                    for (int i = 0; i < n->resourceNames.size() && i < n->resourceCounts.size(); i++)
                        noderes += std::string(i ? "," : "") + n->resourceNames[i].chars() + "(" +
                                   n->resourceCounts[i].chars() + ")";
                event("allstep step=%s state=%d preempting=%s preempttime=%d class=%s account=%s hard=%lld "
                      "soft=%lld qsysprio=%d fixed=%d preemptable=%d noderes=%s",
                      st->id().chars(), st->state(), st->preemptingStep.chars(), st->preemptTime,
                      v ? v->jobClass.chars() : "", v ? v->account.chars() : "",
                      v ? v->wallClockLimit->hard : -1LL, v ? v->wallClockLimit->soft : -1LL, st->q_sysprio,
                      (st->flags() & Step::SYSPRIO_FIXED) ? 1 : 0, st->preemptable, noderes.c_str());
            }
            hold_job(j);
            return 1;
        });
        if (!status) return;
        s.skiprecord();
        event("alljobs count=%d ids=%s", count, ids.c_str());
        g_allJobsAnswered = true;
    }
};

class EnableOut : public OutboundTransAction {
public:
    EnableOut() : OutboundTransAction(CMD_EnableNegotiatorQueue, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        KwStream& s = *stream;
        if (!status || !(status = s.endofrecord(TRUE))) return;
        s.decode();
        int a = -1;
        status = s.route(a) && s.skiprecord();
        event("enabled %d", status ? a : -1);
    }
};

// JobStart (3): the step id, the step with its machine, under route 0x32.
class JobStartOut : public OutboundTransAction {
public:
    explicit JobStartOut(Step* s) : OutboundTransAction(CMD_JobStart, KW_SOCK_STREAM), step(s)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        KwStream& s = *stream;
        if (!status) return;
        string id = step->id();
        s.setRouteFlag(routeFlag());
        Element* e = step;
        if (!(status = s.route(id) && s.route(static_cast<Element* const&>(e)) && s.endofrecord(TRUE))) return;
        s.decode();
        int a = -100;
        status = s.route(a) && s.skiprecord();
        event("jobstart step=%s reply=%d", id.chars(), status ? a : -100);
        if (status) answered = 1;
    }
    // Sent again only when the job queue daemon never read it (a refused
    // connection), a bounded number of times.
    _reinit_rc reInit(int) override { return !answered && ++attempts < 10 ? REINIT_RESEND : REINIT_GIVE_UP; }
    int attempts = 0;
    int answered = 0;
    Step* step;
};

// Starts the first step of the job (every step with --start-all), or only
// the step named.
void start_steps(Job* job, std::string only)
{
    // With --start-gate the starts wait (at most a minute) for the file.
    for (int i = 0; !g_startGate.empty() && i < 3000 && access(g_startGate.c_str(), F_OK) != 0; i++) usleep(20000);
    UiLink<JobStep>* cur = nullptr;
    Machine* target = Machine::get_machine(g_startHost.c_str());
    KwMachine* km = dynamic_cast<KwMachine*>(target);
    for (Step* st = job->getFirstJobStep(cur); st && km;
         st = g_startAll || !only.empty() ? job->getNextJobStep(cur) : nullptr) {
        if (!only.empty() && only != st->id().chars()) continue;
        if (st->machineCount() == 0) st->addMachine(*km);
        st->dispatchTime = static_cast<int>(time(nullptr));
        if (g_oldestVersion >= 0) st->oldestVersion = g_oldestVersion;
        // The negotiator's own copy of a dispatched step is Pending.
        st->changeState(Step::PENDING);
        MachineQueue q(MachineQueue::STREAM_QUEUE, "127.0.0.1", "127.0.0.1", g_scheddPort);
        q.setRetryLimit(10);
        q.setBackoff(50, 400);
        Machine* m = Machine::get_machine("localhost");
        q.enQueue(new JobStartOut(st), m);
        q.drain(kFakeAnswerWaitMs);
        q.shutdown();
        if (m) m->rel_ref(nullptr);
    }
    if (target) target->rel_ref(nullptr);
    job->rel_ref(nullptr);
}

void resync()
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, "127.0.0.1", "127.0.0.1", g_scheddPort);
    q.setRetryLimit(3);
    q.setBackoff(100, 200);
    Machine* m = Machine::get_machine("localhost");
    q.enQueue(new SendAllJobsOut(), m);
    q.drain(kFakeAnswerWaitMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_enableDelay));
    q.enQueue(new EnableOut(), m);
    q.drain(kFakeAnswerWaitMs);
    q.shutdown();
    if (m) m->rel_ref(nullptr);
}

class ResetIn : public InboundTransAction {
public:
    ResetIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord();
        event("reset");
        if (g_resync) std::thread(resync).detach();
    }
};

class ShutdownIn : public InboundTransAction {
public:
    ShutdownIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord();
        event("shutdown");
    }
};

AnswerSequence g_moveAnswers(1);

class MoveSpoolIn : public InboundTransAction {
public:
    MoveSpoolIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        string job, source, target;
        status = s.route(job) && s.route(source) && s.route(target) && s.skiprecord();
        if (!status) return;
        int a = g_moveAnswers.next();
        event("movespool job=%s source=%s target=%s answer=%d", job.chars(), source.chars(), target.chars(), a);
        if (a == 0) {
            status = 0;
            return;
        }
        s.encode();
        status = s.route(a) && s.endofrecord(TRUE);
    }
};

AnswerSequence g_mkresAnswers(0);

class MakeReservationIn : public InboundTransAction {
public:
    MakeReservationIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        Element* e = nullptr;
        status = Element::route_decode(s, e) && s.skiprecord();
        KwMakeReservationParms* p = dynamic_cast<KwMakeReservationParms*>(e);
        if (!status || p == nullptr) {
            event("mkres undecodable");
            release_decoded(e);
            status = 0;
            return;
        }
        int a = g_mkresAnswers.next();
        event("mkres number=%d host=%s owner=%s admin=%d type=%d step=%s answer=%d", p->reservation_number,
              p->schedd_host.chars(), p->owner.chars(), p->is_admin, p->data_type, p->job_step.chars(), a);
        release_decoded(e);
        if (a == -100) {
            status = 0;
            return;
        }
        if (a == -101) {
            // One fragment that is not the record's last, holding -5,
            // then the connection ends.
            const unsigned char bytes[8] = {0, 0, 0, 4, 0xff, 0xff, 0xff, 0xfb};
            status = 0;
            if (::write(s.get_fd(), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) event("mkres unwritten");
            return;
        }
        s.encode();
        status = s.route(a) && s.endofrecord(TRUE);
    }
};

// ---------------------------------------------------------------- a cluster's central manager

// A report to a cluster's negotiator (174 to 179): the step id, the
// dispatch time, then the code's own fields; answered with 1.
class RemoteReportIn : public InboundTransAction {
public:
    RemoteReportIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        string id;
        int dispatch = 0;
        status = s.route(id) && s.route(dispatch) && s.skiprecord();
        if (!status) return;
        event("remote code=%d step=%s", transactionCode(), id.chars());
        s.encode();
        int one = 1;
        status = s.route(one) && s.endofrecord(TRUE);
    }
};

class RemoteResetIn : public InboundTransAction {
public:
    RemoteResetIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord();
        event("remotereset");
    }
};

std::vector<string> name_list(const std::string& list)
{
    std::vector<string> v;
    std::stringstream in(list);
    std::string w;
    while (std::getline(in, w, ','))
        if (!w.empty()) v.push_back(string(w.c_str()));
    return v;
}

// One request to the job queue daemon whose answer is an int; what to send
// comes from the request's own encode.
class ScriptedOut : public OutboundTransAction {
public:
    explicit ScriptedOut(int code) : OutboundTransAction(code, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    virtual int encode(KwStream& s) = 0;
    void do_command() override
    {
        KwStream& s = *stream;
        if (!status) return;
        s.encode();
        if (!(status = encode(s) && s.endofrecord(TRUE))) return;
        s.decode();
        int a = -100;
        if ((status = s.route(a))) answer = a;
        s.skiprecord();
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    int answer = -100;
};

class DistributeOut : public ScriptedOut {
public:
    DistributeOut(const string& j, const std::vector<string>& c) : ScriptedOut(CMD_DistributeJobCmd), job(j)
    {
        for (const string& n : c) clusters.insert(n);
    }
    int encode(KwStream& s) override
    {
        Element* names = Element::allocate_array(KWT_STRING, &clusters);
        int ok = s.route(job) && names != nullptr && names->route(s);
        if (names) names->deallocate();
        return ok;
    }
    string job;
    Vector<string> clusters{0, 5};
};

class RefetchOut : public ScriptedOut {
public:
    explicit RefetchOut(const std::vector<string>& c) : ScriptedOut(CMD_RefetchJobsTx)
    {
        for (const string& n : c) clusters.insert(n);
    }
    int encode(KwStream& s) override
    {
        int listed = 1;
        return s.route(listed) && clusters.route(s);
    }
    Vector<string> clusters{0, 5};
};

class ClusterDownOut : public ScriptedOut {
public:
    ClusterDownOut(const string& c, const std::vector<string>& st) : ScriptedOut(CMD_ClusterFailure), cluster(c)
    {
        for (const string& n : st) steps.insert(n);
    }
    int encode(KwStream& s) override { return s.route(cluster) && steps.route(s); }
    string cluster;
    Vector<string> steps{0, 5};
};

// ScaleAcrossDispatch (110) and LocalResourcesTx (109): the step id, the
// run clusters (110) or the cluster and its dispatch time (109), then the
// step under route 0x32.
class StepOrderOut : public ScriptedOut {
public:
    StepOrderOut(int code, Step* s) : ScriptedOut(code), step(s) {}
    int encode(KwStream& s) override
    {
        string id = step->id();
        int ok = s.route(id);
        if (ok && commandCode == CMD_ScaleAcrossDispatch) ok = s.route(clusters);
        if (ok && commandCode == CMD_LocalResourcesTx) ok = s.route(cluster) && s.route(dispatch);
        if (!ok) return 0;
        s.setRouteFlag(0x32000000u | static_cast<unsigned int>(commandCode));
        Element* e = step;
        ok = s.route(static_cast<Element* const&>(e));
        s.setRouteFlag(0);
        return ok;
    }
    Step* step;
    Vector<string> clusters{0, 5};
    string cluster;
    int dispatch = 0;
};

// RemoteSendAllJobs (181): the jobs of the cluster named, each with its
// two maps, then their count.
class RemoteSendAllOut : public OutboundTransAction {
public:
    explicit RemoteSendAllOut(const string& c) : OutboundTransAction(CMD_RemoteSendAllJobs, KW_SOCK_STREAM), cluster(c)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        KwStream& s = *stream;
        if (!status) return;
        s.encode();
        if (!(status = s.route(cluster) && s.endofrecord(TRUE))) return;
        s.decode();
        std::string got;
        status = read_jobs(s, count, [&](Job* j) {
            int ok = 1;
            for (int m = 0; m < 2 && ok; m++) {
                int kind = 0;
                datum d{nullptr, 0};
                ok = s.route(kind) && (kind == 0 || s.route(&d));
                free(d.dptr);
            }
            got += (got.empty() ? "" : ",") + std::string(j->id().chars());
            hold_job(j);
            return ok;
        });
        if (!status) {
            count = -1;
            return;
        }
        s.skiprecord();
        ids = got;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    string cluster;
    int count = -1;
    std::string ids;
};

class RemoteEnableOut : public ScriptedOut {
public:
    RemoteEnableOut() : ScriptedOut(CMD_RemoteEnableNegotiatorQueue) {}
    int encode(KwStream&) override { return 1; }
};

// Sends t to the job queue daemon on a queue of its own and waits for it.
template <class T>
T* send_scripted(T* t)
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, "127.0.0.1", "127.0.0.1", g_scheddPort);
    q.setRetryLimit(3);
    q.setBackoff(50, 200);
    Machine* m = Machine::get_machine("localhost");
    t->get_ref(nullptr);
    q.enQueue(t, m);
    q.drain(kFakeAnswerWaitMs);
    q.shutdown();
    if (m) m->rel_ref(nullptr);
    return t;
}

// The held step of that id with a reference on its job (released by the
// caller), or null.
Step* held_step(const std::string& id, Job*& job)
{
    job = held_job(id);
    if (job == nullptr) return nullptr;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur))
        if (id == st->id().chars()) return st;
    return nullptr;
}

void place_on(Step* st, const std::vector<string>& hosts, int dispatch)
{
    if (st->firstNode() == nullptr) st->addNode(new Node());
    Node* n = st->firstNode();
    for (const string& h : hosts) {
        KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(h.chars()));
        if (m == nullptr) continue;
        n->addMachine(*m);
        m->rel_ref(nullptr);
    }
    st->refreshMachineList();
    st->dispatchTime = dispatch;
    st->changeState(Step::PENDING);
}

void run_command(const std::string& line)
{
    std::istringstream in(line);
    std::string what, a, b, c, d;
    in >> what >> a >> b >> c >> d;
    if (what == "distribute") {
        DistributeOut* t = send_scripted(new DistributeOut(string(a.c_str()), name_list(b)));
        event("distribute job=%s answer=%d", a.c_str(), t->answer);
        t->rel_ref(nullptr);
    } else if (what == "refetch") {
        RefetchOut* t = send_scripted(new RefetchOut(name_list(a)));
        event("refetch answer=%d", t->answer);
        t->rel_ref(nullptr);
    } else if (what == "down") {
        ClusterDownOut* t = send_scripted(new ClusterDownOut(string(a.c_str()), name_list(b)));
        event("down cluster=%s answer=%d", a.c_str(), t->answer);
        t->rel_ref(nullptr);
    } else if (what == "dispatch" || what == "resources") {
        Job* job = nullptr;
        Step* st = held_step(a, job);
        Step* bare = nullptr;
        if (st == nullptr) {
            bare = Step::createNew();
            bare->setId(string(a.c_str()));
            st = bare;
        }
        const int code = what == "dispatch" ? CMD_ScaleAcrossDispatch : CMD_LocalResourcesTx;
        StepOrderOut* t = new StepOrderOut(code, st);
        if (code == CMD_ScaleAcrossDispatch) {
            for (const string& n : name_list(b)) t->clusters.insert(n);
            st->dispatchTime = static_cast<int>(time(nullptr));
            st->changeState(Step::PENDING);
        } else {
            t->cluster = b.c_str();
            t->dispatch = std::atoi(c.c_str());
            place_on(st, name_list(d), t->dispatch);
        }
        const int dispatch = st->dispatchTime;
        send_scripted(t);
        if (code == CMD_ScaleAcrossDispatch)
            event("sadispatch step=%s dispatch=%d reply=%d", a.c_str(), dispatch, t->answer);
        else
            event("resources step=%s cluster=%s answer=%d", a.c_str(), b.c_str(), t->answer);
        t->rel_ref(nullptr);
        delete bare;
        if (job) job->rel_ref(nullptr);
    } else if (what == "fetch") {
        RemoteSendAllOut* t = send_scripted(new RemoteSendAllOut(string(a.c_str())));
        event("fetched cluster=%s count=%d ids=%s", a.c_str(), t->count, t->ids.c_str());
        t->rel_ref(nullptr);
        RemoteEnableOut* e = send_scripted(new RemoteEnableOut());
        event("remoteenabled %d", e->answer);
        e->rel_ref(nullptr);
    } else if (!what.empty()) {
        event("unknown command %s", what.c_str());
    }
}

// Carries out each line added to the commands file, in order; a line is
// taken once it is ended.
void run_commands()
{
    size_t done = 0;
    for (;;) {
        std::ifstream f(g_commands);
        std::stringstream text;
        text << f.rdbuf();
        std::vector<std::string> lines;
        std::string all = text.str();
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(all.substr(at, nl - at));
        for (; done < lines.size(); done++) run_command(lines[done]);
        usleep(20000);
    }
}

class FakeNegotiator : public FakeDaemon {
public:
    const char* myName() override { return "fake_negotiator"; }
    int initialize(int, char**) override
    {
        registerCommand(CMD_JobNew, "JobNew", &CommandDriver<JobNewIn>::run);
        registerCommand(CMD_ScheddInfo, "ScheddInfo", &CommandDriver<InfoIn>::run);
        registerCommand(CMD_ScheddReset, "ScheddReset", &CommandDriver<ResetIn>::run);
        registerCommand(CMD_ScheddShutdown, "ScheddShutdown", &CommandDriver<ShutdownIn>::run);
        registerCommand(CMD_MoveSpoolJobs, "MoveSpoolJobs", &CommandDriver<MoveSpoolIn>::run);
        registerCommand(CMD_sendFairShareData, "sendFairShareData", &CommandDriver<FairShareDataIn>::run);
        registerCommand(CMD_MakeReservation, "MakeReservation", &CommandDriver<MakeReservationIn>::run);
        for (int code : {CMD_JobRemoved, CMD_JobStarted, CMD_JobCompleted, CMD_JobRejected, CMD_JobVacated,
                         CMD_PreemptedJob, CMD_ResumedJob, CMD_StartingJob})
            registerCommand(code, transaction_name(static_cast<AllCommands>(code)), &CommandDriver<StepReportIn>::run);
        for (int code : {CMD_RemoteJobRejected, CMD_RemoteJobStarted, CMD_RemoteJobRemoved, CMD_RemoteJobVacated,
                         CMD_RemoteJobCompleted, CMD_RemoteStartingJob})
            registerCommand(code, transaction_name(static_cast<AllCommands>(code)),
                            &CommandDriver<RemoteReportIn>::run);
        registerCommand(CMD_RemoteScheddReset, "RemoteScheddReset", &CommandDriver<RemoteResetIn>::run);
        return 0;
    }
    void startThreads() override
    {
        FakeDaemon::startThreads();
        if (!g_commands.empty()) std::thread(run_commands).detach();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    FakeNegotiator* d = new FakeNegotiator();
    const char* logFile = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string k = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (k == "--resync") {
            g_resync = 1;
            continue;
        }
        if (k == "--start-all") {
            g_startAll = 1;
            continue;
        }
        if (k == "--forget") {
            g_forget = 1;
            continue;
        }
        if (k == "--restart-rejected") {
            g_restartRejected = 1;
            continue;
        }
        i++;
        if (k == "--events") fake_events_file() = std::fopen(v.c_str(), "a");
        else if (k == "--log") logFile = argv[i];
        else if (k == "--ready") d->readyFile = v;
        else if (k == "--addr") d->addr = v;
        else if (k == "--port") d->port = std::atoi(v.c_str());
        else if (k == "--schedd-port") g_scheddPort = std::atoi(v.c_str());
        else if (k == "--ack") g_ack = std::atoi(v.c_str());
        else if (k == "--enable-delay") g_enableDelay = std::atoi(v.c_str());
        else if (k == "--start") g_startHost = v;
        else if (k == "--start-gate") g_startGate = v;
        else if (k == "--oldest-version") g_oldestVersion = std::atoi(v.c_str());
        else if (k == "--interval") g_interval = std::atoi(v.c_str());
        else if (k == "--interval-after-alljobs") {
            g_intervalAfterAllJobs = std::atoi(v.c_str());
            g_intervalChanges = true;
        }
        else if (k == "--fairshare-ack") g_fairShareAck = std::atoi(v.c_str());
        else if (k == "--movespool") g_moveAnswers.set(v);
        else if (k == "--mkres") g_mkresAnswers.set(v);
        else if (k == "--commands") g_commands = v;
    }
    if (logFile) {
        Printer* p = new Printer(new PrinterToFile(logFile, "a"), D_ALWAYS | D_FULLDEBUG, 0);
        Printer::setDefPrinter(p);
    }
    int rc = d->main(argc, argv);
    _exit(rc);
}
