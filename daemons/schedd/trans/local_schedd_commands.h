// DrainLocalScheddCommand (45) and ResumeLocalScheddCommand (46): the
// drain and resume the job queue daemon gives itself after a spool failure
// and its recovery. They are queued on the daemon's local queue and run in
// process on its thread, under the configuration write lock like the
// administrator's commands; nothing goes over a connection.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_LOCAL_SCHEDD_COMMANDS_H
#define VORAX_DAEMONS_SCHEDD_TRANS_LOCAL_SCHEDD_COMMANDS_H

#include "kwapi/trans/trans_action.h"

class KvDaemon;

class DrainLocalScheddCommand : public OutboundTransAction {
public:
    explicit DrainLocalScheddCommand(KvDaemon* d);
    void do_command() override;
    KvDaemon* daemon;
};

class ResumeLocalScheddCommand : public OutboundTransAction {
public:
    explicit ResumeLocalScheddCommand(KvDaemon* d);
    void do_command() override;
    KvDaemon* daemon;
};

#endif
