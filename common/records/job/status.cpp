// Status and usage records, checkpoint event reports.
#include "records/job/status.h"

#include <sys/resource.h>
#include <ctime>

#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"
#include "foundation/log/kw_debug.h"
#include "records/job/remote_cmd_parms.h"

namespace {
struct RegisterStatus {
    RegisterStatus() {
        ContextFactory& f = context_factory();
        f.add_context_allocator(KWT_STATUS, Status::createNew);
        f.add_context_allocator(KWT_RUSAGE, Rusage::createNew);
        f.add_context_allocator(KWT_DISPATCH_USAGE, DispatchUsage::createNew);
        f.add_context_allocator(KWT_EVENT_USAGE, EventUsage::createNew);
        f.add_context_allocator(KWT_MACHINE_USAGE, MachineUsage::createNew);
        f.add_context_allocator(KWT_CKPT_UPDATE_DATA, CkptUpdateData::createNew);
    }
} registerStatus;
}  // namespace

// ---------------------------------------------------------------------

Rusage::Rusage() : utime_sec(0), utime_usec(0), stime_sec(0), stime_usec(0), value(0) {
    for (long long& c : counters)
        c = 0;
}

int Rusage::isUnset() const {
    if (utime_sec || utime_usec || stime_sec || stime_usec || value)
        return 0;
    for (long long c : counters)
        if (c)
            return 0;
    return 1;
}

void Rusage::accumulate(const Rusage& o) {
    utime_sec += o.utime_sec;
    utime_usec += o.utime_usec;
    stime_sec += o.stime_sec;
    stime_usec += o.stime_usec;
    if (utime_usec >= 1000000) { utime_sec += utime_usec / 1000000; utime_usec %= 1000000; }
    if (stime_usec >= 1000000) { stime_sec += stime_usec / 1000000; stime_usec %= 1000000; }
    counters[0] = counters[0] > o.counters[0] ? counters[0] : o.counters[0];   // maxrss: the peak
    for (int i = 1; i < 14; i++)
        counters[i] += o.counters[i];
}

void Rusage::visit(jobcodec::FieldIO& io) {
    SimpleVector<int> times(0, 5);
    times[0] = utime_sec; times[1] = utime_usec; times[2] = stime_sec; times[3] = stime_usec;
    int before = io.found;
    io.item(JS_RUSAGE_TIMES, times);
    if (!before && io.found && io.rc && (io.mode == jobcodec::FieldIO::DECODE || io.mode == jobcodec::FieldIO::INSERT)) {
        if (times.size() != 4) io.rc = 0;
        else { utime_sec = times[0]; utime_usec = times[1]; stime_sec = times[2]; stime_usec = times[3]; }
    }
    SimpleVector<string> c(0, 5);
    for (int i = 0; i < 14; i++)
        c[i].sprintf("%lld", counters[i]);
    before = io.found;
    io.item(JS_RUSAGE_COUNTERS, c);
    if (!before && io.found && io.rc && (io.mode == jobcodec::FieldIO::DECODE || io.mode == jobcodec::FieldIO::INSERT)) {
        if (c.size() != 14) io.rc = 0;
        else for (int i = 0; i < 14; i++) counters[i] = strtoll(c[i].chars(), nullptr, 10);
    }
    io.item(JS_RUSAGE_VALUE, value);
}
JOBCODEC_DEFINE(Rusage)

void EventUsage::visit(jobcodec::FieldIO& io) {
    io.item(JS_EUSAGE_CODE, code);
    io.item(JS_EUSAGE_NAME, name);
    io.item(JS_EUSAGE_TIME, time);
    io.record(JS_EUSAGE_STARTER, starter);
    io.record(JS_EUSAGE_STEP, step);
}
JOBCODEC_DEFINE(EventUsage)

void (*DispatchUsage::usageFileRelease)(UsageFile*) = nullptr;

DispatchUsage::~DispatchUsage() {
    while (EventUsage* e = events.delete_first())
        e->rel_ref(nullptr);
    if (usageFile && usageFileRelease)
        usageFileRelease(usageFile);
}

void Rusage::copyUsage(const Rusage& o) {
    utime_sec = o.utime_sec; utime_usec = o.utime_usec;
    stime_sec = o.stime_sec; stime_usec = o.stime_usec;
    for (int i = 0; i < 14; i++) counters[i] = o.counters[i];
    value = o.value;
}

namespace {
void copyRusage(Rusage& to, const Rusage& from) { to.copyUsage(from); }
}  // namespace

DispatchUsage* DispatchUsage::dup() {
    DispatchUsage* d = new DispatchUsage();
    assign(d);
    return d;
}

void DispatchUsage::assign(DispatchUsage* to) {
    if (to == nullptr || to == this)
        return;
    copyRusage(to->starterUsage, starterUsage);
    copyRusage(to->stepUsage, stepUsage);
    to->value = value;
    while (EventUsage* e = to->events.delete_first())
        e->rel_ref(nullptr);
    UiList<EventUsage>::cursor_t cur = nullptr;
    for (EventUsage* e = events.next(cur); e; e = events.next(cur)) {
        EventUsage* c = new EventUsage();
        c->code = e->code; c->name = e->name; c->time = e->time;
        copyRusage(c->starter, e->starter);
        copyRusage(c->step, e->step);
        c->get_ref(nullptr);
        to->events.insert_last(c);
    }
}

void DispatchUsage::update_usage(int code, const char* n, const Rusage& s, const Rusage& j) {
    copyRusage(starterUsage, s);
    copyRusage(stepUsage, j);
    update_event(code, n, 0);
    EventUsage* last = events.last ? events.last->elem : nullptr;
    if (last) {
        copyRusage(last->starter, s);
        copyRusage(last->step, j);
    }
}

void DispatchUsage::update_event(int code, const char* n, int t) {
    EventUsage* e = new EventUsage();
    e->code = code;
    e->name = n ? n : "";
    e->time = t;
    e->get_ref(nullptr);
    events.insert_last(e);
}

void DispatchUsage::visit(jobcodec::FieldIO& io) {
    io.record(JS_DUSAGE_STARTER, starterUsage);
    io.record(JS_DUSAGE_STEP, stepUsage);
    io.records(JS_DUSAGE_EVENTS, events);
    io.item(JS_DUSAGE_VALUE, value);
}
JOBCODEC_DEFINE(DispatchUsage)

MachineUsage::~MachineUsage() {
    while (DispatchUsage* d = dispatches.delete_first())
        d->rel_ref(nullptr);
}

void MachineUsage::addDispatchUsage(DispatchUsage* d) {
    if (d == nullptr)
        return;
    dispatches.insert_last(d);
    const int count = d->get_ref(nullptr);
    dprintfx(D_LOCKING, D_REFCOUNT_HI, "%s: DispatchUsage(%p) reference count incremented to %d\n",
             "void MachineUsage::addDispatchUsage(DispatchUsage*)", static_cast<void*>(d), count);
}

void MachineUsage::visit(jobcodec::FieldIO& io) {
    io.item(JS_MUSAGE_MACHINE, machineName);
    io.records(JS_MUSAGE_DISPATCHES, dispatches);
}
JOBCODEC_DEFINE(MachineUsage)

// ---------------------------------------------------------------------

Status::Status()
    : stateValue(NONE), old_state(NONE), messageLevel(0), exitValue(0), startValue(0), int3(0),
      statusFile(nullptr), messages(0, 5), smtState(0), dispatch(nullptr) {}

Status::~Status() {
    if (dispatch)
        dispatch->rel_ref(nullptr);
}

const char* Status::stateName(int s) {
    switch (s) {
    case NONE: return "NONE";
    case PENDING: return "PENDING";
    case STARTING: return "STARTING";
    case SOME_RUNNING: return "SOME_RUNNING";
    case RUNNING: return "RUNNING";
    case SUSPENDED: return "SUSPENDED";
    case COMPLETED: return "COMPLETED";
    case REJECTED: return "REJECTED";
    case REMOVED: return "REMOVED";
    case TERMINATED_VACATE: return "TERMINATED";
    case VACATED: return "VACATED";
    case TERMINATED_REMOVE: return "TERMINATED";
    case NO_COLLECTION: return "NO_COLLECTION";
    case PREEMPTED: return "PREEMPTED";
    default: return "UNKNOWN";
    }
}

int Status::isTerminated() const {
    if (stateValue < 1)
        return 1;
    if (stateValue > 5 && !(stateValue >= 18 && stateValue <= 20))
        return 1;
    return 0;
}

void Status::setMessage(const string& text, int level) {
    messages.insert(text);
    if (level > messageLevel)
        messageLevel = level;
}

void Status::dispatchUsage(DispatchUsage* d) {
    if (d)
        d->get_ref(nullptr);
    if (dispatch)
        dispatch->rel_ref(nullptr);
    dispatch = d;
}

Status::FileHooks Status::fileHooks = {nullptr, nullptr};

namespace {

// The record form of one rusage (counters maxrss .. nivcsw).
void fillRusage(Rusage& r, const struct rusage& ru) {
    r.utime_sec = static_cast<int>(ru.ru_utime.tv_sec);
    r.utime_usec = static_cast<int>(ru.ru_utime.tv_usec);
    r.stime_sec = static_cast<int>(ru.ru_stime.tv_sec);
    r.stime_usec = static_cast<int>(ru.ru_stime.tv_usec);
    const long fields[14] = {ru.ru_maxrss, ru.ru_ixrss, ru.ru_idrss, ru.ru_isrss, ru.ru_minflt,
                             ru.ru_majflt, ru.ru_nswap, ru.ru_inblock, ru.ru_oublock, ru.ru_msgsnd,
                             ru.ru_msgrcv, ru.ru_nsignals, ru.ru_nvcsw, ru.ru_nivcsw};
    for (int i = 0; i < 14; ++i)
        r.counters[i] = fields[i];
}

}  // namespace

void Status::accumRusage(const struct rusage& ru) {
    Rusage r;
    fillRusage(r, ru);
    stepUsage.accumulate(r);
}

void Status::addVacateEvent() {
    if (dispatch != nullptr)
        dispatch->update_event(1, "vacated", static_cast<int>(time(nullptr)));
}

void Status::setStarterRusage() {
    struct rusage self;
    if (getrusage(RUSAGE_SELF, &self) != 0)
        return;
    Rusage r, fresh;
    fillRusage(r, self);
    fresh.accumulate(r);
    starterUsage.utime_sec = fresh.utime_sec;
    starterUsage.utime_usec = fresh.utime_usec;
    starterUsage.stime_sec = fresh.stime_sec;
    starterUsage.stime_usec = fresh.stime_usec;
    for (int i = 0; i < 14; ++i)
        starterUsage.counters[i] = fresh.counters[i];
}

void Status::update(Status& o) {
    old_state = stateValue;
    // As state(int): the state is read as one word without the owner's lock.
    __atomic_store_n(&stateValue, o.state(), __ATOMIC_RELAXED);
    if (o.messageLevel > messageLevel)
        messageLevel = o.messageLevel;
    exitValue = o.exitValue;
    startValue = o.startValue;
    for (int i = 0; i < o.messages.size(); i++)
        messages.insert(o.messages[i]);
    copyRusage(stepUsage, o.stepUsage);
    copyRusage(starterUsage, o.starterUsage);
    if (o.dispatch)
        dispatchUsage(o.dispatch);
}

void Status::visit(jobcodec::FieldIO& io) {
    io.item(JS_STATUS_STATE, stateValue);
    io.item(JS_STATUS_OLD_STATE, old_state);
    io.item(JS_STATUS_LEVEL, messageLevel);
    io.item(JS_STATUS_EXIT, exitValue);
    io.item(JS_STATUS_START, startValue);
    io.item(JS_STATUS_INT3, int3);
    io.item(JS_STATUS_MESSAGES, messages);
    io.item(JS_STATUS_SMT, smtState);
    io.record(JS_STATUS_STEP_USAGE, stepUsage);
    io.record(JS_STATUS_STARTER_USAGE, starterUsage);
    io.record(JS_STATUS_DISPATCH, dispatch, &DispatchUsage::make);
}
JOBCODEC_DEFINE(Status)

// ---------------------------------------------------------------------

const char* CkptUpdateData::eventName(int e) {
    static const char* const n[] = {"CKPT_REQUEST", "CKPT_START", "CKPT_FAILED", "CKPT_END", "CKPT_START_FAILED"};
    return e >= 0 && e <= 4 ? n[e] : "UNKNOWN";
}

int CkptUpdateData::processData(Step* s) {
    switch (event) {
    case REQUEST: return requestCkpt(s);
    case STARTED: return processCkptStart(s);
    case FAILED: case ENDED: return processCkptEnd(s);
    case START_FAILED: return processCkptStartFail(s);
    default: return 0;
    }
}

CkptUpdateData::CkptUpdateData()
    : event(STARTED), startTime(0), endTime(0), returnCode(0), primaryError(0), secondaryError1(0),
      secondaryError2(0), wallClock(0), accepted(0), waitFlag(0), remoteParms(nullptr) {}

CkptUpdateData::~CkptUpdateData()
{
    if (remoteParms) remoteParms->rel_ref(nullptr);
}

void CkptUpdateData::remote(RemoteCmdParms* r)
{
    if (r) r->get_ref(nullptr);
    if (remoteParms) remoteParms->rel_ref(nullptr);
    remoteParms = r;
}

void CkptUpdateData::visit(jobcodec::FieldIO& io) {
    io.item(JS_CKPTU_STEP, stepId);
    io.item(JS_CKPTU_EVENT, event);
    io.item(JS_CKPTU_START, startTime);
    io.item(JS_CKPTU_END, endTime);
    io.item(JS_CKPTU_RESULT, returnCode);
    io.item(JS_CKPTU_PRIMARY, primaryError);
    io.item(JS_CKPTU_SECONDARY1, secondaryError1);
    io.item(JS_CKPTU_SECONDARY2, secondaryError2);
    io.item(JS_CKPTU_WALL, wallClock);
    io.item(JS_CKPTU_MESSAGES, messages);
    io.item(JS_CKPTU_RESPONSE, accepted);
    io.item(JS_CKPTU_WAIT, waitFlag);
    io.item(JS_CKPTU_TEXT2, text2);
    io.record(JS_CKPTU_REMOTE, remoteParms, &RemoteCmdParms::make);
}
JOBCODEC_DEFINE(CkptUpdateData)
