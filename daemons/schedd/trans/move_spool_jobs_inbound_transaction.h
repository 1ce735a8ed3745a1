// MoveSpoolJobs (156) from the move-spool API: one job of another job
// queue daemon's spool taken over by this one. The job keeps its id; it
// gets a job queue key of this daemon's numbering and this machine as its
// schedd host, its executables and job command file come into this
// daemon's spool, and once it is stored the negotiator is told
// (MoveSpoolJobsCMOutboundTransaction), after which the move goes on
// without the sender, whose listener hears each job's result.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_MOVE_SPOOL_JOBS_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_MOVE_SPOOL_JOBS_INBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class KvJob;
class ScheddJob;

// The move's catalogued texts, formatted; and 2539-843 for the job, after
// the prefix.
string move_spool_text(int set, int number, const char* def, ...);
string move_spool_not_found_text(const char* prefix, const string& jobId);

class MoveSpoolJobsInboundTransaction : public InboundTransAction
{
public:
    MoveSpoolJobsInboundTransaction(KwStream& s, Machine* m);
    ~MoveSpoolJobsInboundTransaction() override;
    void do_command() override;

    string myHostName;
    string jobId;
    Machine* myMachine;
    ScheddJob* jobRecord;
    KvJob* job;

private:
    // One reply integer and the end of its record; the write's result.
    int reply(int value);
    // A result of the job to the sender's listener.
    void report(int result, const string& message, int finalFlag);
    // A failure: the answer on the stream, the message logged and sent
    // with the result; a job not yet in the trees is let go of, one in
    // them cleaned up.
    void fail(int answer, int result, const string& message, int finalFlag,
              const char* logFormat = "(MOVE_SPOOL_JOBS) %s: %s");
    // A failure after the job was inserted: its spool files go, the job
    // ends here, the lock and the record's reference are let go of.
    void cleanup(const char* fn);
    string apiHost() const;
    int apiPort = 0;
};

#endif
