// Stands in for the master daemon in the negotiator's start-up tests: it
// serves CM_Notify (67) on a loopback port and writes one line per notice
// to an events file.
//
//   helper_negotiator_master --events FILE --ready FILE [--log FILE]
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "kwapi/trans/command_driver.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "records/machine/machine.h"
#include "kwapi/net/net_process.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"
#include "stand_in_daemon.h"

namespace {

class CMNotifyIn : public InboundTransAction {
public:
    CMNotifyIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord() ? 1 : 0;
        char line[64];
        std::snprintf(line, sizeof line, "cm_notify route=0x%08x status=%d", routeFlag(), status);
        StandInDaemon::instance->event(line);
    }
};

class MasterStandIn : public StandInDaemon {
public:
    const char* myName() override { return "master_standin"; }
    int initialize(int, char**) override
    {
        registerCommand(CMD_CM_Notify, "CM_Notify", &CommandDriver<CMNotifyIn>::run);
        return 0;
    }
};

}  // namespace

StandInDaemon* StandInDaemon::instance = nullptr;

int main(int argc, char** argv)
{
    MasterStandIn* d = new MasterStandIn();
    StandInDaemon::instance = d;
    for (int i = 1; i + 1 < argc; i += 2)
        d->option(argv[i], argv[i + 1]);
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
