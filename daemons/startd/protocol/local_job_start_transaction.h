// The local start of a start order that came down the tree (157): the
// job is cut down to what concerns this machine (its own machine records,
// the nodes it runs in and, of the steps, the one the order starts),
// rebuilt, and that step entered in the starter table. It runs on one of
// the daemon's start queues, beside the starts of other orders; its end
// posts the semaphore the delivering thread waits on.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_LOCAL_JOB_START_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_LOCAL_JOB_START_TRANSACTION_H

#include <gdbm.h>   // datum

#include "foundation/containers/kw_string.h"
#include "foundation/objects/context.h"
#include "kwapi/trans/trans_action.h"

class HierarchicalCommunique;
class Job;
class Semaphore;
class StartdStep;

class LocalJobStartTransaction : public OutboundTransAction {
public:
    // Takes a reference on job; result is the caller's delivery result.
    LocalJobStartTransaction(Semaphore* sem, Job* job, int* result, HierarchicalCommunique& hc);
    ~LocalJobStartTransaction() override;

    // 1 when e travels into the trimmed job: a machine only when it is
    // this one, a node only when this machine is among its machines, a
    // step only when it is the one the order starts.
    int enableRoute(Element* e) override;
    // The local start runs without the daemon's thread control.
    void set_thread_control() override;
    void do_command() override;

    // An accepted start order is held from its acceptance until its local
    // start has run (or the daemon drops it): a verification in between
    // finds the step held here though it is not in the starter table yet.
    // hold marks this order (its stepId set) held, under the dispatch time
    // its step carries.
    void hold();
    static int inFlight(const string& stepId, int dispatchTime);

    // The name the trimming compares against (the daemon's own machine).
    string localName;
    // The step the order names: the one step that travels into the
    // trimmed job and starts (an order naming no step of the job starts
    // nothing).
    string stepId;

private:
    // The filter the job's encode asks while this transaction trims it.
    class Trim : public RouteFilter {
    public:
        explicit Trim(LocalJobStartTransaction& t) : owner(t) {}
        int enableRoute(Element* e) override { return owner.enableRoute(e); }

    private:
        LocalJobStartTransaction& owner;
    };

    Semaphore* deliverySemaphore;
    Job* fullJob;
    int* deliveryResult;
    datum* buffer;
    Job* trimmedJob;
    StartdStep* step;
    HierarchicalCommunique& communique;
    int ran;   // do_command has run
    int dispatchTime;   // of the accepted order; -1 before accepted
};

#endif
