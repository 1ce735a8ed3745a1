// The user ordering request (41 OrderUser, kwfavoruser): an administrator
// favours every step of the named users, which then sort ahead of the
// steps of users not favoured, or (type 1, "-u") takes the favour back.
// The administrator test and the answer are those of the job ordering
// request (0, or -1 and nothing changes). The user record keeps the mark,
// so a favoured user's later steps sort as favoured; a name never seen
// gets its record. Nothing is sent to the job queue daemons.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_ORDER_USER_COMMAND_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_ORDER_USER_COMMAND_H

#include <vector>

#include "usercmd/cm_user_command.h"

class cmStep;

class OrderUserCommand : public cmUserCommand {
public:
    enum { ORDER = 0, UNORDER = 1 };
    OrderUserCommand(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    // Wakes the negotiation thread when a step changed.
    ~OrderUserCommand() override;
    void do_command() override;
    // The user's mark sorts all the user's steps at once, so all of them
    // leave the sorted queues before it changes and come back after it:
    // each step off the dispatch queues (when on one sorted by priority,
    // or counted) and off its class lists, under its write lock; then back.
    // The vector's references are given back by the second.
    int order_user_dequeue(Vector<cmStep*>* steps);
    int order_user_enqueue(Vector<cmStep*>* steps);
    int answered = -100;

private:
    // Where each step stood, by position in the vector: bit 1 the
    // class-user queue, 2 its not-queued list, 4 the class-group's.
    std::vector<int> filed;
};

#endif
