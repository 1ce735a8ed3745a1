// The client side of submission: parse a job command file, get a job
// number from a job queue daemon (GetJobid, 30), send the job (JobArrived,
// 34). A number whose job never arrives is given back (ClearJobQueueKey,
// 152); a number whose job went out but whose answer was lost is not: the
// job may be in the daemon.
//
// Exchanges, each a transaction on one connection to the daemon:
//   30  request: nothing after the route word and version.
//       reply: XDR string (the daemon's host, or "Drained"), XDR int (the
//       job number, -1 for none), end of record.
//   34  request: the routed Job, end of record; reply int 1 (0 refused).
//       Then one file record per executable of the job and, when the
//       daemon speaks protocol 100 or later, a record holding the int 1
//       followed by a file record of the job command file. Reply int 1;
//       0 refused; 2 followed by an XDR string: a file could not be
//       copied.
//   152 request: XDR int, the job number.
// A file record is the NetFile form (kwapi/file/net_file.h): XDR string
// (base name), XDR 64-bit size, XDR opaque chunks of at most 64 KiB.
#ifndef VORAX_KWAPI_JCF_JCF_SUBMIT_H
#define VORAX_KWAPI_JCF_JCF_SUBMIT_H

#include <functional>
#include <string>

#include "kwapi/jcf/jcf_parse.h"

class Job;
class KwError;

// What the submission leaves for the caller: the submitted job (one
// reference, given back when this is deleted) and where it went.
class JobManagement {
public:
    explicit JobManagement(Job* j);
    ~JobManagement();
    JobManagement(const JobManagement&) = delete;
    JobManagement& operator=(const JobManagement&) = delete;

    Job* job() const { return submitted; }

private:
    Job* submitted;
};

// The job queue daemon to submit to.
struct JcfSubmitTarget {
    std::string host;           // its host name (also its name in messages)
    std::string address;        // numeric address; empty: host resolved
    int port = 0;
    int timeoutMs = 60000;      // per exchange
    int attempts = 2;           // connection attempts per exchange
    // Called with the parsed job before its number is asked: may turn the
    // target to another daemon and fill the job's answer and notice
    // fields. 0 goes on; else the submission ends there (-1, its messages
    // appended to err).
    std::function<int(Job&, JcfSubmitTarget&, KwError**)> prepare;
};

// What a submission whose outcome is unknown returns: the job went out to
// the daemon, but the daemon's answer did not come back, so the daemon
// may have stored the job (it stores a job before it first answers).
enum { JCF_SUBMIT_OUTCOME_UNKNOWN = 2 };

// Parses and submits. 0 when the job was accepted: *jm and *job hold it
// (the job belongs to *jm). JCF_SUBMIT_OUTCOME_UNKNOWN when it may have
// been: *jm and *job hold the job as it was sent (its identifier is
// drawn) and its number is not given back. Otherwise -1 with *jm and *job
// null: the job is not in the daemon. *err gets the messages (severity 0
// information, 1 errors), or null.
int jcf_submit(const char* cmdfile, const JcfParseOptions& opt, const JcfSubmitTarget& target, JobManagement** jm,
               Job** job, KwError** err);

// The job queue daemon that takes this machine's requests: this machine
// when SCHEDD_RUNS_HERE is true, else the first of PUBLIC_SCHEDDS, at
// SCHEDD_STREAM_PORT. 0, or -1 when there is none.
int jcf_default_target(JcfSubmitTarget& t);

// The library call of the submit command: the target is this machine's
// job queue daemon when SCHEDD_RUNS_HERE is true, else the first of
// PUBLIC_SCHEDDS, at SCHEDD_STREAM_PORT. KW_CLUSTER_LIST (blank-separated
// names; empty: none) replaces the file's cluster_list and
// KW_CLUSTER_OPTION sets every step's cluster option. A job for one other
// cluster goes to this cluster's first outbound job queue daemon for it;
// a job for other clusters waits (at most MULTICLUSTER_TIMEOUT seconds)
// for the final record of its road on a listener of its own, and every
// text of the road comes back in *err (severity 0 for information, 1
// otherwise): 0 only when the road ended with 0. With a notifier and a
// notice address ("host:port" of this machine) the job queue daemon that
// holds the job sends "FOOBAR" and the job's notice token (made here,
// *job's noticeToken) there at each step's end; the notifier program
// itself is not run. The sixth, seventh and last arguments are not used.
int kw_submit_xtnd(const char* cmdfile, JobManagement** jm, Job** job, const char* notifier, const char* address,
                   int, const char*, KwError** err, int);

// Copies standard input into a new temporary file (created exclusively
// with a unique name, mode 0600, in $TMPDIR or /tmp) and returns its name
// (malloc'd; the caller frees it), or null (with 2512-464 logged), also
// when standard input holds more than JCF_MAX_FILE bytes. write_stdin_from
// reads the given descriptor instead.
char* write_stdin();
char* write_stdin_from(int fd);
// Removes a temporary file made by write_stdin.
void rm_temp_file(const char* name);

#endif
