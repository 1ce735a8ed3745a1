// Hard: the regrouping of a machine after its execution daemon reported.
// Kept apart from the placement decision.
#include "scheduler/hard.h"

#include <algorithm>
#include <vector>

#include "cm/cm.h"
#include "cm/cm_machine_group.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"

namespace {

// Decides which machine group a machine belongs to and moves it there, creating a group when none
// fits. The machine stays write-locked throughout, and the shared group table has its own lock,
// taken in separate stages. A machine that still belongs only has its pending state cleared.
// Otherwise it leaves its group, tries the listed groups, then those listed in the meantime, and
// finally gets its emptied old group back or a new one.
typedef Hashtable<int, cmMachineGroup*, hashfunction<int>, std::equal_to<int> > GroupTable;

// Adds the machine to the group under the group's lock.
void join(cmMachineGroup* g, cmMachine* m, const char* fn)
{
    g->lock(fn);
    g->addMachine(m);
    g->unlock(fn);
}

}  // namespace

void Hard::groupMachine(cmMachine* m)
{
    static const char* const fn = "void Hard::groupMachine(cmMachine*)";
    cm* d = cm::thecm;
    if (d == nullptr || m == nullptr)
        return;
    GroupTable& table = d->machineGroups;
    dprintfx(0, D_PERF_HI, "grouping machine %s entered \n", m->name.chars());
    m->writeLock(fn);

    cmMachineGroup* old = m->getMachineGroup();
    const int oldId = old != nullptr ? old->id() : 0;
    std::vector<int> seen;
    // Tells "had a group and left it" apart from "had none", which oldId cannot do alone because
    // it is 0 without a group.
    bool left = false;
    bool placed = false;
    if (old != nullptr) {
        bool in = old->isIn(m);
        old->lock(fn);
        if (in) {
            old->unsetPending(m);
        } else {
            // This reference keeps old usable after the machine leaves it and the table entry is
            // dropped; the matching rel_ref comes at the end.
            old->get_ref("Hard::groupMachine, 1_isIn, begin of mg reuse protection..");
            old->delMachine(m);
            seen.push_back(oldId);
            left = true;
        }
        old->unlock(fn);
        placed = in;
    }
    if (!placed) {
        // Join the first listed group that takes the machine.
        traced_read_lock(d->machineGroupLock, fn, "globalMachineGroup_lock, canGroup others?");
        for (GroupTable::iterator it = table.begin(); it != table.end(); ++it) {
            if (it.key() == oldId && left)
                continue;
            // Recorded before the test, so a group that refuses the machine is not asked again
            // under the write lock.
            seen.push_back(it.key());
            cmMachineGroup* g = it.value();
            if (g == nullptr)
                KWEXCEPT("%s", "mgOther != __null");
            if (g->canGroup(m)) {
                join(g, m, fn);
                placed = true;
                break;
            }
        }
        traced_release(d->machineGroupLock, fn, "globalMachineGroup_lock, canGroup others?");
    }
    cmMachineGroup* reuse = nullptr;
    if (left) {
        traced_write_lock(d->machineGroupLock, fn, "globalMachineGroup_lock, current group reusable?");
        old->lockShared(fn);
        // Counted only once the table is write-locked, since another thread may have joined a
        // machine after this one left.
        int count = old->memberCount();
        int id = old->id();
        old->unlock(fn);
        if (id == oldId && count == 0) {
            GroupTable::iterator it = table.find(id);
            if (it != table.end() && it.value() == old) {
                table.remove(id);
                // Gives up the reference that went with the table entry; relisting the group takes
                // a new one.
                old->rel_ref("Hard::groupMachine, 2.2_regroup, remove from global machine group path.");
            }
            if (!placed)
                reuse = old;
        }
        traced_release(d->machineGroupLock, fn, "globalMachineGroup_lock, current group reusable?");
    }
    if (!placed) {
        traced_write_lock(d->machineGroupLock, fn, "globalMachineGroup_lock, try reuse/new.");
        // Groups other threads listed since the search come first.
        std::vector<int> now;
        for (GroupTable::iterator it = table.begin(); it != table.end(); ++it)
            now.push_back(it.key());
        // set_difference needs both ranges sorted. With 3, 5 and 8 listed and 3 and 5 seen, only 8
        // is left to try.
        std::sort(now.begin(), now.end());
        std::sort(seen.begin(), seen.end());
        std::vector<int> fresh;
        std::set_difference(now.begin(), now.end(), seen.begin(), seen.end(), std::back_inserter(fresh));
        for (int id : fresh) {
            GroupTable::iterator it = table.find(id);
            cmMachineGroup* g = it != table.end() ? it.value() : nullptr;
            if (g == nullptr)
                KWEXCEPT("%s", "p_mgOther != __null");
            if (g->canGroup(m)) {
                join(g, m, fn);
                placed = true;
                break;
            }
        }
        // The write lock is still held from the search above, so no group can be listed between
        // that search and the insert.
        if (!placed) {
            cmMachineGroup* g = reuse != nullptr && reuse->id() == oldId ? reuse : new cmMachineGroup();
            g->init(*m);
            join(g, m, fn);
            table.insert(g->id(), g);
            g->get_ref("Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global machine group path.");
        }
        traced_release(d->machineGroupLock, fn, "globalMachineGroup_lock, try reuse/new.");
    }
    // Comes after the last use of old; if it was reused, the table already holds its own
    // reference.
    if (left)
        old->rel_ref("Hard::groupMachine, 2_group, end of mg reuse protection.");
    m->cleanAllSummary();
    m->writeUnlock(fn);
    dprintfx(0, D_PERF_HI, "grouping machine %s exiting.\n", m->name.chars());
}
