/*
 * Runs a helper program with its output and standard error on pipes, takes the first output line
 * as the launch prefix and reports the helper's end to the job manager. run() must succeed first;
 * getTavrInsert() then blocks in readPipe(), which polls both pipes itself. terminated() sets
 * processEnded and readPipe() sets pipeAtEnd; whichever comes second calls finish(), which hands
 * the object to the exit handler of its kind once.
 */
#include "process/tavr_helper_process.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "jobmgr/job_mgr.h"
#include "records/job/step.h"
#include "starter/starter.h"

TavrHelperProcess::TavrHelperProcess(JobMgr* mgr, int k)
    : StarterProcess(mgr, k), pipeAtEnd(0), processEnded(0), bytesRead(0), errAtEnd(0), errReported(0), finished(0)
{
    errPipe[0] = errPipe[1] = nullptr;
    memset(buffer, 0, sizeof buffer);
}

TavrHelperProcess::~TavrHelperProcess()
{
    delete errPipe[0];
    delete errPipe[1];
}

int TavrHelperProcess::run(char** envp, string& msg)
{
    const char* program = Starter::programName();
    const char* helper = kind == TAVR_RESTART ? "kw_tavr-restart" : "kw_tavr-execute";
    FileDesc* devnull = FileDesc::open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (!devnull) {
        int e = errno;
        dprintfToBuf(msg, 0x82, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]", program, "/dev/null", 0, e,
                     strerror(e));
        return -1;
    }
    FileDesc* ends[2] = {nullptr, nullptr};
    // The standard-output pipe is watched by nothing: the starter reads it
    // at once (getTavrInsert).
    if (initUnwatchedPipe() < 0 || FileDesc::pipe(ends) < 0) {
        int e = errno;
        dprintfToBuf(msg, 0x82, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]", program, helper, e,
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
    // A helper that is absent or not executable fails here without a child being made, and the
    // errno of access() reaches the message just as that of a failed spawn does. It is saved
    // before the delete, which may change errno.
    int rc = access(path.chars(), X_OK) == 0 ? spawnChild(fds, path.chars(), argv, envp) : -1;
    int e = errno;
    delete devnull;
    if (rc != 0) {
        dprintfToBuf(msg, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]", program, helper, e,
                     strerror(e));
        return -1;
    }
    // The starter gives up its own copies of the write ends. While it held one, the read ends
    // would never report end of file, even after the helper had ended.
    closePipe(1);
    delete errPipe[1];
    errPipe[1] = nullptr;
    return 0;
}

namespace {

// How long the helper's output may take to end, and its standard error
// after that: the starter waits for the launch prefix in its event loop.
const int kOutputWaitMs = 60000;
const int kErrorWaitMs = 2000;

// Monotonic milliseconds, so a change of the wall clock cannot stretch or cut a wait. 12 s and
// 345678901 ns give 12345.
long long nowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// An interrupted read returns 0, so the callers simply poll again. Text beyond the cap is still
// read and dropped: a pipe left full would block the helper.
int TavrHelperProcess::readError()
{
    char chunk[4096];
    ssize_t n = ::read(errPipe[0]->fd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
        return 0;
    if (n <= 0) {
        errAtEnd = 1;
        return -1;
    }
    size_t room = errText.size() < static_cast<size_t>(REPORT_STDERR_MAX)
                      ? static_cast<size_t>(REPORT_STDERR_MAX) - errText.size()
                      : 0;
    errText.append(chunk, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    return 0;
}

void TavrHelperProcess::readPipe()
{
    string own = name();
    const char* label = own.chars();
    // Both pipes are read together, so that a helper writing much on its
    // standard error cannot stop before its output ends; output beyond
    // the buffer is read and dropped.
    const long long outputDeadline = nowMs() + kOutputWaitMs;
    long long deadline = outputDeadline;
    int outAtEnd = pipe[0] == nullptr;
    if (!errPipe[0])
        errAtEnd = 1;
    while (!outAtEnd || !errAtEnd) {
        long long left = deadline - nowMs();
        if (left <= 0) {
            if (!outAtEnd)
                dprintfx(D_ALWAYS, 0, "%s: no end of output after %d seconds; %d bytes read.\n", label,
                         kOutputWaitMs / 1000, bytesRead);
            break;
        }
        struct pollfd p[2];
        int n = 0, outSlot = -1, errSlot = -1;
        if (!outAtEnd) {
            outSlot = n;
            p[n++] = {pipe[0]->fd(), POLLIN, 0};
        }
        if (!errAtEnd) {
            errSlot = n;
            p[n++] = {errPipe[0]->fd(), POLLIN, 0};
        }
        int r = poll(p, static_cast<nfds_t>(n), static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        if (errSlot >= 0 && p[errSlot].revents)
            readError();
        if (outSlot < 0 || !p[outSlot].revents)
            continue;
        dprintfx(D_STREAM, 0, "%s: about to read from pipe.\n", label);
        char drop[4096];
        // One byte of the buffer is kept for the terminating NUL. With 8000 bytes held the next
        // read asks for at most 191; at 8191 the buffer is full and reads go to drop.
        const int full = bytesRead >= static_cast<int>(sizeof buffer) - 1;
        ssize_t got = full ? ::read(pipe[0]->fd(), drop, sizeof drop)
                           : ::read(pipe[0]->fd(), buffer + bytesRead,
                                    sizeof buffer - 1 - static_cast<size_t>(bytesRead));
        if (got < 0 && errno == EINTR)
            continue;
        dprintfx(D_STREAM, 0, "%s: read returns %d.\n", label, static_cast<int>(got));
        if (got <= 0) {
            outAtEnd = 1;
            // Standard error gets a short while more to end.
            deadline = nowMs() + kErrorWaitMs;
            continue;
        }
        if (full)
            continue;
        bytesRead += static_cast<int>(got);
        buffer[bytesRead] = '\0';
        dprintfx(D_STREAM, 0, "%s: buffer_offset is now %d; buffer is \"%s\".\n", label, bytesRead, buffer);
        // The search starts at the head of the buffer each time, so a line that arrives in pieces
        // is found whole and later output does not change the prefix. Without a newline tavrInsert
        // is left as it was.
        if (const char* nl = strchr(buffer, '\n'))
            tavrInsert = string(buffer, static_cast<int>(nl - buffer));
    }
    // Set after a timeout or a failed poll too, so that a helper whose output never ended is still
    // finished by terminated() once it is reaped.
    pipeAtEnd = 1;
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
    if (errReported)
        return;
    // Set before the wait, so a second call adds nothing to stdErrText and logs nothing again.
    errReported = 1;
    // What is still to come is read for a short while only.
    const long long deadline = nowMs() + kErrorWaitMs;
    while (errPipe[0] && !errAtEnd) {
        long long left = deadline - nowMs();
        if (left <= 0)
            break;
        struct pollfd p = {errPipe[0]->fd(), POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0)
            readError();
    }
    // NUL bytes become '?' because the conversion from a C string below would stop at the first
    // one and lose the rest.
    std::string got = errText;
    for (char& c : got)
        if (c == '\0')
            c = '?';
    stdErrText += string(got.c_str());
    string own = name();
    size_t at = 0;
    // One log record per line. "a\nb\n" gives "a" and "b", and no empty record for the final
    // newline. Control characters are replaced in the log only; stdErrText keeps them.
    while (at < got.size()) {
        size_t end = got.find('\n', at);
        if (end == std::string::npos)
            end = got.size();
        std::string line = got.substr(at, end - at);
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = c == '\t' ? ' ' : '?';
        dprintfx(D_ALWAYS, 0, "%s: %s\n", own.chars(), line.c_str());
        at = end + 1;
    }
}

void TavrHelperProcess::terminated()
{
    processEnded = 1;
    if (pipeAtEnd)
        finish();
}

// Reached from readPipe() and terminated(). Standard error is collected before the exit handler
// runs, so stdErrText is complete, as far as it came in time, when the job manager looks at it.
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
