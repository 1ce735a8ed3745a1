// The public spool-move call: hands the jobs of a stopped job queue
// daemon's spool to the job queue daemon of another machine
// (MoveSpoolJobs, 156), one job per transaction in stored order, while a
// listener of its own takes each job's result (a ReturnData record) from
// the receiving daemon.
//
// Per job the exchange is: the header (last job flag, the listener's port,
// the job's recorded schedd host), the job in its job store form, then for
// a batch job its executables, the job command file flag and the file; the
// daemon answers 1 after each stage and anything else to refuse the job.
// The job's outcome comes later on the listener: result 0 with the final
// flag is its success, any other result its failure. A job leaves the
// source spool only after its success report, so a second run moves only
// what is left.
#ifndef VORAX_KWAPI_CLIENT_KW_MOVE_SPOOL_API_H
#define VORAX_KWAPI_CLIENT_KW_MOVE_SPOOL_API_H

class KwError;

enum { KW_MOVE_SPOOL_INTERFACE_VERSION = 340 };

// Results of kw_move_spool.
enum {
    KW_MOVE_SPOOL_DONE = 0,           // every job was moved
    KW_MOVE_SPOOL_NOT_ALL = -1,       // some job was not moved (reported through the callback)
    KW_MOVE_SPOOL_REFUSED = -2,       // the caller is not an administrator
    KW_MOVE_SPOOL_NO_SPOOL = -3,      // the spool cannot be read (or its daemon holds it)
    KW_MOVE_SPOOL_BAD_REQUEST = -4,   // version or request not acceptable
    KW_MOVE_SPOOL_NO_LISTENER = -5,   // the listener could not be set up
};

// One request: the null-ended host list (its first host is the target),
// the spool directory, and a word the caller sets to 0.
struct KwMoveSpoolRequest {
    char** hostList;
    char* directory;
    int flags;
};

// Called once for each job reported on: failed is not 0 when its records
// were not moved; *error then holds the reason (an error object the
// callback prints; the call deletes it afterwards). For a success *error
// holds the daemon's report, or null.
typedef void (*KwMoveSpoolCallback)(char* job, int failed, void** error);

// Moves the jobs of the first request of the null-ended list. The results
// are awaited for at most two minutes after the last job was sent. 0 when
// all went well; else one of the results above, with *error (when error is not
// null) an error object to print with kw_error and to delete.
int kw_move_spool(int version, KwMoveSpoolRequest** requests, KwMoveSpoolCallback callback, void** error);

#endif
