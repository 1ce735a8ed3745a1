#include "kwapi/trans/user_command.h"

#include "records/machine/kw_machine.h"

UserCommand::UserCommand(KwStream& s, KwMachine* m)
    : KwUserCommand(s, m), command_type(0), command_value(0), found(0), host_filter(0)
{
}

UserCommand::~UserCommand() {}
