// The remote part of a command or a checkpoint report that travels to
// another cluster.
#ifndef VORAX_RECORDS_JOB_REMOTE_CMD_PARMS_H
#define VORAX_RECORDS_JOB_REMOTE_CMD_PARMS_H

#include "foundation/containers/kw_string.h"
#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"

// The remote part of a command sent to another cluster: eleven members.
class RemoteCmdParms : public Context {
public:
    RemoteCmdParms() : socketPort(-1), origCmd(-1) {}
    KW_Type sub_type() const override { return KWT_REMOTE_CMD_PARMS; }
    const char* type_name() const override { return "RemoteCmdParms"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new RemoteCmdParms(); }
    static RemoteCmdParms* make() { return new RemoteCmdParms(); }

    string origCluster;
    string remoteCluster;
    string text3;
    string origHostName;
    string text5;
    string origSchedd;
    string remoteSchedd;
    string text8;
    int socketPort;
    int origCmd;
    string targetSchedd;
};

#endif
