/*
 * Builds the route line of a remote request from its parameter record.
 */
#include "multicluster/query_debug_header.h"

#include "records/job/remote_cmd_parms.h"

string makeQueryDebugHeader(RemoteCmdParms* p)
{
    string out;
    // Without a record the result is empty, so it can still stand in front of a message.
    if (p == nullptr) return out;
    if (p->targetSchedd.empty())
        out.sprintf("[%s]->[%s:%s]->[%s:%s]", p->origHostName.chars(), p->origCluster.chars(), p->origSchedd.chars(),
                    p->remoteCluster.chars(), p->remoteSchedd.chars());
    else
        out.sprintf("[%s]->[%s:%s]->[%s:%s]->[%s]", p->origHostName.chars(), p->origCluster.chars(),
                    p->origSchedd.chars(), p->remoteCluster.chars(), p->remoteSchedd.chars(),
                    p->targetSchedd.chars());
    return out;
}
