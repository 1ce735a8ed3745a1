// MoveJob (143): an administrator moves an idle job to another cluster.
// The request is answered first (0 accepted, -1 not an administrator, -2
// no such job); then the job's steps are checked and marked as being
// moved, and the move goes to the job's job queue daemon
// (MoveJobOutboundTransaction). A refusal of the checks reaches the
// waiting command through the request's remote-command record.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_MOVE_JOB_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_MOVE_JOB_INBOUND_TRANSACTION_H

#include "usercmd/cm_user_command.h"

class KwMoveJobParms;

class MoveJobInboundTransaction : public cmUserCommand {
public:
    MoveJobInboundTransaction(KwStream& s, KwMachine* m) : cmUserCommand(s, m), steps(0, 5) {}
    ~MoveJobInboundTransaction() override;
    void do_command() override;
    // Every step of the named job is taken; the move checks them itself.
    int check_step(cmStep*) override
    {
        found = 1;
        return 1;
    }
    // Checks every step (interactive job 2512-385 -1, not idle 2512-383
    // -32, already being moved 2512-388 -32, scale-across on the main
    // cluster 2512-390 -1), then marks them all as being moved; 0 when the
    // move may go ahead. The caller holds Update Queues.
    int process_step_list(Vector<cmStep*>* list, KwMoveJobParms* p);

    // The selected steps, each with a reference.
    Vector<cmStep*> steps;

private:
    // The answers of a command of this cluster go to the host it connected
    // from, in this cluster; a job queue daemon of this cluster that
    // relays another cluster's request keeps the record as it came.
    void anchor_return_address(KwMoveJobParms* p);
};

#endif
