// A stand-in for the API process of an interactive job in the job queue
// daemon's tests: it listens on the given address and port, takes the
// daemon's step notices (VimbreEvent, 29: job id, step id, the step),
// answers each with --answer and writes one line per notice to the events
// file:
//   notice job=<job id> step=<step id> state=<state name> routed=<id of the step routed>
// A connection that sends nothing (the daemon's heartbeat) leaves no line.
// It is also the move-spool API's listener: each result of a spool move
// (MoveSpoolJobs, 156: one ReturnData record) gives
//   result job=<job id> rc=<result> final=<flag> type=<data type> text=<message>
// With --move-notice 1 it is instead the API process told of its job's
// new schedd host after a move (156: job id, host), answered with --answer:
//   newhost job=<job id> host=<host>
// A refused connection is played by not running the stand-in.
//
//   helper_schedd_api --events FILE --ready FILE --addr A --port P [--answer N]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fake_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/trans_action.h"
#include "records/command/return_data.h"
#include "records/job/step.h"
#include "records/machine/machine.h"

namespace {

int g_answer = 1;

class NoticeIn : public InboundTransAction {
public:
    NoticeIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        string jobId, stepId;
        Element* e = nullptr;
        status = s.route(jobId) && s.route(stepId) && Element::route_decode(s, e);
        if (status) status = s.skiprecord();
        Step* st = dynamic_cast<Step*>(e);
        if (status)
            event("notice job=%s step=%s state=%s routed=%s", jobId.chars(), stepId.chars(),
                  st ? st->stateName() : "?", st ? st->id().chars() : "?");
        release_decoded(e);
        if (!status) return;
        s.encode();
        int a = g_answer;
        status = s.route(a) && s.endofrecord(TRUE);
    }
};

class ResultIn : public InboundTransAction {
public:
    ResultIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        Element* e = nullptr;
        status = Element::route_decode(s, e);
        if (status) status = s.skiprecord();
        ReturnData* r = dynamic_cast<ReturnData*>(e);
        if (status && r) {
            std::string text = r->messages.size() > 0 ? r->messages[0].chars() : "";
            while (!text.empty() && text.back() == '\n') text.pop_back();
            event("result job=%s rc=%d final=%d type=%d text=%s", r->jobId.chars(), r->rc, r->flags, r->type,
                  text.c_str());
        }
        release_decoded(e);
    }
};

int g_moveNotice = 0;

class NewHostIn : public InboundTransAction {
public:
    NewHostIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        KwStream& s = *stream;
        s.decode();
        string jobId, host;
        status = s.route(jobId) && s.route(host) && s.skiprecord();
        if (!status) return;
        event("newhost job=%s host=%s", jobId.chars(), host.chars());
        s.encode();
        int a = g_answer;
        status = s.route(a) && s.endofrecord(TRUE);
    }
};

class FakeApi : public FakeDaemon {
public:
    const char* myName() override { return "fake_api"; }
    int initialize(int, char**) override
    {
        registerCommand(CMD_VimbreEvent, "VimbreEvent", &CommandDriver<NoticeIn>::run);
        if (g_moveNotice)
            registerCommand(CMD_MoveSpoolJobs, "MoveSpoolJobs", &CommandDriver<NewHostIn>::run);
        else
            registerCommand(CMD_MoveSpoolJobs, "MoveSpoolJobs", &CommandDriver<ResultIn>::run);
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    FakeApi* d = new FakeApi();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        std::string v = argv[i + 1];
        if (d->option(k, v)) continue;
        if (k == "--answer") g_answer = std::atoi(v.c_str());
        else if (k == "--move-notice") g_moveNotice = std::atoi(v.c_str());
    }
    int rc = d->main(argc, argv);
    _exit(rc);
}
