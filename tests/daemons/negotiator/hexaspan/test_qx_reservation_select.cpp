// The machine-line partitions of advance reservations: by c-node count
// through a placeholder step, again on the reservation's own partition,
// never by base-partition list; and the reserved components not up.
#include "cm/cm.h"
#include "hexaspan/qx_reservation_select.h"
#include "model/cm_step.h"
#include "qx_planner_fixture.h"
#include "reservations/cm_reservation.h"
#include "scheduler/hard.h"
#include "server_path_fixture.h"

namespace {

// Selects partitions for reservations from a c-node count, from an existing reservation, from a
// list of base partitions and from a step, then checks the report on reserved components. A
// successful selection hands its caller one reference, which the test must release. The partition
// from the first selection is kept to the end, because the reservation is built on it and the
// report reads it.
class QxReservationSelect : public QxPlannerTest {};

TEST_F(QxReservationSelect, ACountIsComputedThroughAPlaceholderStep) {
    LogCapture log(D_ALWAYS, D_RESERVATION_HI);
    QxPartition* p = selectHexaspanOneResourcesForReservation(100, 1000, 4600, nullptr, RES_PRIO_FREE);
    ASSERT_NE(p, nullptr) << text(log);
    EXPECT_EQ(p->size, 128);
    // 100 c-nodes are rounded up to 128, which is four node cards of 32.
    EXPECT_EQ(p->nodeCardIds.size(), 4);
    EXPECT_EQ(p->display_ref(), 1) << "the caller's reference alone";
    EXPECT_EQ(log.count("128 QX c-nodes have been selected"), 1);
    QxPartition* whole = selectHexaspanOneResourcesForReservation(600, 0, 60, nullptr, RES_PRIO_ADMIN_ONLY);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->size, 1024);
    whole->rel_ref(nullptr);

    // Again on the reservation's own partition.
    cmReservation* res = new cmReservation();
    res->get_ref(nullptr);
    res->id = "r.1";
    res->setReservationQxPartition(p);
    // A count of 0 is accepted here because the reservation's partition gives the size; without a
    // reservation the same 0 is refused below.
    QxPartition* again = selectHexaspanOneResourcesForReservation(0, 0, 60, res, RES_PRIO_FREE);
    ASSERT_NE(again, nullptr) << text(log);
    EXPECT_EQ(again->nodeCardIds.size(), 4);
    EXPECT_EQ(pm->findPartition(string("r.1")), nullptr) << "the temporary entry goes";
    again->rel_ref(nullptr);

    // Refused inputs.
    EXPECT_EQ(selectHexaspanOneResourcesForReservation(0, 0, 60, nullptr, RES_PRIO_FREE), nullptr);
    EXPECT_EQ(log.count("Invalid input: number_of_cnodes = 0 and existing_res == NULL"), 1);
    SimpleVector<string> bps;
    int unused = 0;
    // The list form is refused both empty and with a valid name in it, so the emptiness is not the
    // cause.
    EXPECT_EQ(selectHexaspanOneResourcesForReservation(bps, unused, 0, 60, nullptr, RES_PRIO_FREE), nullptr);
    bps.insert(string("R000"));
    EXPECT_EQ(selectHexaspanOneResourcesForReservation(bps, unused, 0, 60, nullptr, RES_PRIO_FREE), nullptr);
    cmStep serial("x.1.0");
    EXPECT_EQ(selectHexaspanOneResourcesForReservation(&serial, 0, 60, nullptr, RES_PRIO_FREE), nullptr);
    EXPECT_EQ(log.count("Invalid input: x.1.0 is not a hexaspanone step."), 1);

    // The reserved components: every base partition up, one switch down.
    EXPECT_EQ(res->checkQxResources().length(), 0);
    QxSwitch* sw = new QxSwitch;
    sw->id = "X_R000";
    UiList<QxSwitch>::cursor_t c = nullptr;
    // The switch is added through p and appears in the reservation's report, so the reservation
    // works on this same object and not on a copy.
    p->switchList.insert_last(sw, c);
    // Only the machine's switch goes down; the one in the list carries just the id. The report
    // must therefore find the current state by name in the machine model.
    m.switchesByName.find(string("X_R000")).value()->state = QX_SWITCH_DOWN;
    const std::string report = res->checkQxResources().chars();
    EXPECT_NE(report.find("2544-812 The following Hexaspan components are not in the UP state:\n\nSwitch   : X_R000 \n"),
              std::string::npos)
        << report;
    // Base partitions are all up, so their heading is left out entirely.
    EXPECT_EQ(report.find("BP       :"), std::string::npos);
    KwConfig::this_cluster->qxActive(0);
    EXPECT_NE(std::string(res->checkQxResources().chars()).find("2512-306 The Hexaspan system is not active."),
              std::string::npos);
    res->rel_ref(nullptr);
    p->rel_ref(nullptr);
}

}  // namespace
