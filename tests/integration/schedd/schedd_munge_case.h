// What the job queue daemon's cases against scripted peers share: the
// process's private munged, and machine queues that give up quickly on a
// peer that is gone.
#ifndef VORAX_TESTS_INTEGRATION_SCHEDD_SCHEDD_MUNGE_CASE_H
#define VORAX_TESTS_INTEGRATION_SCHEDD_SCHEDD_MUNGE_CASE_H

#include <gtest/gtest.h>

#include "kwapi/trans/machine_queue.h"
#include "munge_fixture.h"

class ScheddMungeCase : public ::testing::Test {
protected:
    void SetUp() override
    {
        munge = MungeDaemon::shared();
        if (munge == nullptr) GTEST_SKIP() << "no munged available";
        MachineQueue::setDefaultRetry(2, 50, 100);
        MachineQueue::setDefaultConnectTimeout(2000);
    }
    MungeDaemon* munge = nullptr;
};

#endif
