// Test fixture: a daemon of our layer reduced to one loopback listener.
#include "fake_daemon.h"

#include <sys/socket.h>
#include <unistd.h>

#include "foundation/objects/context.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/auth/kw_handshake.h"

FakeDaemon::FakeDaemon(Answer a) : answer(std::move(a)) {}

// The order matters: stop is set before shutdown wakes a blocked accept, and the descriptor is
// closed only after the join, so the thread never uses a number that was given out again. With the
// thread gone, seen needs no lock.
FakeDaemon::~FakeDaemon()
{
    stop = 1;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thr.joinable()) thr.join();
    if (fd >= 0) ::close(fd);
    for (Request& r : seen) {
        if (Context* c = dynamic_cast<Context*>(r.record)) c->rel_ref(nullptr);
        else delete r.record;
    }
}

bool FakeDaemon::start(const char* address, int port)
{
    string err;
    fd = kw_tcp_listen(address, port, 5, &boundPort, err);
    if (fd < 0) return false;
    thr = std::thread([this] { run(); });
    return true;
}

// The copies share their record pointers with seen, so those stay valid only as long as this
// object.
std::vector<FakeDaemon::Request> FakeDaemon::requests()
{
    std::lock_guard<std::mutex> g(mtx);
    return seen;
}

// Setting recorded keeps run() from adding the same transaction a second time after the answer
// returns.
void FakeDaemon::record(Element* e)
{
    std::lock_guard<std::mutex> g(mtx);
    current.record = e;
    seen.push_back(current);
    recorded = 1;
}

Element* FakeDaemon::takeRequest(KwStream& s)
{
    Element* e = nullptr;
    int ok = s.route(e);
    s.skiprecord();
    // This reference is the one the destructor gives back with rel_ref; other elements are simply
    // deleted there.
    if (Context* c = ok ? dynamic_cast<Context*>(e) : nullptr) c->get_ref(nullptr);
    record(ok ? e : nullptr);
    s.encode();
    return ok ? e : nullptr;
}

Element* FakeDaemon::replyInt(KwStream& s, int value)
{
    Element* e = takeRequest(s);
    xdr_int(s.xdr(), &value);
    s.endofrecord(TRUE);
    return e;
}

Element* FakeDaemon::replyObjects(KwStream& s, unsigned int routeWord, const std::vector<Element*>& objs, int endCode)
{
    Element* e = takeRequest(s);
    s.setRouteFlag(routeWord);
    for (Element* o : objs) s.route(static_cast<Element* const&>(o));
    // An integer element closes the list, so a reply with no objects still carries endCode.
    Element* end = Element::allocate_int(endCode);
    s.route(static_cast<Element* const&>(end));
    delete end;
    s.endofrecord(TRUE);
    return e;
}

void FakeDaemon::run()
{
    // Connections are served one at a time: a second client waits until the first one's loop ends.
    // A failed handshake only drops that connection.
    while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        KwStream s(new ConnectionSocket(c), XDR_DECODE);
        string reason;
        if (!kw_server_handshake(s, KW_CONN_TCP, reason)) continue;
        // A connection ends after 64 transactions at the latest.
        for (int n = 0; n < 64; n++) {
            s.decode();
            unsigned int route = 0;
            int version = 0;
            if (!xdr_u_int(s.xdr(), &route) || !xdr_int(s.xdr(), &version)) break;
            // The code is the low 24 bits of the route word: 0x01000005 gives 5. The stream gets
            // the whole word, and code 0 ends the connection unrecorded.
            int code = static_cast<int>(route & 0xFFFFFF);
            if (code == 0) break;
            s.setRouteFlag(route);
            int keep = 1;
            current = Request();
            current.code = code;
            current.user = s.userName() ? s.userName() : "";
            recorded = 0;
            Element* r = answer(code, s, &keep);
            if (!recorded) record(r);
            if (!keep) break;
        }
    }
}
