// The master's part in keeping one central manager: the candidates of
// CENTRAL_MANAGER_LIST, the heartbeats between their masters, the take-over
// by an alternate and its retirement, the notices to the other machines
// and to the daemons of this one, and the record file "Vorax_CM".
#include "master/master.h"

#include <cstdio>
#include <ctime>

#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/darvo_error_log.h"
#include "kwapi/trans/machine_queue.h"
#include "records/machine/machine.h"
#include "master/control_command.h"

namespace {
const char* const kSource = "master/Master";
int timeNow() { return static_cast<int>(time(nullptr)); }
const ConfigStore& cfg() { return ConfigStore::instance(); }

// A line of the system error log about this machine's role.
void roleErrorLog(int line, const char* format, const std::string& machine)
{
    // The format must hold exactly one %s, which takes the machine name; a longer result is cut to
    // 1023 characters.
    char text[1024];
    snprintf(text, sizeof text, format, machine.c_str());
    DarvoErrorLog(0xEF583C1Au, kSource, line, "1.0", text);
}
}  // namespace

void (*Master::peerQueueObserver)(const std::string&, OutboundTransAction*) = nullptr;

// ---------------------------------------------------------------- the tick

CMRTimer::~CMRTimer()
{
    // The wait belongs in this destructor, not in the base class: a tick still running uses
    // lastSent, lastCheck and now, which are gone once this part of the object is destroyed.
    update_interval(0);
    wait_till_inactive();
}

void CMRTimer::IntervalAction()
{
    static const char* const fn = "CMRTimer::IntervalAction";
    Master* m = Master::theMaster;
    if (m == nullptr) return;
    now = timeNow();
    dprintfx(D_FULLDEBUG, 0, "Entering %s at %d.\n", fn, now);
    // The write lock is held for the whole tick, so a heartbeat or a local notice, which take the
    // same lock, cannot change the candidates or the state halfway through a check or a take-over.
    m->configWriteLock(fn);
    if (m->cmState == 1) {
        dprintfx(D_FULLDEBUG, 0, "In stand-by state, Last heartbeat check was at %d.\n", lastCheck);
        // lastCheck starts at 0, so the first stand-by tick checks at once. That does no harm
        // because cmr_init stamps every candidate with the current time.
        if (now - lastCheck >= m->cmTimeout) {
            dprintfx(D_FULLDEBUG, 0, "Checking for heartbeat.\n");
            lastCheck = now;
            m->check_on_cm(now);
        }
    }
    // A second test instead of an else: when check_on_cm has just taken over, the new state is
    // seen in the same tick.
    if (m->cmState == 2) {
        dprintfx(D_FULLDEBUG, 0, "In active state, Last heartbeat was sent at %d.\n", lastSent);
        if (now - lastSent >= m->cmHeartbeatInterval) {
            dprintfx(D_FULLDEBUG, 0, "Queuing heartbeats.\n");
            lastSent = now;
            m->send_heartbeats();
        }
    }
    m->configUnlock(fn);
}

// ---------------------------------------------------------------- set-up

void Master::setCmState(int state)
{
    // States: 0 takes no part (the tick does nothing), 1 is a stand-by alternate, 2 is the active
    // central manager. cmr_init picks the first state, enter_CM_state goes from 1 to 2 and
    // exit_CM_state from 2 to 1. cm_retiring reads the time kept here to see how long the state
    // has lasted.
    cmState = state;
    cmStateTime = timeNow();
}

// Rebuilds the role from the configuration. The first name of the list is the primary (flag 0x01,
// state 2); a later match makes this machine an alternate (flag 0x80, state 1) if its negotiator
// validates; any other machine stays in state 0. The role is worked out afresh, so an earlier
// take-over is forgotten here.
void Master::cmr_init()
{
    static const char* const fn = "void Master::cmr_init()";
    setCmState(0);
    cmrActiveIndex = 0;
    cmrOwnIndex = 0;
    std::vector<std::string> cms = cfg().get_list("CENTRAL_MANAGER_LIST");
    primaryCM = cms.empty() ? std::string() : cms[0];
    currentCM = primaryCM.c_str();
    dprintfx(D_ALWAYS, 0, "CentralManager = %s\n", currentCM.chars());
    cmRecordDir = cfg().get_string("LOG").c_str();
    // currentCM has just gone back to the head of the list, so a record written by an earlier
    // changeLastKnownCM would name the wrong machine.
    if (!cmRecordDir.empty()) remove_cm_rec(cmRecordDir.chars());
    cmrFlags = 0;
    isPrimaryCM = 0;
    if (sameMachine(primaryCM, localName)) {
        cmrFlags |= 0x01;
        setCmState(2);
        isPrimaryCM = 1;
        dprintfx(D_FULLDEBUG, 0, "Primary CM machine is %s\n", localName.c_str());
    } else {
        for (size_t i = 1; i < cms.size(); i++)
            if (sameMachine(cms[i], localName)) {
                cmrFlags |= 0x80;
                dprintfx(D_FULLDEBUG, 0, "%s is an alternate CM machine \n", localName.c_str());
                break;
            }
    }
    if (cmrFlags & 0x80) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(Master::CM);
        // The object exists just for this validation: the reference taken here is the one dropped
        // two lines below, and the daemon table is not touched.
        d->get_ref(fn);
        int rc = d->validate();
        d->rel_ref(fn);
        if (rc < 0) {
            dprintfx(D_ALWAYS, 0, "%s is unable to serve as alternate central manager\n", localName.c_str());
            roleErrorLog(__LINE__, "%s is unable to serve as alternate Central Manager", localName);
            mail_to_admin("Vorlane Problem\n", "Machine is unable to serve as an alternate central manager", 5);
            // Without the flag, cm_notify treats this machine like one that is no candidate: it
            // follows whatever name it is told. Its entry stays in cmrList, so the positions still
            // agree with those on the other machines.
            cmrFlags &= ~0x80;
            setCmState(0);
        } else {
            setCmState(1);
        }
    }
    free_cmr_list();
    // Every candidate starts alive and stamped with the same time, which gives each one a full
    // time-out to send its first heartbeat before check_on_cm can call it silent.
    int now = timeNow();
    int own = -1;
    for (size_t i = 0; i < cms.size(); i++) {
        cmrList.push_back({cms[i], now, 1});
        // The first match wins when the list names this machine twice, as it does in cmrIndexOf.
        if (own < 0 && sameMachine(cms[i], localName)) own = static_cast<int>(i);
        dprintfx(D_FULLDEBUG, 0, "Adding machine %s to cmr_list\n", cms[i].c_str());
    }
    cmrCount = static_cast<int>(cmrList.size());
    // On a machine that is no candidate cmrOwnIndex stays 0, the same value as on the primary.
    // Code that must tell them apart looks the local name up, as sendCMnotifications does.
    if (own >= 0) cmrOwnIndex = own;
}

void Master::free_cmr_list()
{
    cmrList.clear();
    cmrCount = 0;
}

int Master::cmrIndexOf(const std::string& machine) const
{
    for (int i = 0; i < static_cast<int>(cmrList.size()); i++)
        if (sameMachine(cmrList[i].name, machine)) return i;
    return -1;
}

void Master::updateCMRentry(int index)
{
    // The index is the candidate now believed active. The fresh time stamp below gives it a whole
    // time-out before the next check can find it silent.
    cmrActiveIndex = index;
    if (index < 0 || index >= static_cast<int>(cmrList.size())) return;
    cmrList[index].alive = 1;
    cmrList[index].lastHeartbeat = timeNow();
}

// ---------------------------------------------------------------- heartbeats

void Master::check_on_cm(int now)
{
    // Times are whole seconds: a heartbeat that arrived late in its second
    // looks a second older than it is, so a candidate is silent only once
    // more than the time-out has passed; with a time-out of a few seconds
    // it would otherwise be given up while its heartbeats still come.
    for (int i = 0; i < cmrOwnIndex && i < static_cast<int>(cmrList.size()); i++)
        if (now - cmrList[i].lastHeartbeat > cmTimeout) cmrList[i].alive = 0;
    // Example with candidates A, B, C on machine C (own index 2, active index 0): A falls silent,
    // 0 + 1 is not 2, so the watch moves to B. If B is silent too at the next check, 1 + 1 equals
    // 2 and C takes over. If B has become active meanwhile, its heartbeats keep C in stand-by.
    if (cmrActiveIndex < 0 || cmrActiveIndex >= cmrOwnIndex || cmrList[cmrActiveIndex].alive) return;
    dprintfx(D_ALWAYS, 0, "NOT receiving heartbeat from central manager %s\n", cmrList[cmrActiveIndex].name.c_str());
    // One step per check: the next candidate is examined at the next one.
    if (cmrActiveIndex + 1 == cmrOwnIndex) enter_CM_state();
    else cmrActiveIndex++;
}

// Heartbeats go down the ranking only. With A, B, C and B active, C alone gets them; when A
// returns, its own heartbeat reaches B and makes B retire. The last candidate has nobody to send
// to.
void Master::send_heartbeats()
{
    for (int i = cmrOwnIndex + 1; i < static_cast<int>(cmrList.size()); i++)
        queueToMaster(cmrList[i].name, new CMheartbeatCommandOut(cmrList[i].name, KW_SOCK_DGRAM), 1);
}

void Master::cm_heartbeat(const string& machine)
{
    static const char* const fn = "void Master::cm_heartbeat(string&)";
    configWriteLock(fn);
    dprintfx(D_FULLDEBUG, 0, "Received heartbeat from machine = %s\n", machine.chars());
    // The sender is found however its name is spelt.
    int i = cmrIndexOf(machine.chars());
    // A sender that is not in the list is ignored.
    if (i >= 0) {
        // The old value is read before it is overwritten, because only the change from silent to
        // alive counts as a return. check_on_cm marks just the candidates ranked above this
        // machine as silent, so a heartbeat from a lower one never gets as far as cm_notify.
        int was = cmrList[i].alive;
        cmrList[i].alive = 1;
        cmrList[i].lastHeartbeat = timeNow();
        if (!was) cm_notify(cmrList[i].name.c_str());
    }
    configUnlock(fn);
}

// ---------------------------------------------------------------- take-over and retirement

void Master::enter_CM_state()
{
    dprintfx(D_ALWAYS, 0, "Alternate central manager %s will become an active central manager\n", localName.c_str());
    roleErrorLog(__LINE__, "Alternate Central Manager %s will become an active Central Manager.", localName);
    // The name is switched first: the new negotiator's own notice is then
    // forwarded with this machine's name, not the silent one's.
    changeLastKnownCM(localName.c_str());
    // The caller holds the configuration write lock, which cm_notify_local also needs. A notice
    // from the new negotiator is therefore handled after cmState has become 2 below.
    startCentralManager();
    updateCMRentry(cmrOwnIndex);
    // The timer ran at the time-out while watching and now runs at the heartbeat interval. The
    // field is in seconds, the timer in milliseconds: 60 gives 60000.
    cmrInterval = cmHeartbeatInterval;
    cmrTimer.update_interval(cmrInterval * 1000);
    // Sent at once, not at the next tick, so that lower candidates whose watch has moved to this
    // machine do not find it silent as well.
    send_heartbeats();
    setCmState(2);
    mail_to_admin(masterMailText(32, "Vorlane Problem\n"), masterMailText(40, "Central manager recovery took place"),
                  20);
    scheddHostTimer.update_interval(5000);
}

// Index is the position of the higher candidate that is active again; it is told of the retirement
// and becomes the one to watch.
void Master::exit_CM_state(int index)
{
    dprintfx(D_ALWAYS, 0, "Alternate central manager %s will return to stand-by state\n", localName.c_str());
    roleErrorLog(__LINE__, "Alternate Central Manager %s will return to stand-by state", localName);
    if (index >= 0 && index < static_cast<int>(cmrList.size())) {
        dprintfx(D_FULLDEBUG, 0, "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
                 cmrList[index].name.c_str());
        // Queued before the negotiator is stopped, since stopCentralManager waits for its end. The
        // receiver may recycle its own negotiator in answer, see cm_retiring.
        queueToMaster(cmrList[index].name, new CMretiringCommandOut());
    }
    setCmState(1);
    updateCMRentry(index);
    stopCentralManager();
    cmrInterval = cmTimeout;
    cmrTimer.update_interval(cmrInterval * 1000);
    mail_to_admin(masterMailText(41, "Vorlane Information\n"),
                  masterMailText(42, "Alternate central manager returned to stand-by state"), 20);
    scheddHostTimer.update_interval(0);
}

void Master::startCentralManager()
{
    static const char* const fn = "void Master::startCentralManager()";
    // The negotiator is validated before the shutdown lock is taken: a
    // communication directory that cannot be used ends the master from
    // inside the validation (mail, log, exit status 1), and that exit takes
    // the shutdown lock itself.
    DaemonProcess* d = daemonAt(Master::CM);
    // Either way this method now holds one reference: daemonAt returns its daemon referenced, and
    // a new one gets its reference here. The release at the end matches both cases.
    bool fresh = d == nullptr;
    if (fresh) {
        d = DaemonProcess::allocateDaemonProcess(Master::CM);
        d->get_ref(fn);
    }
    int rc = d->validate();
    {
        TracedHold s(shuttingDownLock, 0, __PRETTY_FUNCTION__, "shutting_down_lock");
        // Tested under the lock, so a shutdown cannot begin between the test and the start. A
        // validation result of 0 or below starts nothing.
        if (!shuttingDown && rc >= 1) {
            TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
            DaemonProcess*& slot = daemons[Master::CM];
            // The slot may have changed while the validation ran without the list lock. A new
            // daemon is started only if the slot is still empty, and an existing one is
            // reconfigured only if it is still the one validated; otherwise two negotiators could
            // be started.
            if (fresh && slot == nullptr) {
                d->get_ref(fn);   // the slot's
                slot = d;
                d->startDaemonThread();
            } else if (!fresh && slot == d) {
                d->reconfigDaemon();
            }
        }
    }
    d->rel_ref(fn);
}

void Master::stopCentralManager()
{
    DaemonProcess* d = nullptr;
    {
        TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
        d = daemons[Master::CM];
        if (d != nullptr) {
            d->terminateDaemon();
            // Clearing the slot hands its reference to this method, which drops it after the wait.
            daemons[Master::CM] = nullptr;
        }
    }
    if (d == nullptr) return;
    // Waiting happens outside the list lock, so other threads can use the table meanwhile. It must
    // end before the return because cm_retiring starts a new negotiator straight afterwards.
    d->waitTerminated();
    d->rel_ref("void Master::stopCentralManager()");
}

// ---------------------------------------------------------------- notices

void Master::changeLastKnownCM(const string& name)
{
    cmChange(name);
    currentCM = name;
    dprintfx(D_ALWAYS, 0, "Switching central manager to %s\n", name.chars());
    if (!cmRecordDir.empty()) write_cm_rec(cmRecordDir.chars(), name.chars());
}

void Master::cm_notify_local()
{
    static const char* const fn = "void Master::cm_notify_local()";
    dprintfx(D_FULLDEBUG, 0,
             "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications to the "
             "cluster.\n");
    configWriteLock(fn);
    // An active central manager announces itself, whatever it believed in
    // before it took over.
    if (cmState == 2) changeLastKnownCM(localName.c_str());
    sendCMnotifications();
    configUnlock(fn);
}

void Master::cm_notify(const string& name)
{
    dprintfx(D_FULLDEBUG, 0, "Received CM_NOTIFY from machine = %s\n", name.chars());
    // The primary does not give way to another machine's claim.
    if (cmrFlags & 0x01) return;
    if (cmrFlags & 0x80) {
        int i = cmrIndexOf(name.chars());
        if (i >= 0) {
            // A claim from this machine itself or from a lower candidate is dropped, since a lower
            // index outranks a higher one. A higher candidate makes an active alternate retire. In
            // stand-by the watch moves back up: with own index 3 and active index 2, a notice from
            // 0 sets the active index to 0.
            if (i >= cmrOwnIndex) return;
            if (cmState == 2) exit_CM_state(i);
            else if (i < cmrActiveIndex) updateCMRentry(i);
        }
    }
    changeLastKnownCM(name);
    // Only the local daemons are told. Passing the notice on to other masters is left to the
    // active side, so notices do not circle between machines.
    sendLocalCMnotifications();
}

void Master::sendCMnotifications()
{
    // On candidate B of A, B, C this gives 2, so C is notified and A is not. On a machine outside
    // the list it gives 0, and all candidates are notified.
    int start = cmrIndexOf(localName) >= 0 ? cmrOwnIndex + 1 : 0;
    auto notify = [&](const std::string& machine) {
        dprintfx(D_ALWAYS, 0, "Notifying %s, that central manager is %s\n", machine.c_str(), currentCM.chars());
        queueToMaster(machine, new CMnotifyStreamCommandOut(currentCM, KW_ROUTE_MASTER));
    };
    for (int i = start; i < static_cast<int>(cmrList.size()); i++) notify(cmrList[i].name);
    sendLocalCMnotifications();
    for (const std::string& machine : cfg().get_list("MACHINE_LIST"))
        if (cmrIndexOf(machine) < 0) notify(machine);
}

void Master::sendLocalCMnotifications()
{
    // queueToDaemon requires this lock from its caller, and it keeps the slots from being emptied
    // between the test and the use.
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (daemons[Master::STARTD] != nullptr)
        queueToDaemon(Master::STARTD, new CMnotifyStreamCommandOut(currentCM, KW_ROUTE_STARTD));
    if (daemons[Master::SCHEDD] != nullptr)
        queueToDaemon(Master::SCHEDD, new CMnotifyStreamCommandOut(currentCM, KW_ROUTE_SCHEDD));
}

void Master::cm_request(const char* machine)
{
    // Requests go to all candidates, but only a master in the active state answers, so the asker
    // is not told a stand-by machine's belief.
    if (cmState != 2 || machine == nullptr) return;
    queueToMaster(machine, new CMnotifyStreamCommandOut(currentCM, KW_ROUTE_MASTER));
}

void Master::cm_retiring(const char* machine)
{
    dprintfx(D_FULLDEBUG, 0, "Received CM_retiring from machine = %s\n", machine != nullptr ? machine : "");
    // A negotiator that became active within the last heartbeat interval is left running. With an
    // interval of 60 and the state set at 1000, a message at 1060 is ignored and one at 1061
    // recycles it.
    if (cmState != 2 || timeNow() - cmStateTime <= cmHeartbeatInterval) return;
    dprintfx(D_ALWAYS, 0, "Recycling %s due to retiring alternate central manager %s\n",
             cfg().get_string("NEGOTIATOR").c_str(), machine != nullptr ? machine : "");
    stopCentralManager();
    startCentralManager();
}

void Master::cm_timeout(const string& cm)
{
    dprintfx(D_FULLDEBUG, 0, "Received timeout on central manager \"%s\"\n", cm.chars());
    // The daemon was trying a different name from the master's, so the remedy is to tell the local
    // daemons the current one; nothing is asked of other machines.
    if (!sameMachine(cm.chars(), currentCM.chars())) {
        dprintfx(D_FULLDEBUG, 0, "A daemon's central manager \"%s\" does not match master's \"%s\"\n", cm.chars(),
                 currentCM.chars());
        sendLocalCMnotifications();
        return;
    }
    if (cmState == 2) {
        dprintfx(D_FULLDEBUG, 0, "This machine is an active central manager\n");
        DaemonProcess* d = daemonAt(Master::CM);
        if (d == nullptr) {
            send_CM_requests();
            return;
        }
        // The daemon was fetched just to learn whether the slot is filled, so its reference is
        // given back at once.
        d->rel_ref("void Master::cm_timeout(string)");
        char text[1024];
        snprintf(text, sizeof text, "A local Vorlane daemon was unable to connect to the central manager on %s.\n",
                 localName.c_str());
        mail_to_admin(masterMailText(32, "Vorlane Problem\n"), text, 0);
        dprintfx(D_ALWAYS, 0, "%s", text);
        return;
    }
    send_CM_requests();
}

void Master::send_CM_requests()
{
    dprintfx(D_FULLDEBUG, 0, "Sending CM_REQUEST to %d potential central managers\n", cmrCount);
    for (const CmrEntry& e : cmrList) {
        dprintfx(D_FULLDEBUG, 0, "Sending central manager request to %s\n", e.name.c_str());
        queueToMaster(e.name, new CMrequestCommandOut());
    }
}

// ---------------------------------------------------------------- queues to other machines

void Master::queueToPeer(const std::string& host, int port, int dgram, OutboundTransAction* t)
{
    if (peerQueueObserver != nullptr) {
        peerQueueObserver(host, t);
        return;
    }
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(queuesMtx);
        std::string key = host + "/" + std::to_string(port) + (dgram ? "/dgram" : "/stream");
        // One queue per host, port and kind, created at first use and then reused, with keys such
        // as "nodeb/9614/stream". The host is taken as spelt, so a short and a full name of one
        // machine get separate queues.
        MachineQueue*& slot = peerQueues[key];
        if (slot == nullptr)
            slot = new MachineQueue(dgram ? MachineQueue::DGRAM_QUEUE : MachineQueue::STREAM_QUEUE, host.c_str(), "",
                                    port);
        // The pointer is copied out so that the lock covers the map alone and not the queuing
        // below.
        q = slot;
    }
    Machine* m = Machine::get_machine(host.c_str());
    q->enQueue(t, m);
    if (m != nullptr) m->rel_ref("void Master::queueToPeer()");
}

void Master::queueToMaster(const std::string& host, OutboundTransAction* t, int dgram)
{
    // The ports are this master's own, so the masters of a cluster must all be set to the same
    // ones.
    queueToPeer(host, dgram ? netprocessDgramPort() : netprocessStreamPort(), dgram, t);
}

void Master::queueCentralManager(OutboundTransAction* t)
{
    if (sameMachine(currentCM.chars(), localName)) queueNegotiator(t);
    else queueToPeer(currentCM.chars(), cfg().get_int("NEGOTIATOR_STREAM_PORT", 9614), 0, t);
}
