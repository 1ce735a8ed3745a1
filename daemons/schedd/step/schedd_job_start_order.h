// The job queue daemon's kinds of the data its hierarchical communiques
// carry: the start order of a step (with the step's job cut down to that
// step), and the job command and master port kinds, made through the
// library's factories so that a report coming back decodes into the
// daemon's own classes.
#ifndef VORAX_DAEMONS_SCHEDD_STEP_SCHEDD_JOB_START_ORDER_H
#define VORAX_DAEMONS_SCHEDD_STEP_SCHEDD_JOB_START_ORDER_H

#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"

class KvStep;

class ScheddJobStartOrder : public JobStartOrder {
public:
    explicit ScheddJobStartOrder(int first = 0) : JobStartOrder(first) {}
    ~ScheddJobStartOrder() override;
    static JobStartOrder* allocScheddJobStartOrder(int first) { return new ScheddJobStartOrder(first); }

    // Keeps one reference on the step; the order's job becomes the step's
    // job and its step id the step's. Of the job only that step travels
    // (JobStartOrder::enableRoute).
    void setStep(KvStep* s);
    KvStep* step() const { return orderStep; }

    // The first machine the tree could not give the order (and that is
    // not to be tried again) rejects the step there.
    void reportFailure() override;

    // The library's order; then, for the order of one cluster of a
    // scale-across step, the maps that cluster left for the step, each as
    // its item number (111004 the job map, 111005 the credential map) and
    // the buffer, under the step's read lock. The credential map is left
    // out after a job map that could not be written. 0 once a write
    // failed.
    int encode(KwStream& s) override;

    // The cluster this order is for; empty for a step that is not
    // scale-across.
    string clusterName;

private:
    KvStep* orderStep = nullptr;
};

// Job commands (remove, vacate, complete, verify, remove files) to the
// step's machines. The machines the tree could not give a command to are
// handled by command: a failed vacate or completion counts as done on that
// machine, a failed removal removes the step from it by force.
class ScheddJobCmd : public HierJobCmd {
public:
    static HierJobCmd* allocScheddJobCmd() { return new ScheddJobCmd(); }
    void reportFailure() override;
};

// Master ports: a port that did not reach a machine rejects the step on
// the first such machine.
class ScheddMasterPort : public HierMasterPort {
public:
    static HierMasterPort* allocScheddMasterPort() { return new ScheddMasterPort(); }
    void reportFailure() override;
};

// The report of machines a communique of this daemon did not reach
// (HierarchicalFailureCmd, 102). Its command class also admits the
// machines another cluster gave a scale-across step held here: a sender
// that is no machine of this cluster is heard only for a step it is a
// machine of.
class ScheddHierarchicalFailureIn : public HierarchicalFailureIn {
public:
    ScheddHierarchicalFailureIn(KwStream& s, Machine* m) : HierarchicalFailureIn(s, m) {}
    int senderMayReport(HierarchicalData* d) override;
};

#endif
