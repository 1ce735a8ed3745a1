// The job queue daemon's administrative state: drain, flush, resume and
// the purge of a machine.
#include "daemon/kv_daemon.h"

#include <algorithm>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"
#include "kwapi/trans/machine_queue.h"
#include "foundation/objects/kw_config.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"
#include "step/kv_step.h"
#include "step/schedd_machine.h"
#include "step/schedd_step.h"
#include "trans/startd_vacate_outbound_transaction.h"

int KvDaemon::scheddIsIdle()
{
    StepCounts c = stepCounts("KvDaemon::scheddIsIdle");
    return c.running == 0 && c.pending == 0 && c.starting == 0 && c.removePending == 0;
}

namespace {
// The states in which a scale-across step no longer waits for the local
// clusters: on its way to run, running, ending or ended, or not queued.
int busy_or_ended(int state)
{
    switch (state) {
    case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING: case Step::REMOVE_PENDING: case Step::VACATE_PENDING: case Step::COMPLETED:
    case Step::REMOVED: case Step::CANCELED: case Step::NOT_QUEUED: return 1;
    default: return 0;
    }
}
}  // namespace

void KvDaemon::drainCommand(bool fromSpoolError)
{
    dprintfx(0, 0x200, "@@@ DrainSchedd\n");
    dprintfx(D_ALWAYS, 0, "DRAIN_COMMAND: Schedd is draining.\n");
    // On the main scale-across cluster the scale-across steps that still
    // wait leave the local clusters: each cluster is told they are
    // removed, and the step keeps no cluster. The steps are taken from the
    // tree under its lock and then locked one at a time with the tree
    // lock released: a thread that holds a step's lock may wait for the
    // tree, so the tree is never held while a step's lock is awaited.
    KwCluster* here = KwConfig::this_cluster;
    if (here != nullptr && here->isScaleAcrossMain()) {
        static const char* const fn = "void KvDaemon::drainCommand(bool)";
        for (ScheddStep* ss : referencedSteps(fn)) {
            ss->Lock(fn);
            KvStep* st = ss->step();
            StepVars* v = st->stepVars();
            if (v != nullptr && (v->flags & StepVars::SCALE_ACROSS) && !busy_or_ended(st->state())) {
                dprintfx(D_SCHEDD, 0, "Remove scale-across step %s from all local clusters.\n", st->id().chars());
                withdrawFromClusters(ss);
            }
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
    }
    // Whether the drain came from a spool error is known before the state
    // says drained: whoever sees the state (the recovery that resumes only
    // a drain of its own) reads the matching flag.
    dprintfx(D_ALWAYS, 0, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : %s\n", fromSpoolError ? "false" : "true");
    scheddDrainedBeforeSpoolError.store(!fromSpoolError);
    scheddState.store(scheddIsIdle() ? 1 : 2);
    contextTimer.wakeup();
}

void KvDaemon::flushCommand()
{
    dprintfx(0, 0x200, "@@@ FlushSchedd\n");
    dprintfx(D_SCHEDD, 0, "FLUSH_COMMAND: Schedd is flushing.\n");
    scheddState.store(scheddIsIdle() ? 3 : 4);
    contextTimer.wakeup();
}

void KvDaemon::resumeCommand()
{
    dprintfx(D_ALWAYS, 0, "RESUME_COMMAND: Schedd is resuming..\n");
    dprintfx(0, 0x200, "@@@ ResumeSchedd\n");
    scheddDrainedBeforeSpoolError.store(false);
    scheddState.store(0);
    contextTimer.wakeup();
}

void KvDaemon::queueVacateOrder(ScheddStep* ss)
{
    static const char* const fn = "void KvDaemon::queueVacateOrder(ScheddStep*)";
    KvDaemon* d = theKvDaemon;
    if (d == nullptr || ss == nullptr) return;
    ss->ShareLock(fn);
    KvStep* st = ss->step();
    int n = st ? st->machineCount() : 0;
    for (int i = 0; i < n; i++) {
        KwMachine* m = ss->machineList(i);
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "REJECT_PROC: %s unable to queue vacate order to %s.\n", ss->id().chars(), "");
            continue;
        }
        StartdVacateOutboundTransaction* t = new StartdVacateOutboundTransaction(ss, i, d);
        MachineQueue* q = d->startdQueueFor(m->name);
        if (q == nullptr || !q->enQueue(t, m))
            dprintfx(D_ALWAYS, 0, "REJECT_PROC: %s unable to queue vacate order to %s.\n", ss->id().chars(),
                     m->name.chars());
    }
    ss->UnLock(fn);
}

void KvDaemon::purgeCommand(const char* host)
{
    Machine* found = Machine::find_machine(host);
    if (found == nullptr) {
        dprintfx(D_ALWAYS, 0, "PURGE: Machine %s not known. Purge complete.\n", host);
        return;
    }
    if (KwMachine* km = dynamic_cast<KwMachine*>(found)) km->cancelTransactions();
    // Orders still queued to that machine's execution daemon go too.
    {
        std::lock_guard<std::mutex> g(startdMutex);
        auto it = startdQueues.find(found->name.chars());
        if (it != startdQueues.end()) it->second->purgeAll();
    }
    // Every step filed on the machine is vacated on all of its machines.
    // The filed steps are gathered under the machine's lock and their
    // orders queued after it, under each step's own lock.
    static const char* const fn = "void KvDaemon::purgeCommand(char*)";
    std::vector<ScheddStep*> filed;
    if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(found))
        sm->scanQueuedSteps([&filed](ScheddStep* ss) {
            // A step filed there twice is vacated once.
            if (std::find(filed.begin(), filed.end(), ss) != filed.end()) return;
            ss->get_stepRef(fn);
            filed.push_back(ss);
        });
    for (ScheddStep* ss : filed) {
        queueVacateOrder(ss);
        ss->rel_stepRef(fn);
    }
    dprintfx(D_ALWAYS, 0, "PURGE: All transactions to machine %s are purged.\n", host);
    found->rel_ref("void KvDaemon::purgeCommand(char*)");
}

void KvDaemon::queueLocalCommand(OutboundTransAction* t)
{
    std::lock_guard<std::mutex> g(localQueueMutex);
    if (localQueue == nullptr) localQueue = new MachineQueue(hostName());
    Machine* self = Machine::get_machine(hostName());
    localQueue->enQueue(t, self);
    if (self) self->rel_ref("void KvDaemon::queueLocalCommand(OutboundTransAction*)");
}

int KvDaemon::controlCommand(KwStream& s)
{
    static const char* const fn = "int KvDaemon::controlCommand(KwStream&)";
    dprintfx(0, 0x200, "@@@ Purge\n");
    s.decode();
    CtlParms* record = new CtlParms(0);
    record->get_ref(fn);
    Element* slot = record;
    if (!Element::route_decode(s, slot) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "PURGE: Cannot receive cmd parameters from kwctl.\n");
        record->rel_ref(fn);
        return 0;
    }
    s.encode();
    int one = 1;
    int ok = s.route(one);
    if (ok) ok = s.endofrecord(TRUE);
    const Identity& who = s.identity();
    if (!who.valid() || who.userName()[0] == '\0' || !who.isAdministrator()) {
        dprintfx(D_ALWAYS, 0, "PURGE: Only KW admin is permitted to issue control commands.\n");
        dprintfx(D_ALWAYS, 0, "PURGE: Refused for %s (the request names \"%s\", uid %d).\n",
                 who.valid() ? who.getIdentity() : "a sender without an authenticated identity",
                 record->senderName.chars(), record->senderUid);
    } else if (record->hostList.size() == 0) {
        dprintfx(D_ALWAYS, 0, "PURGE: No host specified.\n");
    } else {
        for (int i = 0; i < record->hostList.size(); i++) {
            dprintfx(D_ALWAYS, 0, "PURGE: Purging machine %s.\n", record->hostList[i].chars());
            purgeCommand(record->hostList[i].chars());
        }
    }
    record->rel_ref(fn);
    return ok;
}
