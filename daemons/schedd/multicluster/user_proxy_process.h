// UserProxyProcess: the daemon's handle on one user proxy child
// (kwuserproxy, run as the job's owner through its "-i" identity step).
// It builds the child's command line (one argument per field), starts it
// with three pipes, gives it the owner's credential and drives it through
// the records of the pipe protocol: the re-parse of a job command file
// from another cluster (mergeJobObjects) and the file operations of the
// cluster input and output files, among them the per-file exchange with
// the job queue daemon of the other cluster on the transaction stream.
//
// Every failure is formatted into the caller's error text; the child's
// standard error is appended when it is stopped. The object is shared by
// reference (get_ref/rel_ref); after childTermination a thread of its own
// holds a reference until the child has ended.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_USER_PROXY_PROCESS_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_USER_PROXY_PROCESS_H

#include <string>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "kwapi/process/process.h"

class FileDesc;
class Job;
class Step;
class KvJob;
class KwStream;
class Event;

class UserProxyProcess : public Process {
public:
    // For a re-parse (routeCommand 100 or 140) and the transfers on a
    // transaction's stream.
    UserProxyProcess(KwStream* transaction, const std::vector<std::string>& mode, KvJob* job, string& errorText,
                     int routeCommand);
    // For the file operations without a transaction (local copies,
    // deletion).
    UserProxyProcess(const std::vector<std::string>& mode, KvJob* job, string& errorText);
    ~UserProxyProcess() override;

    virtual int get_ref(const char* label);
    // A count below 0 is fatal; at 0 the object deletes itself.
    virtual int rel_ref(const char* label);
    virtual int display_ref() { return refCount; }

    // ---- the child ----
    // 0, or -2 with the error text set.
    int spawnChild();
    // The owner's credential to the child and its ready flag: 0, or -2.
    int giveChildIdentity();
    // 1 ready; 0 not ready or unreadable (error text set).
    int childIsReady();
    // SIGTERM, the child's standard error into the error text, and a
    // thread that releases a reference once the child has ended.
    void childTermination();
    static void waitAndDeRef(void* proxy);

    // ---- the re-parse ----
    int sendUsersJCF(const string& path);
    int getJobObject();
    int routeJobObject();
    // Takes a re-parsed step's results into the held step.
    static void mergeStep(Step& held, Step& parsed);
    // 0; -2 identity; -1 the file; -3 no job object.
    int mergeJobObjects(const char* path, int keepChild);
    // 0 done; -1 failed without text; -2 with text. op: "copy", "delete".
    int receiveAck(const char* op);

    // ---- the file operations (Part of the cluster file transfers) ----
    int sendOutputFiles();
    int sendInputFiles();
    int receiveOutputFiles();
    int receiveInputFiles(int spawn);
    int copyOutputFiles();
    int copyInputFiles(int spawn);
    int sendFiles(const Vector<string>& names);
    int receiveFiles(const Vector<string>& names, int spawn);
    int copyLocalFiles(const Vector<string>& sources, const Vector<string>& destinations, int spawn);
    int deleteFiles(const Vector<string>& names);
    // The copies the job's flags record (input first); 0 when none.
    int deleteFiles();
    int transmitFilesFromChild(const Vector<string>& names);
    int transmitFilesToChild(const Vector<string>& names, int spawned);
    int doCopyLocalFiles(const Vector<string>& sources, const Vector<string>& destinations, int spawned);
    int doDeleteFiles(const Vector<string>& names);

    // The destinations the child wrote and acknowledged, in order.
    const Vector<string>& writtenFiles() const { return written; }
    const string& programPath() const { return program; }
    const std::vector<std::string>& modeArguments() const { return modeArgs; }
    // The streams of the pipes (tests).
    KwStream* pipeWriter() const { return writeStream; }
    KwStream* pipeReader() const { return readStream; }
    // A program to run instead of BIN/kwuserproxy (tests: a fake child).
    static void setProgramForTests(const char* path);

protected:
    int initialize() override;
    void exec_failure(int err, const char* step) override;

private:
    void init(const std::vector<std::string>& mode, KvJob* j);
    // The streams over the child's pipes.
    void makeStreams();
    // Whether both the pipe and the transaction stream are still sound.
    int sound() const { return pipeOk && streamOk; }
    // Reads one int record of the child (the record left afterwards).
    int readChildInt(int& v);
    int writeNames(const Vector<string>* first, const Vector<string>* second);

    string& errorText;
    Semaphore refLock;
    int refCount;
    string localHost;
    Event* termination;
    string program;
    std::vector<std::string> modeArgs;
    FileDesc* fds[3];
    KvJob* job;
    int routeCommand;
    KwStream* transaction;
    KwStream* writeStream;
    KwStream* readStream;
    int pipeOk;
    int streamOk;
    int started;
    int terminated;
    Vector<string> written;
};

#endif
