// The user environment prolog: its standard output and error come back
// on a pipe, and each line "env NAME=value" adds a variable to the job's
// environment. Its exit is handled once both the process has ended and
// its output has been read to the end.
#ifndef VORAX_DAEMONS_STARTER_PROCESS_PROLOG_PROCESS_H
#define VORAX_DAEMONS_STARTER_PROCESS_PROLOG_PROCESS_H

#include "process/starter_process.h"

class Environment;
class StatusFile;

class PrologProcess : public StarterProcess {
public:
    enum { FIRST_CAPACITY = 4096, MAX_CAPACITY = 65536 };

    PrologProcess(JobMgr* mgr, Environment* env, StatusFile* file);
    ~PrologProcess() override;
    void terminated() override;
    void readPipe() override;

    // Takes the complete lines of the held text (tests feed it directly).
    void processLines();

    static char* skipBlank(char* p);
    static char* skipId(char* p);

    Environment* environment;
    StatusFile* statusFile;
    char* buffer;
    unsigned int capacity;
    unsigned int held;
    int pipeEnded;
    int terminatedFlag;
};

#endif
