// Status of a step on one machine (state, messages, resource usage) and
// the usage records: Rusage (one rusage), DispatchUsage (starter and step
// usage of one dispatch with its events), EventUsage (usage at an event),
// MachineUsage (the dispatches of a step on one machine).
// CkptUpdateData is a checkpoint event report.
#ifndef VORAX_RECORDS_JOB_STATUS_H
#define VORAX_RECORDS_JOB_STATUS_H

#include "foundation/objects/context.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "foundation/objects/field_io_fwd.h"

class RemoteCmdParms;

class Process;
class StatusFile;
class UsageFile;
class Step;
struct rusage;

class Rusage : public Context {
public:
    Rusage();
    KW_Type sub_type() const override { return KWT_RUSAGE; }
    const char* type_name() const override { return "Rusage"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new Rusage(); }
    // Adds another usage (times and counters).
    void accumulate(const Rusage& o);
    // Takes over another usage's times, counters and value.
    void copyUsage(const Rusage& o);
    // Whether it holds nothing but what a new one holds (every field of
    // visit()): no time, no counter, no value.
    int isUnset() const;

    int utime_sec, utime_usec, stime_sec, stime_usec;
    long long counters[14];   // maxrss .. nivcsw
    int value;
};

class EventUsage : public Context {
public:
    EventUsage() : code(0), time(0) {}
    KW_Type sub_type() const override { return KWT_EVENT_USAGE; }
    const char* type_name() const override { return "EventUsage"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new EventUsage(); }
    int code;
    string name;
    int time;
    Rusage starter;
    Rusage step;
};

class DispatchUsage : public Context {
public:
    DispatchUsage() : value(0) {}
    ~DispatchUsage() override;
    KW_Type sub_type() const override { return KWT_DISPATCH_USAGE; }
    const char* type_name() const override { return "DispatchUsage"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new DispatchUsage(); }
    static DispatchUsage* make() { return new DispatchUsage(); }
    // A copy (fresh record, events copied).
    DispatchUsage* dup();
    // Stores this record's usage, value and events into `to` (its events
    // replaced by copies of these); `to` keeps its usage file.
    void assign(DispatchUsage* to);
    void update_usage(int code, const char* name, const Rusage& starterUsage, const Rusage& jobUsage);
    void update_event(int code, const char* name, int time);

    Rusage starterUsage;
    Rusage stepUsage;
    UiList<EventUsage> events;   // one reference each
    int value;
    // The usage's file (owned; deleted with the usage through
    // usageFileRelease, which the library's usage files install). dup()
    // does not copy it.
    UsageFile* usageFile = nullptr;
    static void (*usageFileRelease)(UsageFile*);
};

// The usage of a step on one machine: one dispatch usage per dispatch of
// the step there, in dispatch order. The job queue daemon keeps one per
// machine a step was dispatched to, so the usage and events of a dispatch
// outlive the machine's place in the step's machine list (a vacated step
// restarted elsewhere keeps what it did on the machine it left).
class MachineUsage : public Context {
public:
    MachineUsage() {}
    ~MachineUsage() override;
    KW_Type sub_type() const override { return KWT_MACHINE_USAGE; }
    const char* type_name() const override { return "MachineUsage"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new MachineUsage(); }
    // Appends the usage of a new dispatch (one reference taken; the new
    // count is logged under D_LOCKING and D_REFCOUNT).
    void addDispatchUsage(DispatchUsage* d);
    // The usage of the latest dispatch, or null before the first.
    DispatchUsage* current() const { return dispatches.last ? dispatches.last->elem : nullptr; }

    string machineName;
    UiList<DispatchUsage> dispatches;   // one reference each
};

class Status : public Context {
public:
    // COMPLETE_PENDING and REJECT_PENDING: a machine's entry while its step
    // is being completed or rejected there (stateName names neither).
    enum state_code { NONE = 0, PENDING = 1, STARTING = 2, SOME_RUNNING = 3, RUNNING = 4, SUSPENDED = 5,
                      COMPLETE_PENDING = 6, REJECT_PENDING = 7, COMPLETED = 11, REJECTED = 12, REMOVED = 13, TERMINATED_VACATE = 14, VACATED = 15,
                      TERMINATED_REMOVE = 16, NO_COLLECTION = 17, PREEMPTED = 18 };
    enum msg_level_code { MSG_INFO = 0, MSG_WARNING = 1, MSG_ERROR = 2 };

    Status();
    ~Status() override;
    KW_Type sub_type() const override { return KWT_STATUS; }
    const char* type_name() const override { return "Status"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new Status(); }

    // The state is read by threads that do not hold the status's owner's
    // lock (the execution daemon's starter pool sizes itself by it): it is
    // read and set as one word.
    int state() const { return __atomic_load_n(&stateValue, __ATOMIC_RELAXED); }
    // Sets the state and, when the status has a status file, writes the
    // status records through it: 0, or 2 when they could not be written.
    int state(int s) {
        setState(s);
        return statusFile && fileHooks.write ? fileHooks.write(statusFile, *this) : 0;
    }
    // Sets the state alone, for a caller whose own write of the status
    // file carries the status records.
    void setState(int s) {
        old_state = stateValue;
        __atomic_store_n(&stateValue, s, __ATOMIC_RELAXED);
    }
    // Reads the state, messages and usage back from the status file: 0,
    // or non-zero (2 without a status file).
    int restoreStatus() { return statusFile && fileHooks.read ? fileHooks.read(statusFile, *this) : 2; }
    // The library's status files install these (the record layer does not
    // read or write files itself).
    struct FileHooks {
        int (*write)(StatusFile*, Status&);
        int (*read)(StatusFile*, Status&);
    };
    static FileHooks fileHooks;
    static const char* stateName(int s);
    const char* stateName() const { return stateName(stateValue); }
    // Below 1, or above 5 except 18 to 20.
    int isTerminated() const;
    // Running, or preempted in place: a preempted step is what a resume is
    // for, and a second preempt of it finds it already stopped.
    int isPreemptable() const { return stateValue == RUNNING || stateValue == SOME_RUNNING || stateValue == PREEMPTED; }
    void exitStatus(int v) { exitValue = v; }
    int exitStatus() const { return exitValue; }
    void startTime(int t) { startValue = t; }
    int startTime() const { return startValue; }
    void setMessage(const string& text, int level);
    void dispatchUsage(DispatchUsage* d);    // one reference kept
    DispatchUsage* dispatchUsage() const { return dispatch; }
    // Takes over the other status's state, messages and usage.
    void update(Status& o);
    // The starter's own resource usage so far (getrusage of the calling
    // process) becomes the starter usage; unchanged when it cannot be read.
    void setStarterRusage();
    // Adds a reaped process's resource usage to the step usage (the
    // process form lives with Process, in kwapi/process/process.cpp).
    void accumRusage(Process* p);
    void accumRusage(const struct rusage& ru);
    // Records that the step was vacated here as an event of the latest
    // dispatch's usage ("vacated", now); nothing without a usage.
    void addVacateEvent();

    int stateValue;
    int old_state;
    int messageLevel;
    int exitValue;
    int startValue;
    int int3;
    StatusFile* statusFile;      // not owned
    SimpleVector<string> messages;
    int smtState;
    Rusage stepUsage;
    Rusage starterUsage;
    DispatchUsage* dispatch;
};

// A checkpoint progress report (CkptUpdate, 93; RemoteCkptUpdate, 146 with
// the remote parameters). A new report is a start (event 1): an unfilled
// report never reads as a request.
class CkptUpdateData : public Context {
public:
    enum Event { REQUEST = 0, STARTED = 1, FAILED = 2, ENDED = 3, START_FAILED = 4 };
    enum { PASS_TO_STARTER = 0xfcbad };

    CkptUpdateData();
    ~CkptUpdateData() override;
    KW_Type sub_type() const override { return KWT_CKPT_UPDATE_DATA; }
    const char* type_name() const override { return "CkptUpdateData"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new CkptUpdateData(); }

    virtual int processCkptStart(Step*) { return 1; }
    virtual int processCkptEnd(Step*) { return 1; }
    virtual int processCkptStartFail(Step*) { return 0; }
    virtual int requestCkpt(Step*) { return 1; }
    // Dispatches by event.
    int processData(Step* s);
    static const char* eventName(int e);
    // Takes over the remote parameters (one reference; the old ones are
    // given back).
    void remote(RemoteCmdParms* r);

    string stepId;
    int event;
    int startTime;          // request time (event 0), checkpoint start (2, 3)
    int endTime;
    int returnCode;         // 0 a good checkpoint; -1 failed without a code
    int primaryError;
    int secondaryError1;
    int secondaryError2;
    int wallClock;
    string messages;
    int accepted;           // the answer to a request: non-zero granted
    int waitFlag;           // an end or failure: the delay of the after-checkpoint action
    string text2;
    RemoteCmdParms* remoteParms;   // owned (one reference); null when local
};

#endif
