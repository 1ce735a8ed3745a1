// JobModify (35): the central manager's changes of a step, checked there,
// made here on the daemon's own step and kept in the job store.

#include <string>
#include <utility>
#include <vector>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/kw_modify_api.h"
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/machine_queue.h"
#include "records/command/cmd_parms.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/extend_wall_clock_limits_outbound_transaction.h"

namespace {

// Flags the central manager ORs into the kind word of a wall-clock
// extension.
enum : int { API_SCHEDULER = 0x1000, HARD_EXTENDED = 0x10000, SOFT_EXTENDED = 0x100000 };

// Stands for a limit that is unlimited, the largest signed 32-bit integer; extended() returns no
// sum above it.
const long long kUnlimited = 2147483647LL;

// A set limit lengthened by the seconds: a sum past the unlimited value
// stays at it and never wraps negative; a limit not set stays so.
long long extended(long long old, long long seconds)
{
    // A negative value means that no limit is set, so it is returned before the sum is made: -1
    // lengthened by 600 stays -1, where adding would turn it into a limit of 599 seconds.
    if (old < 0)
        return old;
    // The sum is made in 64 bits, so two values of the 32-bit range cannot wrap. 3600 and 600 give
    // 4200; 2147483600 and 600 give 2147484200, which is returned as 2147483647.
    long long v = old + seconds;
    return v > kUnlimited ? kUnlimited : v;
}

int is_data_stage(StepVars* v) { return v != nullptr && (v->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) != 0; }

// The resources statement replaces every task's requirements (a parallel
// step's master task keeps its own), the node_resources statement every
// node's. A statement that cannot be parsed changes nothing; an entry whose
// name or amount is not valid is left out, and of a name given twice the
// first counts.
void replace_requirements(KvStep* st, int kind, const string& text, const char* id)
{
    // The parser fills four arrays that are read with one common index. Empty text never reaches
    // it, so the arrays stay null and the count stays 0.
    char** names = nullptr;
    long long* amounts = nullptr;
    int* nameFlags = nullptr;
    int* amountFlags = nullptr;
    int count = 0;
    int result = 0;
    if (!text.empty())
        ParseConsumableResourceNameCount(text.chars(), 1, &names, &amounts, &nameFlags, &amountFlags, &count, &result, 0);
    if (result == RES_PARSE_OK) {
        // Names are copied into strings here, so the list does not depend on the parser's arrays,
        // which are freed at the end. With a given twice, as 1 and then 2, and b as 3, the list is
        // a 1, b 3.
        std::vector<std::pair<std::string, long long>> reqs;
        for (int i = 0; i < count; i++)
            if (!(nameFlags[i] & (RES_FLAG_INVALID | RES_FLAG_REPEATED)) && !(amountFlags[i] & RES_FLAG_INVALID))
                reqs.emplace_back(names[i], amounts[i]);
        if (kind == NODE_RESOURCES)
            kw_modify_replace_node_requirements(st, reqs);
        else
            kw_modify_replace_task_requirements(st, reqs);
        dprintfx(D_FULLDEBUG, 0, "MODIFY: Updated %s to %s for step %s.\n", kw_modify_type_name(kind), text.chars(), id);
    }
    // Stands outside the success branch so that arrays left by a failed parse are freed too.
    if (count > 0 || names != nullptr)
        free_resource_name_count(names, amounts, nameFlags, amountFlags, count);
}

// The step's cluster option, and the scale-across flag that goes with it.
// A job made a scale-across job here on the main cluster gets the cluster
// record the distribution to the local clusters needs; a record it has is
// kept.
void modify_cluster_option(KvStep* st, const string& value, const char* id)
{
    static const char* const fn = "virtual void JobModifyInboundTransaction::do_command()";
    StepVars* v = st->stepVars();
    if (v == nullptr)
        return;
    // The text is kept as given, while the flag comes from a comparison that ignores case: any
    // text other than scale_across, the empty one included, clears it. The flag must be written
    // before the test further down reads it.
    v->cluster_option = value;
    if (strcasecmp(value.chars(), "scale_across") == 0)
        v->flags |= StepVars::SCALE_ACROSS;
    else
        v->flags &= ~(unsigned int)StepVars::SCALE_ACROSS;
    dprintfx(D_FULLDEBUG, 0, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n", value.chars(), id);
    Job* j = st->job();
    // The record is made only if the job has none yet, the step now carries the flag, and this
    // cluster is known, has scale-across enabled and is the main one. Otherwise the changed option
    // and flag are all that remains of the order.
    KwCluster* k = KwConfig::this_cluster;
    if (j == nullptr || j->clusterInfo() != nullptr || !(v->flags & StepVars::SCALE_ACROSS) || k == nullptr ||
        !k->scale_across_enabled || !k->isScaleAcrossMain())
        return;
    KwMCluster* self = k->getMCluster();
    if (self == nullptr)
        return;
    dprintfx(D_FULLDEBUG, 0,
             "MODIFY: Create a clusterInfo object for job %s since it is changed to be a scale_across job on the main "
             "cluster.\n",
             j->id().chars());
    j->clusterInfoOfModifiedScaleAcross(self->name);
    // Gives back the reference that came with getMCluster; only the name was needed.
    self->rel_ref(fn);
}

// The switches a request's flags set; once set they hold for the rest of
// the request.
struct Switches {
    int hard = 0;
    int soft = 0;
    int api = 0;
};

}  // namespace

// Receives one parameter block with a list of steps and two parallel lists, kinds and values, and
// applies all the entries to each step it finds. A step stays locked for its whole set of changes
// and is written to the job store once, after the last one. Nothing is sent back on the stream, so
// an unknown step or a failed store shows only in the log.
void KvDaemon::jobModifyCommand(KwStream& s)
{
    static const char* const fn = "virtual void JobModifyInboundTransaction::do_command()";
    dprintfx(D_SCHEDD, 0, "MODIFY: Received Modify request from CM.\n");
    dprintfx(0, 0x200, "@@@ JobModify\n");
    s.decode();
    // The block is counted by reference; this get_ref is matched by a rel_ref on both ways out of
    // the method.
    KwModifyParms* p = new KwModifyParms();
    p->get_ref(fn);
    Element* e = p;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, 0, "MODIFY: Cannot receive command parameters.\n");
        p->rel_ref(fn);
        return;
    }
    s.skiprecord();
    // Must live outside the loop over the steps: the first step handled strips the flags from the
    // shared kinds list, so later steps learn of them only from here. For WCLIMIT_ADD_MIN with
    // HARD_EXTENDED and two steps, the first pass sets hard and leaves a bare WCLIMIT_ADD_MIN for
    // the second.
    Switches sw;
    for (int k = 0; k < p->stepList.size(); k++) {
        const string& id = p->stepList[k];
        ScheddStep* ss = findStep(id, "jobModifyCommand->findStep");
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, 0, "MODIFY: Cannot find step %s. No modification will be done.\n", id.chars());
            // The other steps of the request still get their changes.
            continue;
        }
        ss->Lock(fn);
        KvStep* st = ss->step();
        StepVars* v = st->stepVars();
        // Stops at the shorter of the two lists, so an entry without its partner is ignored.
        for (int i = 0; i < p->kinds.size() && i < p->values.size(); i++) {
            int word = p->kinds[i];
            if (word & HARD_EXTENDED) {
                dprintfx(D_FULLDEBUG, 0, "MODIFY: extend hard wall clock limit.\n");
                sw.hard = 1;
            }
            if (word & SOFT_EXTENDED) {
                dprintfx(D_FULLDEBUG, 0, "MODIFY: extend soft wall clock limit.\n");
                sw.soft = 1;
            }
            if (word & API_SCHEDULER) {
                dprintfx(D_FULLDEBUG, 0, "MODIFY: CM is running GANG or API scheduler.\n");
                sw.api = 1;
            }
            // The switch compares bare kinds, so the flag bits have to go first.
            word &= ~(HARD_EXTENDED | SOFT_EXTENDED | API_SCHEDULER);
            p->kinds[i] = word;
            const string& value = p->values[i];
            long long n64 = 0;
            int n = 0;
            switch (word) {
            case CONSUMABLE_CPUS:
            case CONSUMABLE_MEMORY:
                // A value that is not a number leaves the step alone. The call returns the number
                // of requirements it created and gives the number updated through its last
                // argument, so one entry can log both.
                if (kw_modify_value_int64(value, &n64)) {
                    const int cpus = word == CONSUMABLE_CPUS;
                    int updated = 0;
                    const int created =
                        kw_modify_set_task_requirement(st, cpus ? "ConsumableCpus" : "ConsumableMemory", n64, &updated);
                    if (updated > 0)
                        dprintfx(D_FULLDEBUG, 0,
                                 cpus ? "MODIFY: Updated ConsumableCpus to %lld for step %s.\n"
                                      : "MODIFY: Updated ConsumableMemory to %lld for step %s.\n",
                                 n64, id.chars());
                    if (created > 0)
                        dprintfx(D_FULLDEBUG, 0,
                                 cpus ? "MODIFY: Created ConsumableCpus with value %lld for step %s.\n"
                                      : "MODIFY: Created ConsumableMemory with value %lld for step %s.\n",
                                 n64, id.chars());
                }
                break;
            case WCLIMIT_ADD_MIN: {
                if (!kw_modify_value_int64(value, &n64) || v == nullptr)
                    break;
                // Minutes come in and seconds are kept: 10 gives 600. Zero and negative amounts
                // end here, so this kind can lengthen a limit but not shorten it.
                const long long seconds = n64 * 60;
                if (seconds <= 0)
                    break;
                // One row for each side of the limit: the switch that selects it, its log formats
                // and a pointer to the member it changes. The hard and the soft limit thus pass
                // through the same steps.
                struct {
                    int on;
                    const char* currentLine;
                    const char* originalLine;
                    long long KwLimit::*side;
                } sides[] = {{sw.hard, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
                              "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", &KwLimit::hard},
                             {sw.soft, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
                              "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", &KwLimit::soft}};
                for (const auto& side : sides) {
                    if (!side.on)
                        continue;
                    // The limit in force and the initial one both grow by the same seconds. Their
                    // old values are read before either is written, because the log lines show old
                    // and new, such as 3600 and 4200 for ten minutes more.
                    KwLimit& current = v->wallClockLimit.make();
                    KwLimit& original = v->initialWallClockLimit.make();
                    const long long oldCurrent = current.*side.side;
                    const long long oldOriginal = original.*side.side;
                    current.*side.side = extended(oldCurrent, seconds);
                    original.*side.side = extended(oldOriginal, seconds);
                    dprintfx(D_FULLDEBUG, 0, side.currentLine, oldCurrent, current.*side.side);
                    dprintfx(D_FULLDEBUG, 0, side.originalLine, oldOriginal, original.*side.side);
                }
                if (sw.api) {
                    KwMachine* m = ss->getPrimaryMachine();
                    if (m == nullptr) {
                        dprintfx(D_ALWAYS, 0, "No primary machine is found for step %s\n", st->id().chars());
                        // Leaves the switch and not just this block: the limits lengthened above
                        // stay and are stored with the step.
                        break;
                    }
                    dprintfx(D_FULLDEBUG, 0,
                             "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on %s.\n",
                             m->name.chars());
                    OutboundTransAction* t = new ExtendWallClockLimitsOutboundTransaction(ss, seconds, sw.hard, sw.soft, m->name);
                    MachineQueue* q = startdQueueFor(m->name);
                    if (q == nullptr || !q->enQueue(t, m)) {
                        dprintfx(D_ALWAYS, 0, "MODIFY: Step %s: unable to queue the wall clock limit change to %s.\n",
                                 st->id().chars(), m->name.chars());
                        // No queue has taken the transaction, so one reference is taken and
                        // dropped to let its count dispose of it.
                        if (q == nullptr) {
                            t->get_ref(nullptr);
                            t->rel_ref(nullptr);
                        }
                    }
                }
                break;
            }
            case JOB_CLASS: {
                // May come before the null test of v, as is_data_stage answers 0 for null;
                // v->jobClass is read only after it has answered yes.
                if (is_data_stage(v)) {
                    dprintfx(D_SCHEDD, 0, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n",
                             v->jobClass.chars(), value.chars(), id.chars());
                    break;
                }
                if (v == nullptr)
                    break;
                v->jobClass = value;
                dprintfx(D_FULLDEBUG, 0, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", value.chars(), id.chars());
                // The class priority kept in the step follows its class. A class without a stanza
                // takes the priority of "default", and if that is missing too, the former
                // classSysprio stays.
                ConfigStanza* cs = KwConfig::get_stanza(value.chars(), 2);
                if (cs == nullptr)
                    cs = KwConfig::get_stanza("default", 2);
                if (cs != nullptr) {
                    st->classSysprio = cs->priority();
                    cs->rel_ref(fn);
                }
                break;
            }
            case ACCOUNT_NO:
                if (v != nullptr) {
                    v->account = value;
                    dprintfx(D_FULLDEBUG, 0, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", value.chars(), id.chars());
                }
                break;
            case PREEMPTABLE:
                if (!kw_modify_value_int(value, &n))
                    break;
                if (is_data_stage(v)) {
                    dprintfx(D_SCHEDD, 0, "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n", n,
                             id.chars());
                } else if (v != nullptr && (v->flags & 0x200)) {
                    dprintfx(D_SCHEDD, 0, "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n", n,
                             id.chars());
                } else {
                    // Any number but 0 makes the step preemptable, 5 as well as 1; the log line
                    // shows the number as received.
                    st->preemptable = n != 0;
                    dprintfx(D_FULLDEBUG, 0, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", n, id.chars());
                }
                break;
            case SYSPRIO:
                if (!kw_modify_value_int(value, &n))
                    break;
                // The former priority is saved only on a real change, so an order given twice does
                // not overwrite it: from 10, two orders for 50 leave 50 with 10 as the previous
                // value. SYSPRIO_FIXED is set in either case.
                if (n != st->q_sysprio) {
                    st->prev_q_sysprio = st->q_sysprio;
                    st->q_sysprio = n;
                }
                st->flags(st->flags() | Step::SYSPRIO_FIXED);
                break;
            case QX_SIZE:
            case QX_SHAPE:
            case QX_CONNECTION:
            case QX_PARTITION:
            case QX_ROTATE:
            case QX_REQUIREMENTS:
            case QX_PARTITION_TYPE:
            case QX_USER_LIST:
                // Kept here as well, so that the step sent back when the
                // central manager asks for all jobs again still carries it.
                kw_modify_apply_machine_line(v, word, value);
                break;
            case RESOURCES:
            case NODE_RESOURCES: replace_requirements(st, word, value, id.chars()); break;
            case DSTG_RESOURCES: break;   // kept by the central manager alone
            case CLUSTER_OPTION: modify_cluster_option(st, value, id.chars()); break;
            default:
                // The central manager passes on no other kind.
                dprintfx(D_ALWAYS, 0, "MODIFY: %s is not changed by this job queue daemon for step %s.\n",
                         kw_modify_type_name(word), id.chars());
                break;
            }
        }
        // Done while the step is still locked, so what is stored is the result of all the entries
        // together.
        if (storeStep(ss, "JobModify") < 0)
            dprintfx(D_ALWAYS, 0, "MODIFY: JobQueue update failed for Step %s.\n", id.chars());
        else
            dprintfx(D_FULLDEBUG, 0, "MODIFY: JobQueue update was successful for Step %s.\n", id.chars());
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    p->rel_ref(fn);
}
