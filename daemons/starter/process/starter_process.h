// A child process of the step: the prologs and epilogs, the privilege
// checker and the tasks. The child is forked by the process manager; in the
// child the kind's set-up of the job manager runs and then the program;
// when the child has been reaped (in the event loop) terminated() hands the
// process to the job manager's exit handler of its kind.
//
// Children never return into the starter's code: every way out of a child
// ends with _exit, so no atexit handler, no inherited stdio buffer and no
// listen socket of the parent is touched.
#ifndef VORAX_DAEMONS_STARTER_PROCESS_STARTER_PROCESS_H
#define VORAX_DAEMONS_STARTER_PROCESS_STARTER_PROCESS_H

#include "foundation/containers/kw_string.h"
#include "kwapi/process/process.h"

class FileDesc;
class JobMgr;

class StarterProcess : public Process {
public:
    enum Kind {
        PROLOG = 0, UE_PROLOG = 1, CHECK_PRIV = 2, MASTER_TASK = 3, TASK = 4, EPILOG = 5, UE_EPILOG = 6,
        CKPT_STARTER = 7, HALT = 8, TAVR_EXECUTE = 9, TAVR_RESTART = 10, TAVR_CHECKPOINT = 11
    };

    StarterProcess(JobMgr* mgr, int kind);
    ~StarterProcess() override;

    // In the starter, after the child was reaped: the kind's exit handler.
    void terminated() override;
    // Creates the pipe from the child and watches its read end.
    virtual int initPipe();
    // The same pipe, its read end watched by nothing: its reader takes the
    // output when it chooses.
    int initUnwatchedPipe();
    // Child side of a failed exec: reports the failure and ends the child.
    virtual void exec_failure(char* command, char* detail);
    // The privilege checker's standard error is collected here, a chunk
    // at a time from the event loop; its exit is handled once both the
    // process and its output have ended.
    virtual void readPipe();

    static void processPipeReady(void* process);
    FileDesc* processPipe(int index);
    void closePipe(int index);
    void signalProcess(int sig);
    void signalProcessGroup(int sig);
    // The signal alone, with no SIGCONT, to the process's group when it
    // leads one, else to the process.
    void sendToProcessGroup(int sig);
    string name();

    // Forks the child as root; the child runs the kind's set-up, takes the
    // descriptors, and execs argv[0] through the user's login environment.
    // 0, or the negative fork result.
    int setpenv(SynchronizationEvent* event, int count, FileDesc** fds, char* user, int flags, char** env,
                char** argv, unsigned char unused);
    // Forks the child; it runs the kind's set-up, takes the descriptors and
    // execs path with argv and env. 0, or -1 with errno.
    int spawnChild(const int fds[3], const char* path, char** argv, char** env);

    // The working directory (the last "PWD=" of env) must be a searchable
    // directory: 0, or 1 with msg filled.
    static int pwd_check(char** env, const char* command, string& msg);

    JobMgr* manager;
    FileDesc* pipe[2];
    int kind;
    string processName;
    int startupFailed;
    int pipeDone;
    int exitSeen;

protected:
    int child_main() override;

private:
    // sig as root to the process's group when it leads one, else to the
    // process; with withContinue non-zero with its SIGCONT.
    void toProcessGroup(int sig, int withContinue);
    // sig and the SIGCONT that goes with it, to the process or (group
    // non-zero) as toProcessGroup does.
    void sendWithContinue(int sig, int group);

    int useSetpenv;
    char* execPath;
    char** execArgv;
    char** execEnv;
    char* execUser;
    int execFlags;
};

#endif
