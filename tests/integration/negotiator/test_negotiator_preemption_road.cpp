// Preemption through the real negotiator under the backfill scheduler, on
// loopback: execution daemons of 127.0.0.2-4 report classes low and high
// with one starter each, the fake job queue daemon of 127.0.0.2 records the
// orders (PreemptJob, JobResume, JobStart), and this test sends the job
// queue daemon's notices. With PREEMPT_CLASS[high] = ENOUGH { low } a high
// step that finds every machine taken suspends one low step, starts once
// that step is reported Preempted, and the low step resumes when room
// returns. A low step still starting is ordered only once its start is
// confirmed. A coscheduled low set goes and comes back whole.
#include <fstream>

#include "peer_fixture.h"
#include "records/command/daemon_info_parms.h"
#include "records/machine/kw_runclass.h"

namespace {

using namespace negfix;

// The machine runs classes low and high, one starter for both.
void low_and_high(KwMachine& m)
{
    for (const char* name : {"low", "high"}) {
        KwRunclass* c = new KwRunclass();
        c->name = name;
        c->maxStarters = 1;
        m.currentRunpolicy->append_runclass(c);
    }
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t k = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        k++;
    return k;
}

class PreemptionRoad : public PeerTest {
protected:
    // The negotiator with the classes, PREEMPTION_SUPPORT 2, the rule and
    // the further lines given, and the execution daemons of the addresses.
    void startRoad(Negotiator& n, const std::vector<const char*>& hosts, const std::string& more = "")
    {
        const std::string admin = n.dir + "/admin";
        std::ofstream(admin) << "low: type = class\nhigh: type = class\n";
        std::vector<Startd> startds;
        for (const char* h : hosts)
            startds.push_back({h, 1, low_and_high});
        ASSERT_NO_FATAL_FAILURE(startBackfill(n, 1,
                                              "ADMIN_FILE = " + admin +
                                                  "\nCLASS = low(1) high(1)\nPREEMPTION_SUPPORT = 2\n"
                                                  "PREEMPT_CLASS[high] = ENOUGH { low }\n" + more,
                                              "", startds));
    }
    void stop(Negotiator& n)
    {
        kill(n.pid, SIGTERM);
        EXPECT_EQ(wait_exit(n.pid, 20000), 0) << n.logText();
        n.pid = -1;
    }
    // A notice of the job queue daemon for the step (its identifier, its
    // dispatch time and the extra integers of the code); the answer.
    int notice(Negotiator& n, int code, const std::string& id, int dispatch, std::vector<int> more = {},
               const char* from = kHost)
    {
        return send(n, code, KW_ROUTE_SCHEDD,
                    [&](KwStream& s) {
                        string sid(id.c_str());
                        int when = dispatch;
                        bool ok = s.route(sid) && s.route(when);
                        for (int& v : more) ok = ok && s.route(v);
                        return ok;
                    },
                    true, from);
    }
    // The step's JobStart event, once it has come (empty: none).
    std::string startOf(Negotiator& n, const std::string& id, int ms = 10000)
    {
        std::vector<std::string> e;
        EXPECT_TRUE(wait_for([&] { return !(e = events(("jobstart " + id + " ").c_str())).empty(); }, ms))
            << n.logText();
        return e.empty() ? std::string() : e.back();
    }
    static int dispatchIn(const std::string& e)
    {
        std::istringstream in(e);
        std::string kind, id;
        int when = 0;
        in >> kind >> id >> when;
        return when;
    }
    // The machines a JobStart event names.
    static std::string machinesIn(const std::string& e)
    {
        std::istringstream in(e);
        std::string kind, id, when, hosts;
        in >> kind >> id >> when >> hosts;
        return hosts;
    }
    // The low job's steps (coscheduled when asked) started and reported
    // running; their dispatch times by step.
    std::map<std::string, int> runningLows(Negotiator& n, int job, int steps, bool coscheduled = false)
    {
        std::map<std::string, int> when;
        Job* j = make_job(job, steps, "low", 3600);
        UiList<JobStep>::cursor_t cur = nullptr;
        while (JobStep* s = coscheduled ? j->stepList.steps.next(cur) : nullptr)
            dynamic_cast<Step*>(s)->stepVars()->flags |= StepVars::COSCHEDULE;
        EXPECT_EQ(sendJob(n, j), 1) << n.logText();
        for (int i = 0; i < steps; i++) {
            const std::string id = "127.0.0.2." + std::to_string(job) + "." + std::to_string(i);
            when[id] = dispatchIn(startOf(n, id));
            EXPECT_EQ(notice(n, CMD_JobStarted, id, when[id]), 1);
        }
        EXPECT_TRUE(wait_for([&] { return n.count("->Running(new)") >= steps; }, 10000)) << n.logText();
        return when;
    }
    // Cycles the scheduler runs from now (bounded).
    void cycles(Negotiator& n, int k)
    {
        const int now = n.count("Dispatching.");
        ASSERT_TRUE(wait_for([&] { return n.count("Dispatching.") >= now + k; }, 15000)) << n.logText();
    }
    // The position of the first event line that holds the text (-1: none).
    int eventAt(const std::string& what) const
    {
        const std::string text = read_file(scheddEvents);
        size_t at = text.find(what);
        return at == std::string::npos ? -1 : static_cast<int>(at);
    }
};

TEST_F(PreemptionRoad, OneOfThreeRunningLowStepsIsSuspendedTheHighOneStartsAfterItAndItResumes)
{
    Negotiator n(1, 0);
    startRoad(n, {kHost, "127.0.0.3", "127.0.0.4"});
    std::map<std::string, int> lows = runningLows(n, 1, 3);
    ASSERT_EQ(lows.size(), 3u);

    // The high step needs one machine: exactly one low step is ordered to
    // go, named with its preemptor; the high step waits for it.
    const std::string high = "127.0.0.2.2.0";
    EXPECT_EQ(sendJob(n, make_job(2, 1, "high", 3600)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("preempt ").size() == 1; }, 15000)) << n.logText();
    EXPECT_GT(n.count("|P_s|=3, preempt=1"), 0) << n.logText();
    std::istringstream pe(events("preempt ")[0]);
    std::string kind, victim, by;
    pe >> kind >> victim >> by;
    ASSERT_EQ(lows.count(victim), 1u) << events("preempt ")[0];
    EXPECT_EQ(by, high);
    EXPECT_EQ(n.count("BF PR: step preempted " + victim + " with state = Preempt Pending"), 1) << n.logText();
    ASSERT_NO_FATAL_FAILURE(cycles(n, 2));
    EXPECT_EQ(events("preempt ").size(), 1u);
    EXPECT_TRUE(events(("jobstart " + high + " ").c_str()).empty());

    // PreemptedJob from another machine, for a running step and for an
    // unknown step: acknowledged, nothing changes.
    std::string other = lows.begin()->first == victim ? std::next(lows.begin())->first : lows.begin()->first;
    EXPECT_EQ(notice(n, CMD_PreemptedJob, victim, lows[victim], {}, "127.0.0.3"), 1);
    EXPECT_EQ(notice(n, CMD_PreemptedJob, other, lows[other]), 1);
    EXPECT_EQ(notice(n, CMD_PreemptedJob, "127.0.0.2.77.0", 0), 1);
    EXPECT_TRUE(wait_for([&] { return n.count("JobPreempted for step " + victim + " from 127.0.0.3 ignored") == 1 &&
                                      n.count("Step " + other + " not found in preempt pending state by JobPreempted command.") == 1 &&
                                      n.count("Step 127.0.0.2.77.0 not found by JobPreempted command.") == 1; },
                         5000))
        << n.logText();
    ASSERT_NO_FATAL_FAILURE(cycles(n, 1));
    EXPECT_TRUE(events(("jobstart " + high + " ").c_str()).empty());
    EXPECT_EQ(n.count("->Preempted(new)"), 0) << n.logText();

    // The victim's own PreemptedJob: the high step's start follows it, on
    // the victim's machine.
    EXPECT_EQ(notice(n, CMD_PreemptedJob, victim, lows[victim]), 1);
    const std::string hs = startOf(n, high);
    ASSERT_FALSE(hs.empty());
    EXPECT_EQ(machinesIn(hs), machinesIn(events(("jobstart " + victim + " ").c_str())[0])) << hs;
    EXPECT_GT(eventAt("jobstart " + high + " "), eventAt("preempt " + victim + " "));
    EXPECT_GT(n.count("KW: Step " + victim + ": state change Running(old)->Preempt Pending(cur)->Preempted(new)"),
              0)
        << n.logText();

    // While the high step holds the machine the victim is not resumed.
    const int highWhen = dispatchIn(hs);
    EXPECT_EQ(notice(n, CMD_JobStarted, high, highWhen), 1);
    ASSERT_TRUE(wait_for([&] { return n.count("KW: Step " + high + ": state change Pending(old)->Starting(cur)->Running(new)") == 1; },
                         5000))
        << n.logText();

    // DaemonInfo: each machine holds one step, its counts as its steps
    // explain them (the high step charged once, the victim's given back).
    const size_t before = n.logText().size();
    EXPECT_EQ(send(n, CMD_DaemonInfo, KW_ROUTE_COMMAND,
                   [](KwStream& s) {
                       DaemonInfoParms info;
                       info.get_ref(nullptr);
                       info.dataType = DaemonInfoParms::PERFORMANCE_DATA;
                       Element* const e = &info;
                       return s.route(e);
                   },
                   false),
              -100);
    std::string said;
    ASSERT_TRUE(wait_for([&] { return (said = n.logText().substr(before)).find("BF PR: inventory, V0: TIME = ") != std::string::npos; },
                         10000))
        << said;
    for (const char* m : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        EXPECT_NE(said.find(std::string("BF PR: Analysis for machine ") + m + ":\n"), std::string::npos) << said;
    EXPECT_EQ(occurrences(said, "BF PR:   steps_running  (computed, real) = (1, 1)\n"), 3u) << said;
    EXPECT_EQ(occurrences(said, "BF PR:   tasks_running  (computed, real) = (1, 1)\n"), 3u) << said;
    EXPECT_EQ(said.find("ERROR!!!"), std::string::npos) << said;
    EXPECT_NE(said.find("BF PR:   - " + victim + "(r) Preempted\n"), std::string::npos) << said;
    ASSERT_NO_FATAL_FAILURE(cycles(n, 2));
    EXPECT_TRUE(events("resume ").empty());

    // The high step completes: the victim is ordered to resume (Resume
    // Pending), and ResumedJob makes it Running with its end later.
    EXPECT_EQ(notice(n, CMD_JobCompleted, high, highWhen, {0}), 1);
    ASSERT_TRUE(wait_for([&] { return events("resume ").size() == 1; }, 15000)) << n.logText();
    EXPECT_EQ(events("resume ")[0], "resume " + victim);
    ASSERT_TRUE(wait_for([&] { return n.count("KW: Step " + victim + ": state change Preempt Pending(old)->Preempted(cur)->Resume Pending(new)") == 1; },
                         5000))
        << n.logText();
    EXPECT_EQ(notice(n, CMD_ResumedJob, victim, lows[victim]), 1);
    ASSERT_TRUE(wait_for([&] { return n.count("KW: Step " + victim + ": state change Preempted(old)->Resume Pending(cur)->Running(new)") == 1; },
                         5000))
        << n.logText();
    ASSERT_NO_FATAL_FAILURE(cycles(n, 1));
    EXPECT_EQ(events("preempt ").size(), 1u);
    EXPECT_EQ(events("resume ").size(), 1u);
    EXPECT_EQ(n.count("Internal Error"), 0) << n.logText();
    stop(n);
}

// On one machine of one starter a low step runs for an hour and a second
// low step is planned as a top dog at its end. A high step of two hours
// would run into the top dog: the running step and the top dog both go
// (one PreemptJob, for the running step), the top dog is planned again,
// and the high step starts once its victim is reported Preempted.
TEST_F(PreemptionRoad, ALowTopDogInTheHighStepsWayIsPreemptedAndPlannedAgain)
{
    Negotiator n(1, 0);
    startRoad(n, {kHost}, "MAX_TOP_DOGS = 1\n");
    const std::string running = "127.0.0.2.1.0", planned = "127.0.0.2.2.0", high = "127.0.0.2.3.0";
    const std::map<std::string, int> when = runningLows(n, 1, 1);
    EXPECT_EQ(sendJob(n, make_job(2, 1, "low", 3600)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("BF PR: TopDog = " + planned + ", now = ") > 0; }, 15000))
        << n.logText();
    EXPECT_EQ(sendJob(n, make_job(3, 1, "high", 7200)), 1) << n.logText();
    // The top dog's new start time is logged after its preemption, later in
    // the same cycle: wait for both lines.
    ASSERT_TRUE(wait_for([&] { return n.count("PMPT LOG: PREEMPT. top-dog " + planned + " preempted by " + high + ".") > 0; },
                         15000))
        << n.logText();
    EXPECT_TRUE(wait_for([&] { return n.count("BF PR: Future start time successfully recomputed for top-dog " + planned) > 0; },
                         10000))
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("preempt ").size() == 1; }, 10000)) << n.logText();
    EXPECT_EQ(events("preempt ")[0], "preempt " + running + " " + high);
    ASSERT_NO_FATAL_FAILURE(cycles(n, 1));
    EXPECT_TRUE(events(("jobstart " + high + " ").c_str()).empty());
    EXPECT_EQ(notice(n, CMD_PreemptedJob, running, when.at(running)), 1);
    EXPECT_FALSE(startOf(n, high).empty());
    EXPECT_EQ(events("preempt ").size(), 1u);
    EXPECT_TRUE(events(("jobstart " + planned + " ").c_str()).empty());
    EXPECT_EQ(n.count("Internal Error"), 0) << n.logText();
    stop(n);
}

TEST_F(PreemptionRoad, ALowStepStillStartingIsOrderedOnlyOnceItsStartIsConfirmed)
{
    Negotiator n(1, 0);
    startRoad(n, {kHost});
    // The low step's start is sent and answered, but no JobStarted comes.
    const std::string low = "127.0.0.2.1.0", high = "127.0.0.2.2.0";
    EXPECT_EQ(sendJob(n, make_job(1, 1, "low", 3600)), 1) << n.logText();
    const int lowWhen = dispatchIn(startOf(n, low));
    ASSERT_TRUE(wait_for([&] { return n.count("KW: Step " + low + ": state change Idle(old)->Pending(cur)->Starting(new)") == 1; },
                         10000))
        << n.logText();

    // The high step takes it as its victim, but no order goes while it is
    // starting.
    EXPECT_EQ(sendJob(n, make_job(2, 1, "high", 3600)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("|P_s|=1, preempt=1") > 0; }, 15000)) << n.logText();
    ASSERT_NO_FATAL_FAILURE(cycles(n, 2));
    EXPECT_TRUE(events("preempt ").empty()) << read_file(scheddEvents);
    EXPECT_TRUE(events(("jobstart " + high + " ").c_str()).empty());
    EXPECT_EQ(n.count("|P_s|="), 1) << "the victim is not taken twice: " << n.logText();

    // Its JobStarted brings the order, once; its PreemptedJob the high
    // step's start.
    EXPECT_EQ(notice(n, CMD_JobStarted, low, lowWhen), 1);
    ASSERT_TRUE(wait_for([&] { return events("preempt ").size() == 1; }, 10000)) << n.logText();
    EXPECT_EQ(events("preempt ")[0], "preempt " + low + " " + high);
    ASSERT_NO_FATAL_FAILURE(cycles(n, 1));
    EXPECT_EQ(events("preempt ").size(), 1u);
    EXPECT_TRUE(events(("jobstart " + high + " ").c_str()).empty());
    EXPECT_EQ(notice(n, CMD_PreemptedJob, low, lowWhen), 1);
    EXPECT_FALSE(startOf(n, high).empty());
    EXPECT_GT(eventAt("jobstart " + high + " "), eventAt("preempt " + low + " "));
    EXPECT_EQ(n.count("Internal Error"), 0) << n.logText();
    stop(n);
}

// A running coscheduled low job, one step on each of two machines, is one
// candidate of a high step that needs one machine: both steps are ordered
// to go, the high step starts only once both are reported Preempted, and
// when it ends the set resumes whole, both orders in one cycle.
TEST_F(PreemptionRoad, ARunningCoscheduledSetIsSuspendedAndResumedWhole)
{
    Negotiator n(1, 0);
    startRoad(n, {kHost, "127.0.0.3"});
    std::map<std::string, int> lows = runningLows(n, 1, 2, true);
    ASSERT_EQ(lows.size(), 2u);
    const std::string high = "127.0.0.2.2.0";
    EXPECT_EQ(sendJob(n, make_job(2, 1, "high", 3600)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("preempt ").size() == 2; }, 15000)) << n.logText();
    EXPECT_GT(n.count("|P_s|=1, preempt=1"), 0) << n.logText();
    for (const std::string& e : events("preempt ")) {
        std::istringstream pe(e);
        std::string kind, victim, by;
        pe >> kind >> victim >> by;
        EXPECT_EQ(lows.count(victim), 1u) << e;
        EXPECT_EQ(by, high);
    }
    const std::string first = lows.begin()->first, second = std::next(lows.begin())->first;
    EXPECT_EQ(notice(n, CMD_PreemptedJob, first, lows[first]), 1);
    ASSERT_TRUE(wait_for([&] { return n.count("KW: Step " + first + ": state change Running(old)->Preempt Pending(cur)->Preempted(new)") == 1; },
                         5000))
        << n.logText();
    ASSERT_NO_FATAL_FAILURE(cycles(n, 1));
    EXPECT_TRUE(events(("jobstart " + high + " ").c_str()).empty()) << "it waits for the whole set";
    EXPECT_EQ(notice(n, CMD_PreemptedJob, second, lows[second]), 1);
    const std::string hs = startOf(n, high);
    ASSERT_FALSE(hs.empty());
    const int highWhen = dispatchIn(hs);
    EXPECT_EQ(notice(n, CMD_JobStarted, high, highWhen), 1);
    ASSERT_NO_FATAL_FAILURE(cycles(n, 2));
    EXPECT_TRUE(events("resume ").empty()) << "one member's machine is taken";
    EXPECT_EQ(notice(n, CMD_JobCompleted, high, highWhen, {0}), 1);
    ASSERT_TRUE(wait_for([&] { return events("resume ").size() == 2; }, 15000)) << n.logText();
    ASSERT_NO_FATAL_FAILURE(cycles(n, 1));
    EXPECT_EQ(events("resume ").size(), 2u);
    EXPECT_EQ(events("preempt ").size(), 2u);
    EXPECT_EQ(n.count("Internal Error"), 0) << n.logText();
    stop(n);
}

}  // namespace
