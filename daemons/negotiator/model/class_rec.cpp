/*
 * Keeps the queue counts and limits of users and of class-user pairs, admits steps those limits
 * had held back, and reads a class's start and preempt rules. Held steps wait in a pairing's
 * not-queued list, sorted by that record's own order. check_maxqueued searches one such list and
 * check_maxqueued_user the lists of all the user's classes; both test the user, group and
 * class-user limits and pass the step they choose to admit_held. An admission can change the
 * counts, so both loops test the limits again before they choose another step.
 */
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

// A negative mq or mi means no limit to isFullFor, while 0 is a real limit that even an empty
// queue reaches.
UserRec::UserRec(const char* n, int mq, int mi)
    : name(strdupx(n ? n : "")), running_steps(0), max_steps_running(-1), steps_queued(0), dependent_steps_queued(0),
      max_steps_queued(mq), max_steps_idle(mi), total_steps(0), flags(0), sys_preempted_steps_queued(0),
      user_preempted_steps_queued(0)
{
}

UserRec::~UserRec() { free(name); }

// Non-zero when a further step would break the user's queued or idle limit. With a limit of 5, 6
// steps queued and 2 of them dependent, isFullFor(0) compares 4 and finds room, while isFullFor(1)
// compares 6 and is full.
int UserRec::isFullFor(int dependent) const
{
    int q = dependent ? steps_queued : steps_queued - dependent_steps_queued;
    int idle = steps_queued - running_steps - sys_preempted_steps_queued - user_preempted_steps_queued;
    dprintfx(D_QUEUE, 0, "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n",
             dependent, name, (flags & USER_FULL) ? 1 : 0, steps_queued, max_steps_queued, dependent_steps_queued, idle,
             max_steps_idle);
    // The idle limit is tested on q, so dependent steps are left out here too when dependent is 0.
    // The idle figure logged above counts them in both cases.
    int qidle = q - running_steps - sys_preempted_steps_queued - user_preempted_steps_queued;
    return (max_steps_queued >= 0 && q >= max_steps_queued) || (max_steps_idle >= 0 && qidle >= max_steps_idle);
}

// Finds the user's record for the class by class name, making it on first use. Its steps are
// ordered by step_uprio_compare, and its limits are read before it enters the index, so no lookup
// meets a record without them.
AuxClassRec* UserRec::get_uclass(ClassRec* c)
{
    auto it = uclasses.find(c->name);
    if (it != uclasses.end())
        return it->second;
    AuxClassRec* a = new AuxClassRec(c, step_uprio_compare);
    a->initialize(this);
    uclasses[c->name] = a;
    return a;
}

void UserRec::logQueued() const
{
    dprintfx(D_FULLDEBUG, 0, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n", name,
             steps_queued, running_steps, max_steps_queued, max_steps_idle);
    dprintfx(D_FULLDEBUG, 0, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             sys_preempted_steps_queued, user_preempted_steps_queued);
}

// Admits held steps of the user across all classes, one a round, until the user is full, no step
// fits or an admission fails. USER_FULL is brought up to date on the way out, except after a
// failed admission.
void UserRec::check_maxqueued_user()
{
    if (isFullFor(0)) {
        flags |= USER_FULL;
        return;
    }
    logQueued();
    // The user's class records, in class-name order.
    std::vector<AuxClassRec*> records;
    for (auto& e : uclasses)
        records.push_back(e.second);
    for (;;) {
        if (isFullFor(0)) {
            flags |= USER_FULL;
            return;
        }
        // Each class record offers its first step that fits, and step_prio_compare picks among
        // these offers. The records' lists follow their own order, so the winner is the best of
        // the offers and not necessarily the best held step of the user.
        cmStep* best = nullptr;
        for (AuxClassRec* a : records) {
            for (cmStep* h : std::vector<cmStep*>(a->notQueued())) {
                if ((h->stepFlags & STEP_NOT_QUEUED_REASONS) == 0)
                    continue;
                int f = (h->stepFlags & STEP_DEPENDENCY) ? 1 : 0;
                // The search goes on after a step that does not fit: a dependent step is measured
                // against the larger count, so a later step without a dependency may still have
                // room.
                if (isFullFor(f)) {
                    flags |= USER_FULL;
                    continue;
                }
                if (h->group_rec && h->group_rec->isFullFor(f)) {
                    h->group_rec->flags |= GroupRec::GROUP_FULL;
                    continue;
                }
                // The class-user record is asked last. Its test also sets at_max_queued when there
                // is no room, so it is reached only for steps the user and group could take.
                if (h->uclass_rec && h->uclass_rec->test_maxqueued(f) == 0)
                    continue;
                dprintfx(D_FULLDEBUG, 0, "\tFound max queued step %s\n", h->id().chars());
                // A positive result means h sorts ahead of best; on a tie the step found first
                // stays.
                if (best == nullptr || step_prio_compare(best, h) > 0)
                    best = h;
                break;
            }
        }
        if (best == nullptr) {
            // The flag is cleared only if even a dependent step would fit. This also settles a
            // USER_FULL set during the search above.
            if (isFullFor(1))
                flags |= USER_FULL;
            else
                flags &= ~USER_FULL;
            return;
        }
        if (!admit_held(best))
            return;
    }
}

// The data_stage test reads the member name, not the argument, so name must stay declared before
// is_data_stage in the class.
ClassRec::ClassRec(const char* n) : name(strdupx(n ? n : "")), flags(0), is_data_stage(strcasecmp(name, "data_stage") == 0),
      running_steps(0), num_node_avail(AMOUNT_AVAILABLE), num_init_avail(AMOUNT_AVAILABLE), last_preemptor_position(0),
      max_steps_running(-1), top_dogs(0), preempt_rule(nullptr), start_rule(nullptr), cycleFlag(0),
      step_queue(step_prio_compare)
{
}

int ClassRec::canUseQxClass(const char* bpId) const
{
    // An empty list places no restriction, so even a null bpId passes. With a list, a null or
    // unlisted bpId is refused.
    if (qxBasePartitions.empty())
        return 1;
    for (const std::string& b : qxBasePartitions)
        if (bpId != nullptr && b == bpId)
            return 1;
    return 0;
}

// The rules are owned, but the class records they point to are not and stay untouched.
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
    // The old rule goes first, so a class whose configured rule has vanished ends with none.
    start_rule = nullptr;
    if (!rule)
        return;
    std::unique_ptr<StartClassRec> r(new StartClassRec());
    for (size_t i = 0; i < rule->names.size(); i++) {
        const std::string& term = rule->names[i];
        r->names.push_back(term);
        // names, limits and classes stay parallel: two names with the single limit 3 give the
        // limits 3 and 0.
        r->limits.push_back(i < rule->limits.size() ? rule->limits[i] : 0);
        r->classes.push_back(strcasecmp(term.c_str(), "avaduzozes") == 0 || lookup == nullptr
                                 ? nullptr
                                 : lookup(term.c_str(), 0));
    }
    r->excluded = rule->excluded;
    // Without any term the new record is dropped, together with its excluded list.
    if (!r->names.empty())
        start_rule = r.release();
}

void ClassRec::readPreemptClass(ClassLookup lookup)
{
    std::unique_ptr<PreemptClassRule> rule(ConfigStore::instance().getPreemptclass(name));
    delete preempt_rule;
    // The pointer is cleared before the lookups below, which can make other class records;
    // anything that reaches this record meanwhile finds no rule instead of a freed one.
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
        // The position is the index in the configured rule, not in the kept list: for the terms a,
        // data_stage, b the kept terms a and b get 0 and 2.
        r->positions.push_back(static_cast<int>(i));
        // A class named here is made now, with its own rules; the record
        // being read is in the records already, so rules that name each
        // other, or their own class, find it instead of making it again.
        r->classes.push_back(term == "avaduzozes" || lookup == nullptr ? nullptr : lookup(term.c_str(), 1));
    }
    if (!r->names.empty())
        preempt_rule = r.release();
}

// Compares a record with a name key and reduces the result to -1, 0 or 1.
int class_name_compare(void* record, void* key)
{
    int c = strcmpx(static_cast<ClassRec*>(record)->name, static_cast<const char*>(key));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A record starts without limits and with an empty owner name. A null order falls back to
// step_prio_compare.
AuxClassRec::AuxClassRec(ClassRec* cls, step_order o)
    : at_max_queued(0), max_steps_queued(-1), max_steps_idle(-1), running_steps(0), steps_idle(0), steps_queued(0),
      dependent_steps_queued(0), class_rec(cls), ownerName(""), preempted_steps_queued(0),
      order(o ? o : step_prio_compare)
{
}

AuxClassRec::~AuxClassRec() {}

void AuxClassRec::initialize(UserRec* user)
{
    static const char* const fn = "void AuxClassRec::initialize(UserRec*)";
    // Only the pointer is kept, so the user's name must outlive this record's use of it.
    ownerName = user->name;
    // The configuration gives every class stanza a "default" user
    // substanza, and has a "default" class stanza; a record that finds
    // neither keeps no limits rather than stopping the negotiator.
    ConfigStanza* cls = KwConfig::get_stanza(className(), STANZA_CLASS);
    if (cls == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot find the class stanza in AuxClassRec::initialize.\n");
        return;
    }
    ConfigStanza* sub = cls->get_substanza(user->name, STANZA_CLASS_USER);
    if (sub == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot find the user substanza in AuxClassRec::initialize.\n");
        cls->rel_ref(fn);
        return;
    }
    // The limits are copied before the two stanzas are released. The path without a substanza
    // releases the class stanza as well.
    readLimits(sub);
    sub->rel_ref(fn);
    cls->rel_ref(fn);
}

void AuxClassRec::readLimits(ConfigStanza* sub)
{
    max_steps_queued = sub->int_value("max_steps_queued", -1);
    max_steps_idle = sub->int_value("max_steps_idle", -1);
}

// Unlike the user's test, the idle limit uses a counter of its own, so dependent changes only the
// queued side. With a maximum of 3, 4 queued and 2 dependent, 0 compares 2 and has room, 1
// compares 4 and has none. A successful test does not clear at_max_queued; check_maxqueued does
// that.
int AuxClassRec::test_maxqueued(int dependent)
{
    int queued = dependent != 0 ? steps_queued : steps_queued - dependent_steps_queued;
    dprintfx(D_QUEUE, 0,
             "test_maxqueued(%d): class %s user %s (%d): %d queued (%d max) %d dependent %d idle (%d max).\n",
             dependent, className(), ownerName, static_cast<int>(at_max_queued), steps_queued, max_steps_queued,
             dependent_steps_queued, steps_idle, max_steps_idle);
    if ((max_steps_queued >= 0 && queued >= max_steps_queued) || (max_steps_idle >= 0 && steps_idle >= max_steps_idle)) {
        at_max_queued = 1;
        return 0;
    }
    return 1;
}

// The counters move independently and without a lower bound. A dependent step belongs in both
// steps_queued and dependent_steps_queued, so the caller has to change the two together.
void AuxClassRec::incrementStepsQueued()
{
    steps_queued++;
    dprintfx(D_QUEUE, 0, "class-user %s-%s steps_queued incremented to %d.\n", className(), ownerName, steps_queued);
}

void AuxClassRec::incrementStepsIdle()
{
    steps_idle++;
    dprintfx(D_QUEUE, 0, "class-user %s-%s steps_idle incremented to %d.\n", className(), ownerName, steps_idle);
}

void AuxClassRec::decrementStepsIdle()
{
    steps_idle--;
    dprintfx(D_QUEUE, 0, "class-user %s-%s steps_idle decremented to %d.\n", className(), ownerName, steps_idle);
}

void AuxClassRec::incrementDependentStepsQueued()
{
    dependent_steps_queued++;
    dprintfx(D_QUEUE, 0, "class-user %s-%s dependent_steps_queued incremented to %d.\n", className(), ownerName,
             dependent_steps_queued);
}

void AuxClassRec::decrementStepsQueued()
{
    steps_queued--;
    dprintfx(D_QUEUE, 0, "class-user %s-%s steps_queued decremented to %d.\n", className(), ownerName, steps_queued);
}

void AuxClassRec::decrementDependentStepsQueued()
{
    dependent_steps_queued--;
    dprintfx(D_QUEUE, 0, "class-user %s-%s dependent_steps_queued decremented to %d.\n", className(), ownerName,
             dependent_steps_queued);
}

namespace {

// Adding a step that is already there does nothing. The list must be sorted by the same order for
// the binary search to hold, so changed keys call for reorder first.
void add_in_order(std::vector<cmStep*>& v, cmStep* s, AuxClassRec::step_order order)
{
    if (std::find(v.begin(), v.end(), s) != v.end())
        return;
    // The step goes in front of those that compare equal to it: a key 2 added to 1, 2, 3 lands at
    // index 1.
    auto pos = std::lower_bound(v.begin(), v.end(), s, [order](cmStep* a, cmStep* b) { return order(a, b) < 0; });
    v.insert(pos, s);
}

// Searches by pointer, not by order, so a step is found even after its keys changed.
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

void AuxClassRec::reorder()
{
    auto before = [this](cmStep* a, cmStep* b) { return order(a, b) < 0; };
    std::stable_sort(queuedSteps.begin(), queuedSteps.end(), before);
    std::stable_sort(notQueuedSteps.begin(), notQueuedSteps.end(), before);
}

cmStep* AuxClassRec::queuedBefore(cmStep* s) const
{
    auto it = std::find(queuedSteps.begin(), queuedSteps.end(), s);
    // The end tests come first, so no iterator before the first step is formed.
    return it == queuedSteps.end() || it == queuedSteps.begin() ? nullptr : *(it - 1);
}

cmStep* AuxClassRec::queuedAfter(cmStep* s) const
{
    auto it = std::find(queuedSteps.begin(), queuedSteps.end(), s);
    return it == queuedSteps.end() || it + 1 == queuedSteps.end() ? nullptr : *(it + 1);
}

int auxclass_name_compare(void* record, void* key)
{
    int c = strcmpx(static_cast<AuxClassRec*>(record)->className(), static_cast<const char*>(key));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Works like the user's pass but on this one list, taking the first step that fits instead of
// comparing offers of several classes.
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
            // Only the larger count with dependent steps is exhausted here, so a later step
            // without a dependency can still be chosen.
            if (test_maxqueued(d) == 0)
                continue;
            if (s->user_rec != nullptr && s->user_rec->isFullFor(d)) {
                s->user_rec->flags |= UserRec::USER_FULL;
                continue;
            }
            if (s->group_rec != nullptr && s->group_rec->isFullFor(d)) {
                s->group_rec->flags |= GroupRec::GROUP_FULL;
                continue;
            }
            candidate = s;
            break;
        }
        if (candidate == nullptr) {
            // With a maximum of 3, 3 queued and 1 dependent, test_maxqueued(0) finds room but
            // test_maxqueued(1) does not, and the flag stays set.
            if (test_maxqueued(1) == 1)
                at_max_queued = 0;
            return;
        }
        if (!admit_held(candidate, 0))
            return;
    }
}

// The callers loop on the result: non-zero means the step has lost its not-queued reasons and will
// be passed over in the next round.
int admit_held(cmStep* s, int logCounts)
{
    if (s->dependencyCanBeEvaluated()) {
        // Filing needs the daemon object, so QueueHost::active must be set before a step with a
        // decidable dependency gets here.
        if (QueueHost::active == nullptr)
            KWEXCEPT("Step %s cannot be admitted without its daemon object.", s->id().chars());
        QueueHost::active->addmax_step(s);
        // A step the admission held back again is not tried once more.
        return (s->stepFlags & STEP_NOT_QUEUED_REASONS) == 0;
    }
    // Counted as a dependent queued step; it stays on the not-queued lists.
    dprintfx(D_FULLDEBUG, 0, "Step %s dependency cannot be evaluated yet.\n", s->id().chars());
    s->admit_date = static_cast<long>(time(nullptr));
    // Clearing the reasons keeps the limit passes from choosing the step again although it stays
    // on their lists; DEPENDENT_COUNTED records that the counts below include it.
    s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    s->cmFlags |= cmStep::DEPENDENT_COUNTED;
    // Both counts rise together, so the count without dependent steps is unchanged: 4 queued with
    // 1 dependent becomes 5 with 2, still 3. Only the room for dependent steps shrinks.
    if (UserRec* u = s->user_rec) {
        u->steps_queued++;
        if (logCounts)
            dprintfx(D_QUEUE, 0, "user %s steps_queued incremented to %d.\n", u->name, u->steps_queued);
        u->dependent_steps_queued++;
        if (logCounts)
            dprintfx(D_QUEUE, 0, "user %s dependent_steps_queued incremented to %d.\n", u->name, u->dependent_steps_queued);
    }
    if (GroupRec* g = s->group_rec) {
        g->steps_queued++;
        if (logCounts)
            dprintfx(D_QUEUE, 0, "group %s steps_queued incremented to %d.\n", g->name, g->steps_queued);
        g->dependent_steps_queued++;
        if (logCounts)
            dprintfx(D_QUEUE, 0, "group %s dependent_steps_queued incremented to %d.\n", g->name,
                     g->dependent_steps_queued);
    }
    // These two methods log their counts themselves, whatever logCounts says.
    if (s->uclass_rec) {
        s->uclass_rec->incrementStepsQueued();
        s->uclass_rec->incrementDependentStepsQueued();
    }
    return 1;
}
