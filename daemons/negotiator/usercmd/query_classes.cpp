/*
 * Answers a class query with four parallel lists: names, maximum slots, free slots and the
 * constraints that limit them. do_command first has read_class_figures copy the per-class counts
 * and limits into classFigures. On the main cluster of a scale-across setup AddClusterClasses then
 * fills the lists from those figures alone; otherwise AddMachineClasses runs for the machines and
 * adds up what each contributes. Both go through wanted to filter names and entry to find a
 * class's position.
 */
#include "usercmd/query_classes.h"

#include <algorithm>
#include <climits>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "scheduler/scheduler.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/config/config_stanza.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_runclass.h"

namespace {

const char* const FN = "virtual void QueryClassesInboundTransaction::do_command()";

// Gives -1 both when the class has no stanza and when the stanza lacks the key, so callers see the
// two as the same. The stanza's reference is given back once the value is read.
int class_stanza_value(const char* cls, const char* key)
{
    ConfigStanza* st = KwConfig::get_stanza(cls, 2);
    if (st == nullptr)
        return -1;
    int v = st->int_value(key, -1);
    st->rel_ref("QueryClassesInboundTransaction");
    return v;
}

// A limit whose negative value means none counts as the largest value.
int unlimited_as_max(int v) { return v < 0 ? INT_MAX : v; }

// The running-step limit is reached: 0 lets no step run, a positive one
// is met by the steps running.
int maxjobs_reached(const QueryClassesInboundTransaction::ClassFigures& f)
{
    // With a limit of 5 the fifth running step reaches it; with 0 it is reached at once; a
    // negative limit is never reached.
    return f.max_steps_running == 0 || (f.max_steps_running > 0 && f.steps_running >= f.max_steps_running);
}

}  // namespace

int QueryClassesInboundTransaction::wanted(const char* name)
{
    // Without the QUERY_CLASS flag the request names no classes to choose from, so every class is
    // reported.
    if (!(command_type & QueryParms::QUERY_CLASS))
        return 1;
    for (int i = 0; i < class_list.size(); i++)
        if (strcmpx(class_list[i].chars(), name) == 0)
            return 1;
    return 0;
}

// Returns the position of a class in the four lists, adding it if it is new. All four grow
// together here and must keep the same length, because one index serves them all. The zeros let
// AddMachineClasses add to a new entry straight away.
int QueryClassesInboundTransaction::entry(const char* name, int alwaysLogged)
{
    for (int i = 0; i < class_names.size(); i++)
        if (strcmpx(class_names[i].chars(), name) == 0)
            return i;
    class_names.insert(string(name));
    free_slots.insert(0);
    maximum_slots.insert(0);
    constraints.insert(0);
    if (alwaysLogged)
        dprintfx(D_ALWAYS, 0, "QueryClasses: %s added to class_names\n", name);
    else
        dprintfx(D_FULLDEBUG, 0, "SA: QueryClasses: %s added to class_names\n", name);
    return class_names.size() - 1;
}

void QueryClassesInboundTransaction::read_class_figures()
{
    classFigures.clear();
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    // The counts are copied under the queues lock so that they belong to one moment. The lock is
    // released before the machines are walked, so it is not held while their locks are taken.
    queues_lock(FN);
    for (auto& e : d->classpath) {
        ClassRec* c = e.second;
        ClassFigures f;
        f.steps_running = c->running_steps;
        f.max_steps_running = c->max_steps_running;
        f.is_data_stage = c->is_data_stage;
        f.total_tasks = c->cur_total_tasks.getReal();
        classFigures[e.first] = f;
    }
    queues_unlock(FN);
    // The stanza's task limit is configuration, read outside the queues.
    for (auto& e : classFigures)
        e.second.max_total_tasks = class_stanza_value(e.first.c_str(), "max_total_tasks");
}

void QueryClassesInboundTransaction::AddMachineClasses(KwMachine* km)
{
    cmMachine* m = dynamic_cast<cmMachine*>(km);
    // A machine that is down or has no run policy adds nothing, not even to the maximum.
    if (m == nullptr || strcmpx(m->startd_state.chars(), "Down") == 0 || m->currentRunpolicy == nullptr)
        return;
    KwRunpolicy* p = m->currentRunpolicy;
    const char* st = m->startd_state.chars();
    // Machines in these states still count towards the maximum, but offer no free slots.
    const int unavailable = strcmpx(st, "Drain") == 0 || strcmpx(st, "Suspend") == 0 || strcmpx(st, "Flush") == 0;
    const int M = unlimited_as_max(p->max_starters);
    const int D = unlimited_as_max(p->dstg_max_starters);
    const int T = m->tasks_running;
    const int S = m->dstg_tasks_running;
    // A machine without a starter limit has M at INT_MAX and so does not count as full; a limit of
    // 0 makes it full even with nothing running.
    const int fullOrdinary = M <= T;
    const int fullDataStage = D <= S;
    for (int i = 0; i < p->classCount(); i++) {
        KwRunclass* rc = p->runclass(i);
        if (rc == nullptr)
            continue;
        const char* name = rc->name.chars();
        if (!wanted(name))
            continue;
        const int classMax = rc->maxStarters;
        // The machine's record of the class, looked up only: the walk holds
        // the machine's lock shared and changes nothing of it.
        int used = 0, dataStage = 0;
        auto r = m->runclasses.find(name);
        auto figures = classFigures.find(name);
        if (figures == classFigures.end()) {
            // No step has named the class yet, so the daemon keeps no
            // record of it: its limits are its stanza's.
            ClassFigures f;
            f.max_steps_running = class_stanza_value(name, "max_steps_running");
            f.max_total_tasks = class_stanza_value(name, "max_total_tasks");
            // The figures built from the stanza are kept in the map, so the next machine that
            // offers this class finds them without reading the configuration again.
            figures = classFigures.emplace(name, f).first;
        }
        if (r != m->runclasses.end()) {
            used = r->second.count;
            // Data stage limits apply only when the machine has its own record of the class and
            // the class is marked as data stage. Otherwise the ordinary starter limits are used.
            dataStage = figures != classFigures.end() && figures->second.is_data_stage;
        }
        const int limit = dataStage ? D : M;
        const int inUse = dataStage ? S : T;
        const int full = dataStage ? fullDataStage : fullOrdinary;
        // When the machine's limit is below the class's own, the machine caps both figures: a
        // limit of 4 with a class maximum of 10 sets both bits, while 10 with 4 sets neither.
        int constraint = limit < classMax ? (FREE_BY_STARTERS | MAX_BY_STARTERS) : 0;
        int freeSlots = 0;
        if (unavailable || (rc->flags & KwRunclass::DRAINING)) {
            if (full)
                constraint |= FREE_BY_STARTERS;
        } else if (full) {
            constraint |= FREE_BY_STARTERS;
        } else {
            // The smaller of the class's remaining slots and the machine's remaining starters
            // wins. With a class maximum of 4, 1 used, a limit of 10 and 8 in use, the class has 3
            // left but the machine only 2, so 2 are free and FREE_BY_STARTERS is set.
            freeSlots = std::max(0, classMax - used);
            const int avail = std::max(0, limit - inUse);
            if (avail < freeSlots || avail == 0)
                constraint |= FREE_BY_STARTERS;
            freeSlots = std::min(freeSlots, avail);
        }
        // The running-step limit belongs to the class, not to a machine, so once reached it wipes
        // out the free slots this machine would have offered.
        if (figures != classFigures.end() && maxjobs_reached(figures->second)) {
            constraint |= FREE_BY_MAXJOBS;
            dprintfx(D_ALWAYS, 0, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n", name,
                     figures->second.steps_running, figures->second.max_steps_running);
            freeSlots = 0;
        }
        // Reached even with no free slots, so a class that is full everywhere still appears in the
        // answer.
        const int at = entry(name, 1);
        free_slots[at] += freeSlots;
        // Slots add up over the machines while constraint bits accumulate. Two machines with limit
        // and class maximum of 4 and 10, then 8 and 6, give 4 + 6 = 10 maximum slots.
        maximum_slots[at] += std::min(limit, classMax);
        constraints[at] |= constraint;
    }
}

void QueryClassesInboundTransaction::AddClusterClasses()
{
    for (auto& e : classFigures) {
        const char* name = e.first.c_str();
        if (!wanted(name))
            continue;
        const ClassFigures& f = e.second;
        int maxSlots = f.max_total_tasks;
        // Free slots come from the task limit of the whole cluster: 20 allowed with 12 in use
        // leaves 8. No machine is consulted.
        int freeSlots = maxSlots - f.total_tasks;
        int constraint = 0;
        if (maxjobs_reached(f)) {
            dprintfx(D_FULLDEBUG, 0, "SA: QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n", name,
                     f.steps_running, f.max_steps_running);
            freeSlots = 0;
            constraint = FREE_BY_MAXJOBS;
        }
        const int at = entry(name, 0);
        // Assigned rather than added, unlike the machine walk, because classFigures holds each
        // class once.
        free_slots[at] = freeSlots;
        maximum_slots[at] = maxSlots;
        constraints[at] = constraint;
    }
}

// Adapter for send_status, which takes a plain function and a pointer: self carries the query
// object back in.
int QueryClassesInboundTransaction::add_machine(cmMachine* m, void* self)
{
    static_cast<QueryClassesInboundTransaction*>(self)->AddMachineClasses(m);
    return 1;
}

void QueryClassesInboundTransaction::do_command()
{
    dprintfx(D_FULLDEBUG, 0, "Got Query classes command\n");
    dprintfx(0, D_PERF_HI, "@@@ QueryClasses\n");
    QueryParms* p = new QueryParms(0);
    p->get_ref(FN);
    stream->decode();
    Element* const e = p;
    int decoded = stream->route(e);
    if (decoded)
        stream->skiprecord();
    // Switched to sending before the result is tested, because both outcomes write to the stream.
    stream->encode();
    if (!decoded) {
        // A request that cannot be read is answered with the ending
        // integer alone: the asker cannot take it for an empty class list.
        dprintfx(D_ALWAYS, 0, "QueryClasses: Cannot receive the query parameters.\n");
        send_ending_integer();
        p->rel_ref(FN);
        return;
    }
    SimpleVector<string>& classes = p->list(QueryParms::CLASSES);
    for (int i = 0; i < classes.size(); i++)
        class_list.insert(classes[i]);
    command_type = static_cast<unsigned int>(p->queryFlags);

    stream->setRouteFlag(0x38000077);
    // Must come before either branch below: the cluster branch lists only what is in classFigures,
    // and the machine walk looks up limits and running steps there.
    read_class_figures();
    cm* d = cm::thecm;
    if (d != nullptr && d->scaleAcrossRole() == cm::SCALE_ACROSS_MAIN)
        AddClusterClasses();
    else if (d != nullptr)
        d->send_status(
            &QueryClassesInboundTransaction::add_machine, this,
            {" LOCK: Requested shared lock for cm_machine for machine %s in QueryClassesInboundTransaction::do_command\n",
             " LOCK: Acquired shared lock for cm_machine for machine %s in QueryClassesInboundTransaction::do_command\n",
             " LOCK: Released shared lock for cm_machine for machine %s in QueryClassesInboundTransaction::do_command\n"});

    // The lists go out in a fixed order of names, maximum, free and constraints, which the
    // receiver has to read back in the same order. A failure is logged and the remaining lists are
    // still attempted.
    if (!class_names.route(*stream))
        dprintfx(D_ALWAYS, 0, "QueryClasses: failed to send class_names\n");
    if (!maximum_slots.route(*stream))
        dprintfx(D_ALWAYS, 0, "QueryClasses: failed to send maximum_slots\n");
    if (!free_slots.route(*stream))
        dprintfx(D_ALWAYS, 0, "QueryClasses: failed to send free_slots\n");
    if (!constraints.route(*stream))
        dprintfx(D_ALWAYS, 0, "QueryClasses: failed to send constraints\n");
    send_ending_integer();
    // The route flag set before the lists were built covers them and the ending integer, and is
    // cleared only once both have been sent.
    stream->setRouteFlag(0);
    p->rel_ref(FN);
}
