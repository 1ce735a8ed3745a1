// Per-user record of the negotiator: the user's queued, dependent, running
// and preempted steps and the limits that decide whether a further step of
// the user may enter the queues.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_USER_REC_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_USER_REC_H

class UserRec {
public:
    enum { USER_ORDERED = 0x1, USER_FULL = 0x2 };
    explicit UserRec(const char* name, int maxqueued = -1, int maxidle = -1);
    ~UserRec();
    UserRec(const UserRec&) = delete;
    UserRec& operator=(const UserRec&) = delete;

    // Whether the user has no room for one more step: queued steps
    // (dependent ones too when dependent is 1) against maxqueued, their
    // idle part against maxidle. Logs the test line.
    int isFullFor(int dependent) const;

    char* name;
    int steps_running;
    int steps_queued;
    int dependent_steps_queued;
    int maxqueued;          // below 0: no limit
    int maxidle;            // below 0: no limit
    int max_steps_running;  // below 0: no limit
    int total_steps;        // the user's steps known, in any state
    int flags;
    int sys_preempted_steps_queued;
    int user_preempted_steps_queued;
    int fair_shares = 0;    // shares granted to the user (its stanza's fair_shares)
};

#endif
