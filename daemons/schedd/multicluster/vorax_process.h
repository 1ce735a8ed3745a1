// The children of the installation's exits and of the query command that
// the multicluster job queue daemon runs: VoraxProcess runs a program as
// the administrative account (VORAX_USER), MusterVoraxProcess the same
// through "/bin/sh -c" (the two exits, the cluster metric and the user
// mapper: the configured path as written, each argument after it quoted
// for the shell, so blanks, quotes and ";" reach the program as one
// argument, unchanged).
//
// exitRun is the one run of such a child: the access check of the program
// (it must exist and be readable and executable by every user), then the
// child with three pipes, its standard input closed at once, its standard
// output read (one read of at most 8192 bytes, or the whole of it), its
// standard error collected; a child still running after timeoutMs is
// killed and the run counts as one without an answer.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_VORAX_PROCESS_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_VORAX_PROCESS_H

#include <string>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "kwapi/process/process.h"

class VoraxProcess : public Process {
public:
    // The administrative account's ids, looked up now (-1 when unknown:
    // the child then does not start).
    VoraxProcess();
    int userId() const { return uid; }
    int groupId() const { return gid; }

protected:
    int initialize() override;
    int uid;
    int gid;
};

class MusterVoraxProcess : public VoraxProcess {
public:
    // The shell command line of path and arguments (argv[1]...), made in
    // the parent: the child only execs.
    void prepare(const char* path, char* const argv[]);
    const std::string& commandLine() const { return line; }
    // Quotes a word for the shell ('...', a quote inside as '\'').
    static std::string quote(const char* word);

protected:
    int execIt(const char* path, char* const argv[], char* const envp[]) override;

private:
    std::string line;
};

// The access check the runs share: 0 when path exists and every user may
// read and execute it, else -1 with errno.
int exitAccessCheck(const char* path);

struct ExitRun {
    int started = 0;       // the child ran
    int timedOut = 0;      // killed after the time limit
    int spawnErrno = 0;    // why it did not start
    int readResult = 0;    // bytes of the first read, or the read's result
    std::string output;    // what was read of the standard output
    string stderrText;     // the standard error (for kwq: appended to output)
    int waitStatus = 0;
};

// Runs the child p (a VoraxProcess or MusterVoraxProcess) of path and argv
// as above; wholeOutput: read the standard output to its end (else one
// read of at most 8192 bytes), and for label "" append the standard error
// to the output instead of logging it.
void exitRun(Process& p, const char* path, char* const argv[], int wholeOutput, const char* label, int timeoutMs,
             ExitRun& r);

// The exit code of a wait status as the exits are judged: the exit-code
// byte, above 128 taken as value - 256.
int exitCodeOf(int waitStatus);

#endif
