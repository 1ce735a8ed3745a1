// The job queue daemon's transactions to the negotiator: the announcement
// of a new job (JobNew, 7), the reset that makes the negotiator ask for
// every job again (ScheddReset, 22), the machine report with the step
// counts (ScheddInfo, 19) and the shutdown notice (ScheddShutdown, 24).
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_JOB_ARRIVED_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_JOB_ARRIVED_OUTBOUND_TRANSACTION_H

#include <gdbm.h>

#include "kwapi/trans/trans_action.h"

class Job;
class ScheddJob;
class KwMachine;
class KwStream;
class Semaphore;

// The job routed whole under its read lock on s, then the ending integer
// 9 and the end of the record: 1 done, 0 when the job could not be sent,
// -1 when the ending integer could not.
int send_job_to_negotiator(KwStream& s, Job* job);

// JobNew (7): the job, the ending integer 9; the negotiator answers one
// int, 1 when it took the job. Offered at most retryLimit + 1 times, then
// the link to the negotiator is reset.
class JobArrivedOutboundTransaction : public OutboundTransAction {
public:
    // Takes one reference on the job record for its life.
    JobArrivedOutboundTransaction(int limit, ScheddJob* j);
    ~JobArrivedOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    ScheddJob* jobRecord;
    int attempts;
    int retryLimit;
};

class ResetCMOutboundTransaction : public OutboundTransAction {
public:
    explicit ResetCMOutboundTransaction(int code = CMD_ScheddReset);
    void do_command() override;
};

class SendKwMachineOutboundTransaction : public OutboundTransAction {
public:
    // Encodes the machine record at once: the report carries the values of
    // the moment it was built.
    explicit SendKwMachineOutboundTransaction(KwMachine* m);
    ~SendKwMachineOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }

    KwMachine* machineRecord;
    datum buffer;
    int encoded;
    // The fair-share interval the negotiator answered (-1 none).
    int answer;
};

class ScheddShutdownOutboundTransaction : public OutboundTransAction {
public:
    explicit ScheddShutdownOutboundTransaction(Semaphore* s);
    void do_command() override;
    _reinit_rc reInit(int) override;

    Semaphore* done;
};

#endif
