#include "process/tavr_helper_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "jobmgr/job_mgr.h"
#include "records/job/step.h"
#include "starter/starter.h"

TavrHelperProcess::TavrHelperProcess(JobMgr* mgr, int k)
    : StarterProcess(mgr, k), pipeAtEnd(0), processEnded(0), bytesRead(0), finished(0)
{
    errPipe[0] = errPipe[1] = nullptr;
    memset(buffer, 0, sizeof buffer);
}

TavrHelperProcess::~TavrHelperProcess()
{
    delete errPipe[0];
    delete errPipe[1];
}

int TavrHelperProcess::initPipe()
{
    FileDesc* ends[2];
    int rc = FileDesc::pipe(ends);
    if (rc < 0)
        return rc;
    pipe[0] = ends[0];
    pipe[1] = ends[1];
    return rc;
}

int TavrHelperProcess::run(char** envp, string& msg)
{
    const char* program = Starter::programName();
    const char* helper = kind == TAVR_RESTART ? "kw_tavr-restart" : "kw_tavr-execute";
    FileDesc* devnull = FileDesc::open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (!devnull) {
        int e = errno;
        dprintfToBuf(msg, 0x82, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", program, "/dev/null", 0, e,
                     strerror(e));
        return -1;
    }
    FileDesc* ends[2] = {nullptr, nullptr};
    if (initPipe() < 0 || FileDesc::pipe(ends) < 0) {
        int e = errno;
        dprintfToBuf(msg, 0x82, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", program, helper, e,
                     strerror(e));
        delete devnull;
        return -1;
    }
    errPipe[0] = ends[0];
    errPipe[1] = ends[1];
    string path = JobMgr::helperPath(helper);
    const char* sid = manager && manager->jobStep() ? manager->jobStep()->id().chars() : "";
    dprintfx(D_CKPT, 0, "%s CKPT: Starting %s process.\n", sid, helper);
    char* argv[] = {const_cast<char*>(helper), nullptr};
    int fds[3] = {devnull->fd(), pipe[1]->fd(), errPipe[1]->fd()};
    int rc = access(path.chars(), X_OK) == 0 ? spawnChild(fds, path.chars(), argv, envp) : -1;
    int e = errno;
    delete devnull;
    if (rc != 0) {
        dprintfToBuf(msg, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", program, helper, e,
                     strerror(e));
        return -1;
    }
    closePipe(1);
    delete errPipe[1];
    errPipe[1] = nullptr;
    return 0;
}

void TavrHelperProcess::readPipe()
{
    string own = name();
    const char* label = own.chars();
    while (!pipeAtEnd && pipe[0]) {
        dprintfx(D_STREAM, 0, "%s: about to read from pipe.\n", label);
        ssize_t n = ::read(pipe[0]->fd(), buffer + bytesRead, sizeof buffer - 1 - static_cast<size_t>(bytesRead));
        if (n < 0 && errno == EINTR)
            continue;
        dprintfx(D_STREAM, 0, "%s: read returns %d.\n", label, static_cast<int>(n));
        if (n <= 0) {
            pipeAtEnd = 1;
            break;
        }
        bytesRead += static_cast<int>(n);
        buffer[bytesRead] = '\0';
        dprintfx(D_STREAM, 0, "%s: buffer_offset is now %d; buffer is \"%s\".\n", label, bytesRead, buffer);
        if (const char* nl = strchr(buffer, '\n'))
            tavrInsert = string(buffer, static_cast<int>(nl - buffer));
        // A full buffer is all that is read of it.
        if (bytesRead >= static_cast<int>(sizeof buffer) - 1)
            pipeAtEnd = 1;
    }
    if (processEnded) {
        dprintfx(D_CKPT, 0, "CKPT: TavrHelperProcess terminated and EOF read on pipe.\n");
        finish();
    }
}

const string& TavrHelperProcess::getTavrInsert()
{
    string own = name();
    const char* label = own.chars();
    if (!processEnded) {
        dprintfx(D_CKPT, 0, "%s: about to call readPipe().\n", label);
        readPipe();
        dprintfx(D_CKPT, 0, "%s: returned from readPipe().\n", label);
    }
    dprintfx(D_CKPT, 0, "%s: CKPT: tavrInsert is %s.\n", label, tavrInsert.chars());
    return tavrInsert;
}

void TavrHelperProcess::reportStdErr()
{
    string own = name();
    if (errPipe[0])
        Process::reportStdErr(errPipe[0], own.chars(), 1, stdErrText);
}

void TavrHelperProcess::terminated()
{
    processEnded = 1;
    if (pipeAtEnd)
        finish();
}

void TavrHelperProcess::finish()
{
    if (finished || !manager)
        return;
    finished = 1;
    reportStdErr();
    if (kind == TAVR_RESTART)
        manager->tavrRestartExit(this);
    else
        manager->tavrExecuteExit(this);
}
