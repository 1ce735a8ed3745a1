// The public start call.
#include "kwapi/client/kw_start_api.h"

#include "foundation/wire/all_commands.h"
#include "kwapi/client/kw_command.h"
#include "records/command/cmd_parms.h"

namespace {

class KwStartCommand : public KwCommand {
public:
    KwStartCommand() : KwCommand(string("kw_start_step"), CMD_Start) {}
};

}  // namespace

int kw_start_step(StartParms* parms)
{
    if (parms == nullptr)
        return KW_START_NOT_SENT;
    KwStartCommand cmd;
    cmd.sendTransaction(parms, KW_CM);
    return cmd.answered ? cmd.reply : KW_START_NOT_SENT;
}
