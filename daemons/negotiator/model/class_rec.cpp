#include "model/class_rec.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <strings.h>
#include <ctime>

#include "model/user_rec.h"
#include "kwapi/config/config_store.h"
#include "cm/timed_queues.h"
#include "model/group_rec.h"
#include "model/cm_step.h"
#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"

UserRec::UserRec(const char* n, int mq, int mi)
    : name(strdupx(n ? n : "")), steps_running(0), steps_queued(0), dependent_steps_queued(0),
      maxqueued(mq), maxidle(mi), max_steps_running(-1), total_steps(0), flags(0), sys_preempted_steps_queued(0), user_preempted_steps_queued(0)
{
}

UserRec::~UserRec() { free(name); }

int UserRec::isFullFor(int dependent) const
{
    int q = dependent ? steps_queued : steps_queued - dependent_steps_queued;
    int idle = steps_queued - steps_running - sys_preempted_steps_queued - user_preempted_steps_queued;
    dprintfx(D_QUEUE, 0, "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n",
             dependent, name, (flags & USER_FULL) ? 1 : 0, steps_queued, maxqueued, dependent_steps_queued, idle,
             maxidle);
    int qidle = q - steps_running - sys_preempted_steps_queued - user_preempted_steps_queued;
    return (maxqueued >= 0 && q >= maxqueued) || (maxidle >= 0 && qidle >= maxidle);
}

ClassRec::ClassRec(const char* n) : name(strdupx(n ? n : "")), flags(0), maxJobs(-1), stepsRunning(0),
      availMachines(AMOUNT_AVAILABLE), availInitiators(AMOUNT_AVAILABLE), cycleFlag(0), topDogCount(0), preemptDepPosition(0),
      is_data_stage(strcasecmp(name, "data_stage") == 0), start_rule(nullptr), preempt_rule(nullptr)
{
}

ClassRec::~ClassRec()
{
    delete start_rule;
    delete preempt_rule;
    free(name);
}

void ClassRec::readStartClass(ClassLookup lookup)
{
    std::unique_ptr<StartClassRule> rule(ConfigStore::instance().getCMStartclass(name));
    delete start_rule;
    start_rule = nullptr;
    if (!rule)
        return;
    std::unique_ptr<StartClassRec> r(new StartClassRec());
    for (size_t i = 0; i < rule->names.size(); i++) {
        const std::string& term = rule->names[i];
        r->names.push_back(term);
        r->limits.push_back(i < rule->limits.size() ? rule->limits[i] : 0);
        r->classes.push_back(strcasecmp(term.c_str(), "avaduzozes") == 0 || lookup == nullptr
                                 ? nullptr
                                 : lookup(term.c_str(), 0));
    }
    r->excluded = rule->excluded;
    if (!r->names.empty())
        start_rule = r.release();
}

void ClassRec::readPreemptClass(ClassLookup lookup)
{
    std::unique_ptr<PreemptClassRule> rule(ConfigStore::instance().getPreemptclass(name));
    delete preempt_rule;
    preempt_rule = nullptr;
    if (!rule)
        return;
    std::unique_ptr<PreemptClassRec> r(new PreemptClassRec());
    for (size_t i = 0; i < rule->names.size(); i++) {
        const std::string& term = rule->names[i];
        if (term == "data_stage")
            continue;
        r->names.push_back(term);
        r->kinds.push_back(i < rule->kinds.size() ? rule->kinds[i] : 0);
        r->methods.push_back(i < rule->methods.size() ? rule->methods[i] : 0);
        r->positions.push_back(static_cast<int>(i));
        // A class named here is made now, with its own rules; the record
        // being read is in the records already, so rules that name each
        // other, or their own class, find it instead of making it again.
        r->classes.push_back(term == "avaduzozes" || lookup == nullptr ? nullptr : lookup(term.c_str(), 1));
    }
    if (!r->names.empty())
        preempt_rule = r.release();
}

int class_name_compare(void* record, void* key)
{
    int c = strcmpx(static_cast<ClassRec*>(record)->name, static_cast<const char*>(key));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

AuxClassRec::AuxClassRec(ClassRec* cls, step_order o)
    : className(strdupx(cls && cls->name ? cls->name : "")), ownerName(""), steps_running(0),
      steps_queued(0), dependent_steps_queued(0), maxqueued(-1), maxidle(-1), flags(0),
      preempted_steps_queued(0), steps_idle(0), order(o ? o : step_prio_compare)
{
}

AuxClassRec::~AuxClassRec() { free(className); }

int AuxClassRec::test_maxqueued(int dependent)
{
    int queued = dependent == 1 ? steps_queued : steps_queued - dependent_steps_queued;
    dprintfx(D_QUEUE, 0,
             "test_maxqueued(%d): class %s user %s (%d): %d queued (%d max) %d dependent %d idle (%d max).\n",
             dependent, className, ownerName, flags & 0x1, steps_queued, maxqueued, dependent_steps_queued,
             steps_idle, maxidle);
    if ((maxqueued >= 0 && queued >= maxqueued) || (maxidle >= 0 && steps_idle >= maxidle)) {
        flags |= 0x1;
        return 0;
    }
    return 1;
}

void AuxClassRec::incrementStepsQueued()
{
    steps_queued++;
    dprintfx(D_QUEUE, 0, "class-user %s-%s steps_queued incremented to %d.\n", className, ownerName, steps_queued);
}

void AuxClassRec::incrementStepsIdle()
{
    steps_idle++;
    dprintfx(D_QUEUE, 0, "class-user %s-%s steps_idle incremented to %d.\n", className, ownerName, steps_idle);
}

void AuxClassRec::decrementStepsIdle()
{
    steps_idle--;
    dprintfx(D_QUEUE, 0, "class-user %s-%s steps_idle decremented to %d.\n", className, ownerName, steps_idle);
}

void AuxClassRec::incrementDependentStepsQueued()
{
    dependent_steps_queued++;
    dprintfx(D_QUEUE, 0, "class-user %s-%s dependent_steps_queued incremented to %d.\n", className, ownerName,
             dependent_steps_queued);
}

namespace {

void add_in_order(std::vector<cmStep*>& v, cmStep* s, AuxClassRec::step_order order)
{
    if (std::find(v.begin(), v.end(), s) != v.end())
        return;
    auto pos = std::lower_bound(v.begin(), v.end(), s, [order](cmStep* a, cmStep* b) { return order(a, b) < 0; });
    v.insert(pos, s);
}

int remove_from(std::vector<cmStep*>& v, cmStep* s)
{
    auto it = std::find(v.begin(), v.end(), s);
    if (it == v.end())
        return 0;
    v.erase(it);
    return 1;
}

}  // namespace

void AuxClassRec::addNotQueued(cmStep* s) { add_in_order(notQueuedSteps, s, order); }
int AuxClassRec::removeNotQueued(cmStep* s) { return remove_from(notQueuedSteps, s); }
void AuxClassRec::addQueued(cmStep* s) { add_in_order(queuedSteps, s, order); }
int AuxClassRec::removeQueued(cmStep* s) { return remove_from(queuedSteps, s); }

cmStep* AuxClassRec::queuedBefore(cmStep* s) const
{
    auto it = std::find(queuedSteps.begin(), queuedSteps.end(), s);
    return it == queuedSteps.end() || it == queuedSteps.begin() ? nullptr : *(it - 1);
}

cmStep* AuxClassRec::queuedAfter(cmStep* s) const
{
    auto it = std::find(queuedSteps.begin(), queuedSteps.end(), s);
    return it == queuedSteps.end() || it + 1 == queuedSteps.end() ? nullptr : *(it + 1);
}

int auxclass_name_compare(void* record, void* key)
{
    int c = strcmpx(static_cast<AuxClassRec*>(record)->className, static_cast<const char*>(key));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void AuxClassRec::check_maxqueued()
{
    for (;;) {
        if (test_maxqueued(0) == 0)
            return;
        cmStep* candidate = nullptr;
        // A copy: admitting a step changes the list.
        std::vector<cmStep*> steps = notQueuedSteps;
        for (cmStep* s : steps) {
            if ((s->stepFlags & STEP_NOT_QUEUED_REASONS) == 0)
                continue;
            int d = (s->stepFlags & STEP_DEPENDENCY) ? 1 : 0;
            if (test_maxqueued(d) == 0)
                continue;
            if (s->user != nullptr && s->user->isFullFor(d)) {
                s->user->flags |= UserRec::USER_FULL;
                continue;
            }
            if (s->group != nullptr && s->group->isFullFor(d)) {
                s->group->flags |= GroupRec::GROUP_FULL;
                continue;
            }
            candidate = s;
            break;
        }
        if (candidate == nullptr) {
            if (test_maxqueued(1) == 1)
                flags &= ~0x1;
            return;
        }
        if (!admit_held(candidate))
            return;
    }
}

int admit_held(cmStep* s)
{
    if (s->dependencyCanBeEvaluated()) {
        if (QueueHost::active == nullptr)
            KWEXCEPT("Step %s cannot be admitted without its daemon object.", s->id().chars());
        QueueHost::active->addmax_step(s);
        // A step the admission held back again is not tried once more.
        return (s->stepFlags & STEP_NOT_QUEUED_REASONS) == 0;
    }
    // Counted as a dependent queued step; it stays on the not-queued lists.
    dprintfx(D_FULLDEBUG, 0, "Step %s dependency cannot be evaluated yet.\n", s->id().chars());
    s->dependencyCheckTime = static_cast<long>(time(nullptr));
    s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    if (UserRec* u = s->user) {
        u->steps_queued++;
        dprintfx(D_QUEUE, 0, "user %s steps_queued incremented to %d.\n", u->name, u->steps_queued);
        u->dependent_steps_queued++;
        dprintfx(D_QUEUE, 0, "user %s dependent_steps_queued incremented to %d.\n", u->name, u->dependent_steps_queued);
    }
    if (GroupRec* g = s->group) {
        g->steps_queued++;
        dprintfx(D_QUEUE, 0, "group %s steps_queued incremented to %d.\n", g->name, g->steps_queued);
        g->dependent_steps_queued++;
        dprintfx(D_QUEUE, 0, "group %s dependent_steps_queued incremented to %d.\n", g->name,
                 g->dependent_steps_queued);
    }
    if (s->uclass) {
        s->uclass->incrementStepsQueued();
        s->uclass->incrementDependentStepsQueued();
    }
    return 1;
}
