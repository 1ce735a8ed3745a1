// A checkpoint order for a step of another cluster, sent through the
// remote road as a command of this cluster would send it:
//
//   helper_remote_ckpt CLUSTER SCHEDD STEP [WAIT]
//
// (SCHEDD: the job queue daemon of CLUSTER holding the step; WAIT: the
// order's wait flag, 1 when not given). Prints
//
//   answer rc=<rc> kind=<sub_type> event=<event of the report, or -1>
//
// then each text of the answer on a line "text <text>", and exits 0; exits
// 2 when no answer came (the reasons on lines "text ...").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/wire/all_commands.h"
#include "kwapi/client/kw_remote_road.h"
#include "records/command/cmd_parms.h"
#include "records/command/return_data.h"
#include "records/job/status.h"

int main(int argc, char** argv)
{
    alarm(120);   // bounded whatever the road does
    if (argc < 4) {
        std::fprintf(stderr, "usage: helper_remote_ckpt CLUSTER SCHEDD STEP [WAIT]\n");
        return 1;
    }
    CkptParms* p = new CkptParms();
    p->get_ref("helper");
    p->stepId = argv[3];
    p->orderType = CkptParms::CKPT_DEFAULT;
    p->replyPort = 0;
    p->waitFlag = argc > 4 ? std::atoi(argv[4]) : 1;
    KwRemoteAnswer a;
    int got = kw_remote_request(p, argv[1], CMD_CkptOrder, argv[2], a);
    p->rel_ref("helper");
    if (got && a.data) {
        int event = -1;
        UiList<Context>::cursor_t cur = nullptr;
        if (CkptUpdateData* u = dynamic_cast<CkptUpdateData*>(a.data->records.next(cur))) event = u->event;
        std::printf("answer rc=%d kind=%d event=%d\n", a.data->rc, static_cast<int>(a.data->sub_type()), event);
    }
    // The answer's texts, or why none came.
    for (const std::string& t : kw_take_remote_messages()) std::printf("text %s\n", t.c_str());
    return got ? 0 : 2;
}
