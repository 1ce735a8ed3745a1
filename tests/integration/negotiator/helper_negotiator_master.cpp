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

namespace {

std::mutex g_mtx;
std::string g_events;

class CMNotifyIn : public InboundTransAction {
public:
    CMNotifyIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord() ? 1 : 0;
        std::lock_guard<std::mutex> g(g_mtx);
        FILE* f = std::fopen(g_events.c_str(), "a");
        if (f) {
            std::fprintf(f, "cm_notify route=0x%08x status=%d\n", routeFlag(), status);
            std::fclose(f);
        }
    }
};

class MasterStandIn : public KwNetProcess {
public:
    std::string ready;
    const char* myName() override { return "master_standin"; }
    int initialize(int, char**) override
    {
        registerCommand(CMD_CM_Notify, "CM_Notify", &CommandDriver<CMNotifyIn>::run);
        return 0;
    }
    int config() override
    {
        setListenAddress("127.0.0.1");
        setStreamPort(0);
        return KwNetProcess::config();
    }
    void startThreads() override
    {
        startStreamConnectionThread();
        std::string tmp = ready + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (f) {
            std::fprintf(f, "%d\n", boundStreamPort());
            std::fclose(f);
            std::rename(tmp.c_str(), ready.c_str());
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    MasterStandIn* d = new MasterStandIn();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--events") == 0) g_events = argv[i + 1];
        else if (std::strcmp(argv[i], "--ready") == 0) d->ready = argv[i + 1];
        else if (std::strcmp(argv[i], "--log") == 0) {
            Printer* p = new Printer(new PrinterToFile(argv[i + 1], "a"), D_ALWAYS | D_FULLDEBUG, 0);
            Printer::setDefPrinter(p);
        }
    }
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
