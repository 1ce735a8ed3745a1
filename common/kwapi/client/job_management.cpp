// The job management of a running parallel step: spawn connections and
// the parallel environment's process ids.
#include "kwapi/client/job_management.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_protocol.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/auth/kw_auth.h"
#include "kwapi/client/api_process.h"
#include "records/job/step.h"

namespace {

// The most bytes one answer record of a peer may hold: answers are a few
// ints.
const size_t MAX_ANSWER_BYTES = 64 * 1024;
// Top bit of a fragment mark, set on the last fragment of a record; the other 31 bits are the
// fragment's length. The mark 0x80000004 announces a last fragment of 4 bytes.
const unsigned int LAST_FRAGMENT = 0x80000000u;

// Taken from the steady clock, so a change of the system time can neither stretch nor cut a
// deadline. The value is only good for comparing with other values of this function.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until fd is ready for events before the deadline; 1 ready, 0 with
// the reason.
int waitFor(int fd, short events, long long deadline, std::string& why)
{
    // Comes round again after a poll timeout or a signal, and works out the time left afresh, so
    // repeated signals cannot extend the wait.
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0) {
            why = "the peer did not answer in time";
            return 0;
        }
        struct pollfd p = {fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        // An error or hangup on the descriptor counts as ready too; the read or send that follows
        // then reports the actual cause.
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) {
            why = std::string("poll: ") + strerror(errno);
            return 0;
        }
    }
}

// Never asks for more than the bytes still missing, so nothing behind them is taken from the
// socket. The deadline is one point in time for all partial reads together. A peer that closes
// before len bytes have come is a failure, and buf may then be partly filled.
int readExact(int fd, char* buf, size_t len, long long deadline, std::string& why)
{
    size_t got = 0;
    while (got < len) {
        if (!waitFor(fd, POLLIN, deadline, why)) return 0;
        ssize_t r = ::read(fd, buf + got, len - got);
        if (r == 0) {
            why = "the connection was closed by the peer";
            return 0;
        }
        if (r < 0) {
            // A signal or a readiness that turned out empty is no failure: the loop waits again
            // under the same deadline.
            if (errno == EINTR || errno == EAGAIN) continue;
            why = std::string("read: ") + strerror(errno);
            return 0;
        }
        got += static_cast<size_t>(r);
    }
    return 1;
}

int writeExact(int fd, const char* buf, size_t len, long long deadline, std::string& why)
{
    size_t done = 0;
    while (done < len) {
        if (!waitFor(fd, POLLOUT, deadline, why)) return 0;
        // MSG_NOSIGNAL makes a connection closed by the peer come back as an EPIPE error in why,
        // instead of a SIGPIPE that would by default end the calling program.
        ssize_t r = ::send(fd, buf + done, len - done, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            why = std::string("write: ") + strerror(errno);
            return 0;
        }
        done += static_cast<size_t>(r);
    }
    return 1;
}

// Reads one XDR record exactly to its end (fragment marks included) and
// nothing after it: what follows belongs to the task.
int readRecord(int fd, std::string& bytes, int timeoutMs, std::string& why)
{
    // One deadline covers the whole record, marks included, so a peer that sends byte by byte
    // cannot hold the caller beyond timeoutMs.
    long long deadline = nowMs() + timeoutMs;
    bytes.clear();
    for (;;) {
        unsigned char mark[4];
        if (!readExact(fd, reinterpret_cast<char*>(mark), 4, deadline, why)) return 0;
        // The mark comes in network byte order and is put together byte by byte, which works on
        // any host: 80 00 00 08 gives 0x80000008, a last fragment with len 8.
        unsigned int word = (static_cast<unsigned int>(mark[0]) << 24) | (static_cast<unsigned int>(mark[1]) << 16) |
                            (static_cast<unsigned int>(mark[2]) << 8) | mark[3];
        size_t len = word & ~LAST_FRAGMENT;
        // Tested before the resize, because the length is the peer's claim and can be as high as
        // 2^31 - 1. The earlier fragments count towards the limit too.
        if (bytes.size() + len > MAX_ANSWER_BYTES) {
            why = "the answer is too long";
            return 0;
        }
        size_t at = bytes.size();
        bytes.resize(at + len);
        // An empty fragment has nothing to read, but it can still be the last one and end the
        // record.
        if (len > 0 && !readExact(fd, &bytes[at], len, deadline, why)) return 0;
        if (word & LAST_FRAGMENT) return 1;
    }
}

// The first int of a record read.
int readIntRecord(int fd, int& value, int timeoutMs, std::string& why)
{
    // The whole record is taken off the socket even though only its first int is decoded; further
    // bytes of the record are dropped, so the next read starts at a record boundary.
    std::string bytes;
    if (!readRecord(fd, bytes, timeoutMs, why)) return 0;
    datum d;
    d.dptr = bytes.empty() ? nullptr : &bytes[0];
    d.dsize = static_cast<int>(bytes.size());
    KwStream s(&d, XDR_DECODE);
    if (!xdr_int(s.xdr(), &value)) {
        why = "the answer holds no number";
        return 0;
    }
    return 1;
}

// Encodes one record with the function and sends it as one last fragment.
template <typename F>
int writeRecord(int fd, int timeoutMs, std::string& why, F body)
{
    datum d;
    d.dptr = nullptr;
    d.dsize = 0;
    int ok;
    {
        // The inner scope ends the stream's life before d is read below, so the buffer is used
        // only when the encoder has finished with it.
        KwStream s(&d, XDR_ENCODE);
        ok = body(s);
    }
    // The mark and the data share one buffer and go out together: 8 bytes of data become 12 bytes
    // that begin with 80 00 00 08.
    std::vector<char> out(4 + static_cast<size_t>(d.dsize));
    unsigned int word = htonl(LAST_FRAGMENT | static_cast<unsigned int>(d.dsize));
    std::memcpy(out.data(), &word, 4);
    if (d.dsize > 0) std::memcpy(out.data() + 4, d.dptr, static_cast<size_t>(d.dsize));
    // Stands before the test of ok so that a failed encoding gives its memory back as well. In
    // that case nothing has been written to the connection.
    std::free(d.dptr);
    if (!ok) {
        why = "the request cannot be encoded";
        return 0;
    }
    return writeExact(fd, out.data(), out.size(), nowMs() + timeoutMs, why);
}

// The route word and version every transaction opens with.
int putHeader(KwStream& s, int target, int code)
{
    // The kind of route takes the top four bits, the target the next four and the code the low 24.
    // A target above 15 would run into the kind, and a code of 2^24 or more into the target.
    unsigned int route = (static_cast<unsigned int>(KW_ROUTE_COMMAND) << 28) |
                         (static_cast<unsigned int>(target) << 24) | static_cast<unsigned int>(code);
    int version = KW_PROTOCOL_VERSION;
    return xdr_u_int(s.xdr(), &route) && xdr_int(s.xdr(), &version);
}

// Takes over e: it goes to the caller through err, or is deleted here when the caller wants no
// error. The functions below must not touch e after this call.
void fail(KwError** err, KwError* e)
{
    if (err) *err = e;
    else delete e;
}

// For calls that are wrong in themselves. No connection is dropped along with it, so the caller
// can repeat the call with the right arguments.
void badRequest(KwError** err, const char* what)
{
    KwError* e = new KwError(0, KwError::ERROR, 0, 28, 32, "%1$s: The spawn request is not valid: %2$s.\n");
    e->arg(dprintf_command()).arg(what);
    fail(err, e);
}

void connectionFailed(KwError** err, const JobManagement::Connection& c, const std::string& why)
{
    KwError* e = new KwError(0, KwError::ERROR, 0, 28, 34,
                             "%1$s: The spawn connection to %2$s for step %3$s failed: %4$s.\n");
    e->arg(dprintf_command()).arg(c.host.c_str()).arg(c.step.c_str()).arg(why.c_str());
    fail(err, e);
}

const char* refusalText(int answer)
{
    switch (answer) {
    case KW_SPAWN_NO_TASK: return "no task of the step has the task id";
    case KW_SPAWN_NOT_READY: return "no task of the step is ready, or the task runs already";
    case KW_SPAWN_NO_READY_TASK: return "no task of the step is ready";
    case KW_SPAWN_UNKNOWN_STEP:
        return "the step is not running there, or the requester is neither its owner nor an administrator";
    case KW_SPAWN_TERMINATED: return "the step has terminated";
    case KW_SPAWN_PREEMPTED: return "the step is preempted";
    // Negative answers outside the list end here; refused prints the number next to this text, so
    // it is not lost.
    default: return "the peer gave an answer of its own";
    }
}

void refused(KwError** err, const JobManagement::Connection& c, int answer)
{
    KwError* e = new KwError(0, KwError::ERROR, 0, 28, 35,
                             "%1$s: The spawn request for step %2$s on %3$s was refused (%4$d): %5$s.\n");
    e->arg(dprintf_command()).arg(c.step.c_str()).arg(c.host.c_str()).arg(static_cast<long long>(answer))
        .arg(refusalText(answer));
    fail(err, e);
}

// Drops a connection that failed: closed and forgotten.
int drop(JobManagement* h, int fd, int rc)
{
    // Erasing ends the life of the Connection, and with it every reference to it. That is why the
    // callers build their error from c first and call drop last.
    h->connections.erase(fd);
    ::close(fd);
    return rc;
}

// Clears *err before anything else, so the caller finds null there unless an error is set
// afterwards. The handle is tested before the descriptor because the lookup needs it.
int checkCall(int version, int fd, JobManagement* h, KwError** err)
{
    if (err) *err = nullptr;
    if (version != KW_SPAWN_INTERFACE_VERSION) {
        badRequest(err, "unknown interface version");
        return 0;
    }
    if (!h) {
        badRequest(err, "no job management handle");
        return 0;
    }
    if (h->connections.find(fd) == h->connections.end()) {
        badRequest(err, "no spawn connection on the descriptor");
        return 0;
    }
    return 1;
}

// The peer's next answer on a spawn connection that is in phase want:
// true with it in answer; false with the call's return in rc when the
// call ends here (a wrong call, or the connection failed or was refused,
// and then dropped).
bool nextAnswer(int version, int fd, JobManagement* h, JobManagement::Connection::Phase want,
                const char* wrongPhase, int& answer, int& rc, KwError** err)
{
    // The same -1 stands for a wrong call, for a failed connection and for a peer that answered -1
    // itself; the text in *err tells them apart.
    rc = KW_SPAWN_FAILED;
    if (!checkCall(version, fd, h, err)) return false;
    JobManagement::Connection& c = h->connections[fd];
    // A call in the wrong phase leaves the connection open and in the map, so the right call can
    // still follow. The failures further down drop it.
    if (c.phase != want) {
        badRequest(err, wrongPhase);
        return false;
    }
    std::string why;
    if (!readIntRecord(fd, answer, h->timeoutMs, why)) {
        connectionFailed(err, c, why);
        rc = drop(h, fd, KW_SPAWN_FAILED);
        return false;
    }
    // A refusal becomes the return of the call: an answer of -8 drops the connection and returns
    // -8. Zero and positive answers are left for the calling function to judge.
    if (answer < 0) {
        refused(err, c, answer);
        rc = drop(h, fd, answer);
        return false;
    }
    return true;
}

}  // namespace

// A new handle has no step and no port yet; kw_init_job fills them in, and kw_spawn_connect
// rejects a handle whose port is still 0.
JobManagement::JobManagement()
    : startdPort(0), spawnCode(CMD_SpawnMpichParallelTaskCmd), ioFlag(1), managerPid(static_cast<int>(getpid())),
      taskId(-1), timeoutMs(30000)
{
}

int kw_init_job(JobManagement** handle)
{
    if (!handle) return -1;
    *handle = nullptr;
    const char* step = std::getenv("VORAX_STEP_ID");
    if (!step || !*step) return -1;
    // Allocated only once the step is known, so the returns of -1 above have nothing to free.
    JobManagement* h = new JobManagement();
    h->stepId = step;
    if (const char* comm = std::getenv("VORAX_COMM_DIR")) h->commDir = comm;
    // The starter gives every task the port of this machine's execution
    // daemon, which the step's machines share; the configuration is read
    // only without it.
    const char* port = std::getenv("VORAX_STARTD_PORT");
    char* end = nullptr;
    long p = port && *port ? std::strtol(port, &end, 10) : 0;
    // The whole text must be a number from 1 to 65535. "7001" is taken, while "7001x" (end stops
    // at the x), "70000" and an unset variable lead to the configuration.
    if (p > 0 && p < 65536 && end && *end == '\0') h->startdPort = static_cast<int>(p);
    else h->startdPort = ApiProcess::create(1)->startdPort();
    *handle = h;
    return 0;
}

void kw_free_job(JobManagement* handle)
{
    if (!handle) return;
    // The map holds only connections that are not finished. A descriptor that kw_spawn_read handed
    // to the caller was taken out of it and stays open.
    for (auto& c : handle->connections) ::close(c.first);
    delete handle;
}

// Collects and checks everything in a local Connection before a socket is opened, and enters it in
// the map only when the request has gone out. A failure on the way therefore leaves no entry in
// the handle.
int kw_spawn_connect(int version, JobManagement* h, Step* step, const char* machine, const char* command,
                     KwError** err)
{
    if (err) *err = nullptr;
    if (version != KW_SPAWN_INTERFACE_VERSION) {
        badRequest(err, "unknown interface version");
        return -1;
    }
    if (!h) {
        badRequest(err, "no job management handle");
        return -1;
    }
    JobManagement::Connection c;
    // The code is fixed here for the life of the connection. ioFlag, managerPid and taskId are
    // read from the handle only in kw_spawn_write, so a caller with several connections must have
    // the right values set at that call.
    c.code = h->spawnCode;
    c.step = step ? step->id().chars() : h->stepId;
    c.host = machine ? machine : "";
    c.command = command ? command : "";
    if (c.code != CMD_SpawnMpichParallelTaskCmd && c.code != CMD_SpawnParallelTaskManager &&
        c.code != CMD_PassOpenSocketStartd) {
        badRequest(err, "unknown spawn command");
        return -1;
    }
    if (c.step.empty()) {
        badRequest(err, "no step");
        return -1;
    }
    if (c.host.empty()) {
        badRequest(err, "no machine");
        return -1;
    }
    if (c.command.empty()) {
        badRequest(err, "no command");
        return -1;
    }
    if (h->startdPort <= 0) {
        badRequest(err, "no execution daemon port");
        return -1;
    }
    string numeric, why;
    int fd = -1;
    if (!kw_resolve_host(c.host.c_str(), numeric)) why.sprintf("cannot resolve host %s", c.host.c_str());
    else fd = kw_tcp_connect(numeric.chars(), h->startdPort, nullptr, h->timeoutMs, why);
    // The credential goes out ahead of any record. A host that did not resolve leaves fd at -1 and
    // skips it, so all three kinds of failure meet in one message, with why naming the cause.
    if (fd < 0 || !kw_auth_send_credential(fd, why, h->timeoutMs)) {
        if (fd >= 0) ::close(fd);
        KwError* e = new KwError(0, KwError::ERROR, 0, 28, 33,
                                 "%1$s: Cannot connect to the execution daemon on %2$s for step %3$s: %4$s.\n");
        e->arg(dprintf_command()).arg(c.host.c_str()).arg(c.step.c_str()).arg(why.chars());
        fail(err, e);
        return -1;
    }
    // A caller without standard input would get the connection as
    // descriptor 0, which callers take for a failure: it moves up.
    if (fd == 0) {
        int flags = ::fcntl(fd, F_GETFD);
        // Takes the lowest free descriptor from 1 upwards. Plain F_DUPFD clears the close-on-exec
        // flag, so the other form is used when the flag was set.
        int moved = ::fcntl(fd, (flags >= 0 && (flags & FD_CLOEXEC)) ? F_DUPFD_CLOEXEC : F_DUPFD, 1);
        // Kept before the close, which may change errno.
        int e = errno;
        ::close(fd);
        if (moved < 0) {
            std::string why = std::string("fcntl: ") + strerror(e);
            connectionFailed(err, c, why);
            return -1;
        }
        fd = moved;
    }
    std::string bad;
    // Sends only the header and the step id. The command stays in c until kw_spawn_write has read
    // the peer's first answer.
    int sent = writeRecord(fd, h->timeoutMs, bad, [&](KwStream& s) {
        string id(c.step.c_str());
        return putHeader(s, KW_ROUTE_STARTD, c.code) && s.route(id);
    });
    if (!sent) {
        ::close(fd);
        connectionFailed(err, c, bad);
        return -1;
    }
    h->connections[fd] = c;
    return fd;
}

int kw_spawn_write(int version, int fd, JobManagement* h, KwError** err)
{
    int first = 0, rc = 0;
    if (!nextAnswer(version, fd, h, JobManagement::Connection::CONNECTED, "the request was sent already", first, rc,
                    err))
        return rc;
    JobManagement::Connection& c = h->connections[fd];
    std::string why;
    int ok = 0;
    string command(c.command.c_str());
    // The code and the first answer together choose the record. A pair that none of the branches
    // lists sends nothing: ok stays 0 and the connection is dropped below.
    if (c.code == CMD_SpawnMpichParallelTaskCmd && (first == 0 || first == 1)) {
        // Only the master task's starter asks for the process manager.
        int pid = h->managerPid;
        int io = h->ioFlag;
        ok = writeRecord(fd, h->timeoutMs, why, [&](KwStream& s) {
            // The && chain fixes the order on the wire and stops at the first failure. With a
            // first answer of 0 the pid is left out and the chain goes on with the command.
            return (first == 0 || xdr_int(s.xdr(), &pid)) && s.route(command) && xdr_int(s.xdr(), &io);
        });
    } else if (c.code == CMD_SpawnParallelTaskManager && first == 0) {
        ok = writeRecord(fd, h->timeoutMs, why, [&](KwStream& s) { return s.route(command); });
    } else if (c.code == CMD_PassOpenSocketStartd && first == 1) {
        int task = h->taskId;
        ok = writeRecord(fd, h->timeoutMs, why,
                         [&](KwStream& s) { return xdr_int(s.xdr(), &task) && s.route(command); });
    } else {
        why = "unexpected first answer " + std::to_string(first);
    }
    if (!ok) {
        connectionFailed(err, c, why);
        return drop(h, fd, KW_SPAWN_FAILED);
    }
    // Set only when the record is out as a whole. From here on kw_spawn_write rejects the
    // descriptor and kw_spawn_read accepts it.
    c.phase = JobManagement::Connection::REQUESTED;
    return KW_SPAWN_MORE;
}

// Waits for the whole answer itself, up to the handle's timeoutMs, so it returns KW_SPAWN_DONE or
// a failure and never KW_SPAWN_MORE.
int kw_spawn_read(int version, int fd, JobManagement* h, KwError** err)
{
    int answer = 0, rc = 0;
    if (!nextAnswer(version, fd, h, JobManagement::Connection::REQUESTED, "the request was not sent yet", answer, rc,
                    err))
        return rc;
    // Negative answers already ended in nextAnswer, so only a positive value gets here, and it has
    // no meaning at this point of the exchange.
    if (answer != 0) {
        connectionFailed(err, h->connections[fd], "unexpected answer " + std::to_string(answer));
        return drop(h, fd, KW_SPAWN_FAILED);
    }
    // The task runs: the descriptor is the caller's from here on.
    h->connections.erase(fd);
    return KW_SPAWN_DONE;
}

int kw_task_inst_pid_update(int* pids, int count)
{
    const char* step = std::getenv("VORAX_STEP_ID");
    const char* comm = std::getenv("VORAX_COMM_DIR");
    // A count of 0 is valid, even with null pids; the report then holds just the header and the
    // number 0.
    if (!step || !*step || !comm || !*comm || count < 0 || (count > 0 && !pids)) {
        dprintfx(D_ALWAYS, 0, "kw_task_inst_pid_update: no step (VORAX_STEP_ID, VORAX_COMM_DIR) or no process ids "
                              "to report.\n");
        return -1;
    }
    // With VORAX_COMM_DIR=/c and VORAX_STEP_ID=s.1.0 the path is /c/.s.1.0_child_sun.
    std::string path = std::string(comm) + "/." + step + "_child_sun";
    const int timeoutMs = 30000;
    string err;
    int fd = kw_unix_connect(path.c_str(), timeoutMs, err);
    if (fd < 0) {
        dprintfx(D_ALWAYS, 0, "kw_task_inst_pid_update: cannot reach the starter of step %s at %s: %s\n", step,
                 path.c_str(), err.chars());
        return -1;
    }
    std::string why;
    int ack = 0;
    // The count goes ahead of the ids: for two ids the record is header, 2, first id, second id.
    // The loop stops at the first id that cannot be encoded.
    int ok = writeRecord(fd, timeoutMs, why, [&](KwStream& s) {
        int n = count;
        int good = putHeader(s, KW_ROUTE_STARTER, CMD_TaskInstancePidsUpdateCmd) && xdr_int(s.xdr(), &n);
        for (int i = 0; good && i < count; i++) good = xdr_int(s.xdr(), &pids[i]);
        return good;
    });
    // The acknowledgement is awaited only when the report went out whole. Both steps share why, so
    // the log shows the one that failed, or the number when an answer other than 1 came back.
    ok = ok && readIntRecord(fd, ack, timeoutMs, why);
    ::close(fd);
    if (!ok || ack != 1) {
        dprintfx(D_ALWAYS, 0, "kw_task_inst_pid_update: the starter of step %s did not take the %d process ids: %s\n",
                 step, count, ok ? ("answer " + std::to_string(ack)).c_str() : why.c_str());
        return -1;
    }
    return 0;
}
