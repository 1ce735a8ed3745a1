// TrackerProcess: a child the job queue daemon runs as a job's owner (the
// tracker program of a step). The owner's user and group ids are looked up
// when the process is made; an owner who is not known on this machine
// leaves both -1, and such a process is not started. The child takes on
// the owner's identity through the process layer (the owner's
// supplementary groups, group and user, checked afterwards, so no group of
// the daemon's is kept) and keeps none of the daemon's descriptors but the
// three it is given.
#ifndef VORAX_DAEMONS_SCHEDD_DAEMON_TRACKER_PROCESS_H
#define VORAX_DAEMONS_SCHEDD_DAEMON_TRACKER_PROCESS_H

#include "foundation/containers/kw_string.h"
#include "kwapi/process/process.h"

class TrackerProcess : public Process {
public:
    explicit TrackerProcess(const string& user);
    ~TrackerProcess() override;

    // 1 when the owner is known and the child can be given their identity.
    int known() const { return uid >= 0; }

    string userName;
    int uid;
    int gid;

protected:
    // In the daemon, after the child could not take on the owner's
    // identity or execute the program: the child's error line, logged
    // where the program's error output goes.
    void exec_failure(int err, const char* step) override;
};

#endif
