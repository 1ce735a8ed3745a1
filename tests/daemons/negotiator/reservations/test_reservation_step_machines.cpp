// Machines for a reservation chosen by a job step: those the step would be
// placed on now (not a machine its placement only kept in reserve), and
// none for a step that cannot be placed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kwapi/config/config_store.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "reservations/reservation_machine_selection.h"
#include "scheduler/hard.h"
#include "server_path_fixture.h"

namespace {

void load_config()
{
    std::string adminPath = make_temp_file("vorax-resstep-admin");
    { std::ofstream(adminPath) << ""; }
    std::string path = make_temp_file("vorax-resstep-config");
    { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nADMIN_FILE = " << adminPath << "\n"; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    unlink(path.c_str());
    unlink(adminPath.c_str());
}

cmStep* step_of_nodes(const char* id, int nodes)
{
    cmStep* s = new cmStep(id);
    s->get_ref("test");
    s->stepVars(new StepVars());
    s->stepVars()->jobClass = "c1";
    for (int i = 0; i < nodes; i++)
        add_node(s, 1, 1);
    return s;
}

class ReservationStepMachines : public ServerPathFixture {
protected:
    ReservationStepMachines() : ServerPathFixture("vorax-res-step-machines") {}
};

TEST_F(ReservationStepMachines, TheMachinesOfTheStepsPlacementAreChosenAndAStepThatCannotBePlacedGetsNone)
{
    load_config();
    cm& d = daemon_object();
    Hard h;
    d.scheduler = &h;
    long now = 1000;
    int f = 0, fd = 0, dom = 1;
    cmMachine* a = onServerPath(machine_with_classes("rsm.a", {"c1"}, 2));
    cmMachine* b = onServerPath(machine_with_classes("rsm.b", {"c1"}, 2));
    a->reservation_permitted = b->reservation_permitted = true;
    h.initializeResources(now, f, fd, dom, false, nullptr);
    // The machines that qualify for a reservation of the coming hour.
    const int begin = static_cast<int>(time(nullptr)) + 3600;
    auto gather = [&] { return gatherMachinesAvailableForReservation(begin, begin + 3600, nullptr, RES_PRIO_FREE); };
    ASSERT_EQ(2, gather());

    cmStep* two = step_of_nodes("rsm.1.0", 2);
    SimpleVector<cmMachine*>* list = selectMachinesForReservation(two);
    ASSERT_NE(nullptr, list) << h.reason_text().chars();
    std::vector<std::string> chosen;
    for (int i = 0; i < list->size(); i++)
        chosen.push_back((*list)[i]->name.chars());
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ((std::vector<std::string>{"rsm.a", "rsm.b"}), chosen);
    delete list;

    // A node that prefers the second machine parks the first one for a
    // top-up it does not need: only the machine it runs on is chosen.
    cmStep* prefers = step_of_nodes("rsm.4.0", 1);
    prefers->firstNode()->preferences = "(Machine == \"rsm.b\")";
    list = selectMachinesForReservation(prefers);
    ASSERT_NE(nullptr, list) << h.reason_text().chars();
    ASSERT_EQ(1, list->size());
    EXPECT_STREQ("rsm.b", (*list)[0]->name.chars());
    delete list;
    prefers->rel_ref("test");

    cmStep* three = step_of_nodes("rsm.2.0", 3);
    EXPECT_EQ(nullptr, selectMachinesForReservation(three)) << "two machines for three nodes";

    // Only the machines that qualify are chosen: the first machine of the
    // server path does not permit reservations, so one node goes to the
    // second and two nodes find too few.
    a->reservation_permitted = false;
    ASSERT_EQ(1, gather());
    cmStep* one = step_of_nodes("rsm.3.0", 1);
    list = selectMachinesForReservation(one);
    ASSERT_NE(nullptr, list) << h.reason_text().chars();
    ASSERT_EQ(1, list->size());
    EXPECT_STREQ("rsm.b", (*list)[0]->name.chars());
    delete list;
    EXPECT_EQ(nullptr, selectMachinesForReservation(two));
    a->reservation_permitted = true;
    gather();
    one->rel_ref("test");

    two->rel_ref("test");
    three->rel_ref("test");
    d.scheduler = nullptr;
}

}  // namespace
