// The machine-line model of QxModelTest planned by the negotiator's
// backfill scheduler: a 2x1x1 machine loaded, its partition manager, and
// the daemon object's scheduler and scheduling model pointing at them
// until the test ends.
#ifndef VORAX_TESTS_DAEMONS_NEGOTIATOR_HEXASPAN_QX_PLANNER_FIXTURE_H
#define VORAX_TESTS_DAEMONS_NEGOTIATOR_HEXASPAN_QX_PLANNER_FIXTURE_H

#include <memory>

#include "cm/cm.h"
#include "model/cm_step.h"
#include "qx_model_fixture.h"
#include "scheduler/hard.h"
#include "server_path_fixture.h"

class QxPlannerTest : public QxModelTest {
protected:
    void SetUp() override {
        QxModelTest::SetUp();
        cm& d = daemon_object();
        ASSERT_EQ(load(QxDescriptionBuilder(2, 1, 1), m), 0);
        pm.reset(new cmQxPartitionManager(&m));
        hard = new Hard();
        hard->qxPartitionManager = pm.get();
        saved = d.scheduler;
        d.scheduler = hard;
        d.qxMachineModel = &m;
    }
    void TearDown() override {
        cm& d = daemon_object();
        d.scheduler = saved;
        d.qxMachineModel = nullptr;
        delete hard;
        pm.reset();
        QxModelTest::TearDown();
    }
    cmQxMachine m;
    std::unique_ptr<cmQxPartitionManager> pm;
    Hard* hard = nullptr;
    Scheduler* saved = nullptr;
};

#endif
