// Sends one transaction to the negotiator as the user that runs it (a test
// starts it under an ordinary uid, so it presents that user's own MUNGE
// credential) and prints what came back on one line:
//
//   answer <n>                  the integer answer (-100: none came, as
//                               for a sender whose connection is closed)
//   jobs <n> ending <e>         a job query's reply: the jobs, then the
//                               ending integer (-100: no reply)
//
//   helper_negotiator_peer --port P --from ADDRESS --code C --body BODY
//
// Bodies: "none" (no items, no answer read), "startd" (the execution
// daemon's machine report, no answer), "job:N" (job N of one step of class
// c1 from 127.0.0.2, answered), "query" (a whole-queue job query),
// "hold:T:O:STEP" (a hold request of type T for the step, its record's
// command type O and user name "root", answered), "garbage" (bytes that are
// no record, answer read), "modify:K:V:STEP" (a modify request of kind K
// and value text V for the step, answered; "modify:K:V:" names no step),
// "start:STEP:HOSTS" (an external scheduler's start of the step on the
// comma-separated machines, one a task, answered), "preempt:K:M:STEP" (a
// preempt request of kind K and method M for the step, its record's user
// name "root", answered), "fairshare" (a job queue daemon's fair-share data
// of alice and staff, 999 CPU seconds each, answered), "makeres:N:HOST" (a
// job queue daemon's make-reservation request number N of root, naming
// HOST as its daemon and its one machine, an hour ahead, answered),
// "rmres:IDS:USERS" (a remove-reservation request naming the
// comma-separated ids, or "all", and owners; either list may be empty,
// answered).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kwapi/trans/machine_queue.h"
#include "peer_records.h"
#include "records/command/cmd_parms.h"
#include "records/command/query_parms.h"
#include "records/machine/machine.h"

namespace {

using namespace negfix;

// A whole-queue job query and its reply.
class JobQuery : public OutboundTransAction {
public:
    explicit JobQuery(int code) : OutboundTransAction(code, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_COMMAND;
        targetDaemon = KW_ROUTE_NEGOTIATOR;
    }
    void do_command() override
    {
        QueryParms p(0);
        p.get_ref(nullptr);
        p.queryFlags = QueryParms::QUERY_ALL;
        Element* const e = &p;
        if (status) status = stream->route(e) && stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        for (int i = 0; i < 100; i++) {
            Element* got = nullptr;
            if (!stream->route(got) || got == nullptr) {
                status = 0;
                return;
            }
            if (got->type() == KWT_INTEGER) {
                got->to_int(ending);
                got->deallocate();
                stream->skiprecord();
                return;
            }
            if (dynamic_cast<Job*>(got) != nullptr) jobs++;
            if (got->type() == KWT_CONTEXT) {
                static_cast<Context*>(got)->get_ref(nullptr);
                static_cast<Context*>(got)->rel_ref(nullptr);
            } else {
                got->deallocate();
            }
        }
    }
    int jobs = 0;
    int ending = -100;
};

// The words of a comma-separated list (none for an empty text).
std::vector<std::string> comma_list(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

void run(MachineQueue& q, OutboundTransAction* t)
{
    t->get_ref("peer");
    Machine* m = Machine::get_machine("negotiator");
    q.enQueue(t, m);
    q.drain(kAnswerWaitMs);
    if (m) m->rel_ref("peer");
}

}  // namespace

int main(int argc, char** argv)
{
    alarm(30);   // bounded whatever the negotiator does
    int port = 0, code = 0;
    std::string from = "127.0.0.1", body = "none";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--from") == 0) from = argv[i + 1];
        else if (std::strcmp(argv[i], "--code") == 0) code = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--body") == 0) body = argv[i + 1];
    }
    if (port <= 0 || code <= 0) return 2;
    // One attempt: a refused sender is not sent again.
    MachineQueue::setDefaultRetry(1, 50, 100);
    MachineQueue::setDefaultConnectTimeout(2000);
    MachineQueue::setDefaultSourceAddress(from.c_str());
    std::string line;
    {
        MachineQueue q(MachineQueue::STREAM_QUEUE, "negotiator", "127.0.0.1", port);
        if (body == "query") {
            JobQuery* t = new JobQuery(code);
            run(q, t);
            line = "jobs " + std::to_string(t->jobs) + " ending " + std::to_string(t->ending);
            t->rel_ref("peer");
        } else {
            Send* t = nullptr;
            if (body == "startd") {
                t = new Send(code, KW_ROUTE_STARTD, [](KwStream& s) { return write_startd_report(s, 0.0); }, false);
            } else if (body.compare(0, 4, "job:") == 0) {
                int number = std::atoi(body.c_str() + 4);
                t = new Send(code, KW_ROUTE_SCHEDD,
                             [number](KwStream& s) {
                                 Job* j = make_job(number, 1, "c1", 3600);
                                 j->get_ref("peer");
                                 int ok = write_jobs(s, j);
                                 j->rel_ref("peer");
                                 return ok;
                             },
                             true);
            } else if (body.compare(0, 5, "hold:") == 0) {
                int type = 0, origin = 0;
                char step[256] = "";
                sscanf(body.c_str() + 5, "%d:%d:%255s", &type, &origin, step);
                std::string id = step;
                t = new Send(code, KW_ROUTE_COMMAND,
                             [type, origin, id](KwStream& s) {
                                 KwHoldParms* p = new KwHoldParms();
                                 p->get_ref("peer");
                                 p->holdType = type;
                                 p->commandType = origin;
                                 p->userName = "root";
                                 p->lists[0].insert(string(id.c_str()));
                                 Element* const e = p;
                                 int ok = s.route(e);
                                 p->rel_ref("peer");
                                 return ok;
                             },
                             true);
            } else if (body.compare(0, 8, "preempt:") == 0) {
                int kind = 0, method = 0;
                char step[256] = "";
                sscanf(body.c_str() + 8, "%d:%d:%255s", &kind, &method, step);
                std::string id = step;
                t = new Send(code, KW_ROUTE_COMMAND,
                             [kind, method, id](KwStream& s) {
                                 KwPreemptParms* p = new KwPreemptParms();
                                 p->get_ref("peer");
                                 p->requestKind = kind;
                                 p->method = method;
                                 p->userName = "root";
                                 p->stepList.insert(string(id.c_str()));
                                 Element* const e = p;
                                 int ok = s.route(e);
                                 p->rel_ref("peer");
                                 return ok;
                             },
                             true);
            } else if (body.compare(0, 7, "modify:") == 0) {
                int kind = 0;
                char value[256] = "", step[256] = "";
                sscanf(body.c_str() + 7, "%d:%255[^:]:%255s", &kind, value, step);
                std::string v = value, id = step;
                t = new Send(code, KW_ROUTE_COMMAND,
                             [kind, v, id](KwStream& s) {
                                 KwModifyParms* p = new KwModifyParms();
                                 p->get_ref("peer");
                                 p->kinds.insert(kind);
                                 p->values.insert(string(v.c_str()));
                                 if (!id.empty()) p->stepList.insert(string(id.c_str()));
                                 Element* const e = p;
                                 int ok = s.route(e);
                                 p->rel_ref("peer");
                                 return ok;
                             },
                             true);
            } else if (body.compare(0, 6, "start:") == 0) {
                const std::string rest = body.substr(6);
                const size_t colon = rest.find(':');
                const std::string id = rest.substr(0, colon);
                const std::string hosts = colon == std::string::npos ? "" : rest.substr(colon + 1);
                t = new Send(code, KW_ROUTE_COMMAND,
                             [id, hosts](KwStream& s) {
                                 StartParms* p = new StartParms();
                                 p->get_ref("peer");
                                 p->stepId = id.c_str();
                                 for (const std::string& h : comma_list(hosts)) p->hostList.insert(string(h.c_str()));
                                 Element* const e = p;
                                 int ok = s.route(e);
                                 p->rel_ref("peer");
                                 return ok;
                             },
                             true);
            } else if (body.compare(0, 8, "makeres:") == 0) {
                int number = 0;
                char schedd[256] = "";
                sscanf(body.c_str() + 8, "%d:%255s", &number, schedd);
                std::string host = schedd;
                t = new Send(code, KW_ROUTE_SCHEDD,
                             [number, host](KwStream& s) {
                                 return write_make_reservation(s, number, host, {host},
                                                               static_cast<int>(time(nullptr)) + 3600, 600);
                             },
                             true);
            } else if (body.compare(0, 6, "rmres:") == 0) {
                const std::string rest = body.substr(6);
                const size_t colon = rest.find(':');
                const std::vector<std::string> ids = comma_list(rest.substr(0, colon));
                const std::vector<std::string> users =
                    comma_list(colon == std::string::npos ? "" : rest.substr(colon + 1));
                t = new Send(code, KW_ROUTE_COMMAND,
                             [ids, users](KwStream& s) { return write_remove_reservation(s, ids, users); }, true);
            } else if (body == "fairshare") {
                t = new Send(code, KW_ROUTE_SCHEDD, [](KwStream& s) { return write_fair_share_data(s, 999, 999); },
                             true);
            } else if (body == "garbage") {
                t = new Send(code, KW_ROUTE_COMMAND,
                             [](KwStream& s) {
                                 int junk[3] = {17, 999999, -1};
                                 for (int& v : junk)
                                     if (!xdr_int(s.xdr(), &v)) return 0;
                                 return 1;
                             },
                             true);
            } else {
                t = new Send(code, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
            }
            run(q, t);
            line = "answer " + std::to_string(t->answer);
            t->rel_ref("peer");
        }
        q.shutdown();
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
    _exit(0);
}
