/*
 * Runs a small server on its own thread that takes in answer records and passes them to a
 * callback. start opens the port and launches run, which accepts connections and gives them one at
 * a time to serve; serve does the handshake, checks the sender with senderFits and then reads
 * records until an error, a foreign command code or stop. ReturnDataRoad is a collector for such
 * records: its take fills it under a mutex, and waitFinal lets another thread sleep until the
 * final record is in.
 */
#include "kwapi/net/return_data_listener.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/auth/kw_handshake.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/kw_user.h"
#include "records/command/return_data.h"
#include "records/machine/machine.h"

ReturnDataListener::ReturnDataListener(int c, int a, std::function<void(ReturnData&)> t)
    : code(c), answer(a), take(std::move(t)), adminUid(0), adminKnown(0)
{
}

ReturnDataListener::~ReturnDataListener() { stop(); }

void ReturnDataListener::onlyFrom(const std::string& h, const std::string& s)
{
    // Both names are read by the listener thread without a lock, so they must be set before start.
    host = h;
    self = s;
}

int ReturnDataListener::start(std::string& why)
{
    // The administrative account of the configuration, when there is one:
    // looked up only for a listener that listens (a submission for this
    // cluster makes one it never starts), before the thread that reads it.
    std::string admin = ConfigStore::instance().get_string("VORAX_USER");
    uid_t uid = 0;
    gid_t gid = 0;
    // If the account is not found, adminKnown stays 0 and root is the one identity accepted;
    // adminUid then means nothing.
    if (!admin.empty() && kw_getUserID(admin.c_str(), uid, gid) >= 0) {
        adminUid = uid;
        adminKnown = 1;
    }
    string err;
    fd = kw_tcp_listen(nullptr, 0, 16, &port, err);
    if (fd < 0) {
        why = err.chars();
        return 0;
    }
    // The thread uses this object through this, so the object must outlive it; the destructor sees
    // to that by calling stop.
    worker = std::thread([this] { run(); });
    return 1;
}

void ReturnDataListener::stop()
{
    // The order matters: the thread is told to end and joined before its descriptor is closed, or
    // it could poll a number already reused. A second call finds nothing to join or close. The
    // callback must not call this, as a thread cannot join itself.
    stopping = 1;
    if (worker.joinable()) worker.join();
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void ReturnDataListener::run()
{
    while (!stopping.load()) {
        struct pollfd p = {fd, POLLIN, 0};
        // The 100 ms limit lets the loop notice stopping even when nobody connects.
        if (poll(&p, 1, 100) <= 0) continue;
        struct sockaddr_storage peer;
        socklen_t len = sizeof peer;
        int c = ::accept4(fd, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve(c, peer);
    }
}

// The peer is the named host: one of the addresses its name resolves to,
// or this machine's own when the host is this machine.
int ReturnDataListener::peerIsHost(const struct sockaddr_storage& peer) const
{
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(&peer);
    if (kw_address_is_local(sa) && Machine::nameCompare(host.c_str(), self.c_str()) == 0) return 1;
    std::string numeric = kw_numeric_address(sa).chars();
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (numeric.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return 0;
    int found = 0;
    for (struct addrinfo* a = res; a && !found; a = a->ai_next)
        if (numeric == kw_numeric_address(a->ai_addr).chars()) found = 1;
    freeaddrinfo(res);
    return found;
}

int ReturnDataListener::senderFits(const Identity& who, const struct sockaddr_storage& peer) const
{
    if (!who.valid()) return 0;
    uid_t u = who.uid();
    if (u != 0 && !(adminKnown && u == adminUid)) return 0;
    return host.empty() ? 1 : peerIsHost(peer);
}

void ReturnDataListener::serve(int c, const struct sockaddr_storage& peer)
{
    ConnectionSocket* sock = new ConnectionSocket(c);
    sock->setTimeout(10000);
    KwStream s(sock, XDR_DECODE);
    string reason;
    if (!kw_server_handshake(s, KW_CONN_TCP, reason, 10000)) {
        dprintfx(D_ALWAYS, 0, "%s: a connection to the answer port was refused: %s\n", dprintf_command(),
                 reason.chars());
        s.closeSocket();
        return;
    }
    // The identity comes from the handshake, so this test can't move before it.
    if (!senderFits(s.identity(), peer)) {
        dprintfx(D_ALWAYS, 0, "%s: an answer from %s is refused: only %s reports here.\n", dprintf_command(),
                 s.identity().getIdentity(),
                 host.empty() ? "a job queue daemon" : ("the job queue daemon on " + host).c_str());
        s.closeSocket();
        return;
    }
    while (!stopping.load()) {
        s.decode();
        unsigned int route = 0;
        int version = 0;
        if (!xdr_u_int(s.xdr(), &route) || !xdr_int(s.xdr(), &version)) break;
        // The low 24 bits hold the command code: a route of 0x05000088 gives 0x88, which is 136.
        // The upper 8 bits are ignored.
        if (static_cast<int>(route & 0xFFFFFFu) != code) break;
        Element* e = nullptr;
        int ok = Element::route_decode(s, e);
        if (ok) ok = s.skiprecord();
        ReturnData* r = dynamic_cast<ReturnData*>(e);
        if (r) {
            // This reference spans the callback and is dropped after it; a callback that wants to
            // keep the record needs one of its own.
            r->get_ref(nullptr);
            // The acknowledgement goes out before the callback runs, so it says received, not
            // processed. If it can't be sent, the record is not passed on, because the sender
            // counts a failed attempt and may send it again.
            if (ok && answer) {
                s.encode();
                int one = 1;
                ok = xdr_int(s.xdr(), &one) && s.endofrecord(TRUE);
            }
            if (ok) take(*r);
            r->rel_ref(nullptr);
        } else if (e) {
            // An element of another type is freed without an acknowledgement or a callback.
            e->deallocate();
        }
        if (!ok) break;
    }
    s.closeSocket();
}

void ReturnDataRoad::take(ReturnData& r)
{
    std::lock_guard<std::mutex> g(mtx);
    if (final) return;
    std::string text = r.messages.size() > 0 ? r.messages[0].chars() : "";
    // The text is stored before the flags are looked at, so the final record's text is kept too.
    // Empty texts are left out.
    if (!text.empty()) texts.emplace_back(r.type, text);
    if (r.flags == 1) {
        final = 1;
        rc = r.rc;
    }
    cv.notify_all();
}

void ReturnDataRoad::waitFinal(int seconds)
{
    std::unique_lock<std::mutex> g(mtx);
    // The predicate ignores wake-ups from records that aren't final and returns at once if the
    // final one is already in. A timeout isn't reported: the caller must look at final, and rc is
    // still -1 then.
    cv.wait_for(g, std::chrono::seconds(seconds), [this] { return final != 0; });
}
