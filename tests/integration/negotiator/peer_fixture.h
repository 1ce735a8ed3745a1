// The peers of the negotiator in its integration tests: one transaction
// sent from a machine identity of the test configuration (a loopback
// address), the execution daemon's report, jobs of one-task steps, and the
// fake job queue daemon (helper_fake_schedd) with its events, and the
// loopback addresses of this test process alone.
#ifndef VORAX_TESTS_INTEGRATION_NEGOTIATOR_PEER_FIXTURE_H
#define VORAX_TESTS_INTEGRATION_NEGOTIATOR_PEER_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "free_port.h"
#include "kwapi/trans/machine_queue.h"
#include "munge_fixture.h"
#include "negotiator_fixture.h"
#include "peer_records.h"
#include "records/machine/machine.h"

namespace negfix {

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        munge = MungeDaemon::shared();
        if (munge == nullptr) GTEST_SKIP() << "no munged available";
        use_test_queue_defaults();
        MachineQueue::setDefaultSourceAddress(kHost);
    }
    void TearDown() override
    {
        MachineQueue::setDefaultSourceAddress("");
        stopSchedd();
    }
    // Ends the fake job queue daemon (a test that starts several
    // negotiators ends each one's before the next).
    void stopSchedd()
    {
        if (schedd <= 0) return;
        kill(schedd, SIGKILL);
        waitpid(schedd, nullptr, 0);
        schedd = -1;
    }
    void startSchedd(Negotiator& n, const std::string& extra = "")
    {
        scheddEvents = n.dir + "/schedd.events";
        std::string ready = n.dir + "/schedd.ready";
        std::vector<std::string> args = {self_dir() + "/helper_fake_schedd", "--address", kHost, "--ready", ready,
                                         "--events", scheddEvents, "--log", n.dir + "/log/ScheddLog"};
        if (!extra.empty()) {
            std::istringstream in(extra);
            std::string w;
            while (in >> w) args.push_back(w);
        }
        schedd = spawn(args);
        ASSERT_TRUE(wait_for([&] { return access(ready.c_str(), F_OK) == 0; }));
        scheddPort = std::atoi(read_file(ready).c_str());
    }
    // Sends one transaction from the machine of the source address; its
    // answer (-100: none).
    int send(Negotiator& n, int code, int route, std::function<int(KwStream&)> w, bool answered,
             const char* from = kHost)
    {
        MachineQueue::setDefaultSourceAddress(from);
        MachineQueue q(MachineQueue::STREAM_QUEUE, "negotiator", "127.0.0.1", n.streamPort);
        Send* t = new Send(code, route, std::move(w), answered);
        t->get_ref("test");
        Machine* m = Machine::get_machine("negotiator");
        q.enQueue(t, m);
        q.drain(kAnswerWaitMs);
        int a = t->answer;
        t->rel_ref("test");
        if (m) m->rel_ref("test");
        return a;
    }
    // An execution daemon reporting at the start: its machine's address,
    // the starters it offers and (when given) a change of its record.
    struct Startd {
        const char* address;
        int starters;
        std::function<void(KwMachine&)> adjust = nullptr;
    };
    // The negotiator under the backfill scheduler with MAX_TOP_DOGS 0 and
    // the further configuration lines, the fake job queue daemon (with its
    // options), the execution daemons' reports and the job queue daemon's
    // reset answered. Without startds, the report of this machine; named
    // machines report in turn, each once the negotiator has taken it.
    void startBackfill(Negotiator& n, int maxDelay, const std::string& more, const std::string& scheddOptions = "",
                       const std::vector<Startd>& startds = {})
    {
        startSchedd(n, scheddOptions);
        n.schedulerType = "BACKFILL";
        n.extraConfig = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nMAX_TOP_DOGS = 0\n" + more;
        n.writeConfig(maxDelay, 0);
        ASSERT_TRUE(n.start()) << n.logText();
        if (startds.empty())
            send(n, CMD_StartdInfo, KW_ROUTE_STARTD, [](KwStream& s) { return write_startd_report(s, 0.0); }, false);
        for (const Startd& h : startds) {
            send(n, CMD_StartdInfo, KW_ROUTE_STARTD,
                 [&](KwStream& s) { return write_startd_report(s, 0.0, nullptr, h.adjust, h.starters); }, false,
                 h.address);
            ASSERT_TRUE(wait_for([&] { return n.count(std::string("set machine rescan in machine ") + h.address + " ") > 0; }))
                << n.logText();
        }
        send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
        ASSERT_TRUE(wait_for([&] { return events("enable 118").size() == 1; })) << n.logText();
    }
    // Sends the new job (JobNew from the job queue daemon); the answer.
    int sendJob(Negotiator& n, Job* job)
    {
        job->get_ref("test");
        int a = send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, job); }, true);
        job->rel_ref("test");
        return a;
    }
    std::vector<std::string> events(const char* kind) const { return lines_with(read_file(scheddEvents), kind); }
    // Ends the negotiator of one run and its job queue daemon, for the next.
    void endRun(Negotiator& n)
    {
        kill(n.pid, SIGTERM);
        EXPECT_EQ(wait_exit(n.pid, 20000), 0) << n.logText();
        n.pid = -1;
        TearDown();
        schedd = -1;
    }
    // The job queue daemon's JobStarted for every step started so far:
    // each step's id and dispatch time.
    std::vector<std::pair<std::string, int>> reportStarted(Negotiator& n)
    {
        std::vector<std::pair<std::string, int>> started;
        for (const std::string& e : events("jobstart ")) {
            std::istringstream in(e);
            std::string kind, id;
            int when = 0;
            in >> kind >> id >> when;
            started.emplace_back(id, when);
            EXPECT_EQ(send(n, CMD_JobStarted, KW_ROUTE_SCHEDD,
                           [&](KwStream& st) {
                               string sid(id.c_str());
                               return st.route(sid) && st.route(when);
                           },
                           true),
                      1);
        }
        return started;
    }
    // The job queue daemon's JobCompleted (exit code 0) for a step
    // reportStarted returned.
    void reportCompleted(Negotiator& n, const std::pair<std::string, int>& step)
    {
        EXPECT_EQ(send(n, CMD_JobCompleted, KW_ROUTE_SCHEDD,
                       [&](KwStream& st) {
                           string sid(step.first.c_str());
                           int when = step.second, rc = 0;
                           return st.route(sid) && st.route(when) && st.route(rc);
                       },
                       true),
                  1);
    }

    MungeDaemon* munge = nullptr;
    pid_t schedd = -1;
    int scheddPort = 0;
    std::string scheddEvents;
};

}  // namespace negfix

#endif
