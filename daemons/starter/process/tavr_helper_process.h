// The checkpoint library's helpers that come before a parallel step's
// master task: kw_tavr-execute (kind 9) for a fresh start, kw_tavr-restart
// (kind 10) for a restart. The first line either writes on its standard
// output is the launch prefix of the step's tasks; its standard error is
// kept for the step's messages. The helper's end (JobMgr::tavrExecuteExit,
// tavrRestartExit) is handled once both its output has ended and it has
// been reaped, in either order.
#ifndef VORAX_DAEMONS_STARTER_PROCESS_TAVR_HELPER_PROCESS_H
#define VORAX_DAEMONS_STARTER_PROCESS_TAVR_HELPER_PROCESS_H

#include <string>

#include "process/starter_process.h"

class TavrHelperProcess : public StarterProcess {
public:
    // kind: TAVR_EXECUTE or TAVR_RESTART.
    TavrHelperProcess(JobMgr* mgr, int kind);
    ~TavrHelperProcess() override;

    // Starts the helper from the starter's directory as the job's user
    // with the environment, standard input "/dev/null" and its output and
    // error on pipes. 0, or -1 with msg filled (1/3, 1/5, 19/18).
    int run(char** envp, string& msg);
    void terminated() override;
    // Reads the output to its end (waiting, a minute at most), the text
    // before its first newline becoming the launch prefix; the standard
    // error is read meanwhile (up to REPORT_STDERR_MAX bytes kept).
    void readPipe() override;
    // What the helper wrote on standard error, into stdErrText and the
    // log, once (what had not come yet is waited for a little while).
    void reportStdErr();
    // The launch prefix, the output read first unless the helper has been
    // seen to end.
    const string& getTavrInsert();

    FileDesc* errPipe[2];
    string stdErrText;
    unsigned char pipeAtEnd;
    unsigned char processEnded;
    string tavrInsert;
    char buffer[8192];
    int bytesRead;

private:
    std::string errText;
    int errAtEnd;
    int errReported;
    int finished;
    // One read of the standard error into errText: 0, or -1 at its end.
    int readError();
    void finish();
};

#endif
