// A table of per-cluster exchange states that one waiter blocks on: the
// sender marks a cluster SENT, receivers post answers, failures and
// retries, and the waiter sleeps until it is woken by a post or by the
// table's timer. The table is guarded by a _scale_across_lock it does not
// own (the step's, or the negotiator's for its synchronisation table);
// state and the posts expect the caller to hold it for write, isPending
// and timeout take it themselves, wait is called without it.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_SCALE_ACROSS_CLUSTER_STATES_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_SCALE_ACROSS_CLUSTER_STATES_H

#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/ui_list.h"
#include "scaleacross/step_cluster.h"

class Event;
class KwMCluster;
class Semaphore;
class Timer;

class ScaleAcrossClusterStates {
public:
    ScaleAcrossClusterStates(Semaphore* lock, Event* event, Timer* timer, const string& name);
    // Deletes the entries (each gives its cluster back).
    ~ScaleAcrossClusterStates();
    ScaleAcrossClusterStates(const ScaleAcrossClusterStates&) = delete;
    ScaleAcrossClusterStates& operator=(const ScaleAcrossClusterStates&) = delete;

    // Sets the cluster's entry, or appends one.
    void state(KwMCluster* c, ScaleAcross::ArrivalState s);
    // The cluster's state; NOT_FOUND without an entry.
    ScaleAcross::ArrivalState stateOf(KwMCluster* c);
    // The clusters whose entries are in the state, in table order (the
    // caller holds the lock).
    std::vector<KwMCluster*> clustersIn(ScaleAcross::ArrivalState s);
    // Some entry is SENT (read lock).
    bool isPending();
    // Every SENT entry becomes TIMEOUT and its cluster is marked down.
    void timeout();
    // Blocks until the event is posted, then clears the posted mark. When
    // the table's timer is not armed (it fired before, or was never
    // started) nothing can wake the wait: it returns at once, as a
    // time-out.
    void wait();
    // Answers, retries and failures: the entry changes as the state table
    // says, then the waiter is woken.
    void post(KwMCluster* c);
    void postRetry(KwMCluster* c);
    void postFailure(KwMCluster* c);
    // Clears the event's posted mark.
    void rearm();
    // Deletes every entry.
    void clear();

    Semaphore* _lock;
    Event* _event;
    Timer* _timer;
    UiList<StepCluster> _clusters;
    string _name;

private:
    StepCluster* find(KwMCluster* c);
    // One post: an entry in from moves to to (when to is not NOT_FOUND),
    // else the mismatch line is logged.
    void postAs(KwMCluster* c, const char* op, ScaleAcross::ArrivalState to, bool acceptTimeout);
};

#endif
