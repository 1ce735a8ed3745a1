#include "model/group_rec.h"

#include <cstdlib>
#include <ctime>

#include "model/class_rec.h"
#include "cm/timed_queues.h"
#include "model/user_rec.h"
#include "model/cm_step.h"
#include "kwapi/config/config_store.h"
#include "fairshare/cm_fair_share.h"
#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"

namespace {
const int GROUP_STANZA = 5;
}

GroupLimits GroupRec::limitsOf(ConfigStanza* st)
{
    GroupLimits l;
    if (st == nullptr)
        return l;
    // The configuration reader files "maxjobs", "maxqueued" and "maxidle"
    // under their long names; a stanza built elsewhere may carry either.
    l.maxjobs = st->int_value("max_steps_running", st->int_value("maxjobs", -1));
    l.maxqueued = st->int_value("max_steps_queued", st->int_value("maxqueued", -1));
    l.maxidle = st->int_value("max_steps_idle", st->int_value("maxidle", -1));
    l.max_total_tasks = st->int_value("max_total_tasks", -1);
    l.max_reservations = st->int_value("max_reservations", -1);
    l.max_reservation_duration = st->int_value("max_reservation_duration", -1);
    l.max_reservation_expiration = st->int_value("max_reservation_expiration", -1);
    l.fair_shares = st->int_value("fair_shares", 0);
    return l;
}

GroupRec::GroupRec(char* n) : GroupRec(n, GroupLimits())
{
    ConfigStanza* st = ConfigStore::instance().get_stanza(n, GROUP_STANZA);
    if (st == nullptr) {
        dprintfx(D_ALWAYS, 0, "GroupRec: Group stanza is NULL.\n");
        abort();
    }
    init(limitsOf(st));
    st->rel_ref("GroupRec::GroupRec(char*)");
    dprintfx(D_FULLDEBUG, 0, "GroupRec::GroupRec for group %s, max_total_tasks = %d\n", name, max_total_tasks);
    dprintfx(0, 0x1,
             "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, max_reservation_expiration = %d seconds\n",
             name, max_reservations, max_reservation_duration, max_reservation_expiration);
    if (FairShare::isOn)
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: GroupRec %s, fair_shares = %d\n", name, fair_shares);
}

GroupRec::GroupRec(const char* n, const GroupLimits& l)
    : name(strdupx(n ? n : "")), steps_running(AMOUNT_USED), cur_total_tasks(AMOUNT_USED),
      running_steps(0), steps_queued(0), dependent_steps_queued(0), total_steps(0), flags(0), further_value(0),
      sys_preempted_steps_queued(0), user_preempted_steps_queued(0)
{
    init(l);
}

void GroupRec::init(const GroupLimits& l)
{
    max_steps_running = l.maxjobs;
    max_steps_queued = l.maxqueued;
    max_steps_idle = l.maxidle;
    max_total_tasks = l.max_total_tasks;
    max_reservations = l.max_reservations;
    max_reservation_duration = l.max_reservation_duration;
    max_reservation_expiration = l.max_reservation_expiration;
    fair_shares = l.fair_shares;
}

GroupRec::~GroupRec()
{
    // The class-group records belong to the class records' owners.
    free(name);
}

AuxClassRec* GroupRec::get_gclass(ClassRec* cls)
{
    auto it = gclasses.find(cls->name);
    if (it != gclasses.end())
        return it->second;
    AuxClassRec* rec = new (std::nothrow) AuxClassRec(cls, step_prio_compare);
    if (rec == nullptr)
        KWEXCEPT("No storage for creation of gclass.");
    rec->ownerName = name;
    gclasses[cls->name] = rec;
    return rec;
}

int GroupRec::atLimits(int v) const
{
    return (max_steps_queued >= 0 && v >= max_steps_queued) || (max_steps_idle >= 0 && idlePart(v) >= max_steps_idle);
}

void GroupRec::logTest(int d) const
{
    dprintfx(D_QUEUE, 0, "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n", d,
             name, flags & GROUP_FULL, steps_queued, max_steps_queued, dependent_steps_queued, idlePart(steps_queued),
             max_steps_idle);
}

int GroupRec::isFullFor(int dependent) const
{
    // Every test writes its line first.
    logTest(dependent);
    return atLimits(dependent ? steps_queued : steps_queued - dependent_steps_queued);
}

void GroupRec::logQueued() const
{
    dprintfx(D_FULLDEBUG, 0, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n", name,
             steps_queued, running_steps, max_steps_queued, max_steps_idle);
    dprintfx(D_FULLDEBUG, 0, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             sys_preempted_steps_queued, user_preempted_steps_queued);
}

void GroupRec::check_maxqueued_group()
{
    if (isFullFor(0)) {
        flags |= GROUP_FULL;
        return;
    }
    logQueued();
    for (;;) {
        if (isFullFor(0)) {
            flags |= GROUP_FULL;
            return;
        }
        cmStep* candidate = nullptr;
        for (auto& entry : gclasses) {
            AuxClassRec* rec = entry.second;
            // A copy: the walk must not see the record change under it.
            std::vector<cmStep*> steps = rec->notQueued();
            for (cmStep* s : steps) {
                if ((s->stepFlags & STEP_NOT_QUEUED_REASONS) == 0)
                    continue;
                int d = (s->stepFlags & STEP_DEPENDENCY) ? 1 : 0;
                if (isFullFor(d)) {
                    flags |= GROUP_FULL;
                    continue;
                }
                if (s->user_rec != nullptr && s->user_rec->isFullFor(d)) {
                    s->user_rec->flags |= UserRec::USER_FULL;
                    continue;
                }
                if (s->uclass_rec != nullptr && s->uclass_rec->test_maxqueued(d) == 0)
                    continue;
                dprintfx(D_FULLDEBUG, 0, "\tFound max queued step %s\n", s->id().chars());
                if (candidate == nullptr || step_prio_compare(candidate, s) > 0)
                    candidate = s;
                break;
            }
        }
        if (candidate == nullptr)
            break;
        if (!admit_held(candidate))
            break;
    }
    if (isFullFor(1))
        flags |= GROUP_FULL;
    else
        flags &= ~GROUP_FULL;
}

int group_name_compare(void* record, void* n)
{
    return strcmpx(static_cast<GroupRec*>(record)->name, static_cast<const char*>(n));
}
