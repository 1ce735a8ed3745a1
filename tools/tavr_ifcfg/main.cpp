// tavr-ifcfg <physical network> <address> <netmask> [<lock file>]
//
// Brings up a virtual interface carrying the address (with the netmask's
// prefix) in the network namespace it runs in, and prints the interface's
// name as one line on standard output; the starter records that name and
// takes the interface down with "ifconfig <name> down" at the end of the
// step. The interface is a dummy link, named "vip<N>" with the smallest
// free N; where the kernel has no dummy links an ifb link, else an empty
// bridge, stands in. An interface of that name form that already carries
// the address (one taken down at the end of an earlier step) is brought up
// again instead of a new one. The physical network is only reported: the
// virtual link is bound to no device.
//
// The lock file (created 0600 when missing, never through a link) is held
// while the name is chosen and the link is made, so that two steps
// starting together do not pick one name. Failures go to standard error
// and end the program with 1 before anything is printed; wrong arguments
// end it with 2.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char* const kNamePrefix = "vip";

int parseIPv4(const char* text, in_addr_t& out)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return 0;
    out = a.s_addr;
    return 1;
}

// The prefix length of a contiguous netmask; -1 for any other mask.
int prefixLength(in_addr_t mask)
{
    unsigned int m = ntohl(mask);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)))
        ++n;
    unsigned int rest = n == 32 ? 0 : (m << n);
    return rest == 0 ? n : -1;
}

const char* ipProgram()
{
    static const char* const places[] = {"/sbin/ip", "/usr/sbin/ip", "/bin/ip", "/usr/bin/ip"};
    for (const char* p : places)
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

// Runs ip with the arguments (no shell); its output is dropped, its
// errors go to ours when loud. 1 when it exited with 0.
int runIp(const std::vector<std::string>& args, int loud)
{
    const char* ip = ipProgram();
    if (!ip) {
        fprintf(stderr, "tavr-ifcfg: no ip program found\n");
        return 0;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("ip"));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "tavr-ifcfg: cannot fork: %s\n", strerror(errno));
        return 0;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            if (!loud)
                dup2(devnull, 2);
        }
        execv(ip, argv.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The interface that carries the address, or "".
std::string holderOf(in_addr_t address)
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return "";
    std::string found;
    for (struct ifaddrs* i = list; i && found.empty(); i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address)
            found = i->ifa_name;
    freeifaddrs(list);
    return found;
}

int ourName(const std::string& name)
{
    if (name.compare(0, strlen(kNamePrefix), kNamePrefix) != 0 || name.size() == strlen(kNamePrefix))
        return 0;
    for (size_t i = strlen(kNamePrefix); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return 0;
    return 1;
}

int usage()
{
    fprintf(stderr, "Usage: tavr-ifcfg <physical network> <address> <netmask> [<lock file>]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5)
        return usage();
    const char* physnet = argv[1];
    const char* addressText = argv[2];
    const char* maskText = argv[3];
    in_addr_t address = 0, mask = 0;
    if (!parseIPv4(addressText, address) || !parseIPv4(maskText, mask)) {
        fprintf(stderr, "tavr-ifcfg: %s or %s is not a dotted IPv4 address\n", addressText, maskText);
        return 2;
    }
    int prefix = prefixLength(mask);
    if (prefix < 0) {
        fprintf(stderr, "tavr-ifcfg: %s is not a netmask\n", maskText);
        return 2;
    }
    int lock = -1;
    if (argc == 5) {
        lock = open(argv[4], O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0)
            fprintf(stderr, "tavr-ifcfg: the lock file %s cannot be held (%s); going on without it\n", argv[4],
                    strerror(errno));
    }
    std::string holder = holderOf(address);
    std::string name;
    if (!holder.empty()) {
        if (!ourName(holder)) {
            fprintf(stderr, "tavr-ifcfg: %s is in use on %s\n", addressText, holder.c_str());
            return 1;
        }
        if (!runIp({"link", "set", holder, "up"}, 1)) {
            fprintf(stderr, "tavr-ifcfg: %s (carrying %s) cannot be brought up\n", holder.c_str(), addressText);
            return 1;
        }
        name = holder;
    } else {
        for (int n = 0; n < 10000 && name.empty(); ++n) {
            std::string candidate = kNamePrefix + std::to_string(n);
            if (if_nametoindex(candidate.c_str()) == 0)
                name = candidate;
        }
        if (name.empty()) {
            fprintf(stderr, "tavr-ifcfg: no free interface name\n");
            return 1;
        }
        int made = 0;
        for (const char* kind : {"dummy", "ifb", "bridge"})
            if (!made && runIp({"link", "add", name, "type", kind}, 0))
                made = 1;
        if (!made) {
            fprintf(stderr, "tavr-ifcfg: the link %s cannot be made (no dummy, ifb or bridge links here)\n",
                    name.c_str());
            return 1;
        }
        std::string cidr = std::string(addressText) + "/" + std::to_string(prefix);
        if (!runIp({"addr", "add", cidr, "dev", name}, 1) || !runIp({"link", "set", name, "up"}, 1)) {
            fprintf(stderr, "tavr-ifcfg: %s cannot be brought up with %s\n", name.c_str(), cidr.c_str());
            runIp({"link", "del", name}, 0);
            return 1;
        }
    }
    fprintf(stderr, "tavr-ifcfg: %s carries %s/%d (physical network %s)\n", name.c_str(), addressText, prefix,
            physnet);
    printf("%s\n", name.c_str());
    fflush(stdout);
    if (lock >= 0)
        close(lock);
    return 0;
}
