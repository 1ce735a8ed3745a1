// The negotiator's machine record: the shared machine record with what the
// negotiator keeps of a machine: its priority on the server path, load
// average, lock, state flags, job queue daemon state, its dense machine
// number, its outbound queue to the job queue daemon and its local
// transaction queue, and the initiators its execution daemon offers per
// run class (from the run policy of the daemon's reports).
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_CM_MACHINE_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_CM_MACHINE_H

#include <map>
#include <string>
#include <vector>

#include "records/machine/kw_machine.h"
#include "foundation/concurrency/semaphore.h"

class MachineQueue;
class KwStream;
class KwRunclass;

class cmMachine : public KwMachine {
public:
    // Machine state flags.
    enum {
        CONNECTED = 0x1,             // a job queue daemon transaction was heard since the last shutdown
        SCHEDD_UP = 0x2,             // job queue daemon up
        STARTD_UP = 0x4,             // execution daemon up
        HEARD_FROM = 0x200,          // some daemon of the machine reported
        MASTER_NODE_EXCLUSIVE = 0x400
    };

    // Takes the daemon's next machine number (under its "MachineNumber"
    // lock) and stores itself in the daemon's machines by number. Numbers
    // are never reused.
    cmMachine();
    explicit cmMachine(const char* n);
    ~cmMachine() override;
    const char* type_name() const override { return "cmMachine"; }

    // Per-machine set-up from the configuration for the machine of that
    // name: logs its number and adapter count and lets the scheduler know
    // the machine. Called with the machine's cm_machine lock held.
    void cmInit(string name);

    // ---- daemon reports ----
    // Decodes the execution daemon's machine record from the stream into
    // this machine, marks the execution daemon up, refreshes the load
    // average and the place on the server path. 1 when the record was read.
    int startdInfo(KwStream& s);
    // Decodes the job queue daemon's machine record; a daemon reporting
    // itself down is marked down. Records of a fenced daemon are read and
    // discarded. 1 when the record was read.
    int scheddInfo(KwStream& s);
    // Takes the machine off the server path, or puts it there (by MACHPRIO,
    // then name) when its execution daemon is up. The caller holds cmLock.
    void update_serverpath();
    // Start hook of the job queue daemon's transactions: heard-from bit
    // and connected; a daemon not known up is reset (code 22).
    void schedd_up();
    // Reset of the job queue daemon with the command code 22 or 180: marks
    // it up, marks its steps for verification and queues the requests for
    // all its jobs (unless one is outstanding), its reservations and the
    // re-enabling of its queue towards the negotiator. The caller holds
    // Update Queues and cmLock.
    void schedd_reset(int code);
    // The job queue daemon went down: marks it down and moves its steps
    // (collected with references first). The caller holds Update Queues and
    // cmLock; the machine lock is given up while the steps are walked.
    void schedd_down();
    // Under cmLock: 1 when the job queue daemon is marked up; otherwise
    // clears the send-all mark and answers 0.
    int check_schedd();

    // ---- initiators ----
    // Free initiators of the run class: the class's free starters, at most
    // the policy's free starters; 0 without a run policy or without the
    // class, or when the class is draining.
    int freeInitiators(const char* className);
    // Charges or gives back n initiators of the class and of the policy.
    void chargeInitiators(const char* className, int n);
    void releaseInitiators(const char* className, int n);
    int startdUp() const { return (stateFlags & STARTD_UP) != 0; }
    int scheddUp() const { return (stateFlags & SCHEDD_UP) != 0; }

    // The outbound queue to the job queue daemon of this machine (made on
    // first use, to the machine's name at SCHEDD_STREAM_PORT).
    MachineQueue* scheddQueueFor();
    // The machine's local transaction queue (made on first use).
    MachineQueue* localQueueFor();
    // Queues an order for the job queue daemon of this machine.
    int enqueueToSchedd(class OutboundTransAction* t);

    void lockMachine(const char* fn);
    void unlockMachine(const char* fn);

    float priority;
    float loadAvg;
    Semaphore cmLock;            // "cm_machine"
    int state;                   // job queue daemon: 0 available, 7 down
    int stateFlags;              // machine state flags
    int machineNumber;
    int workingMaxJobsScheduled; // the negotiator's copy of max_jobs_scheduled
    int sendAllActive;           // a SendAllJobs request is outstanding
    int onServerpath;
    int fenced;                  // the job queue daemon is fenced
    int timeStamp;               // last report from a daemon of the machine
    int tasksRunning;            // tasks the negotiator charged on the machine
    std::map<std::string, int> classUsed;   // initiators charged per run class
    MachineQueue* scheddQueue;   // orders to the job queue daemon on it
    MachineQueue* localQueue;    // deferred daemon reports (codes 19, 20, 120)
    Semaphore queueLock;         // creation of the two queues
};

int machine_prio_compare(void* a, void* b);

class cmStep;
// The steps the negotiator holds for the job queue daemon on the host,
// each referenced (the caller releases them).
std::vector<cmStep*> steps_of_schedd(const char* host);

#endif
