// MoveJob (code 143) to the job queue daemon that holds a job: the move
// parameters, written by their own route, then one integer the daemon
// answers (its value is not used). The order holds a reference on each of
// the job's steps until it goes.
//
// A failed exchange is tried again at most the retry limit times, and
// only while the daemon is marked up; then the move is given up: the
// requester is told that the daemon cannot be reached (2512-021, through
// the request's remote-command record) and the steps go back into their
// queues.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_MOVE_JOB_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_MOVE_JOB_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "kwapi/trans/trans_action.h"

class KwMoveJobParms;
class cmMachine;
class cmStep;

class MoveJobOutboundTransaction : public OutboundTransAction {
public:
    enum { RETRY_LIMIT = 3 };
    // Takes a reference on the parameters (a new record goes with the
    // order), on the machine and on each step.
    MoveJobOutboundTransaction(KwMoveJobParms* p, cmMachine* target, Vector<cmStep*>& s);
    ~MoveJobOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    KwMoveJobParms* parms;
    cmMachine* machine;
    int retryCount;
    int retryLimit;
    Vector<cmStep*> steps;
    // The text the requester is given when the move is given up.
    string failureText;

private:
    void giveUp();
};

#endif
