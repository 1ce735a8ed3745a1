/*
 * Proves who is at the other end of a connection, with MUNGE credentials over a byte stream or
 * with the kernel's peer credentials on a Unix-domain socket. The sender makes a credential,
 * frames it and waits for a status word; the receiver reads the frame, verifies the text and
 * answers. Each exchange runs against one deadline, which its reads and writes share through
 * waitFd(). The MUNGE socket path is the one piece of changeable state kept between calls, guarded
 * by a mutex. An Identity is filled only as the last step of a check that succeeded.
 */
#include "kwapi/auth/kw_auth.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <munge.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/wire/connection_socket.h"
#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"

namespace {

const char kMagic[4] = {'V', 'X', 'A', '1'};

std::mutex socketLock;
string& socketSetting()
{
    static string path;
    return path;
}

// Monotonic, so a change of the wall clock neither shortens nor stretches a deadline. 12 s and
// 345678901 ns give 12345.
long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits for fd to be ready until the deadline; 1 ready, 0 timeout, -1 error.
int waitFd(int fd, bool forWrite, long deadline)
{
    for (;;) {
        // Recomputed on each turn, so interrupted or capped polls do not extend the total wait.
        long left = deadline - nowMs();
        if (left <= 0) return 0;
        struct pollfd p;
        p.fd = fd;
        p.events = forWrite ? POLLOUT : POLLIN;
        p.revents = 0;
        // The cap keeps the value within poll()'s int; when a capped poll ends with nothing ready,
        // the loop goes on with what is left.
        int r = ::poll(&p, 1, (int)(left > 1000000 ? 1000000 : left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) continue;
        return 1;
    }
}

// 1 when all n bytes were read before the deadline.
int readFull(int fd, void* buf, size_t n, long deadline)
{
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
        if (waitFd(fd, false, deadline) <= 0) return 0;
        ssize_t r = ::recv(fd, p + done, n - done, 0);
        // recv() works on sockets only, so a pipe or other descriptor is read with read().
        if (r < 0 && errno == ENOTSOCK) r = ::read(fd, p + done, n - done);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero is the peer's orderly close: fewer than n bytes arrived, which counts as failure.
        if (r <= 0) return 0;
        done += (size_t)r;
    }
    return 1;
}

int writeFull(int fd, const void* buf, size_t n, long deadline)
{
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
        if (waitFd(fd, true, deadline) <= 0) return 0;
        // MSG_NOSIGNAL turns a closed peer into EPIPE here instead of a SIGPIPE that would by
        // default end the process.
        ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p + done, n - done);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return 0;
        done += (size_t)r;
    }
    return 1;
}

// The caller owns the context and must destroy it; on nullptr the reason is set and nothing is
// left to free.
munge_ctx_t newContext(string& reason)
{
    munge_ctx_t ctx = munge_ctx_create();
    if (!ctx) {
        reason = "cannot create a MUNGE context";
        return nullptr;
    }
    string path = kw_auth_munge_socket();
    if (!path.empty()) {
        munge_err_t e = munge_ctx_set(ctx, MUNGE_OPT_SOCKET, path.chars());
        if (e != EMUNGE_SUCCESS) {
            reason.sprintf("cannot use MUNGE socket %s: %s", path.chars(), munge_strerror(e));
            munge_ctx_destroy(ctx);
            return nullptr;
        }
    }
    return ctx;
}

// The user name of uid on this host; 0 when there is none.
int userOf(uid_t uid, string& name)
{
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res) return 0;
    name = res->pw_name;
    return 1;
}

string localHostName()
{
    char host[256];
    if (gethostname(host, sizeof host) != 0) return string("localhost");
    // gethostname() need not terminate a name that it cuts short.
    host[sizeof host - 1] = '\0';
    return string(host);
}

string hostOfAddress(const struct in_addr& a)
{
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr = a;
    string host;
    if (kw_host_of_address(reinterpret_cast<struct sockaddr*>(&sin), host)) return host;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, text, sizeof text)) return string(text);
    return string("unknown");
}

} // namespace

const char* kw_auth_status_text(int status)
{
    switch (status) {
    case KW_AUTH_OK: return "accepted";
    case KW_AUTH_PROTOCOL: return "malformed authentication handshake";
    case KW_AUTH_UNKNOWN_USER: return "credential user unknown on this host";
    case KW_AUTH_IO: return "connection failed or timed out during authentication";
    // The status may have come off the wire, so any number must give a text: 1 to 255 goes to
    // MUNGE, a negative or unlisted one ends in the fixed words.
    default:
        if (status > 0 && status < 256) return munge_strerror((munge_err_t)status);
        return "unknown refusal";
    }
}

void kw_auth_set_munge_socket(const char* path)
{
    std::lock_guard<std::mutex> g(socketLock);
    socketSetting() = path ? path : "";
}

string kw_auth_munge_socket()
{
    {
        // The inner scope lets the lock go before the environment is read; the returned string is
        // built while it is still held.
        std::lock_guard<std::mutex> g(socketLock);
        if (!socketSetting().empty()) return socketSetting();
    }
    const char* env = getenv("VORAX_MUNGE_SOCKET");
    return string(env && env[0] ? env : "");
}

int kw_auth_make_credential(string& cred, string& reason, int ttlSeconds)
{
    munge_ctx_t ctx = newContext(reason);
    if (!ctx) return 0;
    if (ttlSeconds > 0) munge_ctx_set(ctx, MUNGE_OPT_TTL, ttlSeconds);
    char* text = nullptr;
    // No payload is sent: the credential is wanted only for the uid, gid and origin that MUNGE
    // puts into it.
    munge_err_t e = munge_encode(&text, ctx, nullptr, 0);
    if (e != EMUNGE_SUCCESS) {
        reason.sprintf("cannot make a MUNGE credential: %s", munge_strerror(e));
        std::free(text);
        munge_ctx_destroy(ctx);
        return 0;
    }
    cred = text;
    std::free(text);
    munge_ctx_destroy(ctx);
    return 1;
}

int kw_auth_verify_credential(const char* cred, Identity& who, string& reason, int* status)
{
    who.clear();
    if (status) *status = KW_AUTH_PROTOCOL;
    if (!cred || !cred[0]) {
        reason = "empty credential";
        return 0;
    }
    munge_ctx_t ctx = newContext(reason);
    if (!ctx) {
        // No decode error exists at this point, so a MUNGE number stands in and the peer can still
        // print a text.
        if (status) *status = EMUNGE_SOCKET;
        return 0;
    }
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    void* payload = nullptr;
    int payloadLen = 0;
    munge_err_t e = munge_decode(cred, ctx, &payload, &payloadLen, &uid, &gid);
    std::free(payload);   // allocated even for some refusals
    if (e != EMUNGE_SUCCESS) {
        reason.sprintf("credential refused: %s", munge_strerror(e));
        if (status) *status = (int)e;
        munge_ctx_destroy(ctx);
        return 0;
    }
    struct in_addr origin;
    std::memset(&origin, 0, sizeof origin);
    string host;
    // The origin comes from the decoded credential, not from the connection, and must be read
    // before the context is destroyed.
    if (munge_ctx_get(ctx, MUNGE_OPT_ADDR4, &origin) == EMUNGE_SUCCESS)
        host = hostOfAddress(origin);
    else
        host = "unknown";
    munge_ctx_destroy(ctx);

    string name;
    if (!userOf(uid, name)) {
        reason.sprintf("credential refused: uid %d has no user on this host", (int)uid);
        if (status) *status = KW_AUTH_UNKNOWN_USER;
        return 0;
    }
    who.set(Identity::MUNGE, uid, gid, name.chars(), host.chars());
    if (status) *status = KW_AUTH_OK;
    return 1;
}

int kw_auth_send_credential(int fd, string& reason, int timeoutMs)
{
    if (timeoutMs < 1) timeoutMs = KW_AUTH_DEFAULT_TIMEOUT_MS;
    // Set before the credential is made, so time spent in munged counts against the same limit as
    // the sending and the answer.
    long deadline = nowMs() + timeoutMs;
    string cred;
    if (!kw_auth_make_credential(cred, reason)) return 0;
    int len = cred.length();
    if (len < 1 || len > KW_AUTH_MAX_CREDENTIAL) {
        reason.sprintf("MUNGE credential of %d bytes cannot be sent", len);
        return 0;
    }
    // For a 300-byte credential the header is 56 58 41 31 00 00 01 2C, and 308 bytes go out in
    // all.
    char head[8];
    std::memcpy(head, kMagic, 4);
    uint32_t n = htonl((uint32_t)len);
    std::memcpy(head + 4, &n, 4);
    if (!writeFull(fd, head, sizeof head, deadline) || !writeFull(fd, cred.chars(), (size_t)len, deadline)) {
        reason.sprintf("cannot send the credential: %s", std::strerror(errno ? errno : EPIPE));
        return 0;
    }
    uint32_t answer = 0;
    if (!readFull(fd, &answer, sizeof answer, deadline)) {
        reason = "no answer to the credential (connection closed or timed out)";
        return 0;
    }
    int status = (int)ntohl(answer);
    if (status != KW_AUTH_OK) {
        reason.sprintf("connection refused by the peer: %s", kw_auth_status_text(status));
        return 0;
    }
    return 1;
}

int kw_auth_receive_credential(int fd, Identity& who, string& reason, int timeoutMs)
{
    who.clear();
    if (timeoutMs < 1) timeoutMs = KW_AUTH_DEFAULT_TIMEOUT_MS;
    long deadline = nowMs() + timeoutMs;
    // Branches that set only a reason refuse with this value; KW_AUTH_OK can come from the
    // verification alone.
    int status = KW_AUTH_PROTOCOL;
    char head[8];
    if (!readFull(fd, head, sizeof head, deadline)) {
        reason = "no credential received (connection closed or timed out)";
        status = KW_AUTH_IO;
    } else if (std::memcmp(head, kMagic, 4) != 0) {
        reason = "connection did not open with a credential";
    } else {
        uint32_t n;
        std::memcpy(&n, head + 4, 4);
        uint32_t len = ntohl(n);
        // Checked before the allocation, so the peer's number cannot ask for more than
        // KW_AUTH_MAX_CREDENTIAL bytes plus the terminator.
        if (len < 1 || len > (uint32_t)KW_AUTH_MAX_CREDENTIAL) {
            reason.sprintf("credential length %u out of range", len);
        } else {
            char* text = static_cast<char*>(std::malloc(len + 1));
            if (!text) {
                reason = "out of memory";
            } else if (!readFull(fd, text, len, deadline)) {
                reason = "credential cut short (connection closed or timed out)";
                status = KW_AUTH_IO;
                std::free(text);
            } else {
                text[len] = '\0';
                // The verifier takes a C string and would see only the part before an embedded
                // NUL.
                if (std::memchr(text, '\0', len)) {
                    reason = "credential holds a NUL";
                } else {
                    kw_auth_verify_credential(text, who, reason, &status);
                }
                std::free(text);
            }
        }
    }
    uint32_t answer = htonl((uint32_t)status);
    // After a failed or timed out read there is no usable connection or no time left for an
    // answer; every other outcome, acceptance included, is answered.
    if (status != KW_AUTH_IO) writeFull(fd, &answer, sizeof answer, deadline);
    if (status != KW_AUTH_OK) {
        who.clear();
        return 0;
    }
    return 1;
}

int kw_auth_peercred(int fd, Identity& who, string& reason)
{
    who.clear();
    struct ucred cr;
    socklen_t len = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || len != sizeof cr) {
        reason.sprintf("cannot read the peer's credentials: %s", std::strerror(errno));
        return 0;
    }
    // Tested before the uid is looked up, so an identity the kernel could not supply is not turned
    // into a user.
    if (cr.pid == 0) {
        reason = "the peer's credentials are not available";
        return 0;
    }
    string name;
    if (!userOf(cr.uid, name)) {
        reason.sprintf("peer uid %d has no user on this host", (int)cr.uid);
        return 0;
    }
    string host = localHostName();
    who.set(Identity::PEERCRED, cr.uid, cr.gid, name.chars(), host.chars(), cr.pid);
    return 1;
}
