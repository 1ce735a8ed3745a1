#include "kwapi/net/mavrid.h"

#include <errno.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "foundation/log/kw_debug.h"
#include "kwapi/process/kernel_root.h"

const char* const MAVRID::FaultFile = "/mavrid/netlink_fault";

namespace {

// NLMSG_OK with the length kept signed: a message fits when its header and
// its whole length lie within what is left of the buffer.
bool nlmsg_fits(const nlmsghdr* h, int len)
{
    return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= static_cast<unsigned int>(len);
}

const char* const NetworkInterfaceClass = "Qorvix.NetworkInterface";

// The operational state of a link: up when the kernel says so, or says
// nothing (a dummy or loopback link reports "unknown") and the link is
// administratively up.
int opStateOf(int operState, unsigned int flags)
{
    if (operState == IF_OPER_UP) return 1;
    if (operState == IF_OPER_UNKNOWN) return (flags & IFF_UP) ? 1 : 0;
    return 0;
}

// The flags whose change is a configuration change: all but those that
// follow the operational state.
unsigned int configFlags(unsigned int flags) { return flags & ~(IFF_UP | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT); }

int parseLink(const nlmsghdr* h, MAVRID::Link& l)
{
    const ifinfomsg* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    l.index = ifi->ifi_index;
    l.flags = ifi->ifi_flags;
    int operState = IF_OPER_UNKNOWN;
    int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(*ifi)));
    for (const rtattr* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFLA_IFNAME)
            l.name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
        else if (a->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(a) >= 1)
            operState = *static_cast<const unsigned char*>(RTA_DATA(a));
    }
    l.opState = opStateOf(operState, l.flags);
    return 1;
}

int openRoute(unsigned int groups)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl sa;
    memset(&sa, 0, sizeof sa);
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

MAVRID* MAVRID::get()
{
    static MAVRID* the = [] {
        int fd = openRoute(0);
        if (fd < 0) return static_cast<MAVRID*>(nullptr);
        close(fd);
        return new MAVRID();
    }();
    return the;
}

std::vector<MAVRID::Link> MAVRID::links()
{
    std::vector<Link> out;
    int fd = openRoute(0);
    if (fd < 0) return out;
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req;
    memset(&req, 0, sizeof req);
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.i.ifi_family = AF_UNSPEC;
    if (send(fd, &req, req.h.nlmsg_len, 0) < 0) {
        close(fd);
        return out;
    }
    std::vector<char> buf(64 * 1024);
    bool done = false;
    // A dump ends with NLMSG_DONE; a node has far fewer links than the
    // bound of reads.
    for (int reads = 0; !done && reads < 4096; reads++) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        int len = static_cast<int>(n);
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf.data()); nlmsg_fits(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWLINK) continue;
            Link l;
            parseLink(h, l);
            out.push_back(l);
        }
    }
    close(fd);
    return out;
}

int MAVRID::startSession(int* session)
{
    int fd = openRoute(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    if (fd < 0) return errno != 0 ? errno : -1;
    Session s;
    s.fd = fd;
    // Changes are told against the state at the session's start; one made
    // between the subscription and this reading shows as a change all the
    // same.
    for (const Link& l : links())
        s.known[l.index] = l;
    std::lock_guard<std::mutex> g(lock);
    int id = nextSession++;
    sessions[id] = std::move(s);
    *session = id;
    return 0;
}

int MAVRID::registerForEvent(const char* resourceClass, const char* expression, MavridCallback callback, void* user,
                             int session, int* reg)
{
    if (resourceClass == nullptr || expression == nullptr || callback == nullptr ||
        strcmp(resourceClass, NetworkInterfaceClass) != 0)
        return 0;
    int kind;
    if (strcmp(expression, "ConfigChanged") == 0) kind = 0;
    else if (strcmp(expression, "OpState!=OpState@P") == 0) kind = 1;
    else return 0;
    std::lock_guard<std::mutex> g(lock);
    auto it = sessions.find(session);
    if (it == sessions.end()) return 0;
    int id = nextReg++;
    it->second.regs.push_back(Registration{id, kind, callback, user});
    if (reg != nullptr) *reg = id;
    return 1;
}

namespace {

// The events of one buffer of netlink messages, against the links known so
// far (updated).
void parseMessages(std::map<int, MAVRID::Link>& known, char* data, int len,
                   const std::function<MavridEvent*(int, int, const std::string&)>& event)
{
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(data); nlmsg_fits(h, len); h = NLMSG_NEXT(h, len)) {
        switch (h->nlmsg_type) {
        case RTM_NEWLINK: {
            MAVRID::Link l;
            parseLink(h, l);
            auto it = known.find(l.index);
            if (it == known.end()) {
                known[l.index] = l;
                event(0, l.index, l.name);
                break;
            }
            MAVRID::Link old = it->second;
            it->second = l;
            if (old.name != l.name || configFlags(old.flags) != configFlags(l.flags)) event(0, l.index, l.name);
            if (old.opState != l.opState) event(1, l.index, l.name)->values.push_back(l.opState);
            break;
        }
        case RTM_DELLINK: {
            MAVRID::Link l;
            parseLink(h, l);
            known.erase(l.index);
            event(0, l.index, l.name);
            break;
        }
        case RTM_NEWADDR:
        case RTM_DELADDR: {
            const ifaddrmsg* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
            auto it = known.find(static_cast<int>(ifa->ifa_index));
            event(0, static_cast<int>(ifa->ifa_index), it != known.end() ? it->second.name : std::string());
            break;
        }
        default:
            break;
        }
    }
}

}  // namespace

int MAVRID::readEvents(Session& s, std::vector<std::pair<int, MavridEvent*>>& out)
{
    pollfd p;
    p.fd = s.fd;
    p.events = POLLIN;
    p.revents = 0;
    int r = poll(&p, 1, -1);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    std::vector<char> buf(64 * 1024);
    ssize_t n = recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return (errno == EINTR || errno == EAGAIN) ? 0 : -1;   // ENOBUFS: events were lost
    if (n == 0) return -1;
    if (KernelRoot::get() != "/" && access(KernelRoot::path(FaultFile).c_str(), F_OK) == 0) {
        unlink(KernelRoot::path(FaultFile).c_str());
        dprintfx(D_ALWAYS, 0, "MAVRID: the netlink socket fails (%s).\n", KernelRoot::path(FaultFile).c_str());
        return -1;
    }
    // A burst of changes (a tool that sets several addresses at once) is
    // one batch: messages are gathered until the socket has been quiet
    // for a moment (at most ten reads), and the configuration changes of
    // one link in a batch are told once.
    std::map<int, MavridEvent*> changed;
    auto event = [&](int kind, int index, const std::string& name) {
        if (kind == 0) {
            auto c = changed.find(index);
            if (c != changed.end()) {
                if (c->second->interfaceName.empty()) c->second->interfaceName = name;
                return c->second;
            }
        }
        MavridEvent* e = new MavridEvent();
        e->resource = index;
        e->interfaceName = name;
        out.emplace_back(kind, e);
        if (kind == 0) changed[index] = e;
        return e;
    };
    for (int reads = 0; reads < 10; reads++) {
        parseMessages(s.known, buf.data(), static_cast<int>(n), event);
        p.revents = 0;
        if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) break;
        n = recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return -1;
        if (n < 0) break;
    }
    return 0;
}

int MAVRID::dispatchEvent(int session)
{
    Session* s = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = sessions.find(session);
        if (it == sessions.end() || it->second.fd < 0) return 0;
        s = &it->second;
    }
    // Only the dispatching thread reads the socket and the known links;
    // the session stays in the table until endSession, on this thread.
    std::vector<std::pair<int, MavridEvent*>> events;
    if (readEvents(*s, events) < 0) {
        for (auto& e : events) delete e.second;
        std::lock_guard<std::mutex> g(lock);
        close(s->fd);
        s->fd = -1;
        return -1;
    }
    std::vector<Registration> regs;
    {
        std::lock_guard<std::mutex> g(lock);
        regs = s->regs;
    }
    for (auto& e : events) {
        // Each callback gets, and frees, a copy of its own.
        for (const Registration& r : regs)
            if (r.kind == e.first) r.callback(r.user, new MavridEvent(*e.second), r.user);
        delete e.second;
    }
    return 1;
}

void MAVRID::unregisterForEvent(int reg, int session)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = sessions.find(session);
    if (it == sessions.end()) return;
    auto& regs = it->second.regs;
    for (auto r = regs.begin(); r != regs.end(); ++r)
        if (r->id == reg) {
            regs.erase(r);
            return;
        }
}

void MAVRID::endSession(int session)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = sessions.find(session);
    if (it == sessions.end()) return;
    if (it->second.fd >= 0) close(it->second.fd);
    sessions.erase(it);
}

void MAVRID::freeEvent(MavridEvent* event) { delete event; }
