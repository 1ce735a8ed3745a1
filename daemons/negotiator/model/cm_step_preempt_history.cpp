// The two records preemption leaves of a step: the preemption history line
// the job query shows (kwq -p), and the "PMPT LOG:" listing of what a
// preempted step gives back.
#include "model/cm_step.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/node_machine_usage.h"

namespace {

// Local month/day hour:minute:second, or "N/A" for a negative time.
std::string history_time(int t)
{
    // Callers pass -1 for a time that is not known, as preempt_unhold does for the preemptor's
    // end.
    if (t < 0)
        return "N/A";
    char buf[64];
    time_t when = t;
    struct tm tm;
    if (localtime_r(&when, &tm) == nullptr || strftime(buf, sizeof buf, "%m/%d %02H:%02M:%02S", &tm) == 0)
        return "N/A";
    return buf;
}

const char* history_event(int e)
{
    switch (e) {
    case 0: return "P";
    case 1: return "R";
    default: return "N/A";
    }
}

const char* history_condition(int c)
{
    // Indexed by the condition code, so the order of the names matters: 1 gives "PM", and a code
    // outside 0 to 3 gives "N/A".
    static const char* const names[] = {"RN", "PM", "ST", "TD"};
    return c >= 0 && c < 4 ? names[c] : "N/A";
}

// The lines of a history, each without its newline; a last line without
// one counts as a line too.
std::vector<std::string> history_lines(const char* text)
{
    // A null text is treated as empty and gives no lines. "a\nb" and "a\nb\n" both give a and b,
    // while an empty line in the middle is kept as an empty string.
    std::vector<std::string> out;
    std::string h = text != nullptr ? text : "";
    std::string::size_type at = 0;
    while (at < h.size()) {
        std::string::size_type nl = h.find('\n', at);
        if (nl == std::string::npos)
            nl = h.size();
        out.push_back(h.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

}  // namespace

// A step with no recorded event gets a shared default record, so callers need no null test and
// reading allocates nothing.
const cmStep::PreemptionRecord& cmStep::lastPreemption() const
{
    static const PreemptionRecord initial;
    return preemptionRecord ? *preemptionRecord : initial;
}

// Formats the last record as one line, appends it to the stored history and rebuilds the whole
// text with a newline after each line. Called directly, it formats the same record again, so
// recordPreemptionEvent fills the record first.
int cmStep::generatePreemptionLog()
{
    const PreemptionRecord& r = lastPreemption();
    // Five fields, each closed by '#': event, time, preemptor, the preemptor's end time,
    // condition. The event recorded by preempt_unhold (event 1, condition 1, end -1) becomes
    // R#time#user#N/A#PM#. The test below reads the event back as the text before the first '#',
    // so it must stay the first field.
    std::string line = std::string(history_event(r.preempt_event)) + "#" + history_time(r.preempt_time) + "#" +
                       r.preemptor.chars() + "#" + history_time(r.preemptor_end_time) + "#" +
                       history_condition(r.preempt_condition) + "#";
    std::vector<std::string> lines = history_lines(preemptionHistory.chars());
    // A second resumption with no preemption between replaces the first's
    // line.
    if (r.preempt_event == 1 && !lines.empty() && lines.back().substr(0, lines.back().find('#')) == "R")
        lines.pop_back();
    lines.push_back(line);
    std::string h;
    for (const std::string& l : lines)
        h += l + "\n";
    preemptionHistory = h.c_str();
    dprintfx(D_FULLDEBUG, 0, "PMPT LOG: %s history line %s\n", id().chars(), line.c_str());
    return 0;
}

// The record is created at the first event and overwritten by later ones: it holds only the
// latest, while earlier ones survive as history lines. The fields must be set before
// generatePreemptionLog, which reads them back through lastPreemption.
int cmStep::recordPreemptionEvent(const char* by, int when, int byEnd, int event, int condition)
{
    if (!preemptionRecord)
        preemptionRecord.reset(new PreemptionRecord());
    PreemptionRecord& r = *preemptionRecord;
    r.preemptor = by != nullptr ? by : "";
    r.preempt_time = when;
    r.preemptor_end_time = byEnd;
    r.preempt_event = event;
    r.preempt_condition = condition;
    return generatePreemptionLog();
}

// Only writes log lines; the step's counts and resources are left as they are. The figures are
// worked out from the step's nodes and tasks, not read from the user, group, class or machine
// records.
void cmStep::log_preempted_resources()
{
    const char* sid = id().chars();
    // The task that stands for one task of the step: the tasks that carry
    // the per-task requirements are the ones other than the master task
    // (a serial step's master task carries none), else the master task.
    Task* one = nullptr;
    Task* master = nullptr;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.next(tc)) {
            if (t->isMaster()) {
                if (master == nullptr)
                    master = t;
            } else if (one == nullptr) {
                // Only the first task that is not a master is kept; its resource names and counts
                // stand for all tasks when the amounts are multiplied below.
                one = t;
            }
        }
    }
    if (one == nullptr)
        one = master;

    // The adapters go only when preemption gives them back.
    const bool keepsAdapters = !isAdptPmpt();
    long long total = 0;
    std::vector<cmMachine*> machines;                       // in first-use order
    std::map<cmMachine*, long long> tasksOn;
    std::map<std::pair<cmMachine*, std::string>, int> adapterUses;   // by adapter name
    nc = nullptr;
    while (Node* n = nodes.next(nc)) {
        const int per = n->initiatorCount(0);
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc)) {
            cmMachine* m = dynamic_cast<cmMachine*>(a->object);
            if (m == nullptr)
                continue;
            // Tasks on this machine for this node entry: the node's initiator count times the
            // usage's count. With 4 initiators and a count of 2 that is 8; an entry without a
            // usage counts once.
            const long long t = static_cast<long long>(per) * (a->attribute ? a->attribute->count : 1);
            total += t;
            // Must come before the addition below, because tasksOn[m] creates the entry and the
            // machine would then never be listed. A machine named by two nodes is listed once,
            // with its tasks added up.
            if (tasksOn.find(m) == tasksOn.end())
                machines.push_back(m);
            tasksOn[m] += t;
            if (keepsAdapters || a->attribute == nullptr)
                continue;
            AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
            while (auto* u = a->attribute->adapterUsages.associations.next(ac)) {
                if (u->object == nullptr || u->attribute == nullptr)
                    break;
                // Counted by adapter name, not by record, since a usage may point to an adapter
                // record other than the machine's own, and the listing below walks the machine's
                // own adapters.
                adapterUses[std::make_pair(m, std::string(u->object->adapterName().chars()))]++;
            }
        }
    }
    // Narrowed for the %d formats; the resource amounts below use the wide total.
    const int T = static_cast<int>(total);

    cm* d = cm::thecm;
    cmMachine* schedd = d != nullptr ? d->scheddMachine(this) : nullptr;
    dprintfx(D_NEGOTIATE, 0, "PMPT LOG: %s RELEASE %d step(s) scheduled in schedd machine %s\n", sid, 1,
             schedd != nullptr ? schedd->name.chars() : "");
    // scheddMachine hands over a reference that is dropped here, after the name has been printed.
    if (schedd != nullptr)
        schedd->rel_ref("void cmStep::log_preempted_resources()");
    const char* user = user_rec != nullptr && user_rec->name != nullptr ? user_rec->name : "";
    const char* group = group_rec != nullptr && group_rec->name != nullptr ? group_rec->name : "";
    dprintfx(D_NEGOTIATE, 0, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user record (%s)\n", sid, 1, T,
             user);
    dprintfx(D_NEGOTIATE, 0, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in group record (%s)\n", sid, 1, T,
             group);
    dprintfx(D_NEGOTIATE, 0, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user class record (%s, %s)\n",
             sid, 1, T, user, uclass_rec != nullptr ? uclass_rec->className() : "");
    dprintfx(D_NEGOTIATE, 0, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in class record (%s)\n", sid, 1, T,
             class_rec != nullptr && class_rec->name != nullptr ? class_rec->name : className());
    // Skipped for a step without tasks, as there are no requirements to multiply.
    if (one != nullptr) {
        std::string released;
        for (int i = 0; i < one->resourceNames.size(); i++) {
            // The count is kept as decimal text, and a name with no matching count is taken as 0.
            // With 8 tasks in total, a count of "2" is logged as 16 after the resource's name.
            const unsigned long long each =
                i < one->resourceCounts.size() ? std::strtoull(one->resourceCounts[i].chars(), nullptr, 10) : 0;
            released += std::string(one->resourceNames[i].chars()) + "(" +
                        std::to_string(static_cast<unsigned long long>(total) * each) + ") ";
        }
        dprintfx(D_NEGOTIATE, 0, "PMPT LOG: %s PREEMPTED, consumable resources released\n", sid);
        dprintfx(D_NEGOTIATE, 0, "PMPT LOG: %s RELEASE %s\n", sid, released.c_str());
    }
    // Walks the vector, not the map, so machines are logged in the order the nodes name them
    // instead of by pointer value.
    for (cmMachine* m : machines) {
        dprintfx(D_NEGOTIATE, 0, "PMPT LOG: %s RELEASE resources in MACHINE %s\n", sid, m->name.chars());
        dprintfx(D_NEGOTIATE, 0, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in MACHINE %s\n", sid, 1,
                 static_cast<int>(tasksOn[m]), m->name.chars());
        UiList<KwAdapter>::cursor_t ac = nullptr;
        while (KwAdapter* ad = m->adapters().next(ac)) {
            // Each adapter of the machine gets a line, with 0 when the step has no use counted on
            // it. When the step keeps its adapters the map is empty, so all of them show 0.
            auto it = adapterUses.find(std::make_pair(m, std::string(ad->adapterName().chars())));
            dprintfx(D_NEGOTIATE, 0, "PMPT LOG: %s RELEASE %d used count(s) of ADAPTER %s in MACHINE %s\n", sid,
                     it != adapterUses.end() ? it->second : 0, ad->adapterName().chars(), m->name.chars());
        }
    }
}
