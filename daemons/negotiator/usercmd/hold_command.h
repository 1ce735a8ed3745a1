// Hold (40): user hold (type 0), system hold (1, administrators), release
// (2) and, from a job queue daemon only, the release of the being-moved
// mark (3). The requester is answered 0 before any step changes; each
// selected step that passes the hold check gets its hold bits and times,
// is filed again (a released idle step is admitted anew, with a new
// system priority after a user release) and its job queue daemon is sent
// the new flags (JobFlags).
//
// Origin 2 (the record's command type: a request the job queue daemon
// makes itself) skips the owner test. It is trusted only from a job queue
// daemon's connection (a privileged identity) speaking from the machine
// whose daemon holds the step's job; any other origin-2 request is logged
// and handled as a user's.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_HOLD_COMMAND_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_HOLD_COMMAND_H

#include "usercmd/cm_user_command.h"

class HoldCommand : public cmUserCommand {
public:
    enum KwHoldType { HOLD_USER = 0, HOLD_SYSTEM = 1, HOLD_RELEASE = 2, HOLD_RELEASE_MOVED = 3 };
    HoldCommand(KwStream& s, KwMachine* m) : cmUserCommand(s, m), origin(0) {}
    // Taps the negotiator thread: a cycle requested by the changes runs
    // as soon as the request ends.
    ~HoldCommand() override;
    void do_command() override;
    int check_step(cmStep* s) override;
    int process_step(cmStep* s) override;

    // The record's command type, 0 once an origin-2 request was found not
    // to come from a job queue daemon.
    int origin;

private:
    // Origin 2, and the connection is the job queue daemon of the step's
    // job.
    int fromStepsSchedd(cmStep* s);
};

#endif
