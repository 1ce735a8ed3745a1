// A master stand-in for the job queue daemon's tests: it serves the notice
// a daemon sends its master when the central manager stopped answering
// and writes one line per notice to an events file:
//   cmtimeout name=<central manager> uid=<sender's uid>     CMtimeout (66)
//
//   helper_schedd_master --events FILE --ready FILE --addr A --port P
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fake_daemon.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/trans_action.h"

namespace {

class CMtimeoutIn : public InboundTransAction {
public:
    CMtimeoutIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string name;
        stream->decode();
        status = stream->route(name) && stream->skiprecord();
        if (status) event("cmtimeout name=%s uid=%d", name.chars(), static_cast<int>(stream->identity().uid()));
    }
};

class FakeMaster : public FakeDaemon {
public:
    const char* myName() override { return "fake_master"; }
    int initialize(int, char**) override
    {
        registerCommand(CMD_CMtimeout, "CMtimeout", &CommandDriver<CMtimeoutIn>::run);
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    FakeMaster* d = new FakeMaster();
    for (int i = 1; i + 1 < argc; i += 2) d->option(argv[i], argv[i + 1]);
    int rc = d->main(argc, argv);
    _exit(rc);
}
