// A tiny TCP echo for the namespaced cluster tests.
//
//   helper_tcp_echo serve PORT          answer one connection: the line read,
//                                       prefixed with this machine's host name
//   helper_tcp_echo send HOST PORT TEXT connect to HOST (resolved by name),
//                                       send TEXT, print "ADDRESS REPLY"
//
// Both ends give up after a bounded time.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Reads one byte at a time up to a newline, which is consumed but not returned. End of stream, a
// read error and the 4096-byte cap also end the line, and the caller gets whatever came before,
// possibly nothing.
std::string readLine(int fd)
{
    std::string line;
    char c;
    while (line.size() < 4096 && read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// A single write may take only part of the data, so the loop goes on from where the last one
// stopped: if 4 of 10 bytes went out, the next call offers the 6 from offset 4.
bool writeAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w <= 0) return false;
        done += (size_t)w;
    }
    return true;
}

int serve(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a new run bind the port while connections of an earlier one linger in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 4) != 0) {
        std::fprintf(stderr, "serve: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("listening\n");
    // Without the flush, a reader on a pipe would not see the line while accept blocks, since
    // stdout is then fully buffered.
    std::fflush(stdout);
    int c = accept(s, nullptr, nullptr);
    if (c < 0) return 1;
    char host[256] = "";
    // The last byte stays zero, so a truncated name is still terminated.
    gethostname(host, sizeof host - 1);
    std::string line = readLine(c);
    bool ok = writeAll(c, std::string(host) + ": " + line + "\n");
    close(c);
    close(s);
    return ok ? 0 : 1;
}

int send(const char* host, const char* port, const char* text)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // IPv4 only: the cast to sockaddr_in and the size of addr below rely on it.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) {
        std::fprintf(stderr, "send: cannot resolve %s: %s\n", host, gai_strerror(rc));
        return 1;
    }
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &((struct sockaddr_in*)res->ai_addr)->sin_addr, addr, sizeof addr);
    // The server may still be starting: retry for at most five seconds.
    int s = -1;
    for (int i = 0; i < 100; i++) {
        // Each attempt takes a new socket, as one whose connect failed is not portably reusable; s
        // stays -1 if all 100 fail.
        s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, res->ai_addr, res->ai_addrlen) == 0) break;
        close(s);
        s = -1;
        struct timespec ts = {0, 50000000L};
        nanosleep(&ts, nullptr);
    }
    freeaddrinfo(res);
    if (s < 0) {
        std::fprintf(stderr, "send: cannot connect to %s (%s)\n", host, addr);
        return 1;
    }
    std::string reply;
    // The newline ends the server's readLine.
    if (writeAll(s, std::string(text) + "\n")) reply = readLine(s);
    close(s);
    std::printf("%s %s\n", addr, reply.c_str());
    return reply.empty() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // SIGALRM's default action ends the process, which bounds the accept and reads that have no
    // time-out themselves.
    alarm(30);
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(std::atoi(argv[2]));
    if (argc == 5 && std::strcmp(argv[1], "send") == 0) return send(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: helper_tcp_echo serve PORT | send HOST PORT TEXT\n");
    return 2;
}
