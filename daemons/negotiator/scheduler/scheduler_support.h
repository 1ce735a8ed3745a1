// What the scheduler's source files share: the trace lines of the
// per-machine loops, the walk callbacks that collect steps and machines,
// the cluster the resource checks resolve through and the arithmetic of
// limits.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_SCHEDULER_SUPPORT_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_SCHEDULER_SUPPORT_H

class cmStep;
class cmMachine;
class KwCluster;
struct StartClassRule;
class Machine_Allocation;
template <class T> class UiList;
class string;

// The trace lines of the per-machine loops, in members of the scheduler:
// the flags are tested once per map or placement, not once per line.
#define TRACE(...)                       \
    do {                                 \
        if (tracing())                   \
            dprintfx(__VA_ARGS__);       \
    } while (0)

namespace scheduler_support {

// Walk callbacks: append the step (with a reference), the machine, or the
// machine with a reference to the std::vector behind a.
void take_step(cmStep* s, void* a, void*);
void list_machine_into(cmMachine* m, void* a, void*);
void take_machine_into(cmMachine* m, void* a, void*);

// The machines a placement walks, in their index's order: for a
// reservation's selection (whatfor 1) those that qualify for it
// (cm::RESserverpath), else the server path. Listed without references:
// the caller holds "serverpath".
void placement_machines(int whatfor, std::vector<cmMachine*>& out);
// Puts the machines whose planned preemptions free room first, each kind
// in the order it had.
void preempted_first(std::vector<cmMachine*>& machines);
// How many machines have planned preemptions (a machine's
// virtuallyPreemptedStepCount not 0): the resource tracker reports each
// change of a machine's count, before and after. With none, the machines
// of a placement come in their index's own order.
void planned_preemptions_changed(int before, int after);
int machines_with_planned_preemptions();

// Whether a step in this state holds its resources (Pending, Starting,
// Running, and the remove, vacate and resume pending states).
bool holds_resources_state(int state);

// The cluster whose resolutions the checks ask (the configuration's own;
// a process that has read none resolves through an empty record).
KwCluster& resolution_cluster();

// A 64-bit amount held to the range of an int.
int clamp_int(long long v);

// A limit of the user's or class's stanza, else of the "default" one; -1
// when neither sets it.
int stanza_limit(const char* name, int kind, const char* key);

// MAX_TOP_DOGS of the class's stanza (the global value when the stanza
// does not set it); 2147483647 without a class stanza.
int class_max_top_dogs(const char* cls);

// Whether the step's class needs a master machine (its stanza's
// master_node_requirement).
int class_needs_master(cmStep* s);

// Removes the machine's allocation from a list (its reference let go
// under fn); 1 when it was there.
int drop_machine(UiList<Machine_Allocation>& list, cmMachine* m, const char* fn);

// Adds d to the space number of every planned allocation of the cycle
// (cm's resource_allocation_list) whose space is first..last: the
// allocations follow their spaces when the virtual-space order changes.
void renumber_allocations(int first, int last, int d);

// Whether the machine meets the step's PREFERENCES text (evaluated with
// the machine, the step and the step's job): 1 or 0; a text that cannot be
// determined yet logs so and counts as not met.
int preferred_machine(cmStep* s, cmMachine* m, const char* prefs);

// Whether the step asks for MCM affinity as a preference: memory affinity
// preferred or adapter affinity preferred.
bool affinity_preferred(const cmStep* s);

// Whether the machine or the step asks for a resource-set check; reading
// the step's request makes none.
bool asks_for_rset(const cmMachine* m, const cmStep* s);

// Whether inits more tasks would pass the machine's starters as planned
// (its data-staging starters for a step of class "data_stage", which
// is_data_stage tells). When it holds, check_resources refuses a machine
// not marked reusable (by this test or by the machine check before it).
// The caller holds the machine's lock.
bool is_data_stage(const char* cls);
bool starters_short(bool dataStage, int inits, cmMachine* m);

// Whether the machine cannot take the step now whatever the step asks:
// it left the server path, a not-shared step meets running steps, another
// step uses it exclusively, a reservation overlaps, or it runs its most
// steps. Nonzero with the reason in why: 1 for the server path, 2 for
// the others.
int machine_unavailable(cmStep* s, cmMachine* m, string& why);
// Whether the machine's memory falls short of the step's image size: by
// the swap space alone, or with summed, by swap, free real memory and
// free large pages (negative figures count as 0). 1 with the reason.
int image_size_short(cmStep* s, cmMachine* m, bool summed, string& why);

// The START_CLASS rule of a class in the configuration in force (null for
// none); the record stays valid until the configuration changes.
const StartClassRule* start_class_rule(const char* cls);

}  // namespace scheduler_support

#endif
