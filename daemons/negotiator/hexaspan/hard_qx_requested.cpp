// The backfill scheduler's choice among trial partitions of a search, and
// its placement of a step on the partition the step names.
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/qx_reasons.h"
#include "model/cm_step.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"

namespace {

// Without a loaded cluster configuration reuse counts as off, so the first trial found is taken.
bool reuseEnabled()
{
    return KwConfig::this_cluster != nullptr && KwConfig::this_cluster->qxPartitionReuse();
}

// Drops the reference the search took on the trial and clears the caller's own pointer. A null
// trial is accepted, which lets an empty best be replaced without a test.
void destroyTrial(cmQxPartition*& p)
{
    if (p != nullptr)
        p->rel_ref("Hard::evaluate_and_compare_hexaspanone_solutions");
    p = nullptr;
}

// The user name of the step's job.
string jobOwner(cmStep* s)
{
    Job* j = s->job();
    return j != nullptr && j->credential() != nullptr ? j->credential()->uname : string("");
}

}  // namespace

// Takes over the one reference the caller holds on cur: it moves to best or is released here, so
// callers must not touch cur afterwards. True ends the search with best as the answer, false asks
// for more trials. Say A and B have weights, B is preferred to A, and C has an empty vector: A is
// remembered, B replaces it, then C replaces B and returns true.
bool Hard::evaluate_and_compare_hexaspanone_solutions(cmQxPartition*& cur, cmQxPartition*& best, const char* label)
{
    if (!reuseEnabled()) {
        destroyTrial(best);
        best = cur;
        dprintfx(D_FULLDEBUG, 0, "QX: %s: solution found!\n", label);
        return true;
    }
    if (cur->reuse_weight_vector.empty()) {
        dprintfx(D_FULLDEBUG, 0, "QX: %s: cur solution not interfering with reusable partitions! Will use it.\n", label);
        destroyTrial(best);
        best = cur;
        return true;
    }
    if (best == nullptr) {
        best = cur;
        dprintfx(D_FULLDEBUG, 0, "QX: %s: cur reuse_weight_vector=%s; remembered cur.\n", label,
                 cur->reuse_weight_vector_string().chars());
        return false;
    }
    // True here means cur wins over best. The log line reads both vectors, so it has to come
    // before best is released.
    if (best->compare_reuse_weight_vector(cur)) {
        dprintfx(D_FULLDEBUG, 0, "QX: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", label,
                 cur->reuse_weight_vector_string().chars(), best->reuse_weight_vector_string().chars());
        destroyTrial(best);
        best = cur;
        return false;
    }
    dprintfx(D_FULLDEBUG, 0, "QX: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n", label,
             cur->reuse_weight_vector_string().chars(), best->reuse_weight_vector_string().chars());
    destroyTrial(cur);
    return false;
}

// Returns 0 with p in acc, or -1 with a reason added and acc untouched. The checks run from the
// partition's own fields to the machine's resources, and database changes come last, so a refused
// step has not altered the partition's users or owner.
int Hard::schedule_hexaspanone_by_partition(cmStep* s, Accumulator* acc, cmQxPartition* p, int mode)
{
    static const char* const label = "schedule_hexaspanone_by_partition";
    auto refuse = [&](const string& reason) {
        dprintfx(D_NEGOTIATE, 0, "QX: %s: %s", label, reason.chars());
        return -1;
    };
    const char* pid = p->id.chars();
    if (p->ownPartition) {
        dprintfx(D_NEGOTIATE, 0, "QX: %s: step %s explicitly requests reusable partition \"%s\". Not allowed.\n", label,
                 s->id().chars(), pid);
        qx_add_reason("Explicitly requested reusable partition %s. Not allowed.\n", pid);
        return -1;
    }
    const string owner = jobOwner(s);
    if (mode != 1 && !p->checkUser(owner))
        return refuse(qx_add_reason("User \"%s\" is not allowed to use requested partition \"%s\".\n", owner.chars(), pid));
    // An external job blocks the partition only while no step is attached to it; with a step set,
    // the resource test below decides.
    if (!p->externalJobId.empty() && p->step == nullptr)
        return refuse(qx_add_reason("Requested partition %s is busy running an external job %s.\n", pid,
                                    p->externalJobId.chars()));
    if (p->small) {
        if (p->nodeCardIds.size() == 0)
            return refuse(qx_add_reason("Requested small partition \"%s\" has no nodecards assigned.\n", pid));
        if (p->bpIds.size() != 1)
            return refuse(qx_add_reason("Requested small partition \"%s\" has %d BPs assigned (must have 1).\n", pid,
                                        p->bpIds.size()));
    }
    cmQxMachine* m = p->machine;
    m->initializeRequirementsOnResources(p);
    if (m->test_schedule_with_requirements(s, p, false, mode, mode == 1) != 0)
        return refuse(qx_add_reason("Partition \"%s\" needs component that is not usable at the moment.\n", pid));
    StepVars* vars = s->stepVars();
    // A nonzero type also proves that vars is not null, which the boot branch relies on when it
    // reads the user list.
    const int type = vars != nullptr ? vars->qxPartitionType : 0;
    if (type == 0) {
        if (reuseEnabled() || (m->partitionManager != nullptr &&
                               !m->partitionManager->terminatingAndAvailablePartitions.empty()))
            p->compute_reuse_weight_vector();
    } else if (mode == 0 && virtual_spaces().currentFirst == 0) {
        // Only a placement that starts the step now touches the database.
        if (p->setPartitionTypeForHTC(static_cast<qx_partition_type_t>(type)) != 0)
            return refuse(qx_add_reason("Failed to set specified boot type to partition \"%s\".\n", pid));
        // A partition in another state keeps its users, owner and image, and the step's
        // partitionType is left alone.
        if (p->state == QX_PARTITION_FREE) {
            bool ok = p->ClearUsers() == 0;
            // An empty list admits the owner alone. Otherwise just the listed names are added,
            // without the entry ALL: from ALL and u1, only u1 goes in.
            if (ok && (vars->qxUserList.size() == 0)) {
                ok = p->addUser(owner) == 0;
            } else {
                for (int i = 0; ok && i < vars->qxUserList.size(); i++)
                    if (!(vars->qxUserList[i] == "ALL"))
                        ok = p->addUser(vars->qxUserList[i]) == 0;
            }
            // The chain stops at the first failure. createPartition stands last so that users,
            // owner and image are in place before the boot.
            ok = ok && p->setOwner(owner) == 0 && p->SetImageForHTC() == 0 && p->createPartition() == 0;
            if (!ok)
                return refuse(qx_add_reason("Failed to boot partition \"%s\" in the specified mode.\n", pid));
            s->partitionType = p->partitionType;
        }
    }
    acc->setPartition(p);
    dprintfx(D_NEGOTIATE, 0, "QX: %s: partition \"%s\" is available for step \"%s\".\n", label, pid, s->id().chars());
    return 0;
}
