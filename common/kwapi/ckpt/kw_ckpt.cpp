// The public checkpoint call.
#include "kwapi/ckpt/kw_ckpt.h"

#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/auth/kw_handshake.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"

namespace {

// Bounds each exchange with a peer, in milliseconds: the handshake and socket reads of an incoming
// report, and the sending of the order. It does not bound the wait for the report itself, which is
// timeoutMs of kw_ckpt.
const int kPeerTimeoutMs = 10000;

// Does nothing when the caller gave no error record. Any earlier text is freed first, so e->text
// must be null or come from malloc on entry; strdup keeps that true for the next call and for the
// caller's own free.
void set_error(KwCkptRequest* r, const std::string& text, int primary = 0, int s1 = 0, int s2 = 0)
{
    if (!r->error) return;
    KwCkptError* e = r->error;
    std::free(e->text);
    e->text = strdup(text.c_str());
    e->textLength = static_cast<int>(text.size());
    e->primaryError = primary;
    e->secondaryError1 = s1;
    e->secondaryError2 = s2;
}

// An address with no numeric form gives an empty string, which both callers treat as matching
// nothing.
std::string numeric_of(const struct sockaddr* sa)
{
    string n = kw_numeric_address(sa);
    return n.empty() ? std::string() : std::string(n.chars());
}

// The addresses the job queue daemon's host name resolves to.
std::set<std::string> addresses_of(const std::string& host)
{
    std::set<std::string> out;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        std::string n = numeric_of(a->ai_addr);
        if (!n.empty()) out.insert(n);
    }
    freeaddrinfo(res);
    return out;
}

// -1 stands for no administrative account, whether the setting is empty or names no user;
// identityFits tests for it before comparing.
int admin_uid()
{
    std::string admin = ConfigStore::instance().get_string("VORAX_USER");
    if (admin.empty()) return -1;
    struct passwd* pw = getpwnam(admin.c_str());
    return pw ? static_cast<int>(pw->pw_uid) : -1;
}

// Who may report: the job queue daemon asked, by identity and address.
struct Reporter {
    std::string host;                  // its host name
    std::set<std::string> addresses;   // what the name resolves to
    int local = 0;                     // the host is this machine
    int adminUid = -1;

    int identityFits(const Identity& who) const
    {
        if (!who.valid()) return 0;
        unsigned int uid = who.uid();
        // The adminUid >= 0 test must come before the cast: -1 as unsigned is 4294967295 and would
        // otherwise match a peer with that uid.
        return uid == 0 || uid == static_cast<unsigned int>(getuid()) ||
               (adminUid >= 0 && uid == static_cast<unsigned int>(adminUid));
    }
    int addressFits(const struct sockaddr* sa) const
    {
        std::string n = numeric_of(sa);
        if (!n.empty() && addresses.count(n)) return 1;
        // A daemon on this machine may connect from an interface address its host name does not
        // resolve to, so for a local host any address of the machine will do.
        return local && kw_address_is_local(sa);
    }
};

// Serves one connection to the reply port. 1 with the report in data when
// it is the step's report from the daemon asked; 0 otherwise (the
// connection is closed either way).
int take_report(int fd, const Reporter& from, const std::string& stepId, CkptUpdateData* data)
{
    // sockaddr_storage has room for IPv4 and IPv6 peers alike.
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
        ::close(fd);
        return 0;
    }
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(&ss);
    // The address is tested before anything is read, so a stranger costs no handshake time. Up to
    // here the descriptor is closed by hand; once the stream is built on it, the later returns
    // leave that to the stream.
    if (!from.addressFits(sa)) {
        dprintfx(D_ALWAYS, 0, "%s: A checkpoint report from %s is refused: it is not the job queue daemon on %s\n",
                 dprintf_command(), numeric_of(sa).c_str(), from.host.c_str());
        ::close(fd);
        return 0;
    }
    // Whole seconds only: 10000 ms gives 10 s. A constant below 1000 would give 0, which the
    // socket options take as no time-out at all.
    struct timeval tv = {kPeerTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    KwStream s(new ConnectionSocket(fd), XDR_DECODE);
    string reason;
    if (!kw_server_handshake(s, KW_CONN_TCP, reason, kPeerTimeoutMs)) return 0;
    // The identity is only known once the handshake is done, so this test cannot move up beside
    // the address test.
    if (!from.identityFits(s.identity())) {
        dprintfx(D_ALWAYS, 0, "%s: A checkpoint report from %s is refused: not sent by a daemon\n", dprintf_command(),
                 s.identity().getIdentity());
        return 0;
    }
    s.decode();
    unsigned int route = 0;
    int version = 0;
    if (!xdr_u_int(s.xdr(), &route) || !xdr_int(s.xdr(), &version)) return 0;
    // The command is in the low 24 bits of the route word; the top byte is masked off before
    // comparing. For example 0x0100005D gives 0x5D, which is 93, the checkpoint update.
    if (static_cast<int>(route & 0xFFFFFF) != CMD_CkptUpdate) return 0;
    s.setRouteFlag(route);
    if (kw_receive_ckpt_update(s, data) != 0) return 0;
    s.skiprecord();
    // Compared as text, which is why kw_ckpt rebuilds the step identifier with the full host name
    // before it waits.
    if (std::strcmp(data->stepId.chars(), stepId.c_str()) != 0) {
        dprintfx(D_ALWAYS, 0, "%s: A checkpoint report for step %s is ignored while waiting for step %s\n",
                 dprintf_command(), data->stepId.chars(), stepId.c_str());
        return 0;
    }
    return 1;
}

// The steady clock keeps the deadline from moving when the system time is set.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits on the listener for the report that ends the checkpoint: an end,
// a failure or a start failure (a start report is taken and the wait goes
// on). The result of kw_ckpt.
int wait_for_outcome(int listener, const Reporter& from, const std::string& stepId, KwCkptRequest* r, int timeoutMs)
{
    // 0 means no deadline, and poll is then given -1 and blocks until a connection comes.
    long long until = timeoutMs > 0 ? now_ms() + timeoutMs : 0;
    for (;;) {
        int wait = -1;
        if (until) {
            // Worked out afresh on each round, so refused connections, start reports and
            // interrupted polls use up the allowed time instead of restarting it. With 5000 ms
            // allowed and 1200 gone, poll gets 3800.
            long long left = until - now_ms();
            if (left <= 0) break;
            wait = static_cast<int>(left);
        }
        struct pollfd p = {listener, POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // An expired poll goes back to the top, where the deadline test ends the loop.
        if (n == 0) continue;
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        CkptUpdateData* d = new CkptUpdateData();
        // The reference is held over take_report and the reading of the fields below; the release
        // further down is reached on every path, since the switch only sets result.
        d->get_ref("kw_ckpt");
        int ok = take_report(fd, from, stepId, d);
        // 2 is none of the KW_CKPT results, so it can mark a round that settled nothing: a refused
        // connection or an event that does not end the checkpoint.
        int result = 2;   // keep waiting
        if (ok) {
            switch (d->event) {
            case CkptUpdateData::ENDED:
            case CkptUpdateData::FAILED:
                // An ended checkpoint counts as good only with return code 0. ENDED with return
                // code 3 gives outcome 1 and the report's error text, yet the call still returns
                // KW_CKPT_OK, because the outcome is known.
                r->outcome = d->event == CkptUpdateData::ENDED && d->returnCode == 0 ? 0 : 1;
                if (r->outcome)
                    set_error(r, d->messages.chars(), d->primaryError, d->secondaryError1, d->secondaryError2);
                result = KW_CKPT_OK;
                break;
            case CkptUpdateData::START_FAILED:
                r->outcome = 1;
                set_error(r, d->messages.chars(), d->primaryError, d->secondaryError1, d->secondaryError2);
                result = KW_CKPT_START_FAILED;
                break;
            default: break;
            }
        }
        d->rel_ref("kw_ckpt");
        if (result != 2) return result;
    }
    // Reached when the time is up or poll fails. The result is KW_CKPT_OK here too, so a caller
    // must look at outcome and not at the result alone.
    r->outcome = 1;
    set_error(r, "No checkpoint report came from the job queue daemon in the time allowed.");
    return KW_CKPT_OK;
}

}  // namespace

int kw_ckpt_order_type(int action)
{
    switch (action) {
    case KW_CKPT_GO_ON: return CkptParms::CKPT_DEFAULT;
    case KW_CKPT_TERMINATE: return CkptParms::CKPT_AND_TERMINATE;
    case KW_CKPT_USER_HOLD: return CkptParms::CKPT_AND_HOLD;
    default: return -1;
    }
}

int kw_ckpt(KwCkptRequest* r, int timeoutMs)
{
    if (!r) return KW_CKPT_BAD_REQUEST;
    if (r->version != KW_CKPT_INTERFACE_VERSION) {
        set_error(r, "The checkpoint request has an unknown interface version.");
        return KW_CKPT_BAD_REQUEST;
    }
    // All fields are checked before a port is opened or an order sent, so a bad request has no
    // effect on the step.
    int type = kw_ckpt_order_type(r->action);
    if (type < 0 || (r->wait != 0 && r->wait != 1)) {
        set_error(r, "The checkpoint request asks for an unknown action.");
        return KW_CKPT_BAD_REQUEST;
    }
    PROC_ID* id = r->stepId ? ConvertToProcId(r->stepId) : nullptr;
    if (!id || id->proc < 0) {
        set_error(r, std::string("The job step ") + (r->stepId ? r->stepId : "") +
                         " is not of the form host.jobid.stepid.");
        return KW_CKPT_BAD_REQUEST;
    }
    ApiProcess* api = ApiProcess::create(1);
    std::string host = formFullHostname(id->host);
    // Rebuilt from the parsed parts, so a short host name in the request becomes the full one,
    // both in the order and in the comparison with the report.
    std::string stepId = host + "." + std::to_string(id->cluster) + "." + std::to_string(id->proc);

    int listener = -1;
    int port = -1;
    if (r->wait) {
        string err;
        // The listener must exist before the order goes out: the order carries its port, and a
        // report that arrives early waits in the backlog until wait_for_outcome accepts it.
        listener = kw_tcp_listen(nullptr, 0, 5, &port, err);
        if (listener < 0) {
            set_error(r, std::string("No port to wait for the checkpoint report on: ") + err.chars());
            return KW_CKPT_NO_PORT;
        }
    }

    CkptParms* p = new CkptParms();
    p->get_ref("kw_ckpt");
    p->commandType = CkptParms::ORIGIN_USER;
    p->transactionCode = CMD_CkptOrder;
    p->userId = static_cast<int>(getuid());
    if (struct passwd* pw = getpwuid(getuid())) p->userName = pw->pw_name;
    p->stepId = stepId.c_str();
    p->requesterHost = api->officialHostname();
    // -1 tells that no report is awaited; port holds a real number only after the listener was
    // opened.
    p->replyPort = r->wait ? port : -1;
    p->waitFlag = r->wait;
    p->orderType = type;
    enCryptData(p, p->encryptedData);

    CkptOrderOutboundTransaction* t =
        new CkptOrderOutboundTransaction(p, CkptTransValues{0, 1, 0}, KW_ROUTE_COMMAND, KW_ROUTE_SCHEDD);
    t->get_ref("kw_ckpt");
    // The last argument comes to 21000 ms, two peer time-outs and one second more.
    kw_run_transaction(t, host.c_str(), api->scheddPort(), kPeerTimeoutMs, 2 * kPeerTimeoutMs + 1000);
    // Read before the release, which may free the transaction.
    int delivered = t->delivered;
    t->rel_ref("kw_ckpt");
    p->rel_ref("kw_ckpt");
    if (!delivered) {
        if (listener >= 0) ::close(listener);
        set_error(r, "The checkpoint request could not be sent to the job queue daemon on " + host + ".");
        return KW_CKPT_NOT_SENT;
    }
    if (!r->wait) return KW_CKPT_OK;

    Reporter from;
    from.host = host;
    from.addresses = addresses_of(host);
    // Both names go through adjustHostName, so that two spellings of the same host compare equal.
    from.local = adjustHostName(host.c_str()) == adjustHostName(api->officialHostname());
    from.adminUid = admin_uid();
    int rc = wait_for_outcome(listener, from, stepId, r, timeoutMs);
    ::close(listener);
    return rc;
}
