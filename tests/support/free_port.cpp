#include "free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

// Lowest ephemeral port of this machine (32768 when it cannot be read).
int ephemeral_low()
{
    int low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    return low;
}

bool bindable(int type, int port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return false;
    struct sockaddr_in a = loopback_address(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The folder of the reservation files, shared by every test process of
// this machine (sticky and writable by all, like /tmp itself).
std::string reservation_dir()
{
    const char* t = std::getenv("TMPDIR");
    std::string d = std::string(t && *t ? t : "/tmp") + "/vorax-test-ports";
    if (mkdir(d.c_str(), 01777) == 0) chmod(d.c_str(), 01777);
    return d;
}

std::mutex reservedMutex;
std::vector<int> reservedFds;   // held until the process ends

// Takes the machine-wide reservation of a port: an exclusive lock on its
// file, kept open (close-on-exec) for the rest of this process's life, so
// that no other test process, and no later call in this one, hands out the
// same port while the daemons of this test may still bind it. The lock
// goes with the process, also when it is killed.
bool reserve(const std::string& dir, int port)
{
    std::string path = dir + "/" + std::to_string(port);
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    std::lock_guard<std::mutex> g(reservedMutex);
    reservedFds.push_back(fd);
    return true;
}

void release_last()
{
    std::lock_guard<std::mutex> g(reservedMutex);
    if (reservedFds.empty()) return;
    close(reservedFds.back());
    reservedFds.pop_back();
}

}  // namespace

int free_loopback_port()
{
    static thread_local std::mt19937 rng(std::random_device{}());
    static const std::string dir = reservation_dir();
    int high = ephemeral_low() - 1;
    int low = high > 20000 ? high - 12000 : 10000;
    if (high <= low) high = low + 10000;
    std::uniform_int_distribution<int> pick(low, high);
    for (int i = 0; i < 400; i++) {
        int port = pick(rng);
        if (!reserve(dir, port)) continue;
        if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) return port;
        release_last();
    }
    return 0;
}

struct sockaddr_in loopback_address(int port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

bool can_connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in a = loopback_address(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string own_loopback_address(int k)
{
    const unsigned p = static_cast<unsigned>(getpid());
    return "127." + std::to_string(100 + 64 * k + ((p >> 16) & 63)) + "." + std::to_string((p >> 8) & 255) + "." +
           std::to_string(p & 255);
}
