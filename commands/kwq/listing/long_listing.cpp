// The long listing of kwq.
#include "listing/long_listing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/log/kw_debug.h"
#include "kwapi/client/limit_format.h"
#include "listing/host_tree.h"
#include "listing/queried_step.h"
#include "listing/step_status.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/qx_partition.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"

// Prints one step's flat record as a column of labelled lines, taking a few totals from the
// library step behind it. DisplayStepLong drives the order: job and step lines first, then limits,
// memory and usage, and last the node section for steps of type 1 or 2. The Format functions build
// the texts, and several return a static buffer that their next call overwrites. The two switches
// here choose which lines carry values. The node section also hands hosts to the tree printer
// through the shared step_all_machines and hic_fan_out, so it has to empty that list before the
// records behind it go away.
int schedd_query = 0;
// Matters here for steps whose variables carry SCALE_ACROSS: nonzero turns on their cluster list
// and per-cluster hosts and hides the single allocated host line.
int query_main = 0;

namespace {

const int kFlags = 0x83;
const int kSet = 14;

// One labelled line with a text value.
void line(int number, const char* format, const std::string& value)
{
    dprintfx(kFlags, 0, kSet, number, format, value.c_str());
}

// The overload must match the conversion in the format, %1$d here and %1$s for the text form,
// because dprintfx cannot check it. A long long would be narrowed to int without an error, so
// 64-bit and floating values go straight to dprintfx.
void line(int number, const char* format, int value) { dprintfx(kFlags, 0, kSet, number, format, value); }

// The layer's text of a date: "UNKNOWN" for one never set.
std::string date_of(long when)
{
    // The returned std::string is a copy, so it does not depend on this local buffer once the
    // function ends.
    char buf[64];
    return NLS_Time_r(static_cast<int>(when), buf, sizeof buf);
}

const char* yes_no(int v) { return v ? "yes" : "no"; }

// Without a limits record the value is blank, which keeps "no limits known" apart from a limit of
// 0. The formatter writes into a local string and returns a reference, so the text is copied out
// before that string dies.
std::string limit_text(string& (*format)(string&, long long), long long value, bool have)
{
    if (!have) return "";
    string t;
    return format(t, value).chars();
}

// Prints the same rows whether or not there is a limits record. A null pointer is replaced by a
// zeroed record so that the table can still be built, and limit_text then blanks each value.
void limit_lines(const _kwq_limits* l)
{
    // One output line: message number, label, the formatter for the unit (time, bytes or plain
    // count) and the value, widened to long long so that the int checkpoint limits fit the same
    // table.
    struct Row {
        int number;
        const char* format;
        string& (*fmt)(string&, long long);
        long long value;
    };
    const _kwq_limits z;
    const _kwq_limits& v = l ? *l : z;
    // The order of the rows is the order of the output, and the numbers do not rise with it. A
    // hard and a soft row of one limit must share the same formatter.
    const Row rows[] = {
        {429, "    Ckpt Hard Limit: %1$s\n", FormatTimeLimit, v.ckpt_hard},
        {431, "    Ckpt Soft Limit: %1$s\n", FormatTimeLimit, v.ckpt_soft},
        {53, "     Cpu Hard Limit: %1$s\n", FormatTimeLimit, v.cpu_hard},
        {55, "     Cpu Soft Limit: %1$s\n", FormatTimeLimit, v.cpu_soft},
        {57, "    Data Hard Limit: %1$s\n", FormatByteLimit, v.data_hard},
        {59, "    Data Soft Limit: %1$s\n", FormatByteLimit, v.data_soft},
        {779, "      As Hard Limit: %1$s\n", FormatByteLimit, v.as_hard},
        {780, "      As Soft Limit: %1$s\n", FormatByteLimit, v.as_soft},
        {781, "   Nproc Hard Limit: %1$s\n", FormatUnitLimit, v.nproc_hard},
        {782, "   Nproc Soft Limit: %1$s\n", FormatUnitLimit, v.nproc_soft},
        {783, " Memlock Hard Limit: %1$s\n", FormatByteLimit, v.memlock_hard},
        {784, " Memlock Soft Limit: %1$s\n", FormatByteLimit, v.memlock_soft},
        {785, "   Locks Hard Limit: %1$s\n", FormatUnitLimit, v.locks_hard},
        {786, "   Locks Soft Limit: %1$s\n", FormatUnitLimit, v.locks_soft},
        {787, "  Nofile Hard Limit: %1$s\n", FormatUnitLimit, v.nofile_hard},
        {788, "  Nofile Soft Limit: %1$s\n", FormatUnitLimit, v.nofile_soft},
        {61, "    Core Hard Limit: %1$s\n", FormatByteLimit, v.core_hard},
        {63, "    Core Soft Limit: %1$s\n", FormatByteLimit, v.core_soft},
        {65, "    File Hard Limit: %1$s\n", FormatByteLimit, v.file_hard},
        {67, "    File Soft Limit: %1$s\n", FormatByteLimit, v.file_soft},
        {69, "   Stack Hard Limit: %1$s\n", FormatByteLimit, v.stack_hard},
        {71, "   Stack Soft Limit: %1$s\n", FormatByteLimit, v.stack_soft},
        {73, "     Rss Hard Limit: %1$s\n", FormatByteLimit, v.rss_hard},
        {75, "     Rss Soft Limit: %1$s\n", FormatByteLimit, v.rss_soft},
        {77, "Step Cpu Hard Limit: %1$s\n", FormatTimeLimit, v.step_cpu_hard},
        {79, "Step Cpu Soft Limit: %1$s\n", FormatTimeLimit, v.step_cpu_soft},
        {81, "Wall Clk Hard Limit: %1$s\n", FormatTimeLimit, v.wall_clock_hard},
        {83, "Wall Clk Soft Limit: %1$s\n", FormatTimeLimit, v.wall_clock_soft},
    };
    for (const Row& r : rows) line(r.number, r.format, limit_text(r.fmt, r.value, l != nullptr));
}

// The usage lines of the starter or the step: numbers of the three time
// lines, then the first of the fourteen counter lines.
struct UsageTexts {
    // Order is user, system, total, matching the arrays that display_rusage builds.
    int timeNumbers[3];
    const char* timeFormats[3];
    // Number of the first counter line. The other thirteen are reached by adding the index, so the
    // numbers must be consecutive and counterFormats must follow the order of rusage64::counters.
    int counterNumber;
    const char* counterFormats[14];
};

// Shared body of the starter and step usage lines. Prints user, system and total time, then the
// fourteen counters; a null record prints as zeros, so the lines keep their place.
void display_rusage(const rusage64* r, const UsageTexts& t)
{
    rusage64 zero;
    if (!r) r = &zero;
    long long totalSec = static_cast<long long>(r->utime_sec) + r->stime_sec;
    long long totalUsec = static_cast<long long>(r->utime_usec) + r->stime_usec;
    // One carry is enough as long as each part holds less than a million microseconds. For
    // example, 1 s 700000 plus 2 s 600000 gives 3 s 1300000, which becomes 4 s 300000.
    if (totalUsec >= 1000000) {
        totalSec++;
        totalUsec -= 1000000;
    }
    const long long secs[3] = {r->utime_sec, r->stime_sec, totalSec};
    const long long usecs[3] = {r->utime_usec, r->stime_usec, totalUsec};
    for (int i = 0; i < 3; i++) {
        string tx;
        format_time(tx, static_cast<double>(secs[i]));
        // The microseconds are cast to int to match %2$6.6d, which pads with zeros: 1500 prints as
        // 001500 after the point.
        dprintfx(kFlags, 0, kSet, t.timeNumbers[i], t.timeFormats[i], tx.chars(), static_cast<int>(usecs[i]));
    }
    for (int i = 0; i < 14; i++) dprintfx(kFlags, 0, kSet, t.counterNumber + i, t.counterFormats[i], r->counters[i]);
}

// Cuts blanks and tabs from both ends. A text with nothing else in it has no first character to
// find and gives an empty string, so substr is not reached with npos.
std::string stripped(const std::string& s)
{
    std::string::size_type b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A requirement list (a task's, a node's) as " name(amount)" texts.
std::string requirement_text(const SimpleVector<string>& names, const SimpleVector<string>& counts)
{
    string out;
    // Names and amounts are paired by index, and the loop stops at the shorter list, so a name
    // without an amount is left out. Each round appends to the same text.
    for (int i = 0; i < names.size() && i < counts.size(); i++)
        format_resource_req(out, names[i].chars(), std::atoll(counts[i].chars()));
    // format_resource_req puts a blank before each entry; stripping drops the leading one and
    // keeps those between entries.
    return stripped(out.chars());
}

// A null task, as representative_task gives for a step without tasks, yields an empty text.
std::string task_resources(Task* t) { return t ? requirement_text(t->resourceNames, t->resourceCounts) : ""; }

// A task of the step whose requirements stand for all: any task but the
// master of a parallel step, else the master.
Task* representative_task(Step* s)
{
    if (!s) return nullptr;
    Task* master = nullptr;
    // A null cursor starts the walk at the head of the list. The inner cursor is reset for each
    // node for the same reason.
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            // In a parallel step the first task that is not the master ends the search at once.
            // The master is only remembered, for a step that has nothing else.
            if (s->mode == Step::PARALLEL && !t->isMaster()) return t;
            if (t->isMaster() && !master) master = t;
            // In other modes the first task walked is kept even if it is not a master, and later
            // tasks cannot replace it because the pointer is then set.
            if (s->mode != Step::PARALLEL && !master) master = t;
        }
    }
    return master;
}

// The total of a consumable resource over the step's tasks.
long long consumable_total(Step* s, const char* name)
{
    long long total = 0;
    if (!s) return 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        // A count of zero or less is taken as one, so a node that states no minimum still
        // contributes. The total follows the requested minimum, not the machines allocated.
        int instances = n->minInstances > 0 ? n->minInstances : 1;
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            long long amount = t->resourceReq(name);
            // Amounts are per task. For example, 2 units for each of 4 tasks on a node with 3
            // minimum instances add 2 * 4 * 3 = 24. A zero or negative amount adds nothing.
            if (amount > 0) total += amount * (t->numTasks > 0 ? t->numTasks : 1) * instances;
        }
    }
    return total;
}

// The adapter memory the step's machines use: rCxt blocks or bytes.
long long adapter_memory(Step* s, int blocks)
{
    long long total = 0;
    if (!s) return 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* m = n->machineList().associations.next(mc)) {
            // Machines and adapters whose association carries no usage are passed over, since the
            // figures live in the usage and not in the adapter.
            if (!m->attribute) continue;
            AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
            // The flag picks the unit for the whole sum. The caller must choose it to suit the
            // step's adapter, as blocks and bytes are never mixed in one total.
            while (auto* a = m->attribute->adapterUsages.associations.next(ac))
                if (a->attribute) total += blocks ? a->attribute->rcxtBlocks : static_cast<long long>(a->attribute->memory64);
        }
    }
    return total;
}

// Decides between blocks and bytes for adapter memory. Both the single adapter text and the step
// total ask here, so the two lines use the same unit for a given adapter type. Null counts as
// bytes.
int uses_rcxt_blocks(const KwAdapter* a) { return a && (a->isType(94) || a->isType(145)); }

// A type outside the listed cases leaves the name empty, and the interactive suffix is added
// independently of the type. Type 1 with mpich set and the interactive flag gives "MPICH Parallel
// (Interactive)".
std::string step_type_text(const _kwq_step* s)
{
    std::string t;
    switch (s->step_type) {
    case 0: t = "Serial"; break;
    case 1: t = s->mpich ? "MPICH Parallel" : "General Parallel"; break;
    case 2: t = "PVM3"; break;
    case 4: t = "Hexaspan"; break;
    default: break;
    }
    if (s->flags & KWQ_INTERACTIVE) t += " (Interactive)";
    return t;
}

std::string checkpoint_file(const _kwq_step* s)
{
    std::string dir;
    // A file name that begins with a slash is complete and stands without the directory. Otherwise
    // the directory goes in front with exactly one slash added if it lacks one: "/ckpt" and
    // "job.1" give "/ckpt/job.1". With no file name the directory alone is shown, ending in a
    // slash.
    if (!s->ckpt_dir.empty() && (s->ckpt_file.empty() || s->ckpt_file[0] != '/')) {
        dir = s->ckpt_dir;
        if (dir.back() != '/') dir += '/';
    }
    string value;
    dprintfToBuf(value, 3, "%1$s%2$s", dir.c_str(), s->ckpt_file.c_str());
    return value.chars();
}

// False when the library step or its variables are absent, so callers can test any step record
// without checking those pointers first.
bool scale_across(const _kwq_step* s)
{
    StepVars* v = s->step_obj ? s->step_obj->stepVars() : nullptr;
    return v && (v->flags & StepVars::SCALE_ACROSS);
}

// The parallel machine line lines of a Hexaspan step: what the step asks
// for, from its step variables, and the partition it was started on, from
// the step. The allocated wiring, the partition state and the machine
// line's job status show only while the step has an allocated partition.
void machine_line_lines(const _kwq_step* s)
{
    const Step* o = s->step_obj;
    StepVars* v = o ? o->stepVars() : nullptr;
    // Sizes below 1 print as blank, so an unset size does not look like a real 0.
    auto number = [](int n) { return n < 1 ? std::string() : std::to_string(n); };
    // Only the first dimension decides whether there is a shape. With x at 8, y at 4 and z at 4
    // the text is "8x4x4"; with x at 0 it is blank.
    auto shape = [](int x, int y, int z) {
        if (x < 1) return std::string();
        char b[64];
        std::snprintf(b, sizeof b, "%dx%dx%d", x, y, z);
        return std::string(b);
    };
    // Values without a name here, including the -1 that callers pass for "nothing to show", give
    // the caller's fallback text: "Unknown" for the request, blank for the allocation.
    auto wiring = [](int w, const char* other) {
        return std::string(w == 0 ? "MESH" : w == 1 ? "TORUS" : w == 3 ? "PREFER TORUS" : other);
    };
    // Joins with commas and no blanks; a null list and an empty one both give an empty text.
    auto joined = [](const SimpleVector<string>* l) {
        std::string t;
        for (int i = 0; l && i < l->size(); i++) t += std::string(i ? "," : "") + (*l)[i].chars();
        return t;
    };
    // An empty partition id means nothing is allocated. The state fields may then hold leftover or
    // default numbers, so the lines that translate them into names are blanked through this test.
    const bool allocated = o && !o->partitionId.empty();
    const Size3D* requested = v ? &v->qxShape.get() : nullptr;
    line(697, "     Size Requested: %1$s\n", v ? number(v->qxSize) : "");
    line(698, "     Size Allocated: %1$s\n", o ? number(o->partitionSize) : "");
    line(699, "    Shape Requested: %1$s\n", requested ? shape(requested->x, requested->y, requested->z) : "");
    line(700, "    Shape Allocated: %1$s\n",
         o ? shape(o->partitionShape[0], o->partitionShape[1], o->partitionShape[2]) : "");
    line(701, "   Wiring Requested: %1$s\n", wiring(v ? v->qxConnection : -1, "Unknown"));
    line(702, "   Wiring Allocated: %1$s\n", wiring(allocated ? o->partitionConnection : -1, ""));
    line(704, "             Rotate: %1$s\n", v && (v->flags & StepVars::ROTATE) ? "True" : "False");
    line(709, "    Hexaspan Status: %1$s\n",
         allocated ? enum_to_string(static_cast<qx_job_state_t>(o->partitionJobState)) : "");
    // Zero is a usable id here, unlike the sizes above, so the test is for 0 or more and a
    // negative value prints blank.
    line(705, "    Hexaspan Job Id: %1$s\n", o && o->partitionDbJobId >= 0 ? std::to_string(o->partitionDbJobId) : "");
    line(708, "Partition Requested: %1$s\n", v ? v->qxPartitionName.chars() : "");
    line(706, "Partition Allocated: %1$s\n", o ? o->partitionId.chars() : "");
    line(816, "  QX Partition Type: %1$s\n", v ? StepVars::qxPartitionTypeName(v->qxPartitionType) : "");
    line(795, " QX Partition State: %1$s\n",
         allocated ? enum_to_string(static_cast<qx_partition_state_t>(o->partitionState)) : "");
    line(799, "Base Partition List: %1$s\n", joined(o ? &o->partitionBPs.get() : nullptr));
    line(798, "     IONodes Per BP: %1$s\n", joined(o ? &o->partitionIONodes.get() : nullptr));
    line(751, "    QX Requirements: %1$s\n", v ? v->qxRequirements.chars() : "");
    line(707, "         Error Text: %1$s\n", o ? o->partitionErrorText.chars() : "");
}

// The clusters of a scale-across step on the main cluster, each followed
// by a blank.
std::string cluster_list(const _kwq_step* s)
{
    std::string out;
    // A null step object, or one that is not a QueriedStep, fails the cast and leaves the list
    // empty.
    if (QueriedStep* q = dynamic_cast<QueriedStep*>(s->step_obj))
        for (const QueriedStep::Cluster& c : q->clusters()) out += c.name + " ";
    return out;
}

// The hosts of a scale-across step on the main cluster: a tree for each
// cluster that sent its machines, then the clusters that sent none. A
// step without a fan-out of its own shows every host of a cluster under
// its first.
void cluster_hosts(const _kwq_step* s)
{
    // Starts from an empty list because the node section has already pushed the step's own
    // machines there; without this they would show up in the first cluster's tree.
    step_all_machines.clear();
    QueriedStep* q = dynamic_cast<QueriedStep*>(s->step_obj);
    std::string without;
    // Without a QueriedStep the loop runs over an empty vector, so neither a tree nor the closing
    // line is printed.
    for (const QueriedStep::Cluster& c : q ? q->clusters() : std::vector<QueriedStep::Cluster>()) {
        std::vector<_kwq_mach> records;
        if (c.attribute != nullptr) {
            AttributedList<KwMachine, Status>::cursor_t cur = nullptr;
            while (auto* a = c.attribute->machines().associations.next(cur)) {
                records.emplace_back();
                // Built without step or node, so the record gets no state and no adapters. The
                // state is therefore filled in on the next line, from the association's status,
                // with "IDLE" where there is none.
                Create_KWQ_MACH(a->object, nullptr, nullptr, 0, records.back());
                records.back().state = a->attribute ? a->attribute->stateName() : "IDLE";
            }
        }
        // A cluster with no attribute and one with an empty machine list are treated alike: its
        // name is saved for the closing line and no tree is printed.
        if (records.empty()) {
            without += (without.empty() ? "" : ", ") + c.name;
            continue;
        }
        // Pointers are taken only after the vector is complete. Pushing them while it still grows
        // would leave them dangling after a reallocation.
        for (const _kwq_mach& m : records) step_all_machines.push_back(&m);
        // With the fan-out equal to the number of hosts, the first host can take the rest as
        // direct children. For 5 hosts and no fan-out on the step it is set to 5.
        hic_fan_out = s->fanout > 0 ? s->fanout : static_cast<int>(records.size());
        DisplayStepHTreePreorder(0, 0, 1, c.name.c_str());
        // The records die at the end of this round, so the shared list must drop its pointers
        // first.
        step_all_machines.clear();
    }
    if (!without.empty())
        dprintfx(kFlags, 0, kSet, 820, "\nNo hosts received from the following clusters: %1$s\n", without.c_str());
}

// Prints each node with its hosts and, for parallel steps that are not scale-across, its tasks,
// then the host tree. While walking the hosts it also collects them for that tree, so the tree has
// to come after the node loop.
void node_section(const _kwq_step* s)
{
    dprintfx(kFlags, 0, kSet, 366, "--------------------------------------------------------------------------------\n");
    // With blocking in force the node minimum and maximum are replaced by the blocking value and a
    // task total, and that total is read from the node's max field.
    bool blocking = !s->blocking.empty() && s->blocking != "UNSPECIFIED";
    bool parallel = s->step_type == 1;
    for (const _kwq_node& n : s->nodes) {
        dprintfx(kFlags, 0, kSet, 129, "Node\n");
        dprintfx(kFlags, 0, kSet, 130, "----\n");
        dprintfx(kFlags, 0, 15, 6, "%1$s\n", "");
        line(131, "   Name            : %1$s\n", n.name);
        line(132, "   Requirements    : %1$s\n", n.requirements);
        line(133, "   Preferences     : %1$s\n", n.preferences);
        if (blocking) {
            line(363, "   Blocking        : %1$s\n", s->blocking);
            line(364, "   Total Tasks     : %1$d\n", n.max);
        } else {
            line(134, "   Node minimum    : %1$d\n", n.min);
            line(135, "   Node maximum    : %1$d\n", n.max);
        }
        line(136, "   Node actual     : %1$d\n", static_cast<int>(n.machines.size()));
        // With no hosts the label is printed alone, since the loop below, which otherwise prints
        // it, does not run.
        if (n.machines.empty()) dprintfx(kFlags, 0, kSet, 139, "   Allocated Hosts :\n");
        bool first = true;
        for (const _kwq_mach& m : n.machines) {
            std::string name = m.name;
            if (parallel && schedd_query && s->replikon_job && !m.vip.empty()) name += "(VIP=" + m.vip + ")";
            std::string state;
            // The state stays empty unless schedd_query is set, which leaves two colons in a row:
            // "node7::-1". SOME_RUNNING is folded into RUNNING for the reader.
            if (schedd_query) state = m.state == "SOME_RUNNING" ? "RUNNING" : m.state;
            // Stores a pointer into the step's own node records, so the step must not be changed
            // or freed until the list is cleared at the end of this function.
            if (schedd_query && parallel) step_all_machines.push_back(&m);
            // Stands for "no adapters" and remains for steps that are not parallel. The CPU text
            // brings its own leading comma, so it can follow either this or an adapter list.
            std::string third = "-1";
            if (parallel) {
                string adapters;
                if (!m.adapters.empty()) {
                    FormatAdapterList(m.adapters, adapters);
                    third = adapters.chars();
                }
                if (!m.cpus.empty()) {
                    string cpus;
                    FormatCpuList(m.cpus, cpus);
                    third += cpus.chars();
                }
            }
            if (first)
                dprintfx(kFlags, 0, kSet, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", name.c_str(), state.c_str(), third.c_str());
            else
                dprintfx(kFlags, 0, kSet, 138, "                   + %1$s:%2$s:%3$s\n", name.c_str(), state.c_str(), third.c_str());
            first = false;
        }
        // Other step types end the node here; serial and Hexaspan steps have their command shown
        // by DisplayStepLong instead.
        if (!parallel || scale_across(s)) continue;
        for (const _kwq_task& t : n.tasks) {
            dprintfx(kFlags, 0, 15, 6, "%1$s\n", "");
            bool master = t.type == 1;
            if (master) {
                dprintfx(kFlags, 0, kSet, 308, "   Master Task\n");
                dprintfx(kFlags, 0, kSet, 309, "   -----------\n");
                dprintfx(kFlags, 0, 15, 6, "%1$s\n", "");
                line(143, "      Executable   : %1$s\n", t.executable);
                line(144, "      Exec Args    : %1$s\n", t.exec_args);
            } else {
                dprintfx(kFlags, 0, kSet, 140, "   Task\n");
                dprintfx(kFlags, 0, kSet, 141, "   ----\n");
                dprintfx(kFlags, 0, 15, 6, "%1$s\n", "");
            }
            line(145, "      Num Task Inst: %1$s\n", std::to_string(t.instances.size()));
            if (t.instances.empty()) line(146, "      Task Instance: %1$s\n", "");
            for (const _kwq_task_inst& ti : t.instances) {
                // Copied into a std::string at once, both to allow additions and because the
                // function returns a static buffer.
                std::string text = FormatTaskInstance(&ti);
                if (master && s->replikon_job) {
                    if (!s->vip.empty()) text += "VIP=" + s->vip;
                    text += ",";
                }
                line(146, "      Task Instance: %1$s\n", text);
            }
        }
    }
    // Machines are collected for parallel steps alone, so this early return leaves nothing behind
    // in the shared list.
    if (!parallel) return;
    dprintfx(kFlags, 0, kSet, 366, "--------------------------------------------------------------------------------\n");
    // The hosts come cluster by cluster in this case, in place of the step's own tree;
    // cluster_hosts leaves the shared list empty itself.
    if (scale_across(s) && query_main) {
        cluster_hosts(s);
        return;
    }
    hic_fan_out = s->fanout;
    // A fan-out of 0 means no tree. The list can also be empty, since it is filled only while
    // schedd_query is set.
    if (hic_fan_out > 0 && !step_all_machines.empty()) DisplayStepHTreePreorder(0, 0, 1, nullptr);
    // The pointers belong to this step's records. Left in place, they would turn up in the next
    // step's tree and could outlive what they point to.
    step_all_machines.clear();
}

}  // namespace

// Answers 0 for an adapter of type 67 and 1 for another type or null; first_switch_adapter passes
// this test to the step's adapter traversal.
int DetermineSwitchAdapterType::operator()(KwAdapter* a) { return a && a->isType(67) ? 0 : 1; }

KwAdapter* first_switch_adapter(Step* s)
{
    if (!s) return nullptr;
    DetermineSwitchAdapterType f;
    return s->traverseAdapters(f);
}

// Appends one entry to the text already in out and returns out, so calls can be chained over a
// list. An amount of 4 for ConsumableCpus adds " ConsumableCpus(4)", with the leading blank as
// separator.
string& format_resource_req(string& out, const char* name, long long amount)
{
    std::string t = out.chars();
    t += " ";
    t += name;
    t += "(";
    // The three memory resources are recognised without regard to case and get an abbreviated byte
    // size; other resources print as a bare number.
    if (!strcasecmp(name, "ConsumableMemory") || !strcasecmp(name, "ConsumableVirtualMemory") ||
        !strcasecmp(name, "ConsumableLargePageMemory")) {
        string m;
        t += AbbreviatedByteFormat3(m, amount).chars();
    } else {
        t += std::to_string(static_cast<unsigned long long>(amount));
    }
    t += ")";
    out = t.c_str();
    return out;
}

// Gives one adapter as name(address,mode,window,sharing,memory), such as
// "sn0(host1,US,3,Shared,4M)". The text lives in a static string that the next call overwrites, so
// callers copy it before asking for another. A null record or adapter gives an empty text.
const char* FormatAdapterRecord(const _kwq_adapter* a)
{
    static std::string out;
    out.clear();
    if (!a || !a->adapter) return out.c_str();
    const KwAdapterUsage* u = a->usage;
    if (!u) {
        // An adapter listed without its usage: its name, no usage values.
        out = std::string(a->adapter->adapterName().chars()) + "(,,-1,,)";
        return out.c_str();
    }
    out = std::string(u->adapterName.chars()) + "(" + u->interfaceAddress.chars() + ",";
    out += u->commMode != 0 ? "IP," : "US,";
    // A window has a meaning only in US mode; IP mode shows -1 whatever the usage holds.
    out += (u->commMode != 0 ? std::string("-1") : std::to_string(u->window)) + ",";
    out += u->exclusive == 1 ? "Not Shared," : "Shared,";
    bool blocks = uses_rcxt_blocks(a->adapter);
    if (blocks) out += std::to_string(u->rcxtBlocks) + " rCxt Blks";
    else out += std::to_string(u->memory64 >> 20) + "M";
    if (a->adapter->isType(145)) out += "," + std::to_string(u->window2);
    if (!u->interfaceAddressVirtual.empty()) out += std::string(",VIP=") + u->interfaceAddressVirtual.chars();
    out += ")";
    // Keeps the text within 128 characters and still closes the bracket: 123 characters plus the
    // four of the ending make 127.
    if (out.size() > 128) out = out.substr(0, 123) + "...)";
    return out.c_str();
}

// Replaces out, unlike FormatCpuList, which appends. Each record text is added to t before the
// next call reuses the static buffer.
void FormatAdapterList(const std::vector<_kwq_adapter>& adapters, string& out)
{
    std::string t;
    for (size_t i = 0; i < adapters.size(); i++) {
        if (i) t += ",";
        t += FormatAdapterRecord(&adapters[i]);
    }
    out = t.c_str();
}

void FormatCpuList(const std::vector<_kwq_task_cpu>& cpus, string& out)
{
    // Starts from what out already holds and puts a comma before every CPU text, so the result can
    // be attached directly to an adapter list. With an empty out, the result begins with a comma.
    std::string t = out.chars();
    for (const _kwq_task_cpu& c : cpus) t += "," + c.text;
    out = t.c_str();
}

// Builds host:task id, then the adapters after a colon, then the CPUs. A machine "node7.west" with
// task 2 and one CPU text "c1" gives "node7:2,c1". The static result lasts until the next call,
// and null gives an empty text.
const char* FormatTaskInstance(const _kwq_task_inst* ti)
{
    static std::string out;
    out.clear();
    if (!ti) return out.c_str();
    if (ti->machine && !ti->machine->name.empty()) {
        // Only the part before the first dot is kept. Without a dot, find returns npos and substr
        // takes the whole name.
        std::string host = ti->machine->name.substr(0, ti->machine->name.find('.'));
        // Names over 48 characters are cut to 47 with a dash to mark the cut, which makes exactly
        // 48.
        if (host.size() > 48) host = host.substr(0, 47) + "-";
        out = host;
    } else {
        out = "null";
    }
    out += ":" + std::to_string(ti->task_id);
    for (size_t i = 0; i < ti->adapters.size(); i++) out += (i ? "," : ":") + std::string(FormatAdapterRecord(&ti->adapters[i]));
    string cpus;
    FormatCpuList(ti->cpus, cpus);
    out += cpus.chars();
    return out.c_str();
}

const char* FormatAdapterReqList(const std::vector<_kwq_adapter_req>& reqs)
{
    static char buffer[1024];
    buffer[0] = 0;
    std::string t;
    for (size_t i = 0; i < reqs.size(); i++) {
        if (i) t += ",";
        string one;
        // A missing request still keeps its place: the comma before it is written, so two commas
        // in a row show the gap.
        if (reqs[i].req) t += reqs[i].req->format(one).chars();
    }
    // 1019 characters plus the four-character ending come to 1023, which leaves one byte of the
    // 1024 for the terminator. The snprintf below then never has to cut the ending off.
    if (t.size() >= 1019) t = t.substr(0, 1019) + "...)";
    std::snprintf(buffer, sizeof buffer, "%s", t.c_str());
    return buffer;
}

// Pairs local and remote names by index. The local list sets the number of lines, and a local file
// without a partner prints with a blank remote name. A null job prints nothing.
void DisplayClusterFiles(Job* job)
{
    if (!job) return;
    for (int i = 0; i < job->clusterInputLocal.size(); i++)
        dprintfx(kFlags, 0, kSet, 814, " Cluster Input File: %1$s %2$s\n", job->clusterInputLocal[i].chars(),
                 i < job->clusterInputRemote.size() ? job->clusterInputRemote[i].chars() : "");
    for (int i = 0; i < job->clusterOutputLocal.size(); i++)
        dprintfx(kFlags, 0, kSet, 815, "Cluster Output File: %1$s %2$s\n", job->clusterOutputLocal[i].chars(),
                 i < job->clusterOutputRemote.size() ? job->clusterOutputRemote[i].chars() : "");
}

void display_rusage_starter(const rusage64* r)
{
    // The counter lines take numbers 455 to 468, directly before the step's block at 469, so the
    // starter's block cannot grow without running into the other.
    static const UsageTexts t = {
        {504, 505, 506},
        {"  Starter User Time: %1$s.%2$6.6d\n", "Starter System Time: %1$s.%2$6.6d\n", " Starter Total Time: %1$s.%2$6.6d\n"},
        455,
        {"     Starter maxrss: %1$lld\n", "      Starter ixrss: %1$lld\n", "      Starter idrss: %1$lld\n",
         "      Starter isrss: %1$lld\n", "     Starter minflt: %1$lld\n", "     Starter majflt: %1$lld\n",
         "      Starter nswap: %1$lld\n", "    Starter inblock: %1$lld\n", "    Starter oublock: %1$lld\n",
         "     Starter msgsnd: %1$lld\n", "     Starter msgrcv: %1$lld\n", "   Starter nsignals: %1$lld\n",
         "      Starter nvcsw: %1$lld\n", "     Starter nivcsw: %1$lld\n"}};
    display_rusage(r, t);
}

void display_rusage_step(const rusage64* r)
{
    // Same layout as the starter table, with its counters at 469 to 482.
    static const UsageTexts t = {
        {507, 508, 509},
        {"     Step User Time: %1$s.%2$6.6d\n", "   Step System Time: %1$s.%2$6.6d\n", "    Step Total Time: %1$s.%2$6.6d\n"},
        469,
        {"        Step maxrss: %1$lld\n", "         Step ixrss: %1$lld\n", "         Step idrss: %1$lld\n",
         "         Step isrss: %1$lld\n", "        Step minflt: %1$lld\n", "        Step majflt: %1$lld\n",
         "         Step nswap: %1$lld\n", "       Step inblock: %1$lld\n", "       Step oublock: %1$lld\n",
         "        Step msgsnd: %1$lld\n", "        Step msgrcv: %1$lld\n", "      Step nsignals: %1$lld\n",
         "         Step nvcsw: %1$lld\n", "        Step nivcsw: %1$lld\n"}};
    display_rusage(r, t);
}

// Prints the whole listing of one step. The first argument is ignored. A form of 2 adds the
// environment text and the usage detail. The job pointer serves only the cluster file lines and
// may be null, but the step record must have its job record, or nothing is printed.
void DisplayStepLong(int, _kwq_step* s, int form, Job* job)
{
    if (!s || !s->job) return;
    const _kwq_job* j = s->job;
    const char* host = s->id_host.c_str();
    dprintfx(kFlags, 0, kSet, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", host, s->job_number, s->step_number);
    dprintfx(kFlags, 0, kSet, 10, "        Job Step Id: %1$s.%2$d.%3$d\n", host, s->job_number, s->step_number);
    line(11, "           Job Name: %1$s\n", j->job_name);
    line(12, "          Step Name: %1$s\n", s->step_name);
    line(13, "  Structure Version: %1$d\n", j->version);
    line(14, "              Owner: %1$s\n", j->owner);
    line(15, "         Queue Date: %1$s\n", date_of(j->queue_date));
    int running = 0, idle = 0;
    line(16, "             Status: %1$s\n", GetStepStatus(s->state, s->flags, 1, &running, &idle, string(s->preempt_text.c_str())));
    std::string soft = s->res_soft;
    // The soft text describes a reservation, so it is shown only beside an id; without one both
    // values are blank.
    dprintfx(kFlags, 0, kSet, 625, "     Reservation ID: %1$s %2$s\n", s->reservation_id.c_str(),
             s->reservation_id.empty() ? "" : soft.c_str());
    dprintfx(kFlags, 0, kSet, 626, "  Requested Res. ID: %1$s %2$s\n", s->requested_res_id.c_str(),
             s->requested_res_id.empty() ? "" : soft.c_str());
    line(806, "          Recurring: %1$s\n", s->recurring);
    line(664, " Scheduling Cluster: %1$s\n", j->scheduling_cluster);
    line(665, " Submitting Cluster: %1$s\n", j->submitting_cluster);
    line(680, "    Sending Cluster: %1$s\n", j->sending_cluster);
    line(666, "  Requested Cluster: %1$s\n", j->requested_cluster);
    line(667, "     Schedd History: %1$s\n", j->schedd_history);
    line(668, "   Outbound Schedds: %1$s\n", j->outbound_schedds);
    line(669, "    Submitting User: %1$s\n", j->submitting_user);
    line(17, "      Dispatch Time: %1$s\n", date_of(s->dispatch_time));
    // First task of the first node, or null when either list is empty. It stands for the whole
    // step in the data staging, command and argument lines, each of which checks for null.
    const _kwq_task* firstTask = !s->nodes.empty() && !s->nodes[0].tasks.empty() ? &s->nodes[0].tasks[0] : nullptr;
    if ((s->flags & (KWQ_DSTG_INBOUND | KWQ_DSTG_OUTBOUND)) && firstTask)
        line(807, "Data Staging Script: %1$s\n", firstTask->executable);
    // States 9 and 13 count as completed but are absent from the next test, so they show a
    // completion date with a blank completion code.
    bool completed = s->state == 8 || s->state == 9 || s->state == 10 || s->state == 12 || s->state == 13 || s->state == 14;
    bool coded = s->state == 8 || s->state == 10 || s->state == 12 || s->state == 14;
    line(19, "    Completion Date: %1$s\n", completed ? date_of(s->completion_date) : "");
    line(20, "    Completion Code: %1$s\n", coded ? std::to_string(s->completion_code) : "");
    line(696, "        Favored Job: %1$s\n", (s->flags & KWQ_FAVORED) ? "Yes" : "No");
    line(21, "      User Priority: %1$d\n", s->user_priority);
    line(22, "       user_sysprio: %1$d\n", s->user_sysprio);
    line(23, "      class_sysprio: %1$d\n", s->class_sysprio);
    line(24, "      group_sysprio: %1$d\n", s->group_sysprio);
    // With schedd_query set, the labels of these three lines are still printed but without values,
    // so the listing keeps its shape.
    if (!schedd_query) {
        line(25, "    System Priority: %1$d\n", s->system_priority);
        line(307, "          q_sysprio: %1$d\n", s->q_sysprio);
        line(640, " Previous q_sysprio: %1$d\n", s->prev_q_sysprio);
    } else {
        dprintfx(kFlags, 0, kSet, 596, "    System Priority:\n");
        dprintfx(kFlags, 0, kSet, 597, "          q_sysprio: \n");
        dprintfx(kFlags, 0, kSet, 639, " Previous q_sysprio: \n");
    }
    static const char* const notifications[] = {"Always", "Error", "Start", "Never", "Complete"};
    // The range test guards the array index; a value outside 0 to 4 prints blank.
    line(26, "      Notifications: %1$s\n",
         s->notification >= 0 && s->notification <= 4 ? notifications[s->notification] : "");
    string size;
    // The record holds kilobytes while the formatter takes bytes, hence the factor: 2048 becomes
    // 2097152.
    line(28, " Virtual Image Size: %1$s\n", AbbreviatedByteFormat2(size, s->image_size * 1024).chars());
    line(602, "         Large Page: %1$s\n", s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
    line(750, "         Coschedule: %1$s\n", yes_no(s->coschedule));
    line(753, "       SMT required: %1$s\n", s->smt_required == 0 ? "no" : s->smt_required == 1 ? "yes" : "as_is");
    line(755, "       Replikon Job: %1$s\n", yes_no(s->replikon_job));
    if (s->replikon_job) line(756, "     Replikon JobID: %1$d\n", s->replikon_job_id);
    line(432, "     Checkpointable: %1$s\n", s->checkpoint == 3 ? "yes" : s->checkpoint == 5 ? "interval" : "no");
    line(421, "    Ckpt Start Time: %1$s\n", date_of(s->ckpt_start_time));
    line(422, "Good Ckpt Time/Date: %1$s\n", date_of(s->good_ckpt_time));
    line(423, "   Ckpt Elapse Time: %1$d seconds\n", s->ckpt_elapse_time);
    line(424, "Fail Ckpt Time/Date: %1$s\n", date_of(s->fail_ckpt_time));
    line(425, "    Ckpt Accum Time: %1$d seconds\n", s->ckpt_accum_time);
    if (s->replikon_job) line(754, "  Checkpoint SubDir: %1$s\n", checkpoint_file(s));
    else line(426, "    Checkpoint File: %1$s\n", checkpoint_file(s));
    line(682, "   Ckpt Execute Dir: %1$s\n", s->ckpt_execute_dir);
    line(517, "  Restart From Ckpt: %1$s\n", yes_no(s->restart_from_ckpt));
    line(427, " Restart Same Nodes: %1$s\n", yes_no(s->restart_same_nodes));
    line(30, "            Restart: %1$s\n", yes_no(s->restart));
    line(627, "        Preemptable: %1$s\n", yes_no(s->preemptable));
    line(628, " Preempt Wait Count: %1$d\n", s->preempt_wait_count);
    line(31, "     Hold Job Until: %1$s\n", date_of(s->hold_until));
    string held;
    line(800, "     User Hold Time: %1$s\n", FormatTimeLimit(held, s->user_hold_time).chars());
    line(711, "               RSet: %1$s\n", s->rset);
    line(712, "Mcm Affinity Option: %1$s\n", s->mcm_affinity);
    line(789, "      Task Affinity: %1$s\n", s->task_affinity);
    line(790, "      Cpus Per Core:  %1$d\n", s->cpus_per_core);
    line(797, "   Parallel Threads:  %1$d\n", s->parallel_threads);
    // Types 0 and 4 get their command and requirements as step lines here, because the node
    // section is not printed for them.
    bool serialLike = s->step_type == 0 || s->step_type == 4;
    if (serialLike) {
        line(32, "                Cmd: %1$s\n", firstTask ? firstTask->executable : "");
        line(33, "               Args: %1$s\n", firstTask ? firstTask->exec_args : "");
    }
    // The label is printed in either form; the text, which can be long, appears only in form 2.
    line(34, "                Env: %1$s\n", form == 2 ? s->environment : "");
    line(35, "                 In: %1$s\n", s->in_file);
    line(36, "                Out: %1$s\n", s->out_file);
    line(37, "                Err: %1$s\n", s->err_file);
    line(38, "Initial Working Dir: %1$s\n", s->iwd);
    line(39, "         Dependency: %1$s\n", s->dependency);
    line(40, "Data Stg Dependency: %1$s\n", s->dstg_dependency);
    if (!s->task_geometry.empty()) line(361, "      Task_geometry: %1$s\n", s->task_geometry);
    line(362, "          Resources: %1$s\n", task_resources(representative_task(s->step_obj)));
    // The count is checked first, so firstNode is asked only of a step that has nodes.
    Node* firstNode = s->step_obj && s->step_obj->nodes.count ? s->step_obj->firstNode() : nullptr;
    line(777, "     Node Resources: %1$s\n",
         firstNode ? requirement_text(firstNode->resourceNames, firstNode->resourceCounts) : "");
    if (serialLike) {
        line(41, "       Requirements: %1$s\n", s->nodes.empty() ? "" : s->nodes[0].requirements);
        line(42, "        Preferences: %1$s\n", s->nodes.empty() ? "" : s->nodes[0].preferences);
    }
    line(43, "          Step Type: %1$s\n", step_type_text(s));
    if (s->step_type == 0) {
        line(44, "     Min Processors: %1$s\n", "");
        line(45, "     Max Processors: %1$s\n", "");
    }
    if (s->step_type == 4) machine_line_lines(s);
    bool sa = scale_across(s);
    if (s->step_type == 0 && !(sa && query_main)) line(46, "     Allocated Host: %1$s\n", s->machines.empty() ? "" : s->machines[0]);
    // The slice flag is tested first and wins when both flags are set.
    line(342, "         Node Usage: %1$s\n",
         (s->flags & KWQ_SLICE_NOT_SHARED) ? "slice_not_shared" : (s->flags & KWQ_NOT_SHARED) ? "not_shared" : "shared");
    line(47, "    Submitting Host: %1$s\n", j->submit_host);
    line(656, "        Schedd Host: %1$s\n", j->schedd_host);
    // Stays an empty text unless schedd_query is set. The key is then padded to six digits, so 42
    // prints as 000042.
    char key[32] = "";
    if (schedd_query) std::snprintf(key, sizeof key, "%06d", j->job_queue_key);
    line(670, "      Job Queue Key: %1$s\n", key);
    line(48, "        Notify User: %1$s\n", s->notify_user);
    line(49, "              Shell: %1$s\n", s->shell);
    line(50, "      Vorlane Group: %1$s\n", s->group_name);
    line(51, "              Class: %1$s\n", s->class_name);
    limit_lines(s->limits.get());
    line(84, "            Comment: %1$s\n", s->comment);
    line(85, "            Account: %1$s\n", s->account);
    line(86, "         Unix Group: %1$s\n", j->unix_group);
    if (DCE_is_inuse) line(416, "      DCE Principal: %1$s\n", j->dce_principal);
    if (s->step_type == 1 && schedd_query) line(87, " User Space Windows: %1$d\n", s->us_windows);
    // The text is handed over to this function, which copies it into msg and then frees it with
    // free.
    char* reason = GetNegotiatorMessage(s->step_obj);
    // The reason ends its own line; an unterminated text gets the newline
    // here so that the next line keeps its place.
    std::string msg = reason;
    std::free(reason);
    if (msg.empty() || msg.back() != '\n') msg += "\n";
    // The only value line whose format has no newline of its own; the one ending msg closes it.
    line(90, "Negotiator Messages: %1$s", msg);
    line(621, "      Bulk Transfer: %1$s\n", s->bulk_transfer >= 1 ? "Yes" : "No");
    KwAdapter* sw = first_switch_adapter(s->step_obj);
    // The step's switch adapter decides the unit, and the same choice goes to adapter_memory as
    // its flag: 1 for blocks, 0 for bytes. A step without such an adapter is reported in bytes.
    if (sw && uses_rcxt_blocks(sw)) {
        dprintfx(kFlags, 0, kSet, 503, "   Step rCxt Blocks: %1$lld\n", adapter_memory(s->step_obj, 1));
    } else {
        string mem;
        line(502, "Step Adapter Memory: %1$s\n", FormatByteLimit(mem, adapter_memory(s->step_obj, 0)).chars());
    }
    line(209, "Adapter Requirement: %1$s\n", FormatAdapterReqList(s->adapter_reqs));
    // The total is long long and is narrowed to fit the int overload and its %1$d.
    line(417, "          Step Cpus: %1$d\n", static_cast<int>(consumable_total(s->step_obj, "ConsumableCpus")));
    string vm, rm, lp;
    line(500, "Step Virtual Memory: %1$s\n", AbbreviatedByteFormat3(vm, consumable_total(s->step_obj, "ConsumableVirtualMemory")).chars());
    line(501, "   Step Real Memory: %1$s\n", AbbreviatedByteFormat3(rm, consumable_total(s->step_obj, "ConsumableMemory")).chars());
    line(804, "Step Large Page Mem: %1$s\n", AbbreviatedByteFormat3(lp, consumable_total(s->step_obj, "ConsumableLargePageMemory")).chars());
    DisplayClusterFiles(job);
    // The usage record is null for a step without machines, so form 2 alone is not enough to print
    // the detail.
    if (form == 2 && s->usage) {
        dprintfx(kFlags, 0, kSet, 91, "--------------- Detail for %s.%d.%d ---------------\n", host, s->job_number, s->step_number);
        line(92, "       Running Host: %1$s\n", s->usage->running_host);
        dprintfx(kFlags, 0, kSet, 93, "      Machine Speed: %1$f\n", s->usage->machine_speed);
        display_rusage_starter(&s->usage->starter_rusage);
        display_rusage_step(&s->usage->step_rusage);
    }
    line(801, "     Cluster Option: %1$s\n", s->cluster_option);
    if (sa && query_main) line(811, "       Cluster List: %1$s\n", cluster_list(s));
    // A scale-across step with query_main set gets its node section only if schedd_query is set
    // too; otherwise the cluster list above is all that shows where it runs. That makes this the
    // condition under which node_section can reach cluster_hosts.
    if ((s->step_type == 1 || s->step_type == 2) && !(sa && query_main && !schedd_query)) node_section(s);
}
