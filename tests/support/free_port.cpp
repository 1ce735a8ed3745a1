#include "free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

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
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

int free_loopback_port()
{
    static thread_local std::mt19937 rng(std::random_device{}());
    int high = ephemeral_low() - 1;
    int low = high > 20000 ? high - 12000 : 10000;
    if (high <= low) high = low + 10000;
    std::uniform_int_distribution<int> pick(low, high);
    for (int i = 0; i < 200; i++) {
        int port = pick(rng);
        if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) return port;
    }
    return 0;
}
