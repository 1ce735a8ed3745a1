#include "vip_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/identity.h"
#include "kwapi/auth/kw_auth.h"
#include "kwapi/ckpt/vip_protocol.h"
#include "vip_pool.h"

namespace {

void toStderr(const std::string& line) { std::fprintf(stderr, "replikon_vipserver: %s\n", line.c_str()); }

std::string shown(const std::string& s)
{
    std::string out;
    for (char c : s.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (s.size() > 200) out += "...";
    return out;
}

}  // namespace

VipServer::VipServer(VipPool& p, const Settings& s) : log(toStderr), pool(p), settings(s) {}

VipServer::~VipServer() { stop(); }

bool VipServer::start(std::string& why)
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || pipe2(wakeFds, O_CLOEXEC) != 0) {
        why = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    int on = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(settings.port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!settings.bindAddress.empty() && inet_pton(AF_INET, settings.bindAddress.c_str(), &a.sin_addr) != 1) {
        why = "\"" + settings.bindAddress + "\" is not an IPv4 address";
        return false;
    }
    if (::bind(listenFd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd, 16) != 0) {
        why = "cannot listen on port " + std::to_string(settings.port) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(listenFd, reinterpret_cast<struct sockaddr*>(&a), &len);
    boundPort = ntohs(a.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void VipServer::stop()
{
    if (stopping.exchange(true)) return;
    if (wakeFds[1] >= 0) (void)!::write(wakeFds[1], "x", 1);
    if (acceptor.joinable()) acceptor.join();
    std::unique_lock<std::mutex> g(lock);
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    idle.wait(g, [this] { return running == 0; });
    g.unlock();
    for (int* fd : {&listenFd, &wakeFds[0], &wakeFds[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

bool VipServer::admits(const Identity& who, const struct sockaddr* peer, std::string& why) const
{
    bool privileged = who.valid() && who.uid() == 0;
    for (uid_t u : settings.privileged) privileged = privileged || (who.valid() && who.uid() == u);
    if (!privileged) {
        why = "the sender is not a daemon";
        return false;
    }
    if (kw_address_is_local(peer)) return true;
    std::string numeric = kw_numeric_address(peer).chars();
    for (const std::string& host : settings.clients) {
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) continue;
        bool found = false;
        for (struct addrinfo* ai = list; ai && !found; ai = ai->ai_next)
            found = !numeric.empty() && numeric == kw_numeric_address(ai->ai_addr).chars();
        freeaddrinfo(list);
        if (found) return true;
    }
    why = "the sender is not on a job queue daemon's machine";
    return false;
}

void VipServer::acceptLoop()
{
    for (;;) {
        struct pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN) || stopping.load()) return;
        struct sockaddr_storage peer;
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string text = kw_numeric_address(reinterpret_cast<struct sockaddr*>(&peer)).chars();
        std::lock_guard<std::mutex> g(lock);
        if (running >= MAX_CONNECTIONS) {
            ::close(fd);
            log("connection from " + text + " closed: too many connections");
            continue;
        }
        running++;
        open.insert(fd);
        std::thread([this, fd, text, peer] { serve(fd, text, peer); }).detach();
    }
}

void VipServer::serve(int fd, std::string peerText, struct sockaddr_storage peer)
{
    Identity who;
    string reason;
    std::string why;
    if (!kw_auth_receive_credential(fd, who, reason, VipProtocol::IO_TIMEOUT_MS)) {
        log("connection from " + peerText + " refused: " + reason.chars());
    } else if (!admits(who, reinterpret_cast<struct sockaddr*>(&peer), why)) {
        log("connection from " + std::string(who.getIdentity()) + " at " + peerText + " refused: " + why);
        std::string ignored;
        VipProtocol::writeFrame(fd, "ERR refused: " + why, ignored);
    } else {
        for (int n = 0; n < VipProtocol::MAX_REQUESTS && !stopping.load(); n++) {
            std::string request, answer;
            if (!VipProtocol::readFrame(fd, request, why)) break;
            answer = pool.answer(request);
            if (settings.logRequests)
                log(std::string(who.getIdentity()) + ": " + shown(request) + " -> " + shown(answer));
            if (!VipProtocol::writeFrame(fd, answer, why)) break;
        }
    }
    std::lock_guard<std::mutex> g(lock);
    open.erase(fd);
    ::close(fd);
    running--;
    idle.notify_all();
}
