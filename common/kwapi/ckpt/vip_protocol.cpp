/*
 * Checks the words of the virtual-IP conversation and moves its length-prefixed frames over a
 * socket. The validators and splitWords work on text alone, and validNetmask builds on
 * validAddress, which uses addressText to insist on one spelling. writeFrame and readFrame each
 * set a single deadline on entry and wait in ready before every send or recv, so a peer that
 * trickles bytes cannot stretch a frame's time limit. Nothing is remembered between calls.
 */
#include "kwapi/ckpt/vip_protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Monotonic time, so setting the system clock neither shortens nor extends a deadline; the value
// means something only when compared with another nowMs.
long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 1 when fd is ready before the deadline, 0 on time-out or error.
int ready(int fd, short events, long deadline)
{
    for (;;) {
        // The time left is worked out again on every turn, so a signal that interrupts poll does
        // not restart the full wait.
        long left = deadline - nowMs();
        if (left <= 0) return 0;
        struct pollfd p = {fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // poll also returns a positive count for a hang-up or a socket error; the recv or send
        // that follows then reports the real cause.
        return r > 0 ? 1 : 0;
    }
}

int readFull(int fd, char* p, size_t n, long deadline, std::string& reason)
{
    size_t done = 0;
    while (done < n) {
        if (!ready(fd, POLLIN, deadline)) {
            reason = "no answer in time";
            return 0;
        }
        ssize_t r = ::recv(fd, p + done, n - done, 0);
        // EAGAIN can follow a positive poll; going round again waits in ready, still under the
        // same deadline.
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r == 0) {
            reason = "connection closed";
            return 0;
        }
        if (r < 0) {
            reason = std::string("cannot read: ") + std::strerror(errno);
            return 0;
        }
        done += static_cast<size_t>(r);
    }
    return 1;
}

bool allOf(const std::string& s, const char* extra)
{
    if (s.empty() || s.size() > VipProtocol::MAX_NAME) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr(extra, c)))
            return false;
    return true;
}

}  // namespace

bool VipProtocol::validNetwork(const std::string& s) { return allOf(s, "._:/-"); }

bool VipProtocol::validOwner(const std::string& s)
{
    // s[0] may be read because allOf has already refused the empty string.
    return allOf(s, "._-") && std::strchr("._-", s[0]) == nullptr;
}

bool VipProtocol::validAddress(const std::string& s, unsigned int* value)
{
    if (s.empty() || s.size() > 15) return false;
    struct in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    unsigned int v = ntohl(a.s_addr);
    // Only the one spelling: what is compared and kept is the text.
    if (addressText(v) != s) return false;
    if (value) *value = v;
    return true;
}

bool VipProtocol::validNetmask(const std::string& s)
{
    unsigned int v = 0;
    if (!validAddress(s, &v)) return false;
    unsigned int inverted = ~v;
    return (inverted & (inverted + 1)) == 0;
}

std::string VipProtocol::addressText(unsigned int value)
{
    char text[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = htonl(value);
    return inet_ntop(AF_INET, &a, text, sizeof text) ? std::string(text) : std::string();
}

bool VipProtocol::splitWords(const std::string& text, std::vector<std::string>& words)
{
    words.clear();
    // Refusing a blank at the end here guarantees that the last word pushed after the loop is not
    // empty. On a later false, words may already hold the words before the bad character.
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
    std::string word;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) return false;
        if (c != ' ') {
            word += c;
            continue;
        }
        if (word.empty()) return false;
        words.push_back(word);
        word.clear();
    }
    words.push_back(word);
    return true;
}

int VipProtocol::writeFrame(int fd, const std::string& text, std::string& reason, int timeoutMs)
{
    if (text.empty() || text.size() > MAX_FRAME) {
        reason = "frame of " + std::to_string(text.size()) + " bytes cannot be sent";
        return 0;
    }
    long deadline = nowMs() + timeoutMs;
    uint32_t n = htonl(static_cast<uint32_t>(text.size()));
    std::string out(reinterpret_cast<const char*>(&n), sizeof n);
    out += text;
    size_t done = 0;
    while (done < out.size()) {
        if (!ready(fd, POLLOUT, deadline)) {
            reason = "cannot send in time";
            return 0;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would by default end the process.
        ssize_t r = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
            reason = std::string("cannot send: ") + std::strerror(r < 0 ? errno : EPIPE);
            return 0;
        }
        done += static_cast<size_t>(r);
    }
    return 1;
}

int VipProtocol::readFrame(int fd, std::string& text, std::string& reason, int timeoutMs)
{
    text.clear();
    long deadline = nowMs() + timeoutMs;
    uint32_t n = 0;
    if (!readFull(fd, reinterpret_cast<char*>(&n), sizeof n, deadline, reason)) return 0;
    uint32_t len = ntohl(n);
    // Checked before the body is allocated, so a peer's length field cannot demand more than
    // MAX_FRAME bytes.
    if (len < 1 || len > MAX_FRAME) {
        reason = "frame length " + std::to_string(len) + " out of range";
        return 0;
    }
    std::string body(len, '\0');
    if (!readFull(fd, &body[0], len, deadline, reason)) return 0;
    // text is filled only once the whole body has arrived; after any failure it stays empty.
    text.swap(body);
    return 1;
}
