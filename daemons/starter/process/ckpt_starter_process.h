// The checkpoint program of a serial step (kind 7): its result header and
// message are read from its standard output through the event loop; the
// checkpoint ends (JobMgr::ckptStarterExit) once both the output has
// reached its end and the process has been reaped, in either order, and
// only once.
#ifndef VORAX_DAEMONS_STARTER_PROCESS_CKPT_STARTER_PROCESS_H
#define VORAX_DAEMONS_STARTER_PROCESS_CKPT_STARTER_PROCESS_H

#include "process/ckpt_result.h"
#include "process/starter_process.h"

class CkptStarterProcess : public StarterProcess {
public:
    explicit CkptStarterProcess(JobMgr* mgr);

    void terminated() override;
    void readPipe() override;

    // The parsed result (return code -1 until the output has ended).
    const CkptProgramResult& result() const { return parsed; }

    unsigned char header[CKPT_RESULT_HEADER_BYTES];
    char messageBuffer[8192];
    int headerBytes;
    int headerComplete;
    int pipeAtEnd;
    int processEnded;

private:
    CkptProgramResult parsed;
    std::string message;
    int finished;
};

#endif
