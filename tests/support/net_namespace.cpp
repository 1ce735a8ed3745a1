/*
 * Moves the calling thread into a new network namespace and back again when the object goes, so it
 * must be destroyed on the thread that made it. former is the way back and also the sign that the
 * move took place. addLink() works through run(), whose shell inherits the thread's namespace.
 */
#include "net_namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

NetNamespace::NetNamespace()
{
    if (geteuid() != 0) {
        why = "a network namespace needs root";
        return;
    }
    if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0 && access("/usr/bin/ip", X_OK) != 0) {
        why = "the ip tool is not installed";
        return;
    }
    // Opened before unshare(), after which the same path would name the new namespace.
    former = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (former < 0) {
        why = std::string("the thread's network namespace cannot be opened: ") + strerror(errno);
        return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("cannot make a network namespace: ") + strerror(errno);
        close(former);
        // Tells the destructor that there is nothing to return from.
        former = -1;
        return;
    }
    if (run("ip link set lo up") != 0) why = "the namespace's loopback does not come up";
}

NetNamespace::~NetNamespace()
{
    if (former < 0) return;
    if (setns(former, CLONE_NEWNET) != 0) std::abort();   // the thread must not stay in a namespace that goes
    close(former);
}

int NetNamespace::run(const std::string& command) const
{
    std::string c = command + " >/dev/null 2>&1";
    int st = std::system(c.c_str());
    return st == -1 ? -1 : WEXITSTATUS(st);
}

bool NetNamespace::addLink(const std::string& name, const std::string& cidr)
{
    if (run("ip link add " + name + " type dummy") != 0) {
        // Interface names hold at most 15 characters on Linux, so the added "p" leaves 14 for
        // name.
        std::string peer = name + "p";
        if (run("ip link add " + name + " type veth peer name " + peer) != 0) return false;
        if (run("ip link set " + peer + " up") != 0) return false;
    }
    // No IPv6 link-local address: it would come and go with the link's
    // state, a configuration change of its own.
    run("sysctl -qw net.ipv6.conf." + name + ".disable_ipv6=1");
    if (!cidr.empty() && run("ip addr add " + cidr + " dev " + name) != 0) return false;
    return run("ip link set " + name + " up") == 0;
}
