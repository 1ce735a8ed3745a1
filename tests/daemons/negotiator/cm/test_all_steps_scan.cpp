// The scan of all steps that the priority rebalance uses: the machines'
// running steps, then each waiting step of the classes and of the
// class-user records once,
// each offered to the scanner and, when taken, referenced in the vector.
#include <map>
#include <string>
#include <vector>

#include "usercmd/cm_scan_steps.h"
#include "usercmd/usercmd_fixture.h"

namespace {

using namespace usercmd_fixture;

// Takes the steps whose id it is told to, and notes every id offered.
class Recorder : public ScanSteps {
public:
    explicit Recorder(bool all) : all(all) {}
    int check_step(cmStep* s) override
    {
        offered.push_back(s->id().chars());
        return all ? 1 : 0;
    }
    bool all;
    std::vector<std::string> offered;
};

class AllStepsScan : public UserRequests {};

TEST_F(AllStepsScan, RunningStepsFirstThenEachWaitingStepOnce)
{
    cm& d = daemon_object();
    make_job("jq.host.1", "ann", 2);
    make_job("jq.host.2", "bob", 1, Step::RUNNING);
    make_job("jq.host.3", "bob", 1);

    for (bool all : {true, false}) {
        Recorder r(all);
        Vector<cmStep*> out(0, 5);
        std::map<cmStep*, int> refsBefore;
        for (cmStep* s : steps)
            refsBefore[s] = s->display_ref();
        d.scan_steps(&out, &r);
        // The running step from its machine, then the class's waiting steps
        // in priority order, each step once.
        EXPECT_EQ(r.offered, (std::vector<std::string>{"jq.host.2.0", "jq.host.1.0", "jq.host.1.1", "jq.host.3.0"}))
            << "all " << all;
        ASSERT_EQ(out.size(), all ? 4 : 0);
        for (int i = 0; i < out.size(); i++)
            EXPECT_EQ(out[i]->display_ref(), refsBefore[out[i]] + 1) << out[i]->id().chars();
        // Processing lets every reference go again.
        queues_lock("test");
        ScanSteps none;
        cmScanSteps::process_step_list(none, &out);
        queues_unlock("test");
        for (cmStep* s : steps)
            EXPECT_EQ(s->display_ref(), refsBefore[s]) << s->id().chars();
    }
}

}  // namespace
