// One cluster's entry in a table of scale-across exchange states: the
// cluster (the entry holds a reference) and where the exchange with it
// stands.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_STEP_CLUSTER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_STEP_CLUSTER_H

class KwMCluster;

namespace ScaleAcross {
// NOT_SENT known, nothing outstanding; SENT answer awaited; RECEIVED
// answered or arrived; TIMEOUT given up.
enum ArrivalState { NOT_SENT = 0, SENT = 1, RECEIVED = 2, TIMEOUT = 3, NOT_FOUND = 4 };
// The state's name; NOT_FOUND for any value outside 0..3.
const char* stateName(int s);
}  // namespace ScaleAcross

class StepCluster {
public:
    // Takes a reference on the cluster.
    StepCluster(KwMCluster* c, ScaleAcross::ArrivalState s);
    // Releases it.
    virtual ~StepCluster();
    StepCluster(const StepCluster&) = delete;
    StepCluster& operator=(const StepCluster&) = delete;

    KwMCluster* _cluster;
    ScaleAcross::ArrivalState _state;
};

#endif
