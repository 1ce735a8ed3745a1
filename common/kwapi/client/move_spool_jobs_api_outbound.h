// One job of a spool move to the receiving job queue daemon
// (MoveSpoolJobs, 156), as kw_move_spool sends it: the header (last job
// flag, the listener's port, the job's recorded schedd host), the job in
// its job store form, then for a batch job its executables from the spool
// directory, the job command file flag and the file (kw_send_file, no link
// followed). The daemon answers each stage; the exchange stops at the first
// answer that is not 1.
#ifndef VORAX_KWAPI_CLIENT_MOVE_SPOOL_JOBS_API_OUTBOUND_H
#define VORAX_KWAPI_CLIENT_MOVE_SPOOL_JOBS_API_OUTBOUND_H

#include <string>
#include <vector>

#include "kwapi/trans/trans_action.h"

class Job;

class MoveSpoolJobsAPIOutbound : public OutboundTransAction
{
public:
    // The job's files are read from the spool directory dir under the
    // job's job queue key.
    MoveSpoolJobsAPIOutbound(Job* j, int last, int port, const std::string& dir);
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }

    // Every stage of the exchange was answered 1.
    int accepted() const;
    int lastReply() const { return got.empty() ? 0 : got.back(); }
    // The answers read, in order.
    const std::vector<int>& replies() const { return got; }
    // Why a file of the job could not be sent (empty when all were).
    std::string failure;

private:
    int answered();
    int sendFile(const string& path);

    Job* job;
    int lastJob, apiPort;
    std::string spool;
    std::vector<int> got;
};

#endif
