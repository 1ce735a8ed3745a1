// Sends one transaction to a daemon the way a daemon would, but as the
// user that runs it: a test starts it under an ordinary uid, so it presents
// that user's own MUNGE credential (VORAX_MUNGE_SOCKET names the munged to
// ask). It prints what came back on one line:
//
//   answer <n>          the integer answer (-100: none came, as for a
//                       sender whose connection is closed)
//   answer <n> objects <k>   a list's count and the records before it
//   sent                nothing was to be read back ("bare")
//   number <n>          GetJobid's job number (-1: none)
//   arrived <f> <s>     JobArrived's two replies (-1: none)
//   unparsed <error>    the job command file of "job:" could not be read
//
//   helper_daemon_sender --port P --code C --body BODY [--host NAME]
//                        [--address ADDRESS] [--from ADDRESS]
//
// --host names the daemon's machine (default: this host by its name, as
// the daemons connect); --address connects to that address instead of
// the host's (the machine keeps the name); --from sends from that source
// address (default: the system's choice).
//
// Bodies: "none" (an empty request, one integer answer), "bare" (an empty
// request, no answer read: the notices that are not answered), "list" (an
// empty request answered by records and a count), "step:ID" (a step id),
// "order:ID:TEXT" (a step id and a second string, as the negotiator's
// orders on a step), "status:ID:STATE" (an execution daemon's status of
// the step, STATE its number, dispatch time 0), "int:V" (one integer
// element), "name:TEXT" (one string, no answer read: the central manager
// notice), "port:ID:N" (a step id and one int, no answer read: a
// starter's port report), "notice:ID:TEXT" (a step id and a second
// string, no answer read: a starter's end of a run), "getjobid" (draws a job number; the code is ignored),
// "job:FILE:N[:JOB[:STEP]]" (the job command file FILE numbered N by this
// host, sent with JobArrived and one small file for each executable; JOB
// gives the job another identifier, which its steps follow, STEP its first
// step another one; the code is ignored), "hosts:H1[,H2...]" (a cancel
// request's parameters naming those machines, one integer answer: the
// central manager's clean-machine request), "mail:CLUSTER:USER:HOST:
// SUBJECT:MESSAGE" (the five strings of a mail request, one integer
// answer: 139, 149), "return:HOST:PORT:TEXT" (an answer record for a
// command at HOST:PORT, one integer answer: 136), "clusterjob:FILE:N:
// CLUSTER:USER" (the job of the command file FILE numbered N, with a
// multicluster record naming CLUSTER and USER as the submitting cluster
// and user, sent whole, one integer answer: 58, 137). --tracker PROGRAM and
// --tracker-args TEXT give every step of a "job:" job that tracker
// program and argument text.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log/kw_error.h"
#include "foundation/objects/context.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "job_arrival.h"
#include "kwapi/jcf/jcf_parse.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "records/command/cmd_parms.h"
#include "records/command/return_data.h"
#include "records/machine/cluster_info.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/machine/machine.h"

namespace {

std::vector<std::string> fields(const std::string& body)
{
    std::vector<std::string> v;
    size_t at = 0;
    for (;;) {
        size_t c = body.find(':', at);
        v.push_back(body.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) return v;
        at = c + 1;
    }
}

// The request the body gives, then its answer.
class Request : public OutboundTransAction {
public:
    Request(int code, std::vector<std::string> f) : OutboundTransAction(code, KW_SOCK_STREAM), parts(std::move(f)) {}
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    void do_command() override
    {
        KwStream& s = *stream;
        const std::string& kind = parts[0];
        if (kind == "step" && parts.size() >= 2) {
            string id(parts[1].c_str());
            status = status && s.route(id);
        } else if ((kind == "order" || kind == "notice") && parts.size() >= 3) {
            string id(parts[1].c_str()), text(parts[2].c_str());
            status = status && s.route(id) && s.route(text);
        } else if (kind == "status" && parts.size() >= 3) {
            string id(parts[1].c_str());
            int dispatch = 0;
            Status* x = new Status();
            x->get_ref(nullptr);
            x->state(std::atoi(parts[2].c_str()));
            Element* e = x;
            status = status && s.route(id) && s.route(dispatch) && s.route(static_cast<Element* const&>(e));
            x->rel_ref(nullptr);
        } else if (kind == "hosts" && parts.size() >= 2) {
            KwCancelParms* p = new KwCancelParms();
            p->get_ref(nullptr);
            for (size_t at = 0; at <= parts[1].size();) {
                size_t comma = parts[1].find(',', at);
                if (comma == std::string::npos) comma = parts[1].size();
                if (comma > at) p->hostList.insert(string(parts[1].substr(at, comma - at).c_str()));
                at = comma + 1;
            }
            Element* e = p;
            status = status && s.route(static_cast<Element* const&>(e));
            p->rel_ref(nullptr);
        } else if (kind == "port" && parts.size() >= 3) {
            string id(parts[1].c_str());
            int n = std::atoi(parts[2].c_str());
            status = status && s.route(id) && s.route(n);
        } else if (kind == "name" && parts.size() >= 2) {
            string text(parts[1].c_str());
            status = status && s.route(text);
        } else if (kind == "mail" && parts.size() >= 6) {
            for (size_t i = 1; i <= 5; i++) {
                string v(parts[i].c_str());
                status = status && s.route(v);
            }
        } else if (kind == "return" && parts.size() >= 4) {
            ReturnData* r = new ReturnData();
            r->get_ref(nullptr);
            r->desthostname = parts[1].c_str();
            r->socketport = std::atoi(parts[2].c_str());
            r->messages.insert(string(parts[3].c_str()));
            r->flags = 1;
            Element* e = r;
            status = status && s.route(static_cast<Element* const&>(e));
            r->rel_ref(nullptr);
        } else if (kind == "clusterjob" && record != nullptr) {
            Element* e = record;
            status = status && s.route(static_cast<Element* const&>(e));
        } else if (kind == "int" && parts.size() >= 2) {
            Element* e = Element::allocate_int(std::atoi(parts[1].c_str()));
            status = status && e->route(s);
            e->deallocate();
        }
        if (!status || !(status = s.endofrecord(TRUE))) return;
        sent = true;
        if (kind == "bare" || kind == "name" || kind == "port" || kind == "notice") return;
        s.decode();
        if (kind == "list") {
            // Records up to an integer element, the count; bounded.
            for (int i = 0; i < 10000; i++) {
                Element* got = nullptr;
                if (!s.route(got) || got == nullptr) {
                    status = 0;
                    return;
                }
                if (got->type() == KWT_INTEGER) {
                    got->to_int(answer);
                    got->deallocate();
                    return;
                }
                objects++;
                if (got->type() == KWT_CONTEXT) {
                    static_cast<Context*>(got)->get_ref(nullptr);
                    static_cast<Context*>(got)->rel_ref(nullptr);
                } else {
                    got->deallocate();
                }
            }
            return;
        }
        int a = -100;
        if ((status = s.route(a))) answer = a;
    }
    std::vector<std::string> parts;
    Job* record = nullptr;   // "clusterjob": the job sent (not owned)
    int answer = -100;
    int objects = 0;
    bool sent = false;
};

class GetJobid : public OutboundTransAction {
public:
    GetJobid() : OutboundTransAction(CMD_GetJobid, KW_SOCK_STREAM) {}
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    void do_command() override
    {
        if (!status || !(status = stream->endofrecord(TRUE))) return;
        stream->decode();
        string h;
        int n = -1;
        if ((status = stream->route(h) && stream->route(n))) number = n;
    }
    int number = -1;
};


void run(MachineQueue& q, const std::string& host, OutboundTransAction* t)
{
    t->get_ref("sender");
    Machine* m = Machine::get_machine(host.c_str());
    q.enQueue(t, m);
    q.drain(25000);
    if (m) m->rel_ref("sender");
}

std::string this_host()
{
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    return h;
}

}  // namespace

int main(int argc, char** argv)
{
    alarm(30);   // bounded whatever the daemon does
    int port = 0, code = 0;
    std::string host = this_host(), address, from, body = "none", tracker, trackerArgs;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--code") == 0) code = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--body") == 0) body = argv[i + 1];
        else if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
        else if (std::strcmp(argv[i], "--address") == 0) address = argv[i + 1];
        else if (std::strcmp(argv[i], "--from") == 0) from = argv[i + 1];
        else if (std::strcmp(argv[i], "--tracker") == 0) tracker = argv[i + 1];
        else if (std::strcmp(argv[i], "--tracker-args") == 0) trackerArgs = argv[i + 1];
    }
    if (port <= 0) return 2;
    // One attempt: a refused sender is not sent again.
    MachineQueue::setDefaultRetry(1, 50, 100);
    MachineQueue::setDefaultConnectTimeout(2000);
    if (!from.empty()) MachineQueue::setDefaultSourceAddress(from.c_str());
    std::vector<std::string> f = fields(body);
    std::string line;
    {
        MachineQueue q(MachineQueue::STREAM_QUEUE, host.c_str(), address.c_str(), port);
        // A daemon answers the first connection from an address new to it
        // only once it has looked up that address's name, which a resolver
        // that drops the query answers after two tries of 5 s.
        q.setIoTimeout(20000);
        if (f[0] == "getjobid") {
            GetJobid* t = new GetJobid();
            run(q, host, t);
            line = "number " + std::to_string(t->number);
            t->rel_ref("sender");
        } else if (f[0] == "job" && f.size() >= 3) {
            JcfParseOptions opt;
            const std::string& file = f[1];
            size_t slash = file.rfind('/');
            opt.submitDir = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
            Job* job = nullptr;
            KwError* err = nullptr;
            if (jcf_parse_file(file.c_str(), opt, &job, &err) != 0 || job == nullptr) {
                printf("unparsed %s\n", err ? err->text().chars() : "");
                fflush(stdout);
                _exit(0);
            }
            delete err;
            jcf_set_job_number(*job, std::atoi(f[2].c_str()), this_host().c_str(), nullptr);
            if (f.size() >= 4) {
                // Another job identifier, which the steps' follow.
                job->identifier = f[3].c_str();
                UiLink<JobStep>* c = nullptr;
                for (Step* st = job->getFirstJobStep(c); st; st = job->getNextJobStep(c)) st->createId();
            }
            if (f.size() >= 5) {
                UiLink<JobStep>* c = nullptr;
                if (Step* st = job->getFirstJobStep(c)) st->setId(string(f[4].c_str()));
            }
            if (!tracker.empty()) {
                UiLink<JobStep>* c = nullptr;
                for (Step* st = job->getFirstJobStep(c); st; st = job->getNextJobStep(c)) {
                    st->tracker = tracker.c_str();
                    st->trackerArgs = trackerArgs.c_str();
                }
            }
            job->get_ref("sender");
            // One small file for each executable.
            std::vector<std::string> files(static_cast<size_t>(job->executables.size()), "#!/bin/sh\necho sent\n");
            JobArrivedOut* t = new JobArrivedOut(job, files);
            run(q, host, t);
            line = "arrived " + std::to_string(t->first) + " " + std::to_string(t->second);
            t->rel_ref("sender");
        } else if (f[0] == "clusterjob" && f.size() >= 5) {
            if (code <= 0) return 2;
            JcfParseOptions opt;
            Job* job = nullptr;
            KwError* err = nullptr;
            if (jcf_parse_file(f[1].c_str(), opt, &job, &err) != 0 || job == nullptr) {
                printf("unparsed %s\n", err ? err->text().chars() : "");
                fflush(stdout);
                _exit(0);
            }
            delete err;
            jcf_set_job_number(*job, std::atoi(f[2].c_str()), this_host().c_str(), nullptr);
            ClusterInfo* ci = new ClusterInfo();
            ci->submitting_cluster = f[3].c_str();
            ci->sending_cluster = f[3].c_str();
            ci->submitting_user = f[4].c_str();
            job->clusterInfo(ci);
            Request* t = new Request(code, f);
            t->record = job;
            run(q, host, t);
            line = "answer " + std::to_string(t->answer);
            t->rel_ref("sender");
            job->rel_ref(nullptr);
        } else {
            if (code <= 0) return 2;
            Request* t = new Request(code, f);
            run(q, host, t);
            if (f[0] == "bare" || f[0] == "name" || f[0] == "port" || f[0] == "notice")
                line = t->sent ? "sent" : "unsent";
            else line = "answer " + std::to_string(t->answer);
            if (f[0] == "list") line += " objects " + std::to_string(t->objects);
            t->rel_ref("sender");
        }
        q.shutdown();
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
    _exit(0);
}
