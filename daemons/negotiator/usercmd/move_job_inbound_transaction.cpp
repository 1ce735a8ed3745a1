#include "usercmd/move_job_inbound_transaction.h"

#include "trans/negotiator_cmd.h"

void MoveJobInboundTransaction::do_command() { refuse_transaction(*this); }
