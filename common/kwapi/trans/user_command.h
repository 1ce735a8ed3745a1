// Bases of the user and administrator requests that a daemon serves, and
// the two reservation requests whose handlers are built by their own
// constructors. The request work itself belongs to the daemons that serve
// them; what is here is the part the inbound driver builds.
#ifndef VORAX_KWAPI_TRANS_USER_COMMAND_H
#define VORAX_KWAPI_TRANS_USER_COMMAND_H

#include "foundation/wire/vector.h"
#include "kwapi/trans/trans_action.h"

class cmStep;
class KwMachine;

// Step selection of a user request.
class ScanSteps {
public:
    virtual ~ScanSteps() {}
    virtual int check_step(cmStep*) { return 0; }
    virtual int process_step(cmStep*) { return 0; }
};

// A user request: the inbound part with its permission text, eleven name
// lists, one integer list and one element list (all empty, growth 5).
class UserCommand : public KwUserCommand, public ScanSteps {
public:
    UserCommand(KwStream& s, KwMachine* m);
    ~UserCommand() override;

    // The name lists by their use.
    enum { USER_LIST = 0, HOST_LIST = 1, STEP_LIST = 2, JOB_LIST = 3, GROUP_LIST = 4, CLASS_LIST = 5,
           RESERVATION_LIST = 6, PARTITION_LIST = 7, BASE_PARTITION_LIST = 8, ROUTED_LIST = 9 };
    Vector<string>& nameList(int which) { return nameLists[which]; }

    unsigned int commandType;   // the request's type or query flags
    int commandValue;
    int found;                  // a check_step saw a step that passed its host filter
    int hostFilter;             // the host list restricts a user, job or step selection

protected:
    Vector<string> nameLists[11];
    Vector<int> intList;
    Vector<Element*> elementList;
};

// Requests 123 and 124 until the reservation subsystem serves them: the
// request is read off and refused with a logged reason, and the sender is
// told -1.
class MakeReservationInboundTransaction : public UserCommand {
public:
    MakeReservationInboundTransaction(KwStream& s, KwMachine* m);
    void do_command() override;
};

class ChangeReservationInboundTransaction : public UserCommand {
public:
    ChangeReservationInboundTransaction(KwStream& s, KwMachine* m);
    void do_command() override;
};

#endif
