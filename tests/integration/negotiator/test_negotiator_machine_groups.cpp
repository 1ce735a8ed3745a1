// Machine groups in the real negotiator under the backfill scheduler, on
// loopback: execution daemon reports of four machines group the alike
// ones, a changed report moves a machine, an emptied group leaves and the
// only member that changes keeps its group object under the next number;
// a step's map evaluates one member per group and copies the answer to the
// others, and the start orders are those of a run in which every machine
// differs; a step with a host list evaluates every machine by itself.
#include <functional>
#include <regex>

#include "peer_fixture.h"

namespace {

using namespace negfix;

class MachineGroups : public PeerTest {
protected:
    void startNegotiator(Negotiator& n)
    {
        startSchedd(n);
        n.schedulerType = "BACKFILL";
        n.extraConfig = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nMAX_TOP_DOGS = 0\n";
        n.writeConfig(2, 0);
        ASSERT_TRUE(n.start()) << n.logText();
    }
    void report(Negotiator& n, const char* from, long long memory)
    {
        send(n, CMD_StartdInfo, KW_ROUTE_STARTD,
             [=](KwStream& s) {
                 return write_startd_report(s, 0.0, nullptr, [=](KwMachine& m) { m.real_memory = memory; });
             },
             false, from);
    }
    // Waits until the machine has been regrouped that many times.
    void grouped(Negotiator& n, const char* machine, int times)
    {
        ASSERT_TRUE(wait_for([&] { return count_added(n, machine) >= times; }, 10000)) << n.logText();
    }
    // Regroupings of the machine: added to a group, or confirmed in it.
    static int count_added(Negotiator& n, const char* machine)
    {
        return n.count(std::string("add machine, [\"") + machine + "\":S] to   group") +
               n.count(std::string("unset machine, [\"") + machine + "\":S], pending in group");
    }
    // The group a machine was last added to, and its member count then.
    static std::pair<std::string, int> lastGroupOf(Negotiator& n, const char* machine)
    {
        std::string log = n.logText();
        std::regex re(std::string("add machine, \\[\"") + std::regex_replace(machine, std::regex("\\."), "\\.") +
                      "\":S\\] to   group, \\[\"(machGroup_[0-9]+\\[[^\\]]*\\])\":([0-9]+):0\\]");
        std::pair<std::string, int> last;
        for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
            last = {(*it)[1].str(), std::stoi((*it)[2].str())};
        return last;
    }
    // The address part of a group name.
    static std::string addressOf(const std::string& group) { return group.substr(group.find('[')); }
    void stop(Negotiator& n)
    {
        kill(n.pid, SIGTERM);
        EXPECT_EQ(wait_exit(n.pid, 10000), 0) << n.logText();
        n.pid = -1;
        // A test may run a second negotiator with a job queue daemon of its
        // own.
        if (schedd > 0) {
            kill(schedd, SIGKILL);
            waitpid(schedd, nullptr, 0);
            schedd = -1;
        }
    }
    // Four machines reported with the memories, then a job of that many
    // one-task steps; the start events (step and machines) once all
    // started.
    std::vector<std::string> runSteps(Negotiator& n, const std::vector<long long>& memories, int steps,
                                      const std::function<void(Step*)>& shape = nullptr)
    {
        startNegotiator(n);
        const char* hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
        for (int i = 0; i < 4; i++) {
            report(n, hosts[i], memories[i]);
            EXPECT_TRUE(wait_for([&] { return count_added(n, hosts[i]) >= 1; }, 10000)) << n.logText();
        }
        send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
        EXPECT_TRUE(wait_for([&] { return events("enable 118").size() == 1; }, 10000)) << n.logText();
        Job* job = make_job(1, steps, "c1", 3600);
        if (shape) {
            UiLink<JobStep>* cur = nullptr;
            for (Step* s = job->getFirstJobStep(cur); s != nullptr; s = job->getNextJobStep(cur))
                shape(s);
        }
        job->get_ref("test");
        EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, job); }, true), 1)
            << n.logText();
        job->rel_ref("test");
        EXPECT_TRUE(wait_for([&] { return static_cast<int>(events("jobstart ").size()) == steps; }, 15000))
            << n.logText();
        std::vector<std::string> starts;
        for (const std::string& e : events("jobstart ")) {
            // The step and its machines, without the dispatch time.
            std::istringstream in(e);
            std::string kind, id, when, rest;
            in >> kind >> id >> when;
            std::getline(in, rest);
            starts.push_back(id + rest);
        }
        return starts;
    }
};

TEST_F(MachineGroups, ReportsGroupAlikeMachinesAndMoveAChangedOne)
{
    Negotiator n(2, 0);
    startNegotiator(n);
    report(n, "127.0.0.2", 1000);
    grouped(n, "127.0.0.2", 1);
    report(n, "127.0.0.3", 1000);
    grouped(n, "127.0.0.3", 1);
    report(n, "127.0.0.4", 2000);
    grouped(n, "127.0.0.4", 1);
    report(n, "127.0.0.5", 3000);
    grouped(n, "127.0.0.5", 1);
    auto a = lastGroupOf(n, "127.0.0.2");
    auto b = lastGroupOf(n, "127.0.0.3");
    auto c = lastGroupOf(n, "127.0.0.4");
    auto d = lastGroupOf(n, "127.0.0.5");
    EXPECT_EQ(a.second, 1);
    EXPECT_EQ(b.first, a.first);
    EXPECT_EQ(b.second, 2);
    EXPECT_NE(c.first, a.first);
    EXPECT_EQ(c.second, 1);
    EXPECT_NE(d.first, c.first);

    // The fourth becomes like the third: it joins that group, and its
    // emptied group leaves the table and goes.
    report(n, "127.0.0.5", 2000);
    grouped(n, "127.0.0.5", 2);
    auto moved = lastGroupOf(n, "127.0.0.5");
    EXPECT_EQ(moved.first, c.first);
    EXPECT_EQ(moved.second, 2);
    EXPECT_TRUE(wait_for([&] { return n.count("destroy cmMachineGroup " + d.first) == 1; }, 5000)) << n.logText();

    // A report that changes nothing compared keeps the machine where it is.
    report(n, "127.0.0.3", 1000);
    EXPECT_TRUE(wait_for([&] { return n.count("unset machine, [\"127.0.0.3\":S], pending in group, [\"" + a.first) >= 1; },
                         5000))
        << n.logText();

    // The second leaves the first group for one of its own; the first,
    // then the only member, changes and keeps the object under the next
    // number.
    report(n, "127.0.0.3", 4000);
    grouped(n, "127.0.0.3", 3);
    EXPECT_NE(lastGroupOf(n, "127.0.0.3").first, a.first);
    report(n, "127.0.0.2", 5000);
    grouped(n, "127.0.0.2", 2);
    auto again = lastGroupOf(n, "127.0.0.2");
    EXPECT_NE(again.first, a.first);
    EXPECT_EQ(addressOf(again.first), addressOf(a.first));
    EXPECT_EQ(again.second, 1);
    EXPECT_EQ(n.count("destroy cmMachineGroup " + a.first), 0);
    stop(n);
}

TEST_F(MachineGroups, TheMapCopiesWithinAGroupAndTheStartsMatchUngroupedMachines)
{
    std::vector<std::string> grouped, apart;
    {
        Negotiator n(2, 0);
        grouped = runSteps(n, {1000, 1000, 1000, 2000}, 6);
        EXPECT_GT(n.count("broadcast map result to machine"), 0) << n.logText();
        stop(n);
    }
    {
        Negotiator n(2, 0);
        apart = runSteps(n, {1000, 1001, 1002, 2000}, 6);
        EXPECT_EQ(n.count("broadcast map result to machine"), 0) << n.logText();
        stop(n);
    }
    EXPECT_EQ(grouped, apart);
}

TEST_F(MachineGroups, AMemberWhoseRequirementsFailGetsNoCopy)
{
    Negotiator n(2, 0);
    std::vector<std::string> starts = runSteps(n, {1000, 1000, 1000, 2000}, 6,
                                               [](Step* s) { s->firstNode()->requirements = "(Machine != \"127.0.0.3\")"; });
    EXPECT_GT(n.count("broadcast map result to machine"), 0) << n.logText();
    EXPECT_GT(n.count("Requirements fails for step"), 0) << n.logText();
    for (const std::string& s : starts)
        EXPECT_EQ(s.find("127.0.0.3"), std::string::npos) << s;
    stop(n);
}

// A step with a host list is placed by its list: its map evaluates every
// machine by itself, a group member as well, and copies nothing.
TEST_F(MachineGroups, AStepWithAHostListEvaluatesEveryMachine)
{
    Negotiator n(2, 0);
    std::vector<std::string> starts = runSteps(n, {1000, 1000, 1000, 2000}, 1, [](Step* s) {
        s->hostList.insert(string("127.0.0.4"));
        s->firstNode()->hostIndex = 0;
    });
    ASSERT_EQ(starts.size(), 1u) << n.logText();
    EXPECT_NE(starts[0].find("127.0.0.4"), std::string::npos) << starts[0];
    EXPECT_EQ(n.count("broadcast map result to machine"), 0) << n.logText();
    for (const char* host : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        EXPECT_GE(n.count(std::string("create_vector_map is looking at machine ") + host + "."), 1)
            << host << n.logText();
    stop(n);
}

}  // namespace
