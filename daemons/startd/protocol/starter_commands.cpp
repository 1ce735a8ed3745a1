#include "protocol/starter_commands.h"

#include <unistd.h>

#include <cstdlib>

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/starter_protocol.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/switch_adapter_back_end.h"
#include "steps/startd_step.h"

int StarterInbound::fromStarterUser()
{
    // The command's class admitted only root, the daemon's user or the
    // administrative account from this machine; a starter is known by its
    // pid, which only the kernel's credential on the Unix-domain socket
    // gives.
    return stream->identity().source() == Identity::PEERCRED;
}

int StarterInbound::fromStarterOf(StartdStep* s, const char* what)
{
    // A starter is heard once the start that handed it the step has
    // settled: until then it may not be recorded as the step's, and a start
    // that fails takes back everything it would have said.
    if (s != nullptr && Startd::theStartd != nullptr && !Startd::theStartd->starter_table.awaitStart(s)) {
        dprintfx(D_ALWAYS, 0, "%s for step %s refused: the start of the step failed; the step is being rejected.\n",
                 what, s->id().chars());
        return 0;
    }
    if (s != nullptr && (s->_flags & StartdStep::RECOVERY_DISOWNED)) {
        dprintfx(D_ALWAYS, 0, "%s for step %s refused: its recovery starter could not be recorded and is being ended.\n",
                 what, s->id().chars());
        return 0;
    }
    const Identity& id = stream->identity();
    int ok = fromStarterUser() && s != nullptr && s->_starter_pid > 1 && id.pid() == s->_starter_pid;
    if (!ok)
        dprintfx(D_ALWAYS, 0, "%s for step %s refused: the sender (uid %d, pid %d) is not the step's starter.\n", what,
                 s ? s->id().chars() : "?", static_cast<int>(id.uid()), static_cast<int>(id.pid()));
    return ok;
}

namespace {

// Asks the transaction that owns an encode what of it travels.
class TransactionRouteFilter : public RouteFilter {
public:
    explicit TransactionRouteFilter(TransAction& t) : owner(t) {}
    int enableRoute(Element* e) override { return owner.enableRoute(e); }

private:
    TransAction& owner;
};

}  // namespace

int SendJobStepInboundTransaction::enableRoute(Element* e)
{
    if (e == nullptr || e->sub_type() != KWT_STEP)
        return 1;
    Step* s = dynamic_cast<Step*>(e);
    if (s == nullptr || strcmpx(s->id().chars(), stepId.chars()) != 0)
        return 0;
    dprintfx(D_STARTD, 0, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", stepId.chars(), peerName());
    return 1;
}

void SendJobStepInboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendJobStepInboundTransaction::do_command()";
    stream->decode();
    if (!stream->route(stepId) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n", errno);
        status = 0;
        return;
    }
    dprintfx(0, D_PERF_HI, "@@@ SendJobStepCmd stepid %s\n", stepId.chars());
    Startd* d = Startd::theStartd;
    StartdStep* s = d ? d->starter_table.getEntry(stepId) : nullptr;
    int reply = StarterProtocol::FOUND;
    if (s == nullptr || s->isTerminated() || s->job() == nullptr) {
        dprintfx(D_ALWAYS, 0, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", stepId.chars());
        reply = StarterProtocol::NOT_FOUND;
    } else if (!fromStarterOf(s, "SEND_JOB_STEP")) {
        reply = StarterProtocol::NOT_FOUND;
    }
    stream->encode();
    if (!stream->route(reply) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s: Error sending acknowledgement routing step %s.\n", fn, stepId.chars());
        StarterTable::release(s);
        status = 0;
        return;
    }
    if (reply == StarterProtocol::FOUND) {
        // Routing the job takes the step's lock itself.
        stream->setRouteFlag(StarterProtocol::JOB_TO_STARTER);
        Element* e = s->job();
        // The job names this machine: its record is read under its lock.
        StartdMachine* m = d->machine();
        if (m != nullptr)
            m->readLock(__PRETTY_FUNCTION__);
        int ok;
        {
            TransactionRouteFilter only(*this);
            RouteFilter::Scope scope(&only);
            ok = stream->route(e);
        }
        if (m != nullptr)
            m->releaseLock(__PRETTY_FUNCTION__);
        ok = ok && stream->endofrecord(TRUE);
        stream->setRouteFlag(0);
        if (!ok) {
            dprintfx(D_ALWAYS, 0, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, stepId.chars(), errno);
        } else {
            stream->decode();
            int ack = 0;
            if (!stream->route(ack))
                dprintfx(D_ALWAYS, 0, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn,
                         stepId.chars(), errno);
            else
                s->_flags |= StartdStep::HAS_JOB;
            stream->skiprecord();
        }
    }
    StarterTable::release(s);
    status = 1;
}

void AvailableStarterInboundTransaction::do_command()
{
    int pid = 0;
    stream->decode();
    if (!stream->route(pid)) {
        dprintfx(D_ALWAYS, 0, "SEND_STARTER_STATE: Cannot receive starter pid from Starter. errno = %d\n", errno);
        status = 0;
        return;
    }
    stream->skiprecord();
    dprintfx(0, D_PERF_HI, "@@@ AvailableStarterCmd starterpid %d\n", pid);
    Startd* d = Startd::theStartd;
    const Identity& id = stream->identity();
    int ok = d != nullptr && fromStarterUser() && pid > 1 && id.pid() == pid && d->starter_table.isSpawnedPrestarter(pid);
    if (!ok) {
        dprintfx(D_ALWAYS, 0,
                 "AVAILABLE_STARTER: refused: the sender (uid %d, pid %d) is not a prestarted starter of this "
                 "daemon.\n",
                 static_cast<int>(id.uid()), static_cast<int>(id.pid()));
    } else if (d->starter_table.makeAvailable(pid)) {
        dprintfx(D_ALWAYS, 0, "The prestarted starter (pid %d) is available.\n", pid);
    }
    status = 1;
}

namespace {

// The usage the starter reports with the step's final status, scaled to
// this machine, kept as the step's final usage (with statusLock held).
void keepFinalUsage(StartdStep* s, const Status& reported)
{
    Rusage job, starter;
    job.copyUsage(reported.stepUsage);
    starter.copyUsage(reported.starterUsage);
    if (Startd* d = Startd::theStartd) {
        d->cpuscaleRusage(&job);
        d->cpuscaleRusage(&starter);
    }
    dprintfx(D_ACCOUNT, D_ACCOUNT_DETAIL_HI,
             "STARTD: cpu usage after scaling received from starter for %s\n starter stime = %d.%06d, utime = "
             "%d.%06d\n job stime = %d.%06d, utime = %d.%06d\n",
             s->id().chars(), starter.stime_sec, starter.stime_usec, starter.utime_sec, starter.utime_usec,
             job.stime_sec, job.stime_usec, job.utime_sec, job.utime_usec);
    s->stepLock.p();
    s->_step_rusage.copyUsage(job);
    s->_starter_rusage.copyUsage(starter);
    s->stepLock.v();
}

}  // namespace

namespace {

void carryOutPendingPreempt(StartdStep* s)
{
    StartdStep::StatusView v = s->statusView();
    if (!v.preemptable)
        return;
    s->stepLock.p();
    int pending = s->_pending_preempt;
    s->_pending_preempt = 0;
    if (pending) {
        dprintfx(0x100000, 0, "JOB_PREEMPT: step %s is ready; carrying out its pending preempt request.\n",
                 s->id().chars());
        s->preempt(v);
    }
    s->stepLock.v();
    if (pending)
        s->finishOrders();
}

}  // namespace

void StatusUpdateInboundTransaction::do_command()
{
    static const char* const fn = "virtual void StatusUpdateInboundTransaction::do_command()";
    string stepId;
    stream->decode();
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, 0, "%s: Error routing step id from starter.\n", fn);
        status = 0;
        return;
    }
    datum block = {nullptr, 0};
    if (!stream->route(&block)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive step %s status buffer from starter.\n", fn, stepId.chars());
        status = 0;
        return;
    }
    stream->skiprecord();
    Startd* d = Startd::theStartd;
    StartdStep* s = d ? d->starter_table.getEntry(stepId) : nullptr;
    int ack = StarterProtocol::ACK_STEP_FOUND;
    int terminated = 0;
    int forward = 0;
    int preempting = 0;   // 1 into the preempted state, -1 out of it
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot locate step with id=%s for status update.\n", fn, stepId.chars());
        ack = StarterProtocol::ACK_STEP_UNKNOWN;
    } else if (!fromStarterOf(s, "JOB_STATUS")) {
        ack = StarterProtocol::ACK_STEP_UNKNOWN;
    } else {
        Status reported;
        KwStream ms(&block, XDR_DECODE);
        Element* e = &reported;
        s->statusLock.p();
        if (ms.route(e)) {
            int previous = s->_status.state();
            s->_status.update(reported);
            s->_status.state(reported.state());   // written through the status file
            // The state before the report is what it changed from (setting
            // the state again made it the new one): the tree's rules read it.
            s->_status.old_state = previous;
            dprintfx(D_ALWAYS, 0, "JOB_STATUS: Status %s, received from Step id %s.\n", s->_status.stateName(),
                     stepId.chars());
            dprintfx(0x100000, 0, "Receive status for the step\n");
            dprintfx(0, D_PERF_HI, "@@@ JobStatus %s stepid %s\n", s->_status.stateName(), stepId.chars());
            terminated = s->isTerminated();
            if (terminated)
                keepFinalUsage(s, reported);
            // A set-up report after a running one is not passed on.
            forward = !(previous == Status::RUNNING && reported.state() == Status::STARTING);
            s->stepLock.p();
            s->handle_state_change(reported.state());
            s->stepLock.v();
            // A preempted step gives its starter slots back and takes them
            // again when it leaves that state.
            if (previous != Status::PREEMPTED && reported.state() == Status::PREEMPTED)
                preempting = 1;
            else if (previous == Status::PREEMPTED && reported.state() != Status::PREEMPTED)
                preempting = -1;
        } else {
            dprintfx(D_ALWAYS, 0, "%s: Error routing step %s.\n", fn, stepId.chars());
            s->_status.messages.clear();
        }
        s->statusLock.v();
    }
    free(block.dptr);
    if (s != nullptr && preempting > 0)
        d->starter_table.preemptEntry(s);
    else if (s != nullptr && preempting < 0)
        d->starter_table.unpreemptEntry(s);
    // The report is queued for the job queue daemon before the starter
    // hears it was taken: the starter sends its next status only after
    // this answer, and that one must not overwrite the step's status
    // before this one is copied into the queue (the job queue daemon
    // would hear the later state twice and this one never).
    if (s != nullptr && forward) {
        if (terminated) {
            s->step_dies();
        } else {
            dprintfx(0x100000, 0, "receive_status: process status\n");
            s->processStatus();
        }
    }
    stream->encode();
    if (!stream->route(ack) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "%s: Error sending acknowledgement routing step %s.\n", fn, stepId.chars());
    if (s != nullptr && forward) {
        // A preempt that waited for the step to be ready is carried out
        // once the starter reports it running.
        if (!terminated)
            carryOutPendingPreempt(s);
        if (terminated) {
            if (s->_flags & StartdStep::ADOPTED_STARTER)
                d->starter_table.decrShutdownActiveCount();
            d->starter_table.removeEntry(s);
        }
    }
    StarterTable::release(s);
    if (d != nullptr)
        d->earlyUpdate();
    status = 1;
}

void UserTasksTerminatedInboundTransaction::do_command()
{
    string stepId;
    stream->decode();
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, 0, "%s: Error routing step id from starter.\n",
                 "virtual void UserTasksTerminatedInboundTransaction::do_command()");
        status = 0;
        return;
    }
    stream->skiprecord();
    dprintfx(0, D_PERF_HI, "@@@ UserTasksTerminatedTx stepid %s\n", stepId.chars());
    int one = StarterProtocol::ACK_TASKS_ENDED;
    stream->encode();
    if (!stream->route(one) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "%s: Error sending acknowledgement routing.\n",
                 "virtual void UserTasksTerminatedInboundTransaction::do_command()");
    Startd* d = Startd::theStartd;
    StartdStep* s = d ? d->starter_table.getEntry(stepId) : nullptr;
    if (s != nullptr && fromStarterOf(s, "USER_TASKS_TERMINATED")) {
        dprintfx(D_ALWAYS, 0, "Notification of user tasks termination received from Starter for job step %s\n",
                 stepId.chars());
        s->stepLock.p();
        s->_state = 0x4000;
        s->stepLock.v();
    }
    StarterTable::release(s);
    status = 1;
}

namespace {

// The machine's switch adapter of that name (members of adapter managers
// too), with a reference the caller gives back; null when there is none.
KwSwitchAdapter* find_switch_adapter(StartdMachine* m, const string& name)
{
    struct ByName : AdapterFunctor {
        explicit ByName(const string& n) : wanted(n) {}
        int operator()(KwSwitchAdapter* a) override
        {
            if (a->adapterName() != wanted)
                return 1;
            found = a;
            return 0;
        }
        const string& wanted;
        KwSwitchAdapter* found = nullptr;
    } byName(name);
    if (m == nullptr)
        return nullptr;
    m->readLock(__PRETTY_FUNCTION__);
    UiList<KwAdapter>::cursor_t cur = nullptr;
    for (KwAdapter* a = m->adapters().next(cur); a != nullptr && byName.found == nullptr; a = m->adapters().next(cur)) {
        if (KwAdapterManager* mgr = dynamic_cast<KwAdapterManager*>(a))
            mgr->traverse(byName);
        else if (a->isType(KWT_SWITCH_ADAPTER) && a->adapterName() == name)
            byName.found = dynamic_cast<KwSwitchAdapter*>(a);
    }
    if (byName.found != nullptr)
        byName.found->get_ref(nullptr);
    m->releaseLock(__PRETTY_FUNCTION__);
    return byName.found;
}

}  // namespace

void SwitchTableFailureInboundTransaction::do_command()
{
    static const char* const fn = "virtual void SwitchTableFailureInboundTransaction::do_command()";
    stream->decode();
    dprintfx(0, D_PERF_HI, "@@@ SwitchTableFailureCmd\n");
    if (!stream->route(adapterName) || !windowIds.route(*stream)) {
        dprintfx(D_ALWAYS, 0,
                 "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter. errno = %d\n",
                 errno);
        status = 0;
        return;
    }
    stream->skiprecord();
    string ids;
    for (int i = 0; i < windowIds.size(); i++) {
        ids += string(std::to_string(windowIds[i]).c_str());
        ids += " ";
    }
    dprintfx(D_ALWAYS, 0, "Received Switch Table error ( adapter %s, windows %s) from starter.\n", adapterName.chars(),
             ids.chars());
    int zero = 0;
    stream->encode();
    status = stream->route(zero) && stream->endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, 0, "%s: Error sending acknowledgement.\n", fn);
    // Bad windows keep steps off the adapter and may drain the machine:
    // only a starter of this machine's steps is believed.
    Startd* d = Startd::theStartd;
    const Identity& id = stream->identity();
    StartdStep* s = d != nullptr && fromStarterUser() && id.pid() > 1 ? d->starter_table.getEntry(id.pid()) : nullptr;
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0,
                 "SWITCHTABLEFAILURE for adapter %s refused: the sender (uid %d, pid %d) is not a starter of this "
                 "machine.\n",
                 adapterName.chars(), static_cast<int>(id.uid()), static_cast<int>(id.pid()));
        return;
    }
    StarterTable::release(s);
    KwSwitchAdapter* a = find_switch_adapter(d->machine(), adapterName);
    if (a == nullptr)
        return;
    string discarded;
    SwitchAdapterBackEnd::get().markBadWindows(*a, windowIds, discarded);
    a->rel_ref(nullptr);
}
