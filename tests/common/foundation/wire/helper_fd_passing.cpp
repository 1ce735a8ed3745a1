// A process that receives a passed connection and uses it.
//   helper_fd_passing receive <socket path>
//     connects to the path, takes the command code and the descriptor,
//     writes "child <code>\n" on the received connection, waits for "go\n",
//     starts "helper_fd_passing probe <fd>" and reports on the connection
//     whether that program found the descriptor open.
//   helper_fd_passing probe <fd>
//     exits 0 when fd is not open in this process, 3 when it is.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/wire/connection_socket.h"
#include "foundation/wire/unix_fd_passing.h"

namespace {

int writeAll(int fd, const std::string& s)
{
    return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

int receive(const char* path, const char* self)
{
    string err;
    int sock = kw_unix_connect(path, 5000, err);
    if (sock < 0) return 10;
    int code = 0;
    if (!UnixFdPassing::readCommand(sock, &code, 5000, err)) return 11;
    int fd = UnixFdPassing::receiveDescriptor(sock, 5000, err);
    ::close(sock);
    if (fd < 0) {
        std::fprintf(stderr, "receive: %s\n", err.chars());
        return 12;
    }
    if (!writeAll(fd, "child " + std::to_string(code) + "\n")) return 13;
    char buf[3];
    if (::read(fd, buf, 3) != 3 || std::memcmp(buf, "go\n", 3) != 0) return 14;
    pid_t g = fork();
    if (g == 0) {
        std::string n = std::to_string(fd);
        execl(self, self, "probe", n.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    if (g < 0 || waitpid(g, &st, 0) != g || !WIFEXITED(st)) return 15;
    int closed = WEXITSTATUS(st) == 0;
    writeAll(fd, closed ? "grandchild closed\n" : "grandchild open\n");
    ::close(fd);
    return closed ? 0 : 16;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "receive") == 0) return receive(argv[2], argv[0]);
    if (argc == 3 && std::strcmp(argv[1], "probe") == 0) {
        int fd = std::atoi(argv[2]);
        return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 0 : 3;
    }
    return 2;
}
