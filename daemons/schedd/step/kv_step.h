// KvStep: the job queue daemon's step. Beyond the shared Step it carries
// the executable lock (senders of the executable to starters hold it
// shared, the spool cleanup exclusively) and, for a scale-across step,
// the list of clusters it runs on, each with the step's attribute there.
#ifndef VORAX_DAEMONS_SCHEDD_STEP_KV_STEP_H
#define VORAX_DAEMONS_SCHEDD_STEP_KV_STEP_H

#include <memory>
#include <utility>
#include <vector>

#include "foundation/concurrency/event.h"
#include "foundation/concurrency/timer.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/objects/attributed_list.h"
#include "records/job/step.h"
#include "records/machine/kw_cluster.h"
#include "step/kv_cluster_attribute.h"

class RemoteCmdParms;
class ScheddStep;

class KvStep : public Step {
public:
    typedef AttributedList<KwMCluster, KvClusterAttribute> ClusterList;
    typedef UiLink<ClusterList::AttributedAssociation>* ClusterCursor;

    KvStep() : executableLock(1, 0) {}
    ~KvStep() override;

    // The admission of a scale-across step against its class stanza on
    // this cluster. validClass: 1 when the class allows scale-across jobs
    // (allow_scale_across_jobs), else 0 with the refusal in err.
    // validWallClockLimit: 1 when neither of the step's wall-clock limits
    // exceeds the class's (the "default" stanza's when the class has none;
    // 1 when neither exists, logged), else 0 with the texts of both sides
    // that exceed. applyClassDefaultResources: the class's
    // node_resources added to every node and its resources to every task
    // (not a parallel step's master task), each kind only when the user
    // asked for none of it (a node's RDMA does not count).
    int validClass(string& err);
    int validWallClockLimit(string& err);
    void applyClassDefaultResources();

    // Step::_allocFcn: every step the daemon decodes or reads back is a
    // KvStep.
    static Step* createKvStep() { return new KvStep(); }

    // The machines of a moved step whose execution daemons have still to
    // answer the move (in memory only); the step record's lock is held.
    int moveSpoolMachineCount = 0;
    void incrementMoveSpoolMachineCount();
    // The count left.
    int decrementMoveSpoolMachineCount();

    // The shared step's items, then by the stream's route word: into the
    // job queue file (0x26000000) the history mark when set (40122) and
    // the cluster list of a scale-across step (40121); to the
    // negotiator's SendAllJobs (0x23000019) the selected
    // clusters (40120) with the machine (40123) and initiator (40124)
    // totals; into a job query reply (0x2100001f) the selected clusters
    // and their attributes (40126). A cluster is selected when its
    // attribute holds a job map. Nothing more on any other stream. 0 once
    // a write failed; nothing is written after it.
    int encode(KwStream& s) override;
    // 40121 is read into the cluster list (made when there is none); read
    // from the job queue file, the unselected clusters are then dropped.
    // Every other item is the shared step's.
    int decode(KW_Specification item, KwStream& s) override;

    // The cluster list, made on first use (clusters shared, no pairs).
    ClusterList* getStepClusters();
    // The list if there is one, without making it.
    ClusterList* stepClusters() const { return clusters; }
    // Walk of the cluster list; null at its end or without a list.
    KwMCluster* firstStepCluster(ClusterCursor& cur);
    KwMCluster* nextStepCluster(ClusterCursor& cur);
    // The attribute at the cursor, or null.
    KvClusterAttribute* clusterAttribute(ClusterCursor cur);
    // The step's cluster of that name, with cur at it; null (cur null) when
    // the step has none of that name.
    KwMCluster* stepCluster(const string& name, ClusterCursor& cur);
    // Drops every cluster whose attribute holds no job map.
    void prepareStepClusters();
    void removeAllStepClusters();
    // Every attribute's state becomes state.
    void markClusterStates(int state);
    // Appends the cluster (not null) with a fresh attribute, unless that
    // very record is listed already; the name form looks the cluster up
    // among the configured ones and changes nothing for an unknown name.
    void addStepCluster(KwMCluster* c);
    void addStepClusters(const std::vector<KwMCluster*>& cs);
    void addStepCluster(const string& name);
    void addStepClusters(const std::vector<string>& names);
    // Removes the first association of that name, or of that record.
    void removeStepCluster(const string& name);
    void removeStepClusters(const std::vector<string>& names);
    void removeStepCluster(KwMCluster* c);
    void removeStepClusters(const std::vector<KwMCluster*>& cs);

    // The totals the negotiator plans a scale-across step with, over all
    // machine associations of all nodes: the associations with a machine
    // (a machine two nodes use counts twice), and the sum of the node's
    // initiators times the association's count.
    int machineTotal();
    int initiatorTotal();

    // The names of the step's machines grouped for the commands that go
    // to all of them, one list per group: every machine, in the step's
    // machine order, in the first list (none for a step without machines);
    // for a scale-across step one list per cluster that has an attribute,
    // in cluster order, with that cluster's machines.
    void getStartdNodes(SimpleVector<SimpleVector<string> >& nodes);

    // ---- the start of a scale-across step (kv_step_dispatch.cpp) ----
    // The machines of one cluster of the step, with their statuses, in the
    // cluster's order (the step's write lock held while they are used).
    static std::vector<std::pair<KwMachine*, Status*> > clusterMachines(KvClusterAttribute* a);
    // A scale-across step's machine list becomes the union of its
    // clusters' machines, in cluster order, each machine once with the
    // status of the first cluster that lists it (the statuses are the
    // clusters' own). Any other step keeps its list.
    void generateMachineList() override;
    // Each cluster's LocalResourcesTx brings the step with that cluster's
    // placement alone: its nodes' machines and task instances, which the
    // decode puts in place of the ones there. holdClusterPlacements takes
    // a reference on each node as it is before a further cluster's copy
    // is decoded (none while no cluster's machines are in);
    // mergeClusterPlacements, after the decode, puts back ahead of the new
    // cluster's own the machines and task instances of the clusters
    // already in (node by node, task by task, in order), keeps the master
    // task's instance of the first cluster as its only one, and numbers
    // the other instances again from 0 in node order. The caller releases
    // the held nodes.
    std::vector<Node*> holdClusterPlacements();
    void mergeClusterPlacements(const std::vector<Node*>& held);
    // The machine of the master task's first instance becomes the first
    // of the step's machine list, and of the machine list of the first
    // cluster that holds it, whose entry becomes the first cluster.
    void moveMasterMachineToFront();
    // Every cluster's machines go (the references the pairs hold with
    // them), its received mark and dispatch time are cleared; then the
    // shared step's dispatch data.
    void removeDispatchData() override;
    // 1 when every cluster with an attribute reported the step's own
    // dispatch time (also for a step without clusters); each one that did
    // not is logged.
    int matchingDispatchTimes();
    // 1 when a cluster (before the first one without an attribute) has
    // delivered no machine yet.
    int awaitsClusterMachines();
    // The wait for every cluster's machines: the timer is armed for the
    // cluster's scale-across wait (SCALE_ACROSS_TIMEOUT seconds) and a
    // thread, holding a step reference, waits for it. When it runs out
    // while the step still waits (Step::WAIT_CLUSTER_MACHINES) and a
    // cluster has not delivered, the step is vacated. Called with the
    // step's write lock held; a wait already armed is replaced.
    void startSATimer(ScheddStep* ss);
    // The timer is cancelled and its thread let go (it does nothing);
    // the timer object stays. Write lock held.
    void cancelSATimer();
    void scaleAcrossTimer(ScheddStep* ss, std::shared_ptr<Event> wake);
    static void scaleAcrossTimerThread(void* arg);

    // Whether the step travels on the stream being written: the thread's
    // current transaction (the history write routes only the step it
    // writes) and the thread's route filter (a start order routes only the
    // step it starts) must both let it; 1 when neither is set.
    int enableRoute() override;

    // ---- the checkpoint product's virtual addresses (kv_step_vip.cpp) ----
    // One network of the step: its physical network name and the virtual
    // addresses the step holds there, in the order the server handed them
    // out. Each operation below builds its own table of them (entry 0 the
    // parallel-environment network) and keeps none.
    struct VipNetwork {
        string name;
        SimpleVector<string> addrs;
        VipNetwork() : addrs(0, 5) {}
    };
    // A parallel step of the product (the Replikon flag), MPICH ones too:
    // its addresses are given back when it ends, is vacated or rejected.
    int holdsVirtualAddresses();
    // The checkpoint subdirectory: ckptFile when it is absolute, else
    // ckptDir + "/" + ckptFile.
    string ckptSubdir();
    // First start of a checkpointable product step: the addresses, network
    // by network, from the virtual-IP server into the step and into
    // "/tmp/.ckpt_vip.dat<step id>", whose path goes to path. 0 done (or
    // nothing to do, path untouched), -1 failed with what was obtained
    // given back. An instance's adapter usages are those of its machine
    // usage, and its PMD address that usage's virtualIp.
    int addReplikonVirtualInfo(string& path);
    // Copies the file, as user, into subdir (made with its parents) as
    // ".ckpt_vip.dat", then removes it. 0, -1 for an empty file name or a
    // subdirectory that is not absolute, else the failing child's start
    // result or exit code.
    static int writeVipFile(const string& tmp, const string& subdir, const string& user);
    // Restart: the file of the checkpoint subdirectory, checked against
    // the step, back into the step, and its addresses in use again. 0, or
    // -1.
    int addReplikonVirtualRestartInfo();
    // Gives back every address the step's attributes hold (masters' too),
    // network by network; the attributes are kept.
    void releaseVirtualAddresses();

    Semaphore executableLock;
    // Set once the step's record is in the job history file, so that it
    // is written once; stored with the step in the job queue file (40122).
    int historyWritten = 0;
    // Set by a vacate of a step on user hold; the JobVacated report
    // carries it to the negotiator.
    int vacateHoldMark = 0;
    // Set while a checkpoint abort stands in for a removal.
    int removeAfterCkpt = 0;
    // The requester that waits for the checkpoint in progress: its host
    // and port (-1: nobody waits).
    int ckptReplyPort = -1;
    RareText ckptRequesterHost;
    // A requester of another cluster: the way back to it (owned, one
    // reference; null for a requester of this cluster).
    RemoteCmdParms* ckptRemoteParms = nullptr;
    // Gives the way back to a requester of another cluster up.
    void dropCkptRemoteParms();
    // Set by a checkpoint-and-flush of the execution daemon while a
    // checkpoint runs: the step is vacated when it ends.
    int vacateAfterCkpt = 0;

private:
    // Owned, with one reference; null until a cluster is added or read.
    ClusterList* clusters = nullptr;
    // The scale-across timer (made on first use) and the event of the
    // current wait, shared with the thread that waits on it: each arming
    // has its own, so a thread of an earlier wait never takes a later
    // wait's wake-up.
    Timer* saTimer = nullptr;
    std::shared_ptr<Event> saEvent;
};

#endif
