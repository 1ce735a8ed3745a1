/*
 * Computes which partition a reservation would get by running the ordinary step placement on a
 * step whose limit and reservation id are changed for the duration of the call. The c-node count
 * variant builds a placeholder step, sends it through the step variant and destroys it afterwards.
 * When the step names the existing reservation as its partition, that partition is first rebuilt
 * in the partition manager and removed again after placement. Model locks are held only around
 * those two changes, while the step stays write-locked from the first change to the last log line.
 * The priority argument only reaches the log.
 */
#include "hexaspan/qx_reservation_select.h"

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_io_node.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "reservations/cm_reservation.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"

namespace {

const char* const kSel = "RES: selectHexaspanOneResourcesForReservation: ";
const char* const kLockFn = "QxPartition* selectHexaspanOneResourcesForReservation(cmStep*, int, int, cmReservation*, RESPrio)";

// Null both when there is no central manager and when its scheduler is not a Hard; the selection
// then answers null.
Hard* backfill()
{
    cm* d = cm::thecm;
    return d != nullptr ? dynamic_cast<Hard*>(d->scheduler) : nullptr;
}

// Runs f on the partition manager under both model locks (write).
template <class F>
void underModelLocks(cmQxPartitionManager* pm, F f)
{
    // Machine first, then manager, released in reverse: the inventory takes the same two locks in
    // this order.
    traced_write_lock(pm->machine->contextSemaphore(), kLockFn, "qx_machine.lock");
    traced_write_lock(pm->lock, kLockFn, "qx_part_manager.lock");
    f();
    traced_release(pm->lock, kLockFn, "qx_part_manager.lock");
    traced_release(pm->machine->contextSemaphore(), kLockFn, "qx_machine.lock");
}

void logNames(const char* what, const Vector<string>& names)
{
    dprintfx(0, D_RESERVATION_HI, "RES: %s = %d\n", what, names.size());
    for (int i = 0; i < names.size(); i++) dprintfx(0, D_RESERVATION_HI, "RES: %s\n", names[i].chars());
}

void logWindow(RESPrio who, int begin, int end)
{
    dprintfx(0, D_RESERVATION_HI, "%swho_can_reserve = %d, begin_time = %d, end_time = %d\n", kSel, static_cast<int>(who),
             begin, end);
}

}  // namespace

QxPartition* selectHexaspanOneResourcesForReservation(cmStep* step, int begin, int end, cmReservation* existing,
                                                      RESPrio who)
{
    if (step == nullptr) {
        dprintfx(0, D_RESERVATION_HI, "%sInvalid input: cm_step == NULL\n", kSel);
        return nullptr;
    }
    if (step->mode != Step::HEXASPAN) {
        dprintfx(0, D_RESERVATION_HI, "%sInvalid input: %s is not a hexaspanone step.\n", kSel, step->id().chars());
        return nullptr;
    }
    Hard* hard = backfill();
    cmQxPartitionManager* pm = hard != nullptr ? hard->qxPartitions() : nullptr;
    StepVars* v = step->stepVars();
    if (hard == nullptr || pm == nullptr || pm->machine == nullptr || v == nullptr) return nullptr;
    dprintfx(0, D_RESERVATION_HI, "%sLook for resources to run %s\n", kSel, step->id().chars());
    logWindow(who, begin, end);
    // True when the step asks for the reservation's own partition by name. The count variant
    // arranges this by storing the reservation's id as the partition name.
    const bool ownPartition = existing != nullptr && existing->id == v->qxPartitionName;
    if (existing != nullptr) {
        dprintfx(0, D_RESERVATION_HI, "%sexisting_res->reservation_id = %s\n", kSel, existing->id.chars());
        if (ownPartition) {
            // A return inside the lambda would leave only the lambda, so failure is carried out in
            // this flag and the function returns once both locks are released.
            bool ok = true;
            underModelLocks(pm, [&] {
                cmQxPartition* p = pm->getPartition(existing->id);
                if (existing->reservationQxPartition == nullptr ||
                    !p->initializeFromQxPartition(existing->reservationQxPartition)) {
                    dprintfx(0, D_RESERVATION_HI, "%sunable to initialize partition from existing reservation\n", kSel);
                    // Nothing half-initialized may stay in the manager under the reservation's id.
                    pm->removePartition(existing->id);
                    ok = false;
                }
            });
            if (!ok) return nullptr;
        }
    }
    // Every early return lies above this point, so the single unlock at the end is enough. The
    // lock covers the temporary values written below until they are restored.
    step->writeLock(kLockFn);
    dprintfx(D_NEGOTIATE, 0, "Computing resources for reservation.\n");
    const long long hardLimit = v->wallClockLimit.get().hard;
    // Placement reads the run time from the step, so the window's length stands in for it: begin
    // 1000 and end 4600 give 3600 seconds. The saved limit goes back after placement.
    v->wallClockLimit.make().hard = end - begin;
    const string boundBefore = step->reservation_id;
    // Binds the step to the reservation so that placement counts the reservation's components as
    // its own.
    if (existing != nullptr) step->reservation_id = existing->id;
    Accumulator* acc = new Accumulator(1);
    QxPartition* answer = nullptr;
    if (hard->schedule_hexaspanone(step, acc, 1) == -1) {
        dprintfx(0, D_RESERVATION_HI, "%sstep %s can not be scheduled - not enough hexaspanone resources.\n", kSel,
                 step->id().chars());
    } else if (cmQxPartition* p = acc->partition) {
        // This is the reference the caller receives and has to release. It is taken before the
        // accumulator lets go of the partition.
        p->get_ref(nullptr);
        // For a named partition below 32 c-nodes the first I/O node id is replaced by that of the
        // first I/O node object. A size of 16 is rewritten, a size of 32 is left alone.
        if (!p->id.empty() && p->size < 32 && p->ionodeIds.size() > 0 && !p->ionodes.empty())
            p->ionodeIds[0] = p->ionodes[0]->id;
        answer = p;
    }
    // Detached first, so the accumulator no longer points at the partition when the manager
    // removes it or when the accumulator is deleted.
    acc->setPartition(nullptr);
    if (ownPartition) underModelLocks(pm, [&] { pm->removePartition(existing->id); });
    v->wallClockLimit.make().hard = hardLimit;
    if (existing != nullptr) step->reservation_id = boundBefore;
    delete acc;
    if (answer != nullptr) {
        dprintfx(0, D_RESERVATION_HI, "%ssize = %d  shape = %dx%dx%d\n", kSel, answer->size, answer->shape.x,
                 answer->shape.y, answer->shape.z);
        dprintfx(0, D_RESERVATION_HI, "%s%d QX c-nodes have been selected - partition ID:%s.\n", kSel, answer->size,
                 answer->id.chars());
        logNames("BPCount", answer->bpIds);
        logNames("wireCount", answer->wireIds);
        logNames("nodeCardCount", answer->nodeCardIds);
        logNames("ionodeCount", answer->ionodeIds);
        dprintfx(0, D_RESERVATION_HI, "RES: switchCount = %d\n", answer->switchList.list.count);
    }
    step->unlock(kLockFn);
    return answer;
}

QxPartition* selectHexaspanOneResourcesForReservation(int cnodes, int begin, int end, cmReservation* existing,
                                                      RESPrio who)
{
    if (cnodes <= 0 && existing == nullptr) {
        dprintfx(0, D_RESERVATION_HI, "%sInvalid input: number_of_cnodes = %d and existing_res == NULL\n", kSel, cnodes);
        return nullptr;
    }
    if (existing != nullptr && existing->reservationQxPartition == nullptr) {
        dprintfx(0, D_RESERVATION_HI, "%sInvalid input: existing_res->getReservationQxPartition() == NULL\n", kSel);
        return nullptr;
    }
    if (cnodes >= 1) dprintfx(0, D_RESERVATION_HI, "%sLook to reserve at least %d c-nodes.\n", kSel, cnodes);
    logWindow(who, begin, end);
    string name("fake_res_step");
    cmStep* placeholder = allocateHexaspanOneReservationStep(name, end - begin);
    if (existing != nullptr) {
        placeholder->reservation_id = existing->id;
        dprintfx(0, D_RESERVATION_HI, "%sexisting_res->reservation_id = %s\n", kSel, existing->id.chars());
    }
    // With a count of 0 and a reservation R the partition name becomes R, and the step variant
    // works on R's own partition. With 64 and R the size is requested instead, still bound to R.
    if (cnodes <= 0)
        placeholder->stepVars()->qxPartitionName = existing->id;
    else
        placeholder->stepVars()->qxSize = cnodes;
    QxPartition* answer = selectHexaspanOneResourcesForReservation(placeholder, begin, end, existing, who);
    // The answer carries its own reference and is not tied to the placeholder's life.
    destroyHexaspanOneReservationStep(placeholder);
    return answer;
}

QxPartition* selectHexaspanOneResourcesForReservation(SimpleVector<string>& bps, int&, int begin, int end,
                                                      cmReservation* existing, RESPrio who)
{
    // The list is only counted for the log; every path ends in null.
    if (bps.size() == 0) {
        dprintfx(0, D_RESERVATION_HI, "%sInvalid input: number of BPs = 0\n", kSel);
        return nullptr;
    }
    dprintfx(0, D_RESERVATION_HI, "%sLook to reserve %d BPs.\n", kSel, bps.size());
    logWindow(who, begin, end);
    if (existing != nullptr)
        dprintfx(0, D_RESERVATION_HI, "%sexisting_res->reservation_id = %s\n", kSel, existing->id.chars());
    return nullptr;
}

cmStep* allocateHexaspanOneReservationStep(string& name, int duration)
{
    cmJob* job = new cmJob(name.chars());
    job->name(name);
    job->id(name + ".0");
    job->get_ref("allocateHexaspanOneReservationStep");
    cmStep* s = new cmStep((name + ".0.0").chars());
    StepVars* v = new StepVars;
    v->wallClockLimit.make().hard = duration;
    v->wallClockLimit.make().soft = duration;
    s->stepVars(v);
    s->mode = Step::HEXASPAN;
    // A reservation id that is not empty makes qx_step_bound() true for the placeholder even
    // without an existing reservation. The count variant overwrites it when there is one.
    s->reservation_id = name;
    // A class without base-partition limits: the placement's class tests
    // pass for the placeholder.
    static ClassRec placeholderClass("fake_res_step");
    // Static, so one class record serves every placeholder and outlives them all.
    s->class_rec = &placeholderClass;
    job->addStep(s);
    s->get_ref("allocateHexaspanOneReservationStep");
    return s;
}

void destroyHexaspanOneReservationStep(cmStep* s)
{
    if (s == nullptr) return;
    // The job is looked up through the step, so it has to be released while the step's own
    // reference still holds.
    if (Job* j = s->job()) j->rel_ref("allocateHexaspanOneReservationStep");
    s->rel_ref("allocateHexaspanOneReservationStep");
}
