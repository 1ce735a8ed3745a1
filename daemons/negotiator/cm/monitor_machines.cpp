/*
 * Runs the periodic pass that finds silent machines and tells job queue daemons about the steps on
 * them. The pass gathers suspects under shared locks, tests them again under exclusive ones,
 * handles the machine-down list left by the previous pass, and only then adds the new candidates,
 * which are therefore judged in the next pass. Notices go out last, and those that cannot be
 * delivered are kept for a later pass. Machines and steps are held by reference, because their
 * locks are dropped between these stages.
 */
#include "cm/monitor_machines.h"

#include <algorithm>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "trans/machine_down_command.h"
#include "trans/verify_jobs_outbound_transaction.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "records/machine/machine.h"

namespace {

const char* const kPass = "void cm::monitor_machines(int)";

// The machine lock, shared or exclusive, with the monitor's trace lines.
void lock_shared(cmMachine* m)
{
    dprintfx(D_LOCKING, 0, " LOCK: Requested shared lock for cm_machine for machine %s in cm::monitor_machines\n",
             m->name.chars());
    m->cmLock.pr();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired shared lock for cm_machine for machine %s in cm::monitor_machines\n",
             m->name.chars());
}

void unlock_shared(cmMachine* m)
{
    m->cmLock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released shared lock for cm_machine for machine %s in cm::monitor_machines\n\n",
             m->name.chars());
}

// Machines referenced for one pass, given back at its end.
struct MachineRefs {
    std::vector<cmMachine*> machines;
    MachineRefs() = default;
    MachineRefs(const MachineRefs&) = delete;
    MachineRefs& operator=(const MachineRefs&) = delete;
    // Releasing in the destructor covers each way out of the pass, including the early return when
    // there is nothing to do.
    ~MachineRefs() { cm::release_machines(machines, kPass); }
};

void lock_exclusive(cmMachine* m)
{
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for cm_machine for machine %s in cm::monitor_machines\n",
             m->name.chars());
    m->cmLock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for cm_machine for machine %s in cm::monitor_machines\n",
             m->name.chars());
}

void unlock_exclusive(cmMachine* m)
{
    m->cmLock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in cm::monitor_machines\n",
             m->name.chars());
}

int is_running(cmStep* s)
{
    // Takes no lock itself: the callers hold the step's read lock around the call.
    int st = s->state();
    return st == Step::RUNNING || st == Step::VACATE_PENDING;
}

void collect_all(cmStep* s, void* a, void*)
{
    // The reference lets the step be used after the scan has ended; RunningStepIndex::build()
    // gives it back when it is done with the step.
    s->get_ref(kPass);
    static_cast<std::vector<cmStep*>*>(a)->push_back(s);
}

// The machine of the step's job queue daemon (referenced), or null.
cmMachine* schedd_of(cmStep* s)
{
    cm* d = cm::thecm;
    // The caller must give a machine returned here back with rel_ref, even if it only wants the
    // name.
    return d ? d->scheddMachine(s) : nullptr;
}

// Takes and drops the machine's shared lock itself, so it is called while the caller holds no
// machine lock. The answer describes the moment of the call only.
int schedd_is_up(cmMachine* m)
{
    lock_shared(m);
    int up = m->scheddUp();
    unlock_shared(m);
    return up;
}

string joined(const Vector<string>& names)
{
    string out;
    for (int i = 0; i < names.size(); i++) {
        if (i > 0)
            out += ",";
        out += names[i];
    }
    return out;
}

// Queues the notice to the step's job queue daemon when it is up; 1 when
// queued.
int send_notice(cmStep* s, const Vector<string>& names)
{
    cmMachine* schedd = schedd_of(s);
    // No known daemon machine and a daemon that is down both answer 0, so the caller keeps the
    // notice in either case.
    if (schedd == nullptr)
        return 0;
    int up = schedd_is_up(schedd);
    if (up) {
        schedd->enqueueToSchedd(new MachineDownCommand(s, names));
        dprintfx(D_FULLDEBUG, 0, "Queued command MachineMayBeDown for step %s to %s\n", s->id().chars(),
                 schedd->name.chars());
    }
    schedd->rel_ref(kPass);
    return up;
}

int dispatch_time_of(cmStep* s)
{
    s->stepLock.pr();
    int t = s->dispatchTime;
    s->stepLock.v();
    return t;
}

}  // namespace

// ---------------------------------------------------------------- timer

MonitorMachines::~MonitorMachines()
{
    // The wait belongs in this destructor, not in the base class's: IntervalAction is virtual, and
    // a run still under way needs this object whole.
    update_interval(0);
    wait_till_inactive();
}

void MonitorMachines::IntervalAction()
{
    dprintfx(0, D_PERF_HI, "MonitorMachines::IntervalAction: Entered\n");
    // The timer counts in milliseconds and the pass in seconds: 300000 becomes 300.
    if (cm::thecm != nullptr)
        cm::thecm->monitor_machines(interval.load() / 1000);
    dprintfx(0, D_PERF_HI, "MonitorMachines::IntervalAction: Exiting\n");
}

// ---------------------------------------------------------------- kept notices

MachineDownNotices::~MachineDownNotices()
{
    for (Notice& n : notices)
        n.step->rel_ref("MachineDownNotices");
}

void MachineDownNotices::keep(cmStep* s, const Vector<string>& names)
{
    // Read before the mutex is taken, so that the step's lock is not requested while the mutex is
    // held.
    int when = dispatch_time_of(s);
    std::lock_guard<std::mutex> g(lock);
    for (Notice& n : notices) {
        if (n.step != s)
            continue;
        // Merges the names without duplicates: a kept notice for a and b that is given b and c
        // ends up naming a, b and c. The existing entry already holds a reference on the step, so
        // no second one is taken.
        for (int i = 0; i < names.size(); i++) {
            int found = 0;
            for (int j = 0; j < n.names.size() && !found; j++)
                found = strcmpx(n.names[j].chars(), names[i].chars()) == 0;
            if (!found)
                n.names.insert(names[i]);
        }
        return;
    }
    s->get_ref("MachineDownNotices");
    notices.push_back(Notice{s, when, names});
}

std::vector<MachineDownNotices::Notice> MachineDownNotices::takeAll()
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<Notice> out;
    // The swap leaves the member list empty, so the caller can walk the result and call keep() for
    // some of its entries at the same time.
    out.swap(notices);
    return out;
}

int MachineDownNotices::size()
{
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(notices.size());
}

// ---------------------------------------------------------------- running steps

RunningStepIndex::~RunningStepIndex()
{
    // There is one reference for each entry, not for each step: a step listed on three machines is
    // released three times, matching the get_ref calls in build().
    for (auto& e : steps)
        for (cmStep* s : e.second)
            s->rel_ref(kPass);
}

// Adds to the index without clearing it, so an object is built once; the pass makes a second index
// when it needs fresh data. Without a daemon object the index stays empty.
void RunningStepIndex::build()
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    std::vector<cmStep*> all;
    // The scan only collects; the step locks are taken one at a time after it has ended.
    d->global_steppath.scan(&collect_all, &all, nullptr);
    for (cmStep* s : all) {
        s->stepLock.pr();
        if (is_running(s)) {
            Vector<cmMachine*> machines(0, 5);
            Vector<int> tasks(0, 5);
            s->machineTasks(machines, tasks);
            for (int i = 0; i < machines.size(); i++) {
                // Comparing with the last entry is enough, because one step is finished before the
                // next begins: nodes on machines A, B and A give A a single entry.
                std::vector<cmStep*>& on = steps[machines[i]];
                // A machine that carries several nodes of the step lists it once.
                if (on.empty() || on.back() != s) {
                    s->get_ref(kPass);
                    on.push_back(s);
                }
            }
        }
        s->stepLock.v();
        s->rel_ref(kPass);
    }
}

const std::vector<cmStep*>& RunningStepIndex::of(cmMachine* m) const
{
    // A static empty vector gives machines without steps something lasting to refer to, and find()
    // avoids adding an entry for them.
    static const std::vector<cmStep*> none;
    auto it = steps.find(m);
    return it == steps.end() ? none : it->second;
}

// ---------------------------------------------------------------- the pass

void cm::monitor_machines(int interval)
{
    const int now = Timer::now();
    dprintfx(D_FULLDEBUG, 0, "Entering Monitor Machines interval - %d secs \n", interval);

    std::vector<cmMachine*> suspects;
    std::vector<cmMachine*> candidates;
    std::vector<cmStep*> notify;
    // Steps running before the walk: whether a machine that never reported
    // carries any (the walk holds machine locks, so no step lock is taken
    // inside it).
    RunningStepIndex before;
    before.build();

    // The current machines, referenced; no machine lock is waited for
    // under MachineSync.
    MachineRefs walk;
    walk.machines = machine_snapshot(1, kPass);
    for (cmMachine* m : walk.machines) {
        lock_shared(m);
        // Copied so that the need for the exclusive lock can be decided after the shared one is
        // released.
        int flags = m->stateFlags;
        if (flags & (cmMachine::CONNECTED | cmMachine::STARTD_UP)) {
            dprintfx(D_FULLDEBUG, 0, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n",
                     m->name.chars(), now - m->timeStamp, interval);
            // The comparison is strict: with an interval of 300, an age of 300 seconds still
            // passes and 301 makes the machine a suspect.
            if (now - m->timeStamp > interval)
                suspects.push_back(m);
        }
        if (m->timeStamp == 0 && before.has(m)) {
            dprintfx(D_ALWAYS, 0, "cm_machine %s is never up, but jobs are running in that machine\n",
                     m->name.chars());
            suspects.push_back(m);
        }
        unlock_shared(m);
        // Job verification. The flag word is written under the exclusive
        // lock only, as everywhere else.
        if (flags & (cmMachine::VERIFY_REQUESTED | cmMachine::INITIATORS_UNACCOUNTED)) {
            lock_exclusive(m);
            // The flags are read afresh, since they may have changed between the two locks. While
            // initiators stay unaccounted for, one pass sets the request flag, the next sends the
            // request and clears it, and the one after sets it again.
            if (m->stateFlags & cmMachine::VERIFY_REQUESTED) {
                dprintfx(D_FULLDEBUG, 0, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", m->name.chars());
                m->enqueueToStartd(new VerifyJobsOutboundTransaction());
                m->stateFlags &= ~cmMachine::VERIFY_REQUESTED;
            } else if (m->stateFlags & cmMachine::INITIATORS_UNACCOUNTED) {
                m->stateFlags |= cmMachine::VERIFY_REQUESTED;
            }
            unlock_exclusive(m);
        }
    }

    // Machines listed by an earlier pass and kept notices need work even when this walk found no
    // suspect, so all three must be empty to stop here.
    if (suspects.empty() && machine_down_list.count == 0 && machineDownNotices.size() == 0)
        return;

    queues_lock("monitor_machines");
    // Built anew under the queues lock, because steps may have started or ended since the first
    // index was made.
    RunningStepIndex running;
    running.build();
    std::vector<cmMachine*> serverpathChanges;

    // Suspects, tested again under the exclusive lock with the same time.
    for (cmMachine* m : suspects) {
        lock_exclusive(m);
        // A machine that has reported since the walk has a recent, non-zero time stamp, matches
        // neither branch and is left alone.
        if ((m->stateFlags & (cmMachine::CONNECTED | cmMachine::STARTD_UP)) && now - m->timeStamp > interval) {
            // Only a machine with running steps becomes a candidate; another silent machine is
            // declared down without being listed, as there is no step to give notice of.
            if (m->startdUp() && running.has(m)) {
                candidates.push_back(m);
                dprintfx(D_ALWAYS, 0, "cm_machine %s added to machine-down-candidate list\n", m->name.chars());
            }
            dprintfx(D_ALWAYS, 0, "cm_machine %s down\n", m->name.chars());
            if (m->machine_down(now)) {
                // Held until the server path update at the end of the pass, which waits until the
                // queues lock is released.
                m->get_ref(kPass);
                serverpathChanges.push_back(m);
            }
        } else if (m->timeStamp == 0) {
            candidates.push_back(m);
            dprintfx(D_ALWAYS, 0,
                     "cm_machine %s added tomachine-down-candidate list because there is nostartd update\n",
                     m->name.chars());
        }
        unlock_exclusive(m);
    }

    // The machine-down list as it stood before this pass. The job queue
    // daemons of their steps are looked up first: no other machine lock
    // is held while one machine's is.
    std::vector<cmMachine*> listed;
    UiList<cmMachine>::cursor_t lc = nullptr;
    // Copied first, because the loop that handles these machines removes them from the list as it
    // goes.
    while (cmMachine* m = machine_down_list.next(lc))
        listed.push_back(m);
    std::map<cmStep*, int> scheddUp;
    for (cmMachine* m : listed)
        for (cmStep* s : running.of(m))
            if (scheddUp.find(s) == scheddUp.end()) {
                cmMachine* schedd = schedd_of(s);
                scheddUp[s] = schedd != nullptr && schedd_is_up(schedd);
                if (schedd)
                    schedd->rel_ref(kPass);
            }
    std::map<cmStep*, Vector<string>> downNames;
    for (cmMachine* m : listed) {
        lock_exclusive(m);
        UiList<cmMachine>::cursor_t dc = nullptr;
        // Removed whether or not the machine came back. One whose execution daemon is up again
        // thus leaves the list with no count and no notice.
        machine_down_list.delete_elem(m, dc);
        if (!m->startdUp()) {
            m->down_count++;
            dprintfx(D_ALWAYS, 0, "cm_machine %s down count is now %d\n", m->name.chars(), m->down_count);
            for (cmStep* s : running.of(m)) {
                dprintfx(D_ALWAYS, 0, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().chars(), s->mode);
                // Names gather per step over all the listed machines, so a step on two dead
                // machines gets one notice naming both.
                Vector<string>& names = downNames[s];
                names.insert(m->name);
                if (scheddUp[s])
                    m->stateFlags |= cmMachine::VERIFY_ON_RETURN;
                // The size is 1 only right after the first name went in, which puts the step in
                // notify once however many machines follow.
                if (names.size() == 1)
                    notify.push_back(s);
            }
        }
        unlock_exclusive(m);
    }

    for (cmMachine* m : candidates) {
        UiList<cmMachine>::cursor_t fc = nullptr;
        int found = 0;
        while (cmMachine* e = machine_down_list.next(fc))
            if (e == m)
                found = 1;
        dprintfx(D_ALWAYS, 0, "cm_machine %s is to be added to machine_down_list, found %d\n", m->name.chars(),
                 found);
        // The search keeps the list free of duplicates, even if candidates names a machine twice.
        if (!found)
            machine_down_list.insert_last(m);
    }

    // Notices kept from earlier passes: sent once the daemon is up again,
    // dropped when the step no longer runs as it did then.
    for (MachineDownNotices::Notice& n : machineDownNotices.takeAll()) {
        n.step->stepLock.pr();
        // Running alone is not enough: a step dispatched at 1000, ended and dispatched again at
        // 1600 is running, but the notice concerns its earlier run.
        int still = is_running(n.step) && n.step->dispatchTime == n.dispatchTime;
        n.step->stepLock.v();
        if (!still)
            dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 41,
                     "%1$s: The kept machine-down notice for step %2$s (%3$s) is dropped: the step no longer runs as it did then.\n",
                     dprintf_command(), n.step->id().chars(), joined(n.names).chars());
        else if (!send_notice(n.step, n.names))
            machineDownNotices.keep(n.step, n.names);
        // Gives back the reference that came with the notice. If the notice was kept again, keep()
        // has already taken a new one, so the step stays referenced throughout.
        n.step->rel_ref("MachineDownNotices");
    }

    // These pointers stay valid through the references in the running index, which lasts until the
    // function returns.
    for (cmStep* s : notify) {
        Vector<string>& names = downNames[s];
        if (!send_notice(s, names)) {
            // Looked up again only for the host name in the log; an unknown machine gives an empty
            // name and the notice is kept all the same.
            cmMachine* schedd = schedd_of(s);
            keep_notice_while_down(machineDownNotices, s, schedd ? schedd->name.chars() : "", names);
            if (schedd)
                schedd->rel_ref(kPass);
        }
        names.clear();
    }

    queues_unlock("monitor_machines");
    for (cmMachine* m : serverpathChanges) {
        m->do_update_serverpath();
        m->rel_ref(kPass);
    }
}

void keep_notice_while_down(MachineDownNotices& kept, cmStep* s, const char* scheddHost, const Vector<string>& names)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 40,
             "%1$s: The job queue daemon on %2$s of step %3$s is down; the notice that %4$s may be down is kept until it is up again.\n",
             dprintf_command(), scheddHost, s->id().chars(), joined(names).chars());
    kept.keep(s, names);
}
