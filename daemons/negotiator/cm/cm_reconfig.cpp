// Reconfiguration: the reread configuration brought into the running
// daemon, and the rescan of the work a raised limit frees.
#include "cm/cm.h"

#include <strings.h>

#include <string>
#include <vector>

#include "fairshare/cm_fair_share.h"
#include "foundation/concurrency/timer.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/objects/context.h"
#include "kwapi/config/config_stanza.h"
#include "kwapi/config/config_store.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/local_cm_notice_transaction.h"
#include "scheduler/dstg_sched_helper.h"

namespace {

const char* const kFn = "void cm::reconfig()";
const int USER_STANZA = 9;
const int GROUP_STANZA = 5;
const int CLASS_STANZA = 2;
const int CLASS_USER_STANZA = 143;

// A reread that made this cluster a local cluster of a scale-across set
// tells the main cluster's central manager with a reset notice, one that
// ended that role with a shutdown notice naming the cluster as it was.
void noticeScaleAcrossRole(bool nowLocal, const string& oldName)
{
    KwMCluster* main = KwMCluster::getMainCluster();
    if (main == nullptr)
        return;
    if (nowLocal)
        main->queueCM(new LocalCMResetOutboundTransaction());
    else
        main->queueCM(new LocalCMShutdownOutboundTransaction(nullptr, oldName));
    main->rel_ref("void cm::reconfig()");
}

// The named stanza of the kind, else the kind's "default" one, referenced.
// The layer has built-in defaults for those, so null is not expected: it
// is logged and the caller leaves the record's limits as they are (a
// reread never ends the negotiator).
ConfigStanza* stanza_of(const char* name, int kind, const char* missing)
{
    ConfigStanza* st = KwConfig::get_stanza(name, kind);
    if (st == nullptr)
        dprintfx(D_ALWAYS, 0, "%s", missing);
    return st;
}

void restamp_queued(const std::map<std::string, AuxClassRec*>& records)
{
    for (const auto& e : records) {
        // A copy: restamping changes no queue, but the scan must not depend
        // on that.
        std::vector<cmStep*> steps = e.second->queued();
        for (cmStep* s : steps)
            cm::set_rescan_on(s, nullptr, nullptr);
    }
}

void machine_lock(cmMachine* m)
{
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for cm_machine for machine %s in cm::reconfig\n", m->name.chars());
    m->cmLock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for cm_machine for machine %s in cm::reconfig\n", m->name.chars());
}

void machine_unlock(cmMachine* m)
{
    m->cmLock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in cm::reconfig\n\n", m->name.chars());
}

}  // namespace

int cm::limit_frees_work(int oldLimit, int newLimit, int current)
{
    return oldLimit >= 0 && newLimit != oldLimit && (newLimit < 0 || newLimit > current);
}

void cm::reconfig()
{
    // The files are read again under the configuration write lock: a cycle
    // holding the read lock never sees the store change under it. Nothing
    // the reread takes waits for that lock (the store's own lock, then
    // MachineSync for the machines' configuration marks).
    configWriteLock(kFn);
    // The data-staging mode in force until the files are read again.
    const std::string oldDstgMode = ConfigStore::instance().get_string("DSTG_MODE");
    readConfiguration(0);
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in cm::reconfig\n");
    serverpathLock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in cm::reconfig\n");
    queues_lock("cm::reconfig");

    // The usage gathered under the old settings decays under them.
    if (FairShare::isOn && fairShareTable)
        fairShareTable->update_ALL("void cm::reconfig()");
    const int wasLocal = scaleAcrossRole() == SCALE_ACROSS_LOCAL;
    string localName;
    if (wasLocal && KwConfig::this_cluster != nullptr) {
        if (KwMCluster* self = KwConfig::this_cluster->getMCluster()) {
            localName = self->name;
            self->rel_ref("void cm::reconfig()");
        }
    }

    dprintfx(D_ALWAYS, 0, "Re reading config file\n");
    init_params();
    FairShare::readConfiguration();

    // The set may name other central managers now.
    KwMCluster::requestRemoteCMContacts();
    const int role = scaleAcrossRole();
    if (role != SCALE_ACROSS_MAIN && (role == SCALE_ACROSS_LOCAL) != wasLocal)
        noticeScaleAcrossRole(role == SCALE_ACROSS_LOCAL, localName);
    if (FairShare::isOn)
        refreshFairShareFigures("cm::reconfig");
    serverpathLock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in cm::reconfig\n\n");

    reconfigUsers();
    reconfigGroups();
    reread_classes();
    std::vector<cmMachine*> serverpathChanges;
    reconfigMachines(serverpathChanges);

    // The API scheduler's assigned steps are filed again and looked at anew.
    if (apiScheduler) {
        SimpleVector<Context*> assigned(0, 5);
        assignedQueue.scan(&insert_context, &assigned, nullptr);
        for (int i = 0; i < assigned.size(); i++) {
            cmStep* s = static_cast<cmStep*>(assigned[i]);
            s->writeLock(kFn);
            dequeue_step(s);
            enqueue_step(s);
            s->step_stamp = stepStamp();
            if (s->class_rec != nullptr)
                s->class_rec->flags |= ClassRec::CLASS_RESCAN;
            s->unlock(kFn);
            s->rel_ref(kFn);
        }
    }
    // The SYSPRIO evaluated under the old settings is forgotten; the
    // rebalance, woken by init_params when it runs at all, evaluates it
    // again under the new ones and re-files the steps whose value changed.
    resetStepSysprios();

    std::string dstgMode = ConfigStore::instance().get_string("DSTG_MODE");
    if (strcasecmp(oldDstgMode.c_str(), "JIT") == 0 && strcasecmp(dstgMode.c_str(), "AT_SUBMIT") == 0)
    {
        DstgSchedHelper* h = DstgSchedHelper::instance();
        dprintfx(D_FULLDEBUG, 0, "DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = %d\n",
                 h->countOfSchedWindows());
        h->removeAllSchedWindows();
    }

    queues_unlock("cm::reconfig");
    for (cmMachine* m : serverpathChanges)
        m->do_update_serverpath();
    release_machines(serverpathChanges, kFn);
    configUnlock(kFn);
    dprintfx(D_ALWAYS, 0, "%s: reconfiguration done: Min_CM_cycle_delay = %d, Max_CM_cycle_delay = %d.\n",
             dprintf_command(), Min_CM_cycle_delay.load(), Max_CM_cycle_delay.load());
}

void cm::resetStepSysprios()
{
    // The steps are gathered, referenced, under the index's read lock and
    // locked one by one after it: no step lock is taken under it.
    std::vector<cmStep*> steps;
    BTreeManager<cmStep, char>::Path p(0, 5);
    traced_read_lock(global_steppath.lock, kFn, "global_steppath");
    for (cmStep* s = static_cast<cmStep*>(global_steppath.path.locate_first(p)); s != nullptr;
         s = static_cast<cmStep*>(global_steppath.path.locate_next(p))) {
        s->get_ref(kFn);
        steps.push_back(s);
    }
    traced_release(global_steppath.lock, kFn, "global_steppath");
    for (cmStep* s : steps) {
        s->writeLock(kFn);
        s->resetSysprio();
        s->unlock(kFn);
        s->rel_ref(kFn);
    }
    // The class-user queues order by sysprio, changed in place above; the
    // class-group queues order by q_sysprio, which stays.
    for (auto& e : UserList)
        for (auto& c : e.second->uclasses)
            c.second->reorder();
}

void cm::reconfigUsers()
{
    for (auto& e : UserList) {
        UserRec* u = e.second;
        const int oldRunning = u->max_steps_running;
        ConfigStanza* st = stanza_of(u->name, USER_STANZA, "cm::reconfig: User stanza is NULL.\n");
        if (st == nullptr)
            continue;
        u->max_steps_running = st->int_value("max_steps_running", -1);
        u->max_steps_queued = st->int_value("max_steps_queued", -1);
        u->max_steps_idle = st->int_value("max_steps_idle", -1);
        dprintfx(D_FULLDEBUG, 0,
                 "reconfig:: UserRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
                 "max_total_tasks=%d\n",
                 u->name, u->max_steps_queued, u->max_steps_idle, u->max_steps_running,
                 st->int_value("max_total_tasks", -1));
        u->max_reservations = st->int_value("max_reservations", -1);
        dprintfx(0, D_RESERVATION_HI, "RES: cm::reconfig: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
                 u->name, u->max_reservations, u->cur_total_reservations);
        u->max_reservation_duration = st->int_value("max_reservation_duration", -1);
        dprintfx(0, D_RESERVATION_HI, "RES: cm::reconfig: UserRec %s, max_reservation_duration = %d\n", u->name,
                 u->max_reservation_duration);
        u->max_reservation_expiration = st->int_value("max_reservation_expiration", -1);
        dprintfx(0, D_RESERVATION_HI, "RES: cm::reconfig: UserRec %s, max_reservation_expiration = %d\n", u->name,
                 u->max_reservation_expiration);
        u->fair_shares = st->int_value("fair_shares", 0);
        if (FairShare::isOn)
            dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: cm::reconfig: UserRec %s, fair_shares = %d\n", u->name,
                     u->fair_shares);

        for (auto& c : u->uclasses) {
            AuxClassRec* a = c.second;
            ConfigStanza* cst = stanza_of(a->className(), CLASS_STANZA, "cm::reconfig: Class stanza is NULL.\n");
            if (cst == nullptr)
                continue;
            ConfigStanza* sub = cst->get_substanza(u->name, CLASS_USER_STANZA);
            if (sub == nullptr) {
                dprintfx(D_ALWAYS, 0, "cm::reconfig: User substanza is NULL.\n");
                cst->rel_ref(kFn);
                continue;
            }
            a->readLimits(sub);
            dprintfx(D_FULLDEBUG, 0,
                     "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, max_steps_idle=%d, "
                     "max_steps_running=%d, max_total_tasks=%d\n",
                     u->name, a->className(), a->max_steps_queued, a->max_steps_idle,
                     sub->int_value("max_steps_running", -1), sub->int_value("max_total_tasks", -1));
            sub->rel_ref(kFn);
            cst->rel_ref(kFn);
            if (a->at_max_queued)
                a->check_maxqueued();
        }

        if (limit_frees_work(oldRunning, u->max_steps_running, u->running_steps)) {
            dprintfx(D_NEGOTIATE, 0, "Rescanning all steps for user %s\n", u->name);
            restamp_queued(u->uclasses);
        }
        if (u->flags & UserRec::USER_FULL)
            u->check_maxqueued_user();
        st->rel_ref(kFn);
    }
}

void cm::reconfigGroups()
{
    for (auto& e : GroupList) {
        GroupRec* g = e.second;
        const int oldRunning = g->max_steps_running;
        ConfigStanza* st = stanza_of(g->name, GROUP_STANZA, "cm::reconfig: Group stanza is NULL.\n");
        if (st == nullptr)
            continue;
        GroupLimits l = GroupRec::limitsOf(st);
        g->max_steps_running = l.maxjobs;
        g->max_steps_queued = l.maxqueued;
        g->max_steps_idle = l.maxidle;
        g->max_total_tasks = l.max_total_tasks;
        dprintfx(D_FULLDEBUG, 0,
                 "reconfig:: GroupRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
                 "max_total_tasks=%d\n",
                 g->name, g->max_steps_queued, g->max_steps_idle, g->max_steps_running, g->max_total_tasks);
        g->max_reservations = l.max_reservations;
        dprintfx(0, D_RESERVATION_HI, "RES: cm::reconfig: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
                 g->name, g->max_reservations, g->cur_total_reservations);
        g->max_reservation_duration = l.max_reservation_duration;
        dprintfx(0, D_RESERVATION_HI, "RES: cm::reconfig: GroupRec %s, max_reservation_duration = %d\n", g->name,
                 g->max_reservation_duration);
        g->max_reservation_expiration = l.max_reservation_expiration;
        dprintfx(0, D_RESERVATION_HI, "RES: cm::reconfig: GroupRec %s, get_max_reservation_expiration = %d\n",
                 g->name, g->max_reservation_expiration);
        g->fair_shares = l.fair_shares;
        if (FairShare::isOn)
            dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: cm::reconfig: GroupRec %s, fair_shares = %d\n", g->name,
                     g->fair_shares);
        if (limit_frees_work(oldRunning, g->max_steps_running, g->running_steps)) {
            dprintfx(D_NEGOTIATE, 0, "Rescanning all steps for group %s\n", g->name);
            restamp_queued(g->gclasses);
        }
        if (g->flags & GroupRec::GROUP_FULL)
            g->check_maxqueued_group();
        st->rel_ref(kFn);
    }
}

void cm::reconfigMachines(std::vector<cmMachine*>& serverpathChanges)
{
    const int authenticate = ConfigStore::instance().get_bool("MACHINE_AUTHENTICATE", 0);
    std::vector<cmMachine*> toMarkDown;
    std::vector<cmMachine*> fencedDaemons;
    // Every machine of the registry, current or not; none is locked while
    // MachineSync is held.
    std::vector<cmMachine*> machines = machine_snapshot(0, kFn);
    for (cmMachine* m : machines) {
        machine_lock(m);
        if (authenticate && (m->stateFlags & cmMachine::HEARD_FROM) && !m->isCurrent()) {
            m->stateFlags &= ~cmMachine::HEARD_FROM;
            toMarkDown.push_back(m);
        }
        m->applyConfiguredFence();
        if (m->fenced)
            fencedDaemons.push_back(m);
        const int oldMax = m->workingMaxJobsScheduled;
        const int mirror = (m->stateFlags & cmMachine::MASTER_NODE_EXCLUSIVE) != 0;
        if (mirror != (m->master_node_exclusive != 0)) {
            for (auto& r : m->runclasses) {
                r.second.run_stamp = 0;
                r.second.defer_stamp = 0;
                r.second.flags &= ~2;
            }
        }
        m->copyConfiguredSettings();
        const int scheduled = m->steps_scheduled;
        string host = m->name;
        machine_unlock(m);
        // The job queue daemon's steps are restamped without its lock: a
        // step lock is never taken under a machine lock.
        if (limit_frees_work(oldMax, m->workingMaxJobsScheduled, scheduled)) {
            dprintfx(D_NEGOTIATE, 0, "Rescanning all steps for schedd %s\n", host.chars());
            std::vector<cmStep*> steps = steps_of_schedd(host.chars());
            for (cmStep* s : steps) {
                set_rescan_on(s, nullptr, nullptr);
                s->rel_ref(kFn);
            }
        }
    }
    for (cmMachine* m : toMarkDown) {
        machine_lock(m);
        if (m->machine_down(Timer::now())) {
            m->get_ref(kFn);
            serverpathChanges.push_back(m);
        }
        machine_unlock(m);
    }
    for (cmMachine* m : fencedDaemons) {
        machine_lock(m);
        if (m->scheddUp())
            m->schedd_down();
        machine_unlock(m);
    }
    release_machines(machines, kFn);
}
