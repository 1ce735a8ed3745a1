// The route of a request from another cluster as one line, which the
// relays of the commands between clusters put before their messages:
// "[origin host]->[origin cluster:origin daemon]->[remote cluster:remote
// daemon]", and "->[target daemon]" when the request names one.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_QUERY_DEBUG_HEADER_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_QUERY_DEBUG_HEADER_H

#include "foundation/containers/kw_string.h"

class RemoteCmdParms;

string makeQueryDebugHeader(RemoteCmdParms* p);

#endif
