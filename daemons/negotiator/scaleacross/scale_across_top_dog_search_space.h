// The space the top-dog search of a scale-across step walks on the main
// cluster: candidate i is the start T_NOW + R[i], R the step's merged
// release deltas. A candidate is feasible when the main cluster's global
// limits admit the step over the planning spaces its run would cover and
// the local clusters' largest shares at that start split the whole step.
// What each local cluster can give at a delta is asked for (at most one
// exchange per call), projected onto every candidate at which its
// resources stay the same, and kept in the step's _projected slots for
// the rest of the search.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_SCALE_ACROSS_TOP_DOG_SEARCH_SPACE_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_SCALE_ACROSS_TOP_DOG_SEARCH_SPACE_H

#include <functional>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/n_search.h"
#include "foundation/objects/context_list.h"

class ClusterMetaResourceAllocations;
class Hard;
class KwMCluster;
class MetaData;
class MetaOrderScheduleMaxSubStep;
class MetaResourceAllocation;
class Scheduler;
class cmStep;

class ScaleAcrossTopDogSearchSpace : public nSearchSpace {
public:
    enum { NO_DELTA = 1000000000 };
    ScaleAcrossTopDogSearchSpace(cmStep* step, const std::vector<KwMCluster*>& clusters, int virtualSpace,
                                 Hard* scheduler);
    // Deletes the solution (its allocations released).
    ~ScaleAcrossTopDogSearchSpace();
    ScaleAcrossTopDogSearchSpace(const ScaleAcrossTopDogSearchSpace&) = delete;
    ScaleAcrossTopDogSearchSpace& operator=(const ScaleAcrossTopDogSearchSpace&) = delete;

    // The position of the first candidate (indices of R, ascending) found
    // feasible, or -1. Moves the search's planning space, may exchange once
    // with the local clusters, keeps the lowest feasible start and its
    // split; the planning window is the caller's again on return.
    int lowestCandidate(const std::vector<int>& candidates) override;
    // Fills the order for one cluster from the candidates left by the main
    // check (-1: rejected): the deltas not yet known for it, or in their
    // place its own release deltas not yet known; each proposed delta gets
    // a placeholder.
    void computeProposedStartTimeDeltas(const std::vector<int>& filtered, MetaOrderScheduleMaxSubStep* order,
                                        KwMCluster* cluster);

    cmStep* _step;
    std::vector<KwMCluster*> _active_clusters;
    int _best_start_time_delta;
    ContextList<MetaResourceAllocation>* _solution;
    int _virtual_space;
    Hard* _scheduler;
};

namespace ScaleAcross {

// The function-trace lines of the main cluster's top-dog planning:
// "<name>: Entered", "<name>: Exiting(<point>)".
void entered(const char* name);
void exiting(const char* name, int point);
// The negotiator's reference time of the cycle, T_NOW (0 without one).
long long tNow();

// Releases every allocation of the list (emptied); deleteList then
// deletes it (null is left alone).
void emptyList(ContextList<MetaResourceAllocation>& l);
void deleteList(ContextList<MetaResourceAllocation>* l);

// The cluster's record of the step's offers, made when missing, with an
// empty scheduling-aid answer when it has none.
ClusterMetaResourceAllocations* answeredEntryFor(cmStep* s, KwMCluster* c);

// (hard_scale_across_main.cpp) Releases, with a line each, the messages
// still queued for the step when a fresh exchange begins (the start now,
// the top-dog search): answers that came after an earlier exchange's
// deadline, to a question asked against that exchange's reference time
// and placement, which are no offer now. Their clusters' entries were
// already made RECEIVED by their arrival. The number released.
int dropStaleAnswers(cmStep* s);

// Marks the cluster SENT in the step's order table (under the step's
// _scale_across_lock) and queues one 172 carrying the order (the
// transaction takes its own reference) to its central manager.
void orderCluster(cmStep* s, KwMCluster* c, MetaData* order);

// Takes the step's queued messages until every cluster of its order table
// has answered or the attempt's timer has run out (the clusters still
// SENT then time out); each message is handed to take, then released.
void collectAnswers(cmStep* s, const std::function<void(MetaData*)>& take);

// Gives back the step's planned top dog (its usage removed, under the
// step's lock); a step whose TopDog is not in the negotiator's list gets
// an error line naming the operation fn. The top dog given back is the
// earlier cycle's list's when that list holds it, else it is retired with
// the cycle's allocations (freed with the cycle's availability space).
void giveBackTopDog(Hard& h, cmStep* s, const char* fn);

// Appends text to the step's query messages under the step's write lock,
// reached by promoting a read share of it (a coscheduled step's set: each
// member under its own write lock).
void setQueryMessage(Hard& h, cmStep* s, string& text, const char* fn);

// Why the step may not become one more top dog: the global limit's or the
// class limit's text ("Global MAX_TOP_DOGS limit of %d reached.\n", or the
// class's), empty when both leave room.
string topDogLimit(Hard& h, cmStep* s);

// The regions of the top-dog search over the ascending release deltas R:
// a new region begins after index i when the first consume delta c with
// R[i] + W <= c < R[i+1] + W exists. starts gets each region's first
// index (the first is 0), bounds the index in C of the consume delta that
// ends each region but the last.
void topDogRegions(const std::vector<int>& R, const std::vector<int>& C, long W, std::vector<int>& starts,
                   std::vector<int>& bounds);

// The region holding the earliest feasible start: the ends of all regions
// but the last are tested in ascending order, at most three per question;
// the last region when none is feasible (or there is only one).
int topDogSearchRegion(const std::vector<int>& starts, nSearchSpace& space);

}  // namespace ScaleAcross

#endif
