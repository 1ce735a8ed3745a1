// Stands in for a job queue daemon in the negotiator's integration tests:
// it listens at a given address and port and serves the orders the
// negotiator sends a job queue daemon, writing one line per order to an
// events file:
//
//   sendalljobs <code>             SendAllJobs (25): answered with the batch
//                                  in the --jobs file (bytes of job
//                                  elements), then the ending integer;
//                                  with --hold-sendall MS not answered:
//                                  held open until the negotiator closes
//                                  it ("sendalljobs closed"), at most MS
//   enable <code>                  EnableNegotiatorQueue (118): answer 1
//   reservations                   SendAllReservations (131): the
//                                  reservations of the --reservations file
//                                  (lines "<id> <host> <start> <duration>
//                                  <node> <created> <count> <state>"), the
//                                  end marker; then one line per
//                                  reservation the negotiator sends back:
//   syncres <id> <state> <count>   and at its end marker:
//   syncend <number received>
//   jobstart <step> <dispatch> <machines>   JobStart (3): answer --ack; each
//                                  machine "<name>x<instances>", with its
//                                  tasks' CPU sets "[0-2|4-6]" when it has any,
//                                  then w<window>/<window>... of its switch
//                                  adapter usages when it has some; just
//                                  before it:
//   jobtasks <step> <machine>:<n>,...      the step's task instances (the
//                                  master's left out) on each machine, in
//                                  the order of their first instance
//   notrun <step> <messages>       JobNotRun (65): answer 1
//   jobflags <step> <flags> holdstart=<set|0>  JobFlags (4): answer 1
//   machinedown, verifyjobs        the machine monitor's orders
//                                  (machine_failure_stand_in.h)
//   modify <step> <kind> <value>   ModifyJob (35): the negotiator's modify
//                                  request passed on; nothing answered
//   steplimit <step> <type>        StepLimitCmd (90), an execution
//                                  daemon's order: answer 1
//   preempt <step> <preemptor>     PreemptJob (95): answer 1
//   resume <step>                  JobResume (96): answer 1
//   terminate <step> <requester> <kind>   JobTerminate (133): answer 1
//   fairshareorder <order> records=<n>   FairShareOrder (155): the order and,
//                                  for a RESTORE (1), the records of its
//                                  table; answer 0
//   changeres <id> <state> <count> <at> start=<t> duration=<s>
//             expiration=<t> [alternates=<t>:<host>,...;...]
//             [hosts=<host>,...] [occurrence=<id>:<host>,...
//             occurrence_start=<t>]
//                                  ChangeReservation (124): the
//                                  reservation's state name and update
//                                  count, the time it came, its times
//                                  and, when it has them, its alternates,
//                                  its hosts and its current occurrence's
//                                  hosts and start; answer 1
//   removeres <id> <end> <type> <occurrences> <at>  RemoveReservation
//                                  (125): its actual end time, type and
//                                  pending occurrences (comma-separated,
//                                  "-" for none); answer 1
//   jobbind <step> <reservation> <method>  JobBind (126): answer 1
//   refetch <cluster> ...          RefetchJobsTx (116): the clusters whose
//                                  jobs to send again; answer 1
//
//   helper_fake_schedd --address A [--port P] --ready FILE --events FILE [--jobs FILE]
//                      [--ack N] [--hold-sendall MS] [--reservations FILE] [--log FILE]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "foundation/objects/attributed_list.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "records/command/cmd_parms.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/node.h"
#include "records/job/reservation.h"
#include "records/job/step.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"
#include "records/machine/node_machine_usage.h"
#include "machine_failure_stand_in.h"
#include "reservation_lists.h"
#include "stand_in_daemon.h"
#include "step_limit_in.h"

namespace {

std::string g_jobs;
std::string g_reservations;
int g_ack = 1;
int g_holdSendAllMs = 0;

void event(const std::string& line) { StandInDaemon::instance->event(line); }

std::string flat(const char* text)
{
    std::string s = text ? text : "";
    for (char& c : s)
        if (c == '\n') c = '|';
    return s;
}

int answer(KwStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

class SendAllJobsIn : public InboundTransAction {
public:
    SendAllJobsIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    // --hold-sendall: no answer; the exchange stays open until the
    // negotiator ends the connection (event "sendalljobs closed") or the
    // time is up.
    void hold_until_closed()
    {
        status = 0;
        pollfd p{stream->get_fd(), POLLIN, 0};
        char buf[256];
        while (poll(&p, 1, g_holdSendAllMs) == 1) {
            if (read(p.fd, buf, sizeof buf) <= 0) {
                event("sendalljobs closed");
                return;
            }
        }
    }
    void do_command() override
    {
        stream->decode();
        stream->skiprecord();
        event("sendalljobs " + std::to_string(transactionCode()));
        if (g_holdSendAllMs > 0) {
            hold_until_closed();
            return;
        }
        stream->encode();
        std::string bytes;
        if (!g_jobs.empty()) {
            FILE* f = std::fopen(g_jobs.c_str(), "rb");
            if (f) {
                char buf[4096];
                size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
                std::fclose(f);
            }
        }
        status = 1;
        if (!bytes.empty())
            status = xdr_opaque(stream->xdr(), const_cast<char*>(bytes.data()), bytes.size());
        Element* end = Element::allocate_int(9);
        if (status) status = stream->route(end);
        end->deallocate();
        if (status) status = stream->endofrecord(TRUE);
    }
};

class EnableIn : public InboundTransAction {
public:
    EnableIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        stream->skiprecord();
        event("enable " + std::to_string(transactionCode()));
        status = answer(*stream, 1);
    }
};

// The daemon's list of the --reservations file, as it reads it now.
std::vector<Reservation*> held_reservations()
{
    std::vector<Reservation*> list;
    FILE* f = g_reservations.empty() ? nullptr : std::fopen(g_reservations.c_str(), "r");
    if (f == nullptr) return list;
    char id[256], host[256], node[256], state[32];
    long start = 0;
    int duration = 0, created = 0, count = 0;
    while (std::fscanf(f, "%255s %255s %ld %d %255s %d %d %31s", id, host, &start, &duration, node, &created, &count,
                       state) == 8) {
        Reservation* r = reslists::held_reservation(id, host, start, duration, node, created, count, 3);
        for (int k = RESERVATION_WAITING; k <= RESERVATION_COMPLETE; k++)
            if (std::strcmp(reservation_state(k), state) == 0) r->reservationStatus = k;
        list.push_back(r);
    }
    std::fclose(f);
    return list;
}

class ReservationsIn : public InboundTransAction {
public:
    ReservationsIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        stream->skiprecord();
        event("reservations");
        stream->encode();
        std::vector<Reservation*> list = held_reservations();
        status = reslists::write_reservations(*stream, list) && stream->endofrecord(TRUE);
        for (Reservation* r : list) r->rel_ref(nullptr);
        if (!status) return;
        stream->decode();
        int received = 0;
        if (!reslists::read_reservations(*stream, [&](Reservation* r) {
                event("syncres " + std::string(r->id.chars()) + " " + reservation_state(r->reservationStatus) + " " +
                      std::to_string(r->reservationUpdateCount));
                received++;
            }))
            return;
        event("syncend " + std::to_string(received));
    }
};

// The CPU sets a machine usage gives its tasks, "[0-2|4-6]"; empty when
// it gives none.
std::string cpu_sets(NodeMachineUsage* u)
{
    if (u == nullptr || u->cpuUsageCount() == 0) return "";
    std::string out = "[";
    for (int i = 0; i < u->cpuUsageCount(); i++) {
        string t;
        u->cpuUsage(i)->cpuBArray().toString(t);
        out += (i ? "|" : "") + std::string(t.chars());
    }
    return out + "]";
}

class JobStartIn : public InboundTransAction {
public:
    JobStartIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        string id;
        Element* e = nullptr;
        if (!stream->route(id) || !Element::route_decode(*stream, e) || e == nullptr) {
            status = 0;
            return;
        }
        stream->skiprecord();
        Step* st = dynamic_cast<Step*>(e);
        std::string machines;
        int dispatch = 0;
        if (st) {
            dispatch = st->dispatchTime;
            UiList<Node>::cursor_t nc = nullptr;
            while (Node* n = st->nodes.next(nc)) {
                AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
                while (auto* a = n->machineList().associations.next(mc)) {
                    if (!machines.empty()) machines += ",";
                    machines += a->object->name.chars();
                    machines += "x" + std::to_string(a->attribute->count);
                    machines += cpu_sets(a->attribute);
                    // The switch windows of the machine's adapter usages.
                    std::string w;
                    AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
                    while (auto* u = a->attribute->adapterUsages.associations.next(ac))
                        if (u->attribute != nullptr && u->attribute->window >= 0)
                            w += (w.empty() ? "" : "/") + std::to_string(u->attribute->window);
                    if (!w.empty()) machines += "w" + w;
                }
            }
            std::vector<std::pair<std::string, int>> perMachine;
            nc = nullptr;
            while (Node* n = st->nodes.next(nc)) {
                UiList<Task>::cursor_t tc = nullptr;
                while (Task* t = n->tasks.next(tc)) {
                    if (t->isMaster())
                        continue;
                    UiList<TaskInstance>::cursor_t ic = nullptr;
                    while (TaskInstance* ti = t->instances.next(ic)) {
                        auto at = perMachine.begin();
                        while (at != perMachine.end() && at->first != ti->machineName.chars())
                            ++at;
                        if (at == perMachine.end())
                            perMachine.emplace_back(ti->machineName.chars(), 1);
                        else
                            at->second++;
                    }
                }
            }
            std::string tasks;
            for (const auto& pm : perMachine)
                tasks += (tasks.empty() ? "" : ",") + pm.first + ":" + std::to_string(pm.second);
            event("jobtasks " + std::string(id.chars()) + " " + tasks);
            st->get_ref(nullptr);
            st->rel_ref(nullptr);
        } else {
            e->deallocate();
        }
        event("jobstart " + std::string(id.chars()) + " " + std::to_string(dispatch) + " " + machines);
        status = answer(*stream, g_ack);
    }
};

class JobFlagsIn : public InboundTransAction {
public:
    JobFlagsIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        string id;
        int flags = 0, holdTime = 0, holdStart = 0, systemStart = 0;
        if (!stream->route(id) || !stream->route(flags)) {
            status = 0;
            return;
        }
        int v = remoteVersion();
        if (v >= 160 && !(stream->route(holdTime) && stream->route(holdStart))) {
            status = 0;
            return;
        }
        if (v >= 161 && !stream->route(systemStart)) {
            status = 0;
            return;
        }
        stream->skiprecord();
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", flags);
        event("jobflags " + std::string(id.chars()) + " " + hex + " holdstart=" + (holdStart ? "set" : "0"));
        status = answer(*stream, 1);
    }
};

class NotRunIn : public InboundTransAction {
public:
    NotRunIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        string id, messages;
        if (!stream->route(id) || !stream->route(messages)) {
            status = 0;
            return;
        }
        stream->skiprecord();
        event("notrun " + std::string(id.chars()) + " " + flat(messages.chars()));
        status = answer(*stream, 1);
    }
};

class PreemptIn : public InboundTransAction {
public:
    PreemptIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        string id, by;
        if (!stream->route(id) || !stream->route(by)) {
            status = 0;
            return;
        }
        stream->skiprecord();
        event("preempt " + std::string(id.chars()) + " " + by.chars());
        status = answer(*stream, 1);
    }
};

class ResumeIn : public InboundTransAction {
public:
    ResumeIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        string id;
        if (!stream->route(id)) {
            status = 0;
            return;
        }
        stream->skiprecord();
        event("resume " + std::string(id.chars()));
        status = answer(*stream, 1);
    }
};

class TerminateIn : public InboundTransAction {
public:
    TerminateIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        string id, by;
        int kind = -1;
        if (!stream->route(id) || !stream->route(by) || !stream->route(kind)) {
            status = 0;
            return;
        }
        stream->skiprecord();
        event("terminate " + std::string(id.chars()) + " " + by.chars() + " " + std::to_string(kind));
        status = answer(*stream, 1);
    }
};

class ModifyIn : public InboundTransAction {
public:
    ModifyIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        Element* e = nullptr;
        status = Element::route_decode(*stream, e);
        KwModifyParms* p = dynamic_cast<KwModifyParms*>(e);
        if (status) stream->skiprecord();
        if (p != nullptr && p->kinds.size() > 0 && p->values.size() > 0)
            for (int i = 0; i < p->stepList.size(); i++) {
                char kind[16];
                snprintf(kind, sizeof kind, "0x%x", p->kinds[0]);
                event("modify " + std::string(p->stepList[i].chars()) + " " + kind + " " + p->values[0].chars());
            }
        if (e != nullptr) e->deallocate();
    }
};

class FairShareOrderIn : public InboundTransAction {
public:
    FairShareOrderIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        int order = -1;
        string name;
        FairShareHashtable t("fake_schedd");
        status = stream->route(order) && (order != 1 || (stream->route(name) && t.routeFastPath(*stream, "fake")));
        if (status) stream->skiprecord();
        event("fairshareorder " + std::to_string(order) + " records=" + std::to_string(t.size()));
        if (status) status = answer(*stream, 0);
    }
};

// The second a notice came, read from the clock the negotiator stamps its
// times with: time() is the coarse clock and may still show the second
// before for a tick after it has turned, so a notice sent at once from a
// reservation's start would seem to have come before it.
std::string now_text() { return std::to_string(static_cast<long>(Timer::now())); }

class ChangeReservationIn : public InboundTransAction {
public:
    ChangeReservationIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        Element* e = nullptr;
        if (!Element::route_decode(*stream, e) || e == nullptr) {
            status = 0;
            return;
        }
        stream->skiprecord();
        if (Reservation* r = dynamic_cast<Reservation*>(e)) {
            std::string fields = " start=" + std::to_string(r->start) + " duration=" +
                                 std::to_string(r->duration) + " expiration=" + std::to_string(r->expiration);
            for (size_t k = 0; k < r->alternateTimes.size(); k++) {
                fields += (k == 0 ? " alternates=" : ";") + std::to_string(static_cast<long>(r->alternateTimes[k]));
                if (k < r->alternateMachines.size())
                    for (size_t i = 0; i < r->alternateMachines[k].size(); i++)
                        fields += (i == 0 ? ":" : ",") + std::string(r->alternateMachines[k][i].chars());
            }
            for (int i = 0; i < r->reserved_nodes.size(); i++)
                fields += (i == 0 ? " hosts=" : ",") + std::string(r->reserved_nodes[i].chars());
            if (Reservation* o = r->firstOccurrence) {
                fields += " occurrence=" + std::string(o->id.chars());
                for (int i = 0; i < o->reserved_nodes.size(); i++)
                    fields += (i == 0 ? ":" : ",") + std::string(o->reserved_nodes[i].chars());
                fields += " occurrence_start=" + std::to_string(o->start);
            }
            event("changeres " + std::string(r->id.chars()) + " " + reservation_state(r->reservationStatus) + " " +
                  std::to_string(r->reservationUpdateCount) + " " + now_text() + fields);
            r->get_ref(nullptr);
            r->rel_ref(nullptr);
        } else {
            e->deallocate();
        }
        status = answer(*stream, 1);
    }
};

class RemoveReservationIn : public InboundTransAction {
public:
    RemoveReservationIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        string id;
        int end = 0, type = -1;
        Vector<int> pending(0, 5);
        if (!stream->route(id) || !stream->route(end) || !stream->route(type) || !stream->route(pending)) {
            status = 0;
            return;
        }
        stream->skiprecord();
        std::string occurrences;
        for (int i = 0; i < pending.size(); i++)
            occurrences += (occurrences.empty() ? "" : ",") + std::to_string(pending[i]);
        event("removeres " + std::string(id.chars()) + " " + std::to_string(end) + " " + std::to_string(type) + " " +
              (occurrences.empty() ? "-" : occurrences) + " " + now_text());
        status = answer(*stream, 1);
    }
};

class JobBindIn : public InboundTransAction {
public:
    JobBindIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        string step, reservation;
        int method = 0;
        if (!stream->route(step) || !stream->route(reservation) || !stream->route(method)) {
            status = 0;
            return;
        }
        stream->skiprecord();
        event("jobbind " + std::string(step.chars()) + " " + reservation.chars() + " " + std::to_string(method));
        status = answer(*stream, 1);
    }
};

class RefetchIn : public InboundTransAction {
public:
    RefetchIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        int named = 0;
        Vector<string> clusters(0, 5);
        if (!stream->route(named) || (named && !clusters.route(*stream))) {
            status = 0;
            return;
        }
        stream->skiprecord();
        std::string line = "refetch";
        for (int i = 0; i < clusters.size(); i++)
            line += std::string(" ") + clusters[i].chars();
        event(line);
        status = answer(*stream, 1);
    }
};

class FakeSchedd : public StandInDaemon {
public:
    const char* myName() override { return "fake_schedd"; }
    int initialize(int, char**) override
    {
        registerCommand(CMD_JobStart, "JobStart", &CommandDriver<JobStartIn>::run);
        registerCommand(CMD_SendAllJobs, "SendAllJobs", &CommandDriver<SendAllJobsIn>::run);
        registerCommand(CMD_EnableNegotiatorQueue, "EnableNegotiatorQueue", &CommandDriver<EnableIn>::run);
        registerCommand(CMD_SendAllReservationsCmd, "SendAllReservations", &CommandDriver<ReservationsIn>::run);
        registerCommand(CMD_JobNotRun, "JobNotRun", &CommandDriver<NotRunIn>::run);
        registerCommand(CMD_JobFlags, "JobFlags", &CommandDriver<JobFlagsIn>::run);
        registerCommand(CMD_ModifyJob, "JobModify", &CommandDriver<ModifyIn>::run);
        registerCommand(CMD_PreemptJob, "PreemptJob", &CommandDriver<PreemptIn>::run);
        registerCommand(CMD_JobResume, "JobResume", &CommandDriver<ResumeIn>::run);
        registerCommand(CMD_JobTerminate, "JobTerminate", &CommandDriver<TerminateIn>::run);
        registerCommand(CMD_MachineFailure, "MachineFailure", &CommandDriver<MachineFailureIn>::run);
        registerCommand(CMD_VerifyStartdCmd, "VerifyStartdCmd", &CommandDriver<VerifyStartdIn>::run);
        registerCommand(CMD_FairShareOrder, "FairShareOrder", &CommandDriver<FairShareOrderIn>::run);
        registerCommand(CMD_ChangeReservation, "ChangeReservation", &CommandDriver<ChangeReservationIn>::run);
        registerCommand(CMD_RemoveReservation, "RemoveReservation", &CommandDriver<RemoveReservationIn>::run);
        registerCommand(CMD_JobBind, "JobBind", &CommandDriver<JobBindIn>::run);
        registerCommand(CMD_RefetchJobsTx, "RefetchJobsTx", &CommandDriver<RefetchIn>::run);
        StepLimitIn::heard = [](const std::string& id, int type) {
            StandInDaemon::instance->event("steplimit " + id + " " + std::to_string(type));
        };
        registerCommand(CMD_StepLimitCmd, "StepLimitCmd", &CommandDriver<StepLimitIn>::run);
        return 0;
    }
};

}  // namespace

StandInDaemon* StandInDaemon::instance = nullptr;

int main(int argc, char** argv)
{
    FakeSchedd* d = new FakeSchedd();
    StandInDaemon::instance = d;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (d->option(argv[i], argv[i + 1])) continue;
        if (std::strcmp(argv[i], "--jobs") == 0) g_jobs = argv[i + 1];
        else if (std::strcmp(argv[i], "--reservations") == 0) g_reservations = argv[i + 1];
        else if (std::strcmp(argv[i], "--ack") == 0) g_ack = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--hold-sendall") == 0) g_holdSendAllMs = std::atoi(argv[i + 1]);
    }
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
