// ScheddStep: the job queue daemon's record of one step in its step tree.
// It holds a reference on its step and on its job record, a flags word
// (NOT_TO_RUN once the negotiator said the step cannot run, PURGING while
// a removal cancels the step's transactions, REMOVE_COMMAND for a step
// removed while it was not running, READ_BACK while the step was read back
// from the job queue at start-up and not yet requeued, RECOVERED for a step
// read back under way and not started again since), the rejection count,
// the orders out to each machine, the time of its last start order, and its
// own reference count.
#ifndef VORAX_DAEMONS_SCHEDD_STEP_SCHEDD_STEP_H
#define VORAX_DAEMONS_SCHEDD_STEP_SCHEDD_STEP_H

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/containers/rare_vector.h"
#include "foundation/containers/ui_list.h"
#include "step/kv_step.h"

class GetDceProcess;
class ScheddJob;
class OutboundTransAction;
class TaskVars;
class KwMachine;
class ScheddMachine;
class Status;

class ScheddStep {
public:
    enum Flags : unsigned int {
        NOT_TO_RUN = 0x01,
        PURGING = 0x02,
        REMOVE_COMMAND = 0x08,
        READ_BACK = 0x20,
        // Under way when the daemon stopped: the negotiator's copy of the
        // step may be gone (it may have been told of the step's end, or
        // dropped it), so a step of this kind that goes back to Idle has
        // its job sent to the negotiator again.
        RECOVERED = 0x40,
    };

    // Takes a reference on the step.
    explicit ScheddStep(KvStep* s);

    KvStep* step() const { return kvStep; }
    const string& id() const { return kvStep->id(); }

    // The job record (one reference held; set once by the tree).
    ScheddJob* job() const { return jobRecord; }
    void job(ScheddJob* j) { jobRecord = j; }

    unsigned int flags() const { return stepFlags; }
    void setFlag(unsigned int f) { stepFlags |= f; }
    void clearFlag(unsigned int f) { stepFlags &= ~f; }

    // A copy of the master task's variables kept while the user proxy
    // re-parses a job of another cluster: what the re-parse may not change
    // of the step's executables comes back from it. Owned.
    TaskVars* masterTaskVars = nullptr;

    // ---- the credential proxy of the step ----
    // The proxy with a reference for the caller, or null.
    GetDceProcess* proxy();
    // Replaces the proxy: the old one loses the record's reference, the
    // new one (may be null) gains one.
    void proxy(GetDceProcess* newProxy);
    // Makes sure the step has a proxy, under the step's write lock: 1
    // there is one (found or started), -1 none could be started.
    int startProxy();

    // Set once the step's end has been counted for its job.
    int completionCounted = 0;
    // Set once the negotiator heard that the step runs.
    int startedReported = 0;
    // When the step's last start order went out (for a step read back
    // Pending at start-up: when it was verified then), or when it was last
    // verified since for want of a starting report; 0: none.
    time_t startOrderTime = 0;

    // Rejections of the step since it was last held or cancelled for them,
    // and the position (in the step's machine order) of the machine whose
    // rejection counted last (-1 none).
    int rejectCount = 0;
    int rejectMachineIndex = -1;
    // Usage updates received since the step's totals were last recomputed.
    int usageUpdates = 0;
    // The listen port the task manager on an MPICH step's master machine
    // reported (MpichReady), and the port last handed down the step's tree
    // of execution daemons; -1: none. Both go back to -1 with each start.
    int masterPort = -1;
    int masterPortSent = -1;
    // A hand-down that stopped part way: the port, and how many of the
    // step's trees (in their order) it reached; the next try sends it on
    // from there. Reset with each start.
    int masterPortTreesOf = -1;
    int masterPortTrees = 0;
    // The state the step was last filed under, as the Globus log saw it
    // (-1: not filed yet); the log gets a line only when it changes.
    int globusFiledState = -1;

    // The job commands sent to each machine (by name) and not yet
    // answered by a final status: one bit per command (orderBit). Made
    // with the first command sent (a queued step has none).
    std::unique_ptr<std::map<std::string, unsigned int>> machineOrderFlags;
    static unsigned int orderBit(int command);
    int ordered(const string& machine, int command) const;
    void markOrdered(const string& machine, int command);
    void clearOrders() { machineOrderFlags.reset(); }
    // Forgets that command was sent to any machine, so it can be sent
    // again.
    void clearOrder(int command);

    // The single-machine orders queued to the machine at index i of the
    // step's machine order: one 32-bit word per machine, VERIFY_QUEUED
    // while a verify order (VerifyJob, 55) to it exists, START_QUEUED while
    // a start order of that machine alone (JobStart, 3) does. The order
    // sets its bit when it is built and clears it when it goes.
    enum MachineFlag : unsigned int { VERIFY_QUEUED = 0x04, START_QUEUED = 0x10 };
    unsigned int machineFlags(int i) const;
    void setMachineFlag(int i, unsigned int f);
    void clearMachineFlag(int i, unsigned int f);

    // The machine at index i of the step's machine order, the index of a
    // machine (-1: not the step's), and the stored status at index i.
    KwMachine* machineList(int i) const;
    // The machine of the step's master task (the first of its machine
    // order), or null before the step has machines.
    KwMachine* getPrimaryMachine() const { return machineList(0); }
    int machineIndex(KwMachine* m) const;
    Status* machineStatus(int i) const;

    // The filing of the step on its machines by the status each machine
    // has. A status code is of one of three kinds: queued (the status is
    // set and the step filed on the machine: 1, 2, 4, 6, 7, 8, 10, 14, 18,
    // 19, 20), recorded (the status is set, the step not filed: 0, 11, 13)
    // or ignored (nothing changes: every other code).
    enum FilingKind { FILING_IGNORED = 0, FILING_QUEUED = 1, FILING_RECORDED = 2 };
    static int filingKind(int code);
    // The daemon's one record of the host of the machine at index i (the
    // registry's), or null.
    ScheddMachine* filingMachine(int i) const;
    // By the kind of code: the status gets it and, when queued, the step is
    // filed on m (when there is one). The status's state afterwards.
    int enqueueStep(ScheddMachine* m, Status* s, int code);
    // Takes the step off m (when there is one); the status gets 0.
    void dequeueStep(ScheddMachine* m, Status* s);
    void requeueStep(ScheddMachine* m, Status* s, int code);
    // The same for the host of a machine of the step's list.
    void requeueStep(KwMachine* m, Status* s, int code);
    // The same for the machine at index i of the step's machine order: 17
    // (logged) when there is no machine there or it has no status.
    int enqueueStep(int i, int code);
    void dequeueStep(int i);
    // Moves machine i to a new status: dequeueStep(i), then enqueueStep(i,
    // code).
    void requeueStep(int i, int code);
    // Files the step on every machine that has a status, by that status (a
    // record new in the step tree).
    void fileOnMachines();
    // Takes every entry of the step off every machine of its machine order,
    // the statuses untouched (before its machines go, or the record leaves
    // the step tree).
    void leaveMachines();

    // A new dispatch of the step on machine m, whose status is s: the
    // machine's usage in the step (made on its first dispatch there, with
    // the usage an older writer left in s as its first dispatch) gets a
    // new, empty usage record for it, and s a new, empty record of its own
    // with its own usages cleared. Each usage update from m is stored into
    // both records; the machine's stays when the machine leaves the step's
    // machine list, and a status decoded again (a start order's) cannot
    // rewrite it.
    void initDispatchUsage(KwMachine* m, Status* s);

    // The outbound transactions queued for the step and not yet done, each
    // with a transaction reference. enqueued and dequeued are called as a
    // queue takes and lets go of one; purgeTransActions purges every one
    // (the queues drop them unsent) and lets go of them.
    void enqueued(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    void purgeTransActions();
    int activeTransactionCount() const;

    int get_stepRef(const char* label);
    // Releases one reference; the record is deleted at 0. Returns the
    // count left.
    int rel_stepRef(const char* label);
    int display_ref() const;

    // The step's own lock, for write or shared, with its trace lines;
    // UnLock releases either.
    void Lock(const char* caller);
    void ShareLock(const char* caller);
    void UnLock(const char* caller);

private:
    ~ScheddStep();
    static std::mutex& flagsLock(const ScheddStep* s);

    KvStep* kvStep;
    ScheddJob* jobRecord;
    unsigned int stepFlags;
    // Counted without a lock of its own (compare and swap).
    std::atomic<int> refCount;
    mutable Semaphore activeMutex;
    // Made by the first transaction listed, under activeMutex.
    std::unique_ptr<UiList<OutboundTransAction>> activeTransactions;
    // One word per machine in machine order, made with the first flag set;
    // guarded by one of a few locks the daemon's steps share by address
    // (flagsLock), never held with another lock.
    RareVector<unsigned int> machineFlagWords;
private:
    GetDceProcess* credentialProxy = nullptr;
};

#endif
