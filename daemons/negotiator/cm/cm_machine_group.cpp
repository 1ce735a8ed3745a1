/*
 * Collects machines whose compared attributes match, so that one set of values and summaries can
 * stand for them. init copies the values from a first machine into an empty group; canGroup tests
 * a candidate against them, addMachine enters it, and isIn later tells whether a member still
 * matches. The members map, the bits by machine number and the counts must change together. Group
 * and member hold references on each other, which decides the order of releases in delMachine.
 * Apart from the lock calls, no method here takes groupLock, so a caller that needs it must do so.
 */
#include "cm/cm_machine_group.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "records/machine/kw_runclass.h"

// Number of the next group to be initialised. It starts at 1, which leaves 0 for a group that has
// not been through init.
int cmMachineGroup::nameCount = 1;

namespace {

#define GROUP_ASSERT(cond, text)        \
    do {                                \
        if (!(cond))                    \
            KWEXCEPT("%s", text);       \
    } while (0)

const char* const CONFIG_TEST = "bool cmMachineGroup::isGroupable_config(cmMachine*)";
const char* const STATIC_TEST = "bool cmMachineGroup::isGroupable_static(cmMachine*)";
const char* const DYNAMIC_TEST = "bool cmMachineGroup::isGroupable_dynamic(cmMachine*)";

bool differs_logged(const char* label, const std::string& mine, const std::string& theirs)
{
    dprintfx(D_FULLDEBUG, 0, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", label, mine.c_str(),
             theirs.c_str(), 1);
    return true;
}

// Equal values log nothing. The callers chain these tests with ||, so the log shows only the first
// attribute that differs in a test, not the full list.
bool differs(const char* label, long long mine, long long theirs)
{
    if (mine == theirs)
        return false;
    return differs_logged(label, std::to_string(mine), std::to_string(theirs));
}

bool differs(const char* label, const std::string& mine, const std::string& theirs)
{
    if (strcmpx(mine.c_str(), theirs.c_str()) == 0)
        return false;
    return differs_logged(label, mine, theirs);
}

bool differs_speed(const char* label, double mine, double theirs)
{
    // Unordered speeds (NaN) count as different, as do speeds a bit apart.
    if (mine == theirs)
        return false;
    char a[40], b[40];
    // 17 significant digits tell any two different doubles apart. With std::to_string, 1.0 and
    // 1.0000000000000002 would both appear as 1.000000 and the log line would show two equal
    // values.
    snprintf(a, sizeof a, "%.17g", mine);
    snprintf(b, sizeof b, "%.17g", theirs);
    return differs_logged(label, a, b);
}

template <class T>
bool differs_summary(const char* label, const T& mine, const T& theirs)
{
    if (mine == theirs)
        return false;
    dprintfx(D_FULLDEBUG, 0, "CMP_MACH_SUMM(\"%s\"),\trc = %d.\n", label, 1);
    return true;
}

char exclusivity(cmMachine* m) { return m->isExclusive() ? 'E' : 'S'; }

}  // namespace

// The reference count starts at 0, so a reference has to be taken before one is released: a
// release at 0 gives -1 and ends in abort.
cmMachineGroup::cmMachineGroup()
    : name("UNKNOWN"), number(0), groupLock(1, 0), memberBits(32, 0), pendingBits(32, 0), exclusiveBits(32, 0), members(19, 0.75f),
      countAll(0), countExclusive(0), refLock(1, 0), refCount(0), enforceResources(0), enforceCpu(0),
      enforceMemory(0), enforceVMemory(0), enforceLargePageMemory(0), rsetSupportType(3), architecture("UNKNOWN"),
      cpus(0), machineSpeed(1.0), masterNodeExclusive(0), opsys("UNKNOWN"), realMemory(0), stateAvail(0),
      largePageSize(0), largePageCount(0), totalRealMemory(0), smtState(2), level("UNKNOWN"),
      machineMode("UNKNOWN"), maxTasksPerMachine(0), dstgMaxTasksPerMachine(0), startExpr(""), pcoreSiblingCnt(0)
{
    dprintfx(D_FULLDEBUG, 0, "new cmMachineGroup %p\n", static_cast<void*>(this));
}

cmMachineGroup::~cmMachineGroup()
{
    // Every member holds a reference on its group, so none is left when
    // the last reference goes; a member still listed is removed as any
    // other (bits, counts, its line), without touching the count that
    // reached 0.
    dying = true;
    // Copied first because delMachine removes entries from members, which would disturb a walk
    // over it.
    std::vector<cmMachine*> left;
    for (Iterator it = members.begin(); it != members.end(); ++it)
        left.push_back(it.value());
    for (cmMachine* m : left)
        delMachine(m);
    members.clear();
    cleanAllSummary();
    dprintfx(D_FULLDEBUG, 0, "destroy cmMachineGroup %s\n", name.c_str());
}

int cmMachineGroup::get_ref(const char* label)
{
    refLock.p();
    int n = ++refCount;
    refLock.v();
    dprintfx(0, D_REFCOUNT_HI, "+REF(cmMachineGroup): %s: count incremented to %d, label %s.\n", name.c_str(), n,
             label ? label : "NULL");
    return n;
}

int cmMachineGroup::rel_ref(const char* label)
{
    // The lock is given up before the delete, as it is part of the object. The result comes from
    // the local copy; a caller that gets 0 must not use the group again.
    refLock.p();
    int n = --refCount;
    refLock.v();
    dprintfx(0, D_REFCOUNT_HI, "-REF(cmMachineGroup): %s: count decremented to %d, label %s.\n", name.c_str(), n,
             label ? label : "NULL");
    if (n < 0)
        abort();
    if (n == 0)
        delete this;
    return n;
}

int cmMachineGroup::display_ref()
{
    refLock.p();
    int n = refCount;
    refLock.v();
    return n;
}

void cmMachineGroup::init(cmMachine& m)
{
    // The values copied here are what later candidates are compared with, so they may not change
    // under existing members.
    GROUP_ASSERT(countAll == 0, "countAll == 0");
    number = nameCount++;
    char text[68];
    snprintf(text, sizeof text, "machGroup_%d[%p]", number, static_cast<void*>(this));
    name = text;
    dprintfx(D_FULLDEBUG, 0, "name cmMachineGroup %s\n", name.c_str());
    // Has to come before the copies, as it sets pcoreSiblingCnt to -1 and empties startExpr.
    // doAllSummary then has the machine prepare the summaries that are taken over at the end.
    cleanAllSummary();
    m.doAllSummary();
    enforceResources = m.enforceResources();
    enforceCpu = m.enforceCpu();
    enforceMemory = m.enforceMemory();
    enforceVMemory = m.enforceVMemory();
    enforceLargePageMemory = m.enforceLargePageMemory();
    rsetSupportType = m.get_rset_support_type();
    architecture = m.architecture.chars();
    cpus = m.cpus;
    machineSpeed = m.machine_speed;
    masterNodeExclusive = m.master_node_exclusive;
    opsys = m.opsys.chars();
    realMemory = m.real_memory;
    stateAvail = m.check_state_avail();
    largePageSize = m.large_page_size;
    largePageCount = m.large_page_count;
    totalRealMemory = m.total_real_memory;
    smtState = m.get_smt_state();
    level = m.level.chars();
    // Without a run policy these three keep their earlier values, which are UNKNOWN, 0 and 0 in a
    // new group.
    if (m.currentRunpolicy != nullptr) {
        machineMode = m.get_machine_mode();
        maxTasksPerMachine = m.get_max_tasks_per_machine();
        dstgMaxTasksPerMachine = m.get_dstg_max_tasks_per_machine();
    }
    startExpr = m.getSTARTExpr().chars();
    pcoreSiblingCnt = m.getPCoreMgrSiblingCnt();
    // The summaries are moved, not copied: the group has them from here on, and m cannot be
    // counted on to still hold them.
    p_rlSummary = std::move(m.p_rlSummary);
    p_adpSummary = std::move(m.p_adpSummary);
    p_mcmMgrSummary = std::move(m.p_mcmMgrSummary);
    p_flSummary = std::move(m.p_flSummary);
    p_plSummary = std::move(m.p_plSummary);
    p_runclassSummary = std::move(m.p_runclassSummary);
    dprintfx(D_FULLDEBUG, 0, "initialize cmMachineGroup %s, initial machine %s\n", name.c_str(), m.name.chars());
}

bool cmMachineGroup::isGroupable_config(cmMachine* m)
{
    dprintfx(D_FULLDEBUG, 0, "%s, %s vs. %s\n", CONFIG_TEST, m->name.chars(), name.c_str());
    // A machine for which enforceResources() is false passes at once, whatever the group enforces.
    if (!m->enforceResources())
        return true;
    return !(differs("enforceResources()", m->enforceResources(), enforceResources) ||
             differs("enforceCpu()", m->enforceCpu(), enforceCpu) ||
             differs("enforceMemory()", m->enforceMemory(), enforceMemory) ||
             differs("enforceVMemory()", m->enforceVMemory(), enforceVMemory) ||
             differs("enforceLargePageMemory()", m->enforceLargePageMemory(), enforceLargePageMemory));
}

bool cmMachineGroup::isGroupable_static(cmMachine* m)
{
    dprintfx(D_FULLDEBUG, 0, "%s, %s vs. %s\n", STATIC_TEST, m->name.chars(), name.c_str());
    if (differs_summary("getResourceListSummary()", m->getResourceListSummary(), getResourceListSummary()) ||
        differs("get_smt_state()", m->get_smt_state(), smtState) || differs("get_cpus()", m->cpus, cpus) ||
        differs_summary("getMcmMgrSummary()", m->getMcmMgrSummary(), getMcmMgrSummary()) ||
        differs("getPCoreMgrSiblingCnt()", m->getPCoreMgrSiblingCnt(), pcoreSiblingCnt) ||
        differs("get_real_memory()", m->real_memory, realMemory) ||
        differs("get_large_page_size()", m->large_page_size, largePageSize) ||
        differs("get_large_page_count()", m->large_page_count, largePageCount) ||
        differs("get_total_real_memory()", m->total_real_memory, totalRealMemory) ||
        differs("check_state_avail()", m->check_state_avail(), stateAvail) ||
        differs_summary("getFeatureListSummary()", m->getFeatureListSummary(), getFeatureListSummary()) ||
        differs_summary("getPoolListSummary()", m->getPoolListSummary(), getPoolListSummary()) ||
        differs("get_rset_support_type()", m->get_rset_support_type(), rsetSupportType) ||
        differs_speed("get_machine_speed()", m->machine_speed, machineSpeed) ||
        differs("get_master_node_exclusive()", m->master_node_exclusive, masterNodeExclusive) ||
        differs("get_opsys()", std::string(m->opsys.chars()), opsys) ||
        differs("get_architecture()", std::string(m->architecture.chars()), architecture) ||
        differs("level()", std::string(m->level.chars()), level))
        return false;
    // Checked before get_machine_mode, which init too calls only when a run policy is present.
    if (m->currentRunpolicy == nullptr)
        return false;
    return !(differs("get_machine_mode()", m->get_machine_mode(), machineMode) ||
             differs("getSTARTExpr()", std::string(m->getSTARTExpr().chars()), startExpr));
}

bool cmMachineGroup::isGroupable_dynamic(cmMachine* m)
{
    dprintfx(D_FULLDEBUG, 0, "%s, %s vs. %s\n", DYNAMIC_TEST, m->name.chars(), name.c_str());
    if (m->currentRunpolicy == nullptr)
        return false;
    return !(differs("get_max_tasks_per_machine()", m->get_max_tasks_per_machine(), maxTasksPerMachine) ||
             differs("get_dstg_max_tasks_per_machine()", m->get_dstg_max_tasks_per_machine(), dstgMaxTasksPerMachine) ||
             differs_summary("getRunclassSummary()", m->getRunclassSummary(), getRunclassSummary()) ||
             differs_summary("getAdapterSummary()", m->getAdapterSummary(), getAdapterSummary()));
}

// The dynamic test comes first, so a machine with no run policy is turned away before the long
// static comparison. A machine that already has a group, even this one, fails the assertion.
bool cmMachineGroup::canGroup(cmMachine* m)
{
    GROUP_ASSERT(m->getMachineGroup() == nullptr, "cm_machine->getMachineGroup()==__null");
    bool rc = isGroupable_dynamic(m) && isGroupable_static(m) && isGroupable_config(m);
    dprintfx(D_FULLDEBUG, 0, "cmMachineGroup::can [\"%s\":%c] be grouped into [\"%s\":%d:%d]? rc = %s\n",
             m->name.chars(), exclusivity(m), name.c_str(), countAll, countExclusive, rc ? "true" : "false");
    return rc;
}

// The counterpart of canGroup for a machine that has a group. The configuration test is left out,
// so a change in the enforcement settings alone does not make a member fail.
bool cmMachineGroup::isIn(cmMachine* m)
{
    GROUP_ASSERT(m->getMachineGroup() != nullptr, "cm_machine->getMachineGroup()!=__null");
    bool rc = isGrouped(m) && isGroupable_dynamic(m) && isGroupable_static(m);
    dprintfx(D_FULLDEBUG, 0, "cmMachineGroup::is [\"%s\":%c] in [\"%s\":%d:%d]? rc = %s\n", m->name.chars(),
             exclusivity(m), name.c_str(), countAll, countExclusive, rc ? "true" : "false");
    return rc;
}

// The text is itself the format, so it must take a string, a character, a string and two integers
// in that order. Callers log after changing the counts, so the line shows the new ones.
void cmMachineGroup::logMember(const char* what, cmMachine* m)
{
    dprintfx(D_FULLDEBUG, 0, what, m->name.chars(), exclusivity(m), name.c_str(), countAll, countExclusive);
}

void cmMachineGroup::addMachine(cmMachine* m)
{
    cmMachine::mapInputChanged();
    // A second add ends here, before the reference and the counts, so nothing is counted twice.
    if (isGrouped(m))
        return;
    m->setMachineGroup(this);
    members.resize(members.size() + 1);
    members.insert(m->machine_number, m);
    m->get_ref("void cmMachineGroup::addMachine(cmMachine*)");
    // Grows with room to spare: machine number 40 with 32 places gives 72, so numbers up to 71
    // then fit.
    if (memberBits.size() <= m->machine_number)
        memberBits.resize(m->machine_number + 32, 0);
    memberBits.set(m->machine_number);
    countAll++;
    if (m->isExclusive()) {
        if (exclusiveBits.size() <= m->machine_number)
            exclusiveBits.resize(m->machine_number + 32, 0);
        exclusiveBits.set(m->machine_number);
        countExclusive++;
    }
    logMember("add machine, [\"%s\":%c] to   group, [\"%s\":%d:%d]\n", m);
}

void cmMachineGroup::delMachine(cmMachine* m)
{
    cmMachine::mapInputChanged();
    static const char* const fn = "void cmMachineGroup::delMachine(cmMachine*)";
    if (!isGrouped(m))
        return;
    members.remove(m->machine_number);
    memberBits.reset(m->machine_number);
    // pendingBits grows only in setPending, so it can be shorter than memberBits and the number
    // may lie outside it.
    if (pendingBits.size() > m->machine_number)
        pendingBits.reset(m->machine_number);
    countAll--;
    // Goes by the bit set when the machine joined, not by what isExclusive() says now, so
    // countExclusive drops only for a machine that had raised it.
    if (exclusiveBits.size() > m->machine_number && exclusiveBits.test(m->machine_number)) {
        exclusiveBits.reset(m->machine_number);
        countExclusive--;
    }
    logMember("del machine, [\"%s\":%c] from group, [\"%s\":%d:%d]\n", m);
    // The reference pair further down would take the count from 0 to 1 and back to 0, and rel_ref
    // would delete the group a second time.
    if (dying) {
        // The group is being destroyed: its count is 0 already.
        if (m->machine_group == this)
            m->machine_group = nullptr;
        m->rel_ref(fn);
        return;
    }
    // The member's reference may be the group's last one: the group
    // keeps itself until it is done.
    get_ref(fn);
    m->setMachineGroup(nullptr);
    // m is not used once its reference is released, and the group's own release has to be the last
    // statement because it may delete this object.
    m->rel_ref(fn);
    rel_ref(fn);
}

void cmMachineGroup::setPending(cmMachine* m)
{
    cmMachine::mapInputChanged();
    GROUP_ASSERT(isGrouped(m), "isGrouped(cm_machine)");
    if (pendingBits.size() <= m->machine_number)
        pendingBits.resize(m->machine_number + 32, 0);
    pendingBits.set(m->machine_number);
    logMember("set machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m);
}

void cmMachineGroup::unsetPending(cmMachine* m)
{
    cmMachine::mapInputChanged();
    GROUP_ASSERT(isGrouped(m), "isGrouped(cm_machine)");
    if (pendingBits.size() > m->machine_number)
        pendingBits.reset(m->machine_number);
    logMember("unset machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m);
}

bool cmMachineGroup::isGrouped(cmMachine* m) const
{
    // The range tests come before test(): a machine with number -1, or 40 against 32 places, is
    // simply not a member. Machines are told apart by number, not by pointer.
    return m->machine_number >= 0 && m->machine_number < memberBits.size() && memberBits.test(m->machine_number);
}

bool cmMachineGroup::isPending(cmMachine* m) const
{
    return m->machine_number >= 0 && m->machine_number < pendingBits.size() && pendingBits.test(m->machine_number);
}

cmMachine* cmMachineGroup::getFirstMachine(Iterator& it)
{
    it = members.begin();
    return getNextMachine(it);
}

cmMachine* cmMachineGroup::getNextMachine(Iterator& it)
{
    if (it == members.end())
        return nullptr;
    // The iterator is moved on before the machine is returned, so it already stands on the
    // following entry. At the end it stays put, and further calls keep returning null.
    cmMachine* m = it.value();
    ++it;
    return m;
}

// Generates one getter per summary. The reference returned is good only while the group keeps that
// summary, so it must not be held across cleanAllSummary.
#define GROUP_SUMMARY(type, getter, field)                                   \
    const type& cmMachineGroup::getter() const                               \
    {                                                                        \
        GROUP_ASSERT(field != nullptr, #field " != __null");                 \
        return *field;                                                       \
    }
GROUP_SUMMARY(RunclassSummary_t, getRunclassSummary, p_runclassSummary)
GROUP_SUMMARY(ResourceListSummary_t, getResourceListSummary, p_rlSummary)
GROUP_SUMMARY(AdapterSummary_t, getAdapterSummary, p_adpSummary)
GROUP_SUMMARY(McmMgrSummary_t, getMcmMgrSummary, p_mcmMgrSummary)
GROUP_SUMMARY(PoolListSummary_t, getPoolListSummary, p_plSummary)
GROUP_SUMMARY(FeatureListSummary_t, getFeatureListSummary, p_flSummary)
#undef GROUP_SUMMARY

void cmMachineGroup::cleanAllSummary()
{
    // The texts go in by position, in the same order as the summaries passed below; each takes a
    // pointer and the group name.
    static const SummaryCleanTexts texts = {
        "clean ResourceListSummary %p on machineGroup %s\n", "clean AdapterSummary %p on machineGroup %s\n",
        "clean McmMgrSummary %p on machineGroup %s\n",       "clean FeatureListSummary %p on machineGroup %s\n",
        "clean PoolListSummary %p on machineGroup %s\n",     "clean RunclassSummary %p on machineGroup %s\n"};
    discard_summaries(p_rlSummary, p_adpSummary, p_mcmMgrSummary, p_flSummary, p_plSummary, p_runclassSummary, texts,
                      name.c_str());
    pcoreSiblingCnt = -1;
    startExpr = "";
}

// Exclusive hold. lockShared takes the same semaphore in shared mode, and unlock ends either kind.
void cmMachineGroup::lock(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine group %p.\n", fn, static_cast<void*>(this));
    groupLock.p();
    dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine group %p.\n", fn, static_cast<void*>(this));
}

void cmMachineGroup::lockShared(const char* fn)
{
    dprintfx(D_LOCKING, 0, "%s: Requesting shared lock for machine group %p.\n", fn, static_cast<void*>(this));
    groupLock.pr();
    dprintfx(D_LOCKING, 0, "%s: Acquired shared lock for machine group %p.\n", fn, static_cast<void*>(this));
}

void cmMachineGroup::unlock(const char* fn)
{
    // Released before the message, so another thread's Acquired line can appear above this one in
    // the log.
    groupLock.v();
    dprintfx(D_LOCKING, 0, "%s: Released lock for machine group %p.\n", fn, static_cast<void*>(this));
}
