// The machine line's picture at the start of each dispatching cycle: the
// model, drain file, partitions and jobs reloaded; the steps linked again
// to this cycle's partition objects; the reserved partitions listed; the
// partitions in the way of starting steps (and, without reuse, the
// reusable ones) freed; the three resource layers set up; the fair-share
// c-node count kept.
#include <algorithm>
#include <vector>

#include "cm/cm.h"
#include "fairshare/cm_fair_share.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/btree.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_manager.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/machine/kw_cluster.h"
#include "reservations/cm_reservation.h"
#include "scheduler/hard.h"

namespace {

const char* const kFn = "void Hard::initializeHexaspanOneResources(String*)";

// The working lists of one call. Each holds a reference on its steps and
// partitions until it goes: a reservation's transaction may replace the
// partition record it lists meanwhile.
struct CycleLists {
    // The first four lists run in parallel: index i is the same step in each, and loadJobs and
    // relinkStep rely on that.
    std::vector<cmStep*> steps;
    std::vector<string> stepIds;
    std::vector<int> jobNumbers;
    std::vector<int> jobStates;
    std::vector<QxPartition*> reserved;
    // Holds plain pointers to steps of the preempt collection, so the destructor has nothing to
    // release for it.
    std::vector<cmStep*> starting;
    std::vector<cmQxPartition*> beingFreed;

    ~CycleLists() {
        for (cmStep* s : steps) s->rel_ref(kFn);
        for (QxPartition* p : reserved) p->rel_ref(kFn);
        for (cmQxPartition* p : beingFreed) p->rel_ref(kFn);
    }
    template <class P>
    static void addUnique(std::vector<P*>& list, P* p) {
        // A duplicate takes no second reference. Each entry therefore owns exactly one, which the
        // destructor or an explicit erase gives back.
        if (std::find(list.begin(), list.end(), p) != list.end()) return;
        p->get_ref(kFn);
        list.push_back(p);
    }
};

// Called by the scan for each step while the step path is read-locked. The reference taken here
// lets the step be used after that lock is released.
void collectStep(cmStep* s, void* a, void*)
{
    CycleLists* l = static_cast<CycleLists*>(a);
    if (s->mode != Step::HEXASPAN) return;
    s->get_ref(kFn);
    l->steps.push_back(s);
    l->stepIds.push_back(s->id());
    // -1 stands for no job found; relinkStep tests for it.
    l->jobNumbers.push_back(-1);
    l->jobStates.push_back(0);
}

// Points a step at this cycle's object for its assigned partition, and the partition back at the
// step. The step lock is taken before the partition manager's, and both are held to the end so the
// two links change together. The manager's lock must not be held by the caller, since it is taken
// here for writing.
void relinkStep(cmStep* s, int jobNumber, int jobState, cmQxPartitionManager* pm)
{
    s->writeLock(kFn);
    traced_write_lock(pm->lock, kFn, "qx_part_manager.lock");
    cmQxPartition* held = s->qxPartition();
    // A held partition that was never initialized is a plan, not a record loaded earlier. It stays
    // on the step, and the lookup by id is skipped.
    const bool planned = held != nullptr && !held->initializedOnce;
    if (held != nullptr && held->initializedOnce) s->qxPartition(nullptr);
    if (!planned && !s->partitionId.empty() && s->qxPartitionAssigned) {
        cmQxPartition* p = pm->findPartition(s->partitionId);
        dprintfx(D_FULLDEBUG, 0, "QX: step's assigned partition id = %s; it is %sin the cmQxPartitionManager\n",
                 s->partitionId.chars(), p != nullptr ? "" : "not ");
        // The partition is not among those loaded, so it is read on its own. If that fails the
        // step goes on without a partition, its old link having been cleared above.
        if (p == nullptr) {
            p = pm->getPartition(s->partitionId);
            if (p->loadResources() != 0) {
                dprintfx(D_FULLDEBUG, 0, "QX: ERROR in %s: cannot load step's %s partition %s. Maybe it is not in database.\n",
                         kFn, s->id().chars(), s->partitionId.chars());
                dprintfx(D_FULLDEBUG, 0, "QX: partition %s was not found in database.\n", s->partitionId.chars());
                p = nullptr;
            }
        }
        if (p != nullptr) {
            s->partitionState = p->state;
            s->qxPartition(p);
            p->step = s;
            // Without a job the step keeps the job id and job state it had.
            if (jobNumber != -1) {
                s->partitionDbJobId = jobNumber;
                s->partitionJobState = rm_to_QxJobState_t(jobState);
            }
            dprintfx(D_FULLDEBUG, 0, "QX: step %s assigned to partition %s\n", s->id().chars(), p->id.chars());
        }
    }
    traced_release(pm->lock, kFn, "qx_part_manager.lock");
    s->unlock(kFn);
}

// Lists the partitions that reservations hold now. The reference is taken under the read lock,
// before a transaction can replace the record in the reservation.
void collectReserved(cm* d, string* skip, CycleLists& l)
{
    std::vector<cmReservation*> all;
    traced_read_lock(d->global_reservation_path.lock, kFn, "global_reservation_path.lock");
    BTreeManager<cmReservation, string>::Path path(0, 5);
    for (cmReservation* r = static_cast<cmReservation*>(d->global_reservation_path.path.locate_first(path));
         r != nullptr; r = static_cast<cmReservation*>(d->global_reservation_path.path.locate_next(path))) {
        // The reservation named by the caller is left out, so its partition will not be taken off
        // the real resources. A null name leaves out none.
        if (skip != nullptr && reservation_id_compare(r, skip) == 0) continue;
        // Passes over a recurring reservation that is not itself an occurrence and has no first
        // occurrence.
        if (r->isRecurring() && !r->isOccurrence && r->firstOccurrence == nullptr) continue;
        dprintfx(0, D_RESERVATION_HI, "%s: %s reservation: %s\n", kFn, r->isRecurring() ? "Recurring" : "One time",
                 r->id.chars());
        const int st = r->reservationStatus;
        if ((st == RESERVATION_SETUP || st == RESERVATION_ACTIVE) && r->reservationQxPartition != nullptr) {
            CycleLists::addUnique(l.reserved, r->reservationQxPartition);
            dprintfx(D_FULLDEBUG, 0, "QX: reservation %s assigned to partition %s\n", r->id.chars(),
                     r->reservationQxPartition->id.chars());
        }
    }
    traced_release(d->global_reservation_path.lock, kFn, "global_reservation_path.lock");
}

// Frees a booted partition and lists it as on its way to free.
void freeForReuse(cmQxPartition* p, cmQxPartitionManager* pm)
{
    // The partition's state must be read again after this call, as the interfering-partition loop
    // does.
    p->destroyPartition();
    pm->addTerminatingAndAvailablePartition(p->id);
}

}  // namespace

// Returns without a word when the cluster does not support the machine. Otherwise it runs the
// cycle if its three objects exist, and traces the line at which the work ended.
void Hard::initializeHexaspanOneResources(string* reservationId)
{
    KwCluster* cluster = KwConfig::this_cluster;
    if (cluster == nullptr || !cluster->qxSupported()) return;
    cm* d = cm::thecm;
    cmQxManager* mgr = d != nullptr ? d->qxManager : nullptr;
    cmQxMachine* m = d != nullptr ? d->qxMachine() : nullptr;
    cmQxPartitionManager* pm = qxPartitions();
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    int exitLine = __LINE__;
    if (mgr == nullptr || m == nullptr || pm == nullptr) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - HexaspanOne is enabled but not configured properly.\n");
    } else {
        dprintfx(0, D_PERF_DETAIL_HI, "initializeHexaspanOneResources: Entered\n");
        exitLine = initializeHexaspanOneCycle(reservationId, mgr, m, pm, collection);
    }
    // Done even when the cycle failed or was not run, as long as there is a machine. A machine of
    // 4 base partitions with 512 c-nodes each gives 2048.
    if (m != nullptr) {
        const int n = m->machineSize.volume() * m->bpSize.volume();
        cmFairShare::setNumberOfQxCnodes(n, kFn);
    }
    dprintfx(0, D_PERF_DETAIL_HI, "initializeHexaspanOneResources: Exiting(%d)\n", exitLine);
}

// Locks are taken in sections, not for the whole run. Where they nest, the machine lock comes
// before the manager's, and that before the partition manager's; the preempt collection's lock
// comes before the machine's. New code must keep this order or risk a deadlock.
int Hard::initializeHexaspanOneCycle(string* reservationId, cmQxManager* mgr, cmQxMachine* m,
                                      cmQxPartitionManager* pm, JobStartPreemptCollection* collection)
{
    cm* d = cm::thecm;
    Semaphore& machineLock = m->contextSemaphore();
    traced_write_lock(machineLock, kFn, "qx_machine.lock");
    const int rc = mgr->loadResources(m, 1);
    // Drain data and cleaning need a loaded model, and stay under the same write lock so that no
    // reader sees it half prepared.
    if (rc == 0) {
        mgr->readBPDrainFile(m);
        mgr->cleanPartitionData(m);
    }
    traced_release(machineLock, kFn, "qx_machine.lock");
    // Leaves before steps or partitions are touched, so their links remain those of the previous
    // cycle.
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR on loading HexaspanOne resources (code=%d)\n", rc);
        return __LINE__;
    }
    CycleLists l;
    if (d != nullptr) {
        traced_read_lock(d->global_steppath.lock, kFn, "global_steppath");
        d->global_steppath.do_scan(&collectStep, &l, nullptr);
        traced_release(d->global_steppath.lock, kFn, "global_steppath");
    }
    traced_read_lock(machineLock, kFn, "qx_machine.lock");
    traced_write_lock(pm->lock, kFn, "qx_part_manager.lock");
    // Must come before relinkStep, which looks up its partitions in what is loaded here.
    pm->loadPartitions();
    traced_release(pm->lock, kFn, "qx_part_manager.lock");
    traced_release(machineLock, kFn, "qx_machine.lock");

    traced_write_lock(mgr->managerLock, kFn, "qx_manager.lock");
    // Fills the job numbers and states for the step ids at the same index. Steps without a job
    // keep -1 and 0.
    mgr->loadJobs(l.stepIds, l.jobNumbers, l.jobStates);
    traced_release(mgr->managerLock, kFn, "qx_manager.lock");
    for (size_t i = 0; i < l.steps.size(); i++) relinkStep(l.steps[i], l.jobNumbers[i], l.jobStates[i], pm);

    if (d != nullptr) collectReserved(d, reservationId, l);

    traced_write_lock(machineLock, kFn, "qx_machine.lock");
    traced_read_lock(mgr->managerLock, kFn, "cmQxManager.lock");
    traced_read_lock(pm->lock, kFn, "qx_part_manager.lock");
    // Runs after the steps are linked again, as relinking can add partitions to the manager.
    mgr->setupPartitionData(pm);
    pm->reinitTerminatingAndAvailablePartitions();
    traced_release(pm->lock, kFn, "qx_part_manager.lock");
    traced_release(mgr->managerLock, kFn, "cmQxManager.lock");
    traced_release(machineLock, kFn, "qx_machine.lock");

    if (!KwConfig::this_cluster->qxPartitionReuse()) {
        std::vector<cmQxPartition*> reusable;
        traced_read_lock(pm->lock, kFn, "qx_part_manager.lock");
        pm->getReusablePartitions(reusable);
        // The list is used after the manager's lock is gone; the references keep its partitions
        // alive until the loop below has freed them.
        for (cmQxPartition* p : reusable) p->get_ref(kFn);
        traced_release(pm->lock, kFn, "qx_part_manager.lock");
        traced_write_lock(machineLock, kFn, "qx_machine.lock");
        for (cmQxPartition* p : reusable) freeForReuse(p, pm);
        traced_release(machineLock, kFn, "qx_machine.lock");
        for (cmQxPartition* p : reusable) p->rel_ref(kFn);
    }

    traced_read_lock(collection->lock, kFn, "JobStartPreemptCollection");
    traced_write_lock(machineLock, kFn, "qx_machine.lock");
    for (StartingCMStepContainer* c : collection->startingList) {
        cmStep* s = c != nullptr ? c->step : nullptr;
        // A starting step without a partition has nothing to take off the virtual resources, and
        // its interfering partitions are not handled here.
        if (s == nullptr || s->mode != Step::HEXASPAN || s->qxPartition() == nullptr) continue;
        l.starting.push_back(s);
        for (const string& name : s->qxInterferingPartitions) {
            traced_read_lock(pm->lock, kFn, "qx_part_manager.lock");
            cmQxPartition* p = pm->findPartition(name);
            // Taken before the manager's lock is released, and dropped at the end of the pass;
            // addUnique takes a separate one for the list.
            if (p != nullptr) p->get_ref(kFn);
            traced_release(pm->lock, kFn, "qx_part_manager.lock");
            if (p == nullptr) continue;
            // A ready partition is freed first, then its state is read again. One that is still
            // not free joins beingFreed, so its resources can be counted as coming back; one
            // already free is not listed.
            if (p->state == QX_PARTITION_READY) freeForReuse(p, pm);
            if (p->state != QX_PARTITION_FREE) CycleLists::addUnique(l.beingFreed, p);
            p->rel_ref(kFn);
        }
    }
    traced_release(machineLock, kFn, "qx_machine.lock");
    traced_release(collection->lock, kFn, "JobStartPreemptCollection");

    // Adds the partitions named as terminating, among them those passed to freeForReuse above.
    // addUnique keeps one found both ways from being counted twice, and a name without a partition
    // is dropped.
    traced_write_lock(machineLock, kFn, "qx_machine.lock");
    traced_read_lock(pm->lock, kFn, "qx_part_manager.lock");
    for (const string& name : pm->terminatingAndAvailablePartitions)
        if (cmQxPartition* p = pm->findPartition(name)) CycleLists::addUnique(l.beingFreed, p);
    traced_release(pm->lock, kFn, "qx_part_manager.lock");
    for (cmQxPartition* p : l.beingFreed) {
        // Set before the list is thinned below, so a partition that a starting step will use gets
        // the weight as well.
        p->reuseWeight = 1;
        p->update_reuse_weights();
    }
    // A partition that a starting step will run on does not become available. Left in the list,
    // its resources would be added and then subtracted, cancelling the step's claim. The erased
    // entry's reference is released here because the destructor no longer sees it.
    for (auto it = l.beingFreed.begin(); it != l.beingFreed.end();) {
        bool startingOn = false;
        for (cmStep* s : l.starting) startingOn = startingOn || s->qxPartition() == *it;
        if (startingOn) {
            (*it)->rel_ref(kFn);
            it = l.beingFreed.erase(it);
        } else {
            ++it;
        }
    }
    // The requirement layer serves as a running sum: the partitions being freed are added up, then
    // credited to the virtual resources in one go.
    m->initializeRequirementsOnResources(nullptr);
    for (cmQxPartition* p : l.beingFreed) {
        m->increaseRequirementsOnResourcesBy(p);
        dprintfx(D_NEGOTIATE, 0, "QX: +V0..0(qx_part=%s)\n", p->id.chars());
    }
    m->increaseVirtualResourcesByRequirements(nullptr);
    // Without this second reset the freed partitions would still be in the sum and be taken off
    // again with those of the starting steps. With A being freed and a step starting on B, the
    // effect is plus A, then minus B.
    m->initializeRequirementsOnResources(nullptr);
    for (cmStep* s : l.starting) {
        m->increaseRequirementsOnResourcesBy(s->qxPartition());
        dprintfx(D_NEGOTIATE, 0, "QX: -V0..0(step=%s,qx_part=%s)\n", s->id().chars(), s->qxPartition()->id.chars());
    }
    m->decreaseVirtualResourcesByRequirements(nullptr);
    // Reserved partitions come off the real layer directly and do not pass through the
    // requirement.
    for (QxPartition* p : l.reserved) m->decreaseRealResourcesByReservedPartition(p);
    traced_release(machineLock, kFn, "qx_machine.lock");

    // Called with the machine lock released. The reusable partitions are credited to the virtual
    // resources after it has run, so it works on counts without them.
    if (d != nullptr) preschedule_hexaspanone_reusable_partitions(d->idlepath);
    traced_write_lock(machineLock, kFn, "qx_machine.lock");
    traced_read_lock(pm->lock, kFn, "qx_part_manager.lock");
    pm->increaseVirtualByReusablePartitions();
    traced_release(pm->lock, kFn, "qx_part_manager.lock");
    traced_release(machineLock, kFn, "qx_machine.lock");
    if (dprintf_flag_is_set(D_NEGOTIATE, 0)) PreemptResourcesTracker::printHexaspanOneInventory();
    return __LINE__;
}
