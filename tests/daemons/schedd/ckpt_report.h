// A checkpoint report (93) handed to the job queue daemon as the execution
// daemon's would be, without a connection.
#ifndef VORAX_TESTS_DAEMONS_SCHEDD_CKPT_REPORT_H
#define VORAX_TESTS_DAEMONS_SCHEDD_CKPT_REPORT_H

#include "trans/ckpt_inbound_transactions.h"

inline void hand_ckpt_report(const string& stepId, int event, int returnCode, int start, int end,
                             const char* text = "")
{
    ScheddCkptUpdateData* u = new ScheddCkptUpdateData();
    u->get_ref("test");
    u->stepId = stepId;
    u->event = event;
    u->returnCode = returnCode;
    u->startTime = start;
    u->endTime = end;
    u->messages = text;
    u->runProcessData();
    u->rel_ref("test");
}

#endif
