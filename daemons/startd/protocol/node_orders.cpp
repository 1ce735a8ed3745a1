#include "protocol/node_orders.h"

#include <cerrno>

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/step_limit_outbound_transaction.h"
#include "protocol/startd_job_cmd.h"
#include "protocol/startd_job_start_order.h"
#include "records/command/cmd_parms.h"
#include "records/job/kw_limit.h"
#include "records/job/step_vars.h"
#include "steps/startd_step.h"

void StepLimitCommand::do_command()
{
    stream->decode();
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, 0, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        status = 0;
        return;
    }
    dprintfx(0, D_PERF_HI, "@@@ StepLimitCmd stepid %s\n", stepId.chars());
    if (!stream->route(limitType)) {
        dprintfx(D_ALWAYS, 0, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        status = 0;
        return;
    }
    stream->skiprecord();
    limitName = StepLimitOutboundTransaction::limitName(limitType);
    dprintfx(0x100000, 0, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n",
             limitName.chars(), stepId.chars());
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr && StartdStep::validStepId(stepId) ? d->starter_table.getEntry(stepId) : nullptr;
    int ack = 0;
    if (s != nullptr) {
        ack = 1;
        const int hard = limitType == StepLimitOutboundTransaction::LIMIT_WALL_CLOCK_HARD;
        KwLimit rec(KwLimit::WALL_CLOCK);
        if (StepVars* v = s->stepVars()) {
            rec.hard = v->wallClockLimit->hard;
            rec.soft = v->wallClockLimit->soft;
        }
        limitValue = hard ? rec.hard : rec.soft;
        // The answer goes first: the order to the starter may wait for it.
        stream->encode();
        status = stream->route(ack) && stream->endofrecord(TRUE);
        if (!status)
            dprintfx(D_ALWAYS, 0, "StepLimit: Can't send ack. errno = %d\n", errno);
        s->redline_cpu(hard ? StarterTable::LIMIT_WALL_CLOCK_HARD : StarterTable::LIMIT_WALL_CLOCK_SOFT,
                       limitName.chars(), limitValue, rec);
        if (hard) {
            s->stepLock.p();
            s->change_state(StartdStep::STARTD_JOB_TASKS_ENDED);
            s->stepLock.v();
        }
        StarterTable::release(s);
        return;
    }
    dprintfx(D_ALWAYS, 0, "StepLimit: Unable to locate job data for step %s.\n", stepId.chars());
    stream->encode();
    status = stream->route(ack) && stream->endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, 0, "StepLimit: Can't send ack. errno = %d\n", errno);
}

void ExtendWallClockLimitsInboundTransaction::do_command()
{
    stream->decode();
    status = 1;
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, 0, "EXTEND_WALLCLOCK_LIMIT: Cannot read step_id\n");
        status = 0;
        return;
    }
    dprintfx(0, D_PERF_HI, "@@@ ExtendWallClockLimits stepid %s\n", stepId.chars());
    long long inc = 0;
    int hard = 0, soft = 0;
    const char* failure = nullptr;
    if (!stream->route(inc))
        failure = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_sec\n";
    else if (!stream->route(hard))
        failure = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_hard\n";
    else if (!stream->route(soft))
        failure = "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_soft\n";
    if (failure != nullptr) {
        dprintfx(D_ALWAYS, 0, "%s", failure);
        status = 0;
        return;
    }
    stream->skiprecord();
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr && StartdStep::validStepId(stepId) ? d->starter_table.getEntry(stepId) : nullptr;
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n", stepId.chars());
        return;
    }
    // The class admits any job queue daemon's machine: only the step's own
    // extends its limits.
    if (StartdJobCmd::fromStepsScheduler(s, StartdJobStartOrder::numericPeer(stream->get_fd()), "")) {
        dprintfx(0x100000, 0, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", stepId.chars());
        s->adjustWallClock(inc, hard, soft);
    }
    StarterTable::release(s);
}

int obey_machine_order(KwStream* s, const char* entry, void (*act)(StarterTable&))
{
    dprintfx(0, D_PERF_HI, entry);
    s->decode();
    s->skiprecord();
    Startd* d = Startd::theStartd;
    if (d != nullptr)
        act(d->starter_table);
    int v = d != nullptr ? 1 : -1;
    s->encode();
    return s->route(v) && s->endofrecord(TRUE);
}

void FlushInboundTransaction::do_command()
{
    status = obey_machine_order(stream, "@@@ FlushStartd\n", [](StarterTable& t) { t.flush(); });
}

void SuspendInboundTransaction::do_command()
{
    status = obey_machine_order(stream, "@@@ SuspendStartd\n", [](StarterTable& t) { t.suspend(); });
}

namespace {

// The master's control record, decoded; null (logged with failed, the
// order's own line) when it cannot be read.
CtlParms* read_control(KwStream* s, const char* failed, int& status)
{
    CtlParms* p = new CtlParms(0);
    p->get_ref("read_control");
    s->decode();
    Element* slot = p;
    status = Element::route_decode(*s, slot) && s->skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, failed);
        p->rel_ref("read_control");
        return nullptr;
    }
    return p;
}

template <class Mark>
void class_order(KwStream* s, int& status, const char* entry, const char* failed, const char* empty, Mark mark)
{
    dprintfx(0, D_PERF_HI, entry);
    CtlParms* p = read_control(s, failed, status);
    if (p == nullptr)
        return;
    Startd* d = Startd::theStartd;
    if (p->classList.size() == 0)
        dprintfx(D_ALWAYS, 0, "%s", empty);
    else if (d != nullptr && d->machine() != nullptr)
        mark(*d->machine(), p->classList);
    p->rel_ref("read_control");
}

}  // namespace

void DrainClassInboundTransaction::do_command()
{
    class_order(stream, status, "@@@ DrainClass\n", "Startd: Cannot receive drain class parameters, command not executed.\n",
                "Startd: No drain class list specified, command not executed.\n",
                [](StartdMachine& m, const SimpleVector<string>& names) { m.drain_class(names); });
}

void ResumeClassInboundTransaction::do_command()
{
    class_order(stream, status, "@@@ ResumeClass\n",
                "Startd: Cannot receive resume class parameters, command not executed.\n",
                "Startd: No resume class list specified, command not executed.\n",
                [](StartdMachine& m, const SimpleVector<string>& names) { m.resume_class(names); });
}

void AcctEventCommand::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ AcctEventStartd\n");
    CtlParms* p = read_control(stream, "Startd: Cannot receive event parameters, command not executed.\n", status);
    if (p == nullptr)
        return;
    Startd* d = Startd::theStartd;
    if (p->eventName.empty())
        dprintfx(D_ALWAYS, 0, "Startd: No event specified, command not executed.\n");
    else if (d != nullptr)
        d->starter_table.job_usage(2, p->eventName.chars());
    p->rel_ref("read_control");
}

void preempt_held_step(StartdStep* s, int preempt)
{
    Startd* d = Startd::theStartd;
    StartdStep::StatusView v = s->statusView();
    s->stepLock.p();
    int failed = preempt ? s->preempt(v) : s->unpreempt(v);
    // A failed resume vacates the step; a failed preempt only on an adapter
    // of type 32, whose windows stay with the step while it is stopped.
    int vacate = failed && (!preempt || s->adapterType() == KWT_ADAPTER_TYPE_32);
    s->stepLock.v();
    s->finishOrders();
    if (d == nullptr)
        return;
    d->starter_table.recordAcctingEvent(s, preempt ? "preempt_start" : "preempt_end");
    if (vacate)
        d->starter_table.vacate_order(s);
}

namespace {

void preempt_order(KwStream* stream, int& status, int preempt)
{
    string stepId;
    stream->decode();
    status = stream->route(stepId);
    if (!status) {
        dprintfx(D_ALWAYS, 0, preempt ? "JOB_PREEMPT: Cannot read step_id\n" : "JOB_RESUME: Cannot read step_id\n");
        return;
    }
    stream->skiprecord();
    dprintfx(0, D_PERF_HI, preempt ? "@@@ JobPreempt stepid %s\n" : "@@@ JobResume stepid %s\n", stepId.chars());
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr && StartdStep::validStepId(stepId) ? d->starter_table.getEntry(stepId) : nullptr;
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0,
                 preempt ? "JOB_PREEMPT: Unable to locate job data for step %s.\n"
                         : "JOB_RESUME: Unable to locate job data for step %s.\n",
                 stepId.chars());
        return;
    }
    // The class admits any job queue daemon's machine: only the step's own
    // preempts or resumes it.
    if (StartdJobCmd::fromStepsScheduler(s, StartdJobStartOrder::numericPeer(stream->get_fd()), "")) {
        dprintfx(0x100000, 0, preempt ? "JOB_PREEMPT: received preemption order for %s\n"
                                      : "JOB_RESUME: received resume order for %s\n",
                 stepId.chars());
        preempt_held_step(s, preempt);
    }
    StarterTable::release(s);
}

}  // namespace

void JobPreemptCommand::do_command() { preempt_order(stream, status, 1); }

void JobResumeCommand::do_command() { preempt_order(stream, status, 0); }
