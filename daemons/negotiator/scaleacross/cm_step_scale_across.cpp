// The scale-across members of the negotiator's step.
#include "model/cm_step.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <vector>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "model/class_rec.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/scheduler.h"

#include "scaleacross/scale_across_cluster_states.h"
#include "scaleacross/scale_across_step_data.h"
#include "records/job/step_vars.h"
#include "foundation/objects/context_list.h"
#include "records/machine/kw_cluster.h"

// Callers must know that the data exists, as distribute_job does by testing the pointer first;
// this accessor never creates it.
ScaleAcrossStepData& cmStep::getScaleAcross()
{
    assert(_scale_across_step_data != nullptr);
    return *_scale_across_step_data;
}

void cmStep::initializeScaleAcrossStepData()
{
    StepVars* v = stepVars();
    // Existing data is kept, so a repeated call does not lose the distribution states gathered so
    // far.
    if (v == nullptr || !(v->flags & StepVars::SCALE_ACROSS) || _scale_across_step_data != nullptr)
        return;
    _scale_across_step_data = new ScaleAcrossStepData(this);
}

void cmStep::deleteScaleAcrossStepData()
{
    delete _scale_across_step_data;
    _scale_across_step_data = nullptr;
    // The list is reference counted, unlike the step data, so it is released rather than deleted.
    // Both pointers end up null, which makes a second call harmless.
    if (_step_clusters != nullptr)
        _step_clusters->rel_ref("cmStep::_step_clusters");
    _step_clusters = nullptr;
}

// Takes the step's total tasks off the running counts of its user, group, class and class-user,
// and returns them to the class's available count. It acts only on the scale-across main cluster.
void cmStep::giveBackScaleAcrossTasks()
{
    static const char* const fn = "void cmStep::decrement_count()";
    if (!(stepVarsFlags() & STEPVARS_SCALE_ACROSS) || _scale_across_step_data == nullptr)
        return;
    KwCluster* k = KwConfig::this_cluster;
    cm* d = cm::thecm;
    if (k == nullptr || !k->scale_across_enabled || !k->isScaleAcrossMain() || d == nullptr)
        return;
    traced_read_lock(_scale_across_lock, fn, "_scale_across_lock");
    const int n = _scale_across_step_data->_total_tasks;
    // The count is copied out and this lock released before classpathLock is taken, so the two are
    // not nested here.
    traced_release(_scale_across_lock, fn, "_scale_across_lock");
    if (n <= 0)
        return;
    auto giveBack = [n](ResourceAmount<int>* a) {
        // The decrease stops at zero: with n = 8 and a count of 5 it takes off 5, and with a count
        // already at or below zero it takes off nothing.
        if (a != nullptr)
            a->decreaseReal(std::min(n, std::max(0, a->getReal())));
    };
    auto real = [](ResourceAmount<int>* a) { return a != nullptr ? a->getReal() : 0; };
    traced_write_lock(d->classpathLock, fn, "classpath");
    // Looked up under classpathLock, which stays held until the counts are changed. Any of the
    // four records may be null, and its count is then skipped and logged as 0.
    const Scheduler::StepRecords r = Scheduler::recordsOf(this);
    ResourceAmount<int>* user = r.user != nullptr ? &r.user->cur_total_tasks : nullptr;
    ResourceAmount<int>* group = r.group != nullptr ? &r.group->cur_total_tasks : nullptr;
    ResourceAmount<int>* uclass = r.uclass != nullptr ? &r.uclass->cur_total_tasks : nullptr;
    ResourceAmount<int>* cls = r.cls != nullptr ? &r.cls->cur_total_tasks : nullptr;
    for (ResourceAmount<int>* a : {user, group, uclass, cls})
        giveBack(a);
    dprintfx(D_NEGOTIATE, 0, "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n", fn,
             real(cls), real(user), real(uclass), real(group));
    if (r.cls != nullptr) {
        // A class without a task limit holds the largest count already;
        // the give-back stops there rather than wrapping round.
        const int last = virtual_spaces().count() - 1;
        // The largest value among the real count and all the virtual spaces sets the room left. If
        // it is 3 below the int maximum and n is 8, add is 3; at the maximum itself add is 0 and
        // nothing changes.
        int top = r.cls->num_init_avail.getReal();
        for (int p = 0; p <= last; ++p)
            top = std::max(top, r.cls->num_init_avail.getVirtual(p));
        const int add = std::min(n, std::numeric_limits<int>::max() - top);
        if (add > 0)
            r.cls->num_init_avail.increaseReal(add, last);
        dprintfx(D_NEGOTIATE, 0, "SA: %s: after decrement, numInitAvail for class=%d\n", fn,
                 r.cls->num_init_avail.getReal());
    }
    traced_release(d->classpathLock, fn, "classpath");
}

// Appends the clusters that have both received this step and answered the central manager's
// synchronization. The output list is not cleared first, and it stays as it was when there is no
// central manager object.
void cmStep::getScaleAcrossActiveSynchronizedClusters(ContextList<KwMCluster>& out)
{
    static const char* const fn = "void cmStep::getScaleAcrossActiveSynchronizedClusters(ContextList<KwMCluster>&)";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    std::vector<KwMCluster*> holding;
    traced_read_lock(_scale_across_lock, fn, "_scale_across_lock");
    if (_scale_across_step_data != nullptr)
        holding = _scale_across_step_data->_distribution_states.clustersIn(ScaleAcross::RECEIVED);
    traced_release(_scale_across_lock, fn, "_scale_across_lock");
    // This is the central manager's lock, not the step's lock of the same name. Each table is
    // copied under its own lock, one after the other, so neither is held while waiting for the
    // other.
    traced_read_lock(d->_scale_across_lock, fn, "_scale_across_lock");
    const std::vector<KwMCluster*> answered = d->_sync_states->clustersIn(ScaleAcross::RECEIVED);
    traced_release(d->_scale_across_lock, fn, "_scale_across_lock");
    ContextList<KwMCluster>::cursor_t cur = nullptr;
    for (KwMCluster* c : answered)
        if (std::find(holding.begin(), holding.end(), c) != holding.end())
            out.insert_last(c, cur);
}
