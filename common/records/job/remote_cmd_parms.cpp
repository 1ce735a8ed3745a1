// The remote part of a command or a checkpoint report (its allocator is
// registered with the command parameters').
#include "records/job/remote_cmd_parms.h"

#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

void RemoteCmdParms::visit(jobcodec::FieldIO& io) {
    io.item(JS_RCMD_TEXT + 1, origCluster);
    io.item(JS_RCMD_TEXT + 2, remoteCluster);
    io.item(JS_RCMD_TEXT + 3, text3);
    io.item(JS_RCMD_TEXT + 4, origHostName);
    io.item(JS_RCMD_TEXT + 5, text5);
    io.item(JS_RCMD_TEXT + 6, origSchedd);
    io.item(JS_RCMD_TEXT + 7, remoteSchedd);
    io.item(JS_RCMD_TEXT + 8, text8);
    io.item(JS_RCMD_TEXT + 9, socketPort);
    io.item(JS_RCMD_TEXT + 10, origCmd);
    io.item(JS_RCMD_TEXT + 11, targetSchedd);
}
JOBCODEC_DEFINE(RemoteCmdParms)
