// KwUserProxy: the user proxy kwuserproxy, the job queue daemon's child
// that works as a job's owner: it re-parses a job command file that came
// from another cluster and reads, writes, copies and deletes the user's
// files of multicluster jobs. Its standard input and output are two pipes
// to the daemon carrying XDR records (protocol version 193).
//
// Command line, as the daemon builds it (one argument per field):
//   kwuserproxy -i|-f OPERATION...
// where OPERATION is one of -d (delete), -r (send files to the daemon), -w
// (receive files and write them), -rw (copy files locally), or the re-parse
//   -p SUBMIT_DIR JOB_NUMBER SCHEDD_HOST STEP_COUNT EXECUTABLE ROUTE [-w|-rw]
// (each field its own argument, at most 1024 bytes, so a blank in a field
// changes nothing; ROUTE is the route command of the job object sent back).
// -v prints the version line. The first run (-i) reads the owner's
// credential from standard input, becomes the owner and starts itself again
// with -f and the same operation; the second run does the work.
#ifndef VORAX_TOOLS_KWUSERPROXY_PROXY_KW_USER_PROXY_H
#define VORAX_TOOLS_KWUSERPROXY_PROXY_KW_USER_PROXY_H

#include <string>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "kwapi/net/kw_single_net_process.h"

class KwStream;

class KwUserProxy : public KwSingleNetProcess {
public:
    enum Mode {
        MODE_FIRST = 1,     // -i
        MODE_SECOND = 2,    // -f
        MODE_READ = 4,      // -r
        MODE_WRITE = 8,     // -w
        MODE_DELETE = 16,   // -d
        MODE_PARSE = 32,    // -p
    };
    enum Exit {
        EXIT_DONE = 0, EXIT_IDENTITY = 1, EXIT_USAGE = 2, EXIT_READY = 4, EXIT_LISTS = 8, EXIT_COPY = 10,
        EXIT_SEND = 12, EXIT_RECEIVE = 14, EXIT_SIGTERM = 15, EXIT_DELETE = 16
    };
    enum { FIELD_MAX = 1024 };

    KwUserProxy();
    ~KwUserProxy() override;
    static KwUserProxy* theKwUserProxy;

    void startThreads() override;
    // The first call ends the process with the status; later calls return.
    void exit(int code) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    const char* myName() override { return "kwuserproxy"; }

    // ---- the options (initialize) ----
    // Reads the arguments into the mode and the re-parse fields: 0, or the
    // usage exit status (2); -1 after -v (the version printed).
    int parseOptions(int argc, char** argv);
    int mode() const { return modeFlags; }
    // The arguments of the second run: "-f" and the operation again.
    std::vector<std::string> secondRunArguments() const;

    // ---- the exchange ----
    // The streams over two descriptors (the pipes, or a test's sockets).
    void initStdIO(int inFd, int outFd);
    // The first run's identity change: reads the credential and becomes
    // its user; returns only when that failed, with the message.
    void becomeUser(string& message);
    int parseUsersJCF();
    // The file operations: their result (1 done, 0 failed, -1 the transfer
    // broke); the message text holds why.
    int readLists();
    int writeFilesToPipe();
    int readFilesFromPipe();
    int localFileCopy();
    int deleteFiles();
    // One acknowledgement record: the value, and the message when 0.
    int sendAck(int value);
    // The whole second run after the ready flag: the exit status.
    int secondRun();

    // The -p fields.
    std::string submitDir, scheddHost, executableName;
    int jobNumber = 0, stepCount = 0, routeCommand = 0;
    Vector<string> readList, writeList, deleteList;
    string message;
    std::string receivingTmp;   // the temporary file being received
    std::string jcfTmp;         // the temporary job command file

    KwStream* in = nullptr;
    KwStream* out = nullptr;
    int streamStatus = 1;

private:
    void removeTmpFile();
    static void atExit();
    static void sigtermSignalHandler(int);

    std::string programName;
    std::string programPath;
    int modeFlags = 0;
    int exiting = 0;
    std::string modeWord;   // -d, -r, -w or -rw
};

#endif
