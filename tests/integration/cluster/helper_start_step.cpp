// An external scheduler's start of one idle job step, through the
// library's start call, as the user that runs it:
//
//   helper_start_step STEP HOST...   one machine name per task, in order
//
// prints "start <code>", the central manager's result code (0 started),
// and exits 0; exits 2 when the central manager was not reached.
#include <unistd.h>

#include <cstdio>

#include "kwapi/client/kw_start_api.h"
#include "records/command/cmd_parms.h"

int main(int argc, char** argv)
{
    alarm(30);   // bounded whatever the central manager does
    if (argc < 2) {
        std::fprintf(stderr, "usage: helper_start_step STEP HOST...\n");
        return 1;
    }
    StartParms* p = new StartParms();
    p->get_ref("helper_start_step");
    p->stepId = argv[1];
    for (int i = 2; i < argc; i++)
        p->hostList.insert(string(argv[i]));
    const int rc = kw_start_step(p);
    p->rel_ref("helper_start_step");
    std::printf("start %d\n", rc);
    return rc == KW_START_NOT_SENT ? 2 : 0;
}
