// ModifyJob (35): one change to one waiting or running step. The request
// names the step, the kind of change and its value (as a text the kind
// converts); the requester is the connection's authenticated identity.
//
// The change is checked against the requester's right, the step's state
// and kind and the new value before anything is touched; then it is made
// on the negotiator's step and queues, answered with 0 and passed on to
// the job queue daemon that owns the step (ModifyJobOutboundTransaction),
// which rewrites the stored job. A refusal is answered with -1, then the
// codes, the identifiers they name and the messages (requesters of
// protocol 150 on).
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_MODIFY_JOB_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_MODIFY_JOB_INBOUND_TRANSACTION_H

#include "foundation/wire/vector.h"
#include "usercmd/cm_user_command.h"

class KwModifyParms;

class ModifyJobInboundTransaction : public cmUserCommand {
public:
    // Flags ORed into the kind word of a forwarded wall-clock extension.
    enum { API_NOT_QUEUED = 0x1000, HARD_EXTENDED = 0x10000, SOFT_EXTENDED = 0x100000 };

    ModifyJobInboundTransaction(KwStream& s, KwMachine* m) : cmUserCommand(s, m), acks(0, 5), step_ids(0, 5), error_messages(0, 5) {}
    ~ModifyJobInboundTransaction() override;
    void do_command() override;
    // The owner's or an administrator's right, then a step not finished;
    // sets the found marker first.
    int check_step(cmStep* s) override;
    int process_step(cmStep*) override { return 0; }

    // Lengthens the step's hard (soft) wall-clock limit, current and
    // original, by the seconds given, each capped at 2147483647, and moves
    // its end time with it; unless notQueued, the step is taken off the
    // daemon's hard (soft) wall-clock queue and filed again by its new end
    // time when it was there. 0 (nothing changed) for a limit not
    // specified or unlimited, for an extension of 0 seconds or less, and
    // (soft) for a soft limit already expired.
    static int extend_hard_wall_clock_limit(cmStep* s, long long seconds, int notQueued);
    static int extend_soft_wall_clock_limit(cmStep* s, long long seconds, int notQueued);

    // The refusal reply (-1, then the codes, identifiers and messages).
    void send_ack_vector();

    Vector<int> acks;
    Vector<string> step_ids;
    Vector<string> error_messages;

private:
    // What a handler decided.
    enum Outcome { REFUSED = -1, APPLIED = 0, FORWARD = 1 };
    void refuse(int code, const string& id, const string& message = string());
    // The checks of the request against the step before any handler; 1
    // when the step may be changed so.
    int check_request(cmStep* s, int type, int right);
    Outcome dispatch(cmStep* s, KwModifyParms* p, int type, const string& value);
    Outcome modify_consumable(cmStep* s, int type, const string& value);
    Outcome modify_wall_clock(cmStep* s, KwModifyParms* p, const string& value);
    Outcome modify_class(cmStep* s, const string& value);
    Outcome modify_account(cmStep* s, const string& value);
    Outcome modify_preemptable(cmStep* s, const string& value);
    Outcome modify_sysprio(cmStep* s, const string& value);
    Outcome modify_resources(cmStep* s, int type, const string& value);
    // The request of a step of the machine line: size, shape, connection,
    // partition, rotation, requirements, partition type or user list.
    Outcome modify_machine_line(cmStep* s, int type, const string& value);
    // Type 16: "scale_across" or "none" (any case); the refusals go as
    // -30 with their catalogued text, the first rule that applies.
    Outcome modify_cluster_option(cmStep* s, const string& value);
    // The catalogued text of a type 16 refusal: logged, and sent as -30.
    Outcome refuse_cluster_option(cmStep* s, const string& text);
    // Refusals of a resource statement (-28 with the message).
    void refuse_statement(cmStep* s, const string& message);
    void refuse_both_statements(cmStep* s, const char* resource);
    // 1 (refused) when a node's node_resources statement names the
    // resource a consumable change would ask per task.
    int refuse_node_statement_conflict(cmStep* s, const char* resource);
};

#endif
