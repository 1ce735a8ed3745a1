#include "process/ckpt_starter_process.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "jobmgr/job_mgr.h"
#include "kwapi/net/kw_single_net_process.h"
#include "starter/starter.h"

CkptStarterProcess::CkptStarterProcess(JobMgr* mgr)
    : StarterProcess(mgr, CKPT_STARTER), headerBytes(0), headerComplete(0), pipeAtEnd(0), processEnded(0),
      finished(0)
{
    memset(header, 0, sizeof header);
    messageBuffer[0] = '\0';
}

void CkptStarterProcess::readPipe()
{
    if (pipeAtEnd || !pipe[0])
        return;
    ssize_t n;
    if (!headerComplete) {
        n = ::read(pipe[0]->fd(), header + headerBytes, CKPT_RESULT_HEADER_BYTES - headerBytes);
        if (n > 0) {
            headerBytes += static_cast<int>(n);
            headerComplete = headerBytes >= CKPT_RESULT_HEADER_BYTES;
        }
    } else {
        n = ::read(pipe[0]->fd(), messageBuffer, sizeof messageBuffer - 1);
        if (n > 0) {
            messageBuffer[n] = '\0';
            message.append(messageBuffer, static_cast<size_t>(n));
        }
    }
    if (n > 0) {
        SingleThread::instance().register_fd(pipe[0]->fd(), processPipeReady, this);
        return;
    }
    if (n < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "%s Error from pipe read: errno=%d [%s]\n", Starter::step_id.chars(), e, strerror(e));
    }
    pipeAtEnd = 1;
    closePipe(0);
    parsed = parseCkptProgramResult(header, headerBytes, message);
    if (processEnded && !finished) {
        finished = 1;
        manager->ckptStarterExit(this);
    }
}

void CkptStarterProcess::terminated()
{
    processEnded = 1;
    if (pipeAtEnd && !finished) {
        finished = 1;
        StarterProcess::terminated();
    }
}
