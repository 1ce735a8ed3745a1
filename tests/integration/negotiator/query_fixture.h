// The negotiator answering the commands in its integration tests: a
// request and its reply of objects closed by the ending integer, the
// negotiator started with the fake job queue daemon reset and the
// execution daemon's report of 127.0.0.2, and two announced jobs.
#ifndef VORAX_TESTS_INTEGRATION_NEGOTIATOR_QUERY_FIXTURE_H
#define VORAX_TESTS_INTEGRATION_NEGOTIATOR_QUERY_FIXTURE_H

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peer_as.h"
#include "peer_fixture.h"
#include "records/command/query_parms.h"
#include "records/job/credential.h"

namespace negfix {

// One request and its answer: the writer fills the request, the reader
// takes the reply.
class Ask : public OutboundTransAction {
public:
    Ask(int code, std::function<int(KwStream&)> w, std::function<int(KwStream&)> r)
        : OutboundTransAction(code, KW_SOCK_STREAM), writer(std::move(w)), reader(std::move(r))
    {
        sourceDaemon = KW_ROUTE_COMMAND;
        targetDaemon = KW_ROUTE_NEGOTIATOR;
    }
    void do_command() override
    {
        if (status) status = writer(*stream);
        if (status) status = stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        status = reader(*stream);
    }
    std::function<int(KwStream&)> writer, reader;
};

// A reply of objects closed by the ending integer.
struct Reply {
    std::vector<Element*> objects;
    int ending = -100;
    ~Reply()
    {
        for (Element* e : objects) {
            if (e->type() == KWT_CONTEXT) {
                static_cast<Context*>(e)->get_ref(nullptr);
                static_cast<Context*>(e)->rel_ref(nullptr);
            } else {
                e->deallocate();
            }
        }
    }
    int read(KwStream& s)
    {
        for (int i = 0; i < 100; i++) {
            Element* e = nullptr;
            if (!s.route(e) || e == nullptr) return 0;
            if (e->type() == KWT_INTEGER) {
                e->to_int(ending);
                e->deallocate();
                return s.skiprecord();
            }
            objects.push_back(e);
        }
        return 0;
    }
    // The jobs, each with the identifiers of the steps it carries.
    std::vector<std::pair<std::string, std::vector<std::string>>> jobs() const
    {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (Element* e : objects) {
            Job* j = dynamic_cast<Job*>(e);
            if (j == nullptr) continue;
            std::vector<std::string> steps;
            UiList<JobStep>::cursor_t cur = nullptr;
            for (JobStep* s = j->stepList.steps.next(cur); s != nullptr; s = j->stepList.steps.next(cur))
                steps.push_back(s->stepId().chars());
            out.push_back({j->id().chars(), steps});
        }
        return out;
    }
};

class QueryPeers : public PeerTest {
protected:
    // The negotiator under the API scheduler (steps stay Idle), the fake
    // job queue daemon reset and, unless withStartd is false, the
    // execution daemon's report of machine 127.0.0.2.
    void startCluster(Negotiator& n, const std::string& admins, bool withStartd = true, const std::string& more = "")
    {
        startSchedd(n);
        n.extraConfig =
            "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nVORAX_ADMIN = " + admins + "\n" + more;
        n.writeConfig(2, 0);
        ASSERT_TRUE(n.start()) << n.logText();
        if (withStartd)
            send(n, CMD_StartdInfo, KW_ROUTE_STARTD, [](KwStream& s) { return write_startd_report(s, 0.0); }, false);
        send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
        ASSERT_TRUE(wait_for([&] { return events("enable 118").size() == 1; }, 10000)) << n.logText();
    }
    // Job 1: steps of classes c1, c1, c9 owned by alice; job 2: one step of
    // class c9 owned by bob.
    void announceJobs(Negotiator& n)
    {
        Job* one = make_job(1, 3, "c1", 3600);
        one_step(one, 2)->stepVars()->jobClass = "c9";
        owner(one, "alice");
        Job* two = make_job(2, 1, "c9", 3600);
        owner(two, "bob");
        for (Job* j : {one, two}) {
            j->get_ref("test");
            EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, j); }, true), 1)
                << n.logText();
            j->rel_ref("test");
        }
        ASSERT_TRUE(wait_for([&] { return n.count("127.0.0.2.2.0") > 0; }, 5000)) << n.logText();
    }
    // The step of that id as the negotiator's whole-queue job query shows
    // it, handed to f while the reply lives; false when it is not shown.
    template <class F>
    bool queriedStep(Negotiator& n, const std::string& id, F f)
    {
        QueryParms p(0);
        p.queryFlags = QueryParms::QUERY_ALL;
        Reply r;
        query(n, CMD_QueryJobs, p, r);
        for (Element* e : r.objects) {
            Job* j = dynamic_cast<Job*>(e);
            if (j == nullptr) continue;
            UiList<JobStep>::cursor_t cur = nullptr;
            for (JobStep* s = j->stepList.steps.next(cur); s != nullptr; s = j->stepList.steps.next(cur))
                if (Step* st = dynamic_cast<Step*>(s))
                    if (id == st->id().chars()) {
                        f(*st);
                        return true;
                    }
        }
        return false;
    }
    static Step* one_step(Job* j, int i)
    {
        UiList<JobStep>::cursor_t cur = nullptr;
        JobStep* s = j->stepList.steps.next(cur);
        while (i-- > 0 && s != nullptr) s = j->stepList.steps.next(cur);
        return dynamic_cast<Step*>(s);
    }
    static void owner(Job* j, const char* user)
    {
        Credential* c = new Credential();
        c->get_ref(nullptr);
        c->uname = user;
        c->uid = 4242;
        c->homeDir = "/home/private";
        c->principal = "owner@REALM";
        j->credential(*c);
        c->rel_ref(nullptr);
        Vector<string> env(0, 5);
        env.insert(string("TOKEN=private-to-the-owner"));
        j->Environment(0, &env);
    }
    // Sends a query record and reads the reply into r.
    void query(Negotiator& n, int code, QueryParms& p, Reply& r)
    {
        ask(n, code, [&](KwStream& s) {
            Element* const e = &p;
            return s.route(e);
        }, [&](KwStream& s) { return r.read(s); });
    }
    int ask(Negotiator& n, int code, std::function<int(KwStream&)> w, std::function<int(KwStream&)> r)
    {
        MachineQueue::setDefaultSourceAddress("127.0.0.1");
        MachineQueue q(MachineQueue::STREAM_QUEUE, "negotiator", "127.0.0.1", n.streamPort);
        Ask* t = new Ask(code, std::move(w), std::move(r));
        t->get_ref("test");
        Machine* m = Machine::get_machine("negotiator");
        q.enQueue(t, m);
        q.drain(5000);
        int st = t->status;
        t->rel_ref("test");
        if (m) m->rel_ref("test");
        MachineQueue::setDefaultSourceAddress(kHost);
        return st;
    }
    void stop(Negotiator& n)
    {
        kill(n.pid, SIGTERM);
        EXPECT_EQ(wait_exit(n.pid, 10000), 0) << n.logText();
        n.pid = -1;
    }
};

typedef std::vector<std::pair<std::string, std::vector<std::string>>> JobList;

// An ordinary user of the machine, with no rights of its own.
const uid_t kNobody = 65534;

// Runs helper_negotiator_peer as uid (0: as this process, root) from the
// address given and returns the line it printed ("" when it printed none).
inline std::string peer_as(uid_t uid, int port, const char* from, int code, const std::string& body)
{
    std::string bin = self_dir() + "/helper_negotiator_peer";
    std::vector<std::string> args = {bin, "--port", std::to_string(port), "--from", from, "--code",
                                     std::to_string(code), "--body", body};
    return line_as(uid, args);
}

}  // namespace negfix

#endif
