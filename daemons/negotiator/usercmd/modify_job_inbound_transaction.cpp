#include "usercmd/modify_job_inbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "trans/negotiator_cmd.h"

void ModifyJobInboundTransaction::do_command() { refuse_transaction(*this); }

int ModifyJobInboundTransaction::check_step(cmStep* s)
{
    found = 1;
    return check_right_and_state(s, "User %s cannot change execution factor of step %s\n");
}
