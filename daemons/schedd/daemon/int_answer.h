// The one-int answer the job queue daemon gives a request or an order:
// the value, then the end of the record. 1 when it went out.
#ifndef VORAX_DAEMONS_SCHEDD_DAEMON_INT_ANSWER_H
#define VORAX_DAEMONS_SCHEDD_DAEMON_INT_ANSWER_H

#include "foundation/wire/kw_stream.h"

inline int send_int_answer(KwStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

#endif
