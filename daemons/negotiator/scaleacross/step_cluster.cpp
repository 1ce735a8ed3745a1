/*
 * Ties one counted cluster reference to each entry's lifetime, and turns exchange states into
 * fixed names for text output.
 */
#include "scaleacross/step_cluster.h"

#include "records/machine/kw_cluster.h"

const char* ScaleAcross::stateName(int s)
{
    switch (s) {
    case NOT_SENT: return "NOT_SENT";
    case SENT: return "SENT";
    case RECEIVED: return "RECEIVED";
    case TIMEOUT: return "TIMEOUT";
    default: return "NOT_FOUND";
    }
}

StepCluster::StepCluster(KwMCluster* c, ScaleAcross::ArrivalState s) : _cluster(c), _state(s)
{
    // A null cluster is accepted; the destructor makes the same test, so get and release stay
    // paired.
    if (_cluster != nullptr)
        _cluster->get_ref("StepCluster::StepCluster(KwMCluster*, ScaleAcross::ArrivalState)");
}

StepCluster::~StepCluster()
{
    if (_cluster != nullptr)
        _cluster->rel_ref("virtual StepCluster::~StepCluster()");
}
