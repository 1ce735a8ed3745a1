#include "usercmd/modify_job_inbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "trans/negotiator_cmd.h"
#include "usercmd/remove_command.h"

void ModifyJobInboundTransaction::do_command() { refuse_transaction(*this); }

int ModifyJobInboundTransaction::check_step(cmStep* s)
{
    found = 1;
    if (!check_permission(s)) {
        dprintfx(D_ALWAYS, 0, "User %s cannot change execution factor of step %s\n", requesterName.chars(),
                 s->id().chars());
        return 0;
    }
    if (step_is_finished(s->state())) {
        dprintfx(D_ALWAYS, 0, "Step %s is completed or removed\n", s->id().chars());
        return 0;
    }
    return 1;
}
