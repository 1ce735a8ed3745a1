// What the job queue daemon's cases against scripted peers share: the
// process's private munged, machine queues that give up quickly on a peer
// that is gone, and the waits for the daemons' exchanges.
#ifndef VORAX_TESTS_INTEGRATION_SCHEDD_SCHEDD_MUNGE_CASE_H
#define VORAX_TESTS_INTEGRATION_SCHEDD_SCHEDD_MUNGE_CASE_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "kwapi/trans/machine_queue.h"
#include "munge_fixture.h"
#include "wait_for.h"

// The daemons' exchanges are waited for long: the first connection from
// an address new to the daemon waits on the reverse lookup of its name.
template <class P>
bool wait_until(P pred, int ms = 30000)
{
    return wait_for(pred, ms, 20);
}

inline std::string this_host()
{
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    return h;
}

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
