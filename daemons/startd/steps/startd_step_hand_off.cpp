// What goes from the daemon to a step's starter outside its signals: the
// step's queue of transactions to the starter's command socket, and the
// hand-off of a client's connection on the starter's socket-passing
// socket.
#include "steps/startd_step.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/startd.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/unix_fd_passing.h"
#include "kwapi/trans/starter_protocol.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "steps/starter_table.h"

void StartdStep::queueToStarter(OutboundTransAction* t)
{
    static const char* const fn = "void StartdStep::queueToStarter(OutboundTransAction*)";
    if (t == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(_starter_queue_lock);
        _starter_queue.push_back(t);
        if (_starter_queue_busy)
            return;
        _starter_queue_busy = 1;
    }
    // The queue's reference on the job; its thread gives it back once the
    // queue is empty.
    getRef(this, fn, __LINE__);
    int rc = Thread::start(Thread::default_attrs, &StartdStep::starterQueueThread, this, 0, "Starter Queue");
    if (rc < 0) {
        if (rc != -99)
            dprintfx(D_ALWAYS, 0, "%s: Cannot start the thread of the queue to the starter of step %s: %s\n", fn,
                     id().chars(), strerror(-rc));
        serveStarterQueue();
    }
}

void StartdStep::starterQueueThread(void* step)
{
    static_cast<StartdStep*>(step)->serveStarterQueue();
}

void StartdStep::serveStarterQueue()
{
    static const char* const fn = "void StartdStep::serveStarterQueue()";
    for (;;) {
        OutboundTransAction* t = nullptr;
        {
            std::lock_guard<std::mutex> g(_starter_queue_lock);
            if (_starter_queue.empty()) {
                _starter_queue_busy = 0;
                break;
            }
            t = _starter_queue.front();
            _starter_queue.pop_front();
        }
        StarterTable::exchangeWithStarter(_starter_pid, t, 0);
        t->rel_ref(fn);
    }
    // Nothing of the step is touched after this: the reference may be the
    // last one on its job.
    StarterTable::release(this);
}

int StartdStep::contact_starter()
{
    Startd* d = Startd::theStartd;
    std::string path = StarterProtocol::starterPassSocketPath(
        d != nullptr && d->commDirectory() != nullptr ? d->commDirectory()->chars() : ".", _starter_pid.load());
    int fd = -1;
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
    } else {
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            int rc;
            do {
                rc = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                int e = errno;
                close(fd);
                fd = -1;
                errno = e;
            }
        }
    }
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", id().chars(), e);
        errno = e;
    }
    return fd;
}

int StartdStep::pass_open_socket(KwStream& s, int code)
{
    // The connection leaves the stream: whatever happens it is closed here
    // once the starter has its copy, or the attempt failed.
    FileDesc* client = s.releaseSocket();
    if (client == nullptr) {
        dprintfx(D_ALWAYS, 0, "PASS_OPEN_SOCKET: Job %s has no connection to pass to the starter.\n", id().chars());
        return 0;
    }
    int fd = client->fd();
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int passed = 0;
    int starter = contact_starter();
    if (starter < 0) {
        dprintfx(D_ALWAYS, 0, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n", id().chars(), errno);
    } else {
        string err;
        passed = UnixFdPassing::sendDescriptor(starter, code, fd, err);
        if (!passed) {
            int e = errno;
            if (strncmp(err.chars(), "cannot send the command", 23) == 0)
                dprintfx(D_ALWAYS, 0, "PASS_OPEN_SOCKET: Job %s Cannot send command to starter. errno = %d\n",
                         id().chars(), e);
            else
                dprintfx(D_ALWAYS, 0, "PASS_OPEN_SOCKET Job %s Cannot pass fd to starter. errno = %d\n", id().chars(),
                         e);
        }
        close(starter);
    }
    client->close();
    delete client;
    return passed;
}

uid_t StartdStep::ownerUid()
{
    Job* j = job();
    if (j != nullptr && j->credential() != nullptr)
        return static_cast<uid_t>(j->credential()->uid);
    return _uid;
}

int StarterTable::pass_open_socket(KwStream& s, const string& id, int code)
{
    StartdStep* step = StartdStep::validStepId(id) ? getEntry(id) : nullptr;
    if (step != nullptr) {
        // The starter runs what comes on the connection as the step's
        // user: only that user, root or the administrative user may hand
        // it one.
        const Identity& who = s.identity();
        Startd* d = Startd::theStartd;
        const uid_t uid = who.uid();
        const int admin = d != nullptr ? d->adminUid() : -1;
        if (!who.valid() ||
            (uid != 0 && uid != step->ownerUid() && (admin < 0 || uid != static_cast<uid_t>(admin)))) {
            dprintfx(D_ALWAYS, 0,
                     "PASS_OPEN_SOCKET: Job %s: %s (uid %d) is neither the step's owner, root nor the administrative "
                     "user; the connection is not passed.\n",
                     id.chars(), who.valid() ? who.getIdentity() : "an unauthenticated peer", static_cast<int>(uid));
            release(step);
            step = nullptr;
        }
    }
    if (step != nullptr) {
        int passed = step->pass_open_socket(s, code);
        release(step);
        return passed;
    }
    dprintfx(D_ALWAYS, 0, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", id.chars());
    int unknown = StarterProtocol::PASS_SOCKET_UNKNOWN;
    s.encode();
    if (!s.route(unknown) || !s.endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "PASS_OPEN_SOCKET: Job %s: the answer could not be sent. errno = %d\n", id.chars(),
                 errno);
    return 0;
}
