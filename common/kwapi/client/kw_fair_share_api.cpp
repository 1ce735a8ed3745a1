#include "kwapi/client/kw_fair_share_api.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/client/kw_command.h"
#include "records/command/cmd_parms.h"

namespace {

class KwFairShareCommand : public KwCommand {
public:
    KwFairShareCommand() : KwCommand(string("kw_fair_share"), CMD_FairShareOrder) {}
};

KwError* failure(int code)
{
    const char* why = "the central manager did not carry out the request";
    switch (code) {
    case KW_FAIR_SHARE_SCHEDD_DOWN: why = "a job queue daemon known to the central manager is down"; break;
    case KW_FAIR_SHARE_NOT_SUPPORTED: why = "the scheduler in use does not support fair share scheduling"; break;
    case KW_FAIR_SHARE_NOT_ENABLED: why = "fair share scheduling is not enabled"; break;
    case KW_FAIR_SHARE_NO_PERMISSION: why = "only a Vorlane administrator may issue it"; break;
    case KW_FAIR_SHARE_CANNOT_READ: why = "the central manager cannot read the saved file"; break;
    case KW_FAIR_SHARE_CANNOT_WRITE: why = "the central manager cannot write the save file"; break;
    case KW_FAIR_SHARE_NOT_SENT: why = "the central manager was not reached"; break;
    default: break;
    }
    KwError* e = new KwError(D_ALWAYS | D_CATALOG, KwError::ERROR, code, 43, 5,
                             "%1$s: The fair share request failed: %2$s (%3$s).\n");
    e->arg(dprintf_command()).arg(why).arg(static_cast<long long>(code));
    return e;
}

KwError* bad_request(const char* what)
{
    KwError* e = new KwError(0, KwError::ERROR, 0, 43, 7, "%1$s: The fair share request is not valid: %2$s.\n");
    e->arg(dprintf_command()).arg(what);
    return e;
}

}  // namespace

int kw_fair_share(int version, KwError** err, KwFairShareRequest* request)
{
    if (err) *err = nullptr;
    if (version != KW_FAIR_SHARE_INTERFACE_VERSION) {
        if (err) *err = bad_request("unknown interface version");
        return KW_FAIR_SHARE_BAD_REQUEST;
    }
    if (!request) return -1;
    KwFairShareParms* p = new KwFairShareParms();
    p->get_ref("kw_fair_share");
    p->operation = request->operation;
    if (request->operation == 1) {
        p->savedir = request->savedir ? request->savedir : "";
        std::string dir(request->savedir ? request->savedir : "");
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        std::string file = dir + "/fair_share_data." + std::to_string(static_cast<long>(time(nullptr))) + "." +
                           std::to_string(static_cast<long>(getpid()));
        p->savefile = file.c_str();
    } else if (request->savefile) {
        p->savefile = request->savefile;
    }
    KwFairShareCommand cmd;
    cmd.sendTransaction(p, KW_CM);
    int rc = cmd.answered ? cmd.reply : KW_FAIR_SHARE_NOT_SENT;
    if (rc == 0 && request->operation == 1 && err) {
        KwError* e = new KwError(D_ALWAYS | D_CATALOG, KwError::INFO, 0, 43, 6,
                                 "%1$s: The fair share data have been saved in the file %2$s.\n");
        e->arg(dprintf_command()).arg(p->savefile.chars());
        *err = e;
    } else if (rc != 0 && err) {
        *err = failure(rc);
    }
    p->rel_ref("kw_fair_share");
    return rc;
}
