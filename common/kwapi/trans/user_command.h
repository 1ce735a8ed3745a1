// Bases of the user and administrator requests that a daemon serves. The
// request work itself belongs to the daemons that serve them.
#ifndef VORAX_KWAPI_TRANS_USER_COMMAND_H
#define VORAX_KWAPI_TRANS_USER_COMMAND_H

#include "foundation/wire/vector.h"
#include "kwapi/trans/trans_action.h"

class cmStep;
class KwMachine;

// Step selection of a user request (and of the negotiator's own walks over
// its steps): check_step says whether a step belongs to the selection (by
// default every step does), process_step acts on one selected step. The
// selections and the processing of a list live with the negotiator's
// step model (cmScanSteps).
class ScanSteps {
public:
    virtual ~ScanSteps() {}
    virtual int check_step(cmStep*) { return 1; }
    virtual int process_step(cmStep*) { return 0; }
};

// A user request: the inbound part with its permission text, eleven name
// lists, one integer list and one element list (all empty, growth 5).
class UserCommand : public KwUserCommand, public ScanSteps {
public:
    UserCommand(KwStream& s, KwMachine* m);
    ~UserCommand() override;

    Vector<string> user_list;
    Vector<string> host_list;           // submitting machines
    Vector<string> step_list;
    Vector<string> job_list;
    Vector<string> group_list;
    Vector<string> class_list;
    Vector<string> reservation_list;
    Vector<string> partition_list;
    Vector<string> base_partition_list;
    Vector<string> routed_job_list;     // the jobs a job query is sending
    Vector<string> spare_list;          // no request fills it
    Vector<int> intList;
    Vector<Element*> elementList;

    unsigned int command_type;  // the request's type or query flags
    int command_value;
    int found;                  // a check_step saw a step that passed its host filter
    int host_filter;            // the host list restricts a user, job or step selection
};

#endif
