/*
 * Keeps a table of this machine's network interfaces with address, netmask and up or down state. A
 * refresh builds a new table without holding the lock and swaps it in at the end, while
 * replaceOpState changes single entries as state events arrive. A counter of those events lets the
 * refresh tell which of its own readings are already out of date. Readers get copies made under
 * the lock.
 */
#include "kwapi/net/kw_dynamic_machine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <map>

#include "foundation/log/kw_debug.h"
#include "kwapi/net/mavrid.h"
#include "kwapi/process/kernel_root.h"

namespace {

// A null address or another family gives an empty string, as the buffer starts zeroed.
std::string addressText(const sockaddr* sa)
{
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa == nullptr) return std::string();
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

// "up" is up, "unknown" (dummy and loopback links) follows the
// administrative flag, every other word is down; -1 when unreadable.
int sysOpState(const std::string& name, unsigned int flags)
{
    // A name with a slash is refused because it would lead to another path below /sys.
    std::string text;
    if (name.empty() || name.find('/') != std::string::npos ||
        !KernelRoot::read("/sys/class/net/" + name + "/operstate", text, 64))
        return -1;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text == "up") return 1;
    if (text == "unknown") return (flags & IFF_UP) ? 1 : 0;
    return 0;
}

}  // namespace

KwDynamicMachine::KwDynamicMachine() : readOnce(0), refreshes(0), stateChanges(0) {}

// Only the first successful call has to list the interfaces; a failed one leaves readOnce at 0, so
// the next call tries again. The lock is released before the refresh, which takes it itself.
int KwDynamicMachine::ready()
{
    if (MAVRID::get() == nullptr) return 0;
    {
        std::lock_guard<std::mutex> g(lock);
        if (readOnce) return 1;
    }
    return refreshDynamicMachine() == 0 ? 1 : 0;
}

int KwDynamicMachine::refreshDynamicMachine()
{
    long long startedAt;
    {
        std::lock_guard<std::mutex> g(lock);
        // Remembers how many state events had come in before the system is asked; later events
        // carry a higher number.
        startedAt = stateChanges;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        dprintfx(D_ALWAYS, 0, "KwDynamicMachine: the network interfaces cannot be listed: %s\n", strerror(errno));
        return -1;
    }
    std::vector<Interface> fresh;
    // Maps a name to its position in fresh. Positions stay valid when push_back moves the
    // elements, pointers would not.
    std::map<std::string, size_t> at;
    std::map<std::string, unsigned int> flags;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) continue;
        std::string name = a->ifa_name;
        auto it = at.find(name);
        // getifaddrs gives an entry for each address, so an interface with several addresses turns
        // up repeatedly and is merged into one.
        if (it == at.end()) {
            Interface i;
            i.name = name;
            i.index = static_cast<int>(if_nametoindex(a->ifa_name));
            it = at.emplace(name, fresh.size()).first;
            fresh.push_back(i);
        }
        flags[name] = a->ifa_flags;
        Interface& i = fresh[it->second];
        if (a->ifa_addr == nullptr) continue;
        int family = a->ifa_addr->sa_family;
        // The first IPv4 address wins; an IPv6 one only stands in for none.
        bool take = (family == AF_INET && (i.address.empty() || i.address.find(':') != std::string::npos)) ||
                    (family == AF_INET6 && i.address.empty());
        if (take) {
            i.address = addressText(a->ifa_addr);
            i.netmask = addressText(a->ifa_netmask);
        }
    }
    freeifaddrs(list);
    for (Interface& i : fresh) {
        unsigned int f = flags[i.name];
        int s = sysOpState(i.name, f);
        // When the state file cannot be read, the interface counts as up only if it is both IFF_UP
        // and IFF_RUNNING.
        i.opState = s >= 0 ? s : ((f & IFF_UP) && (f & IFF_RUNNING)) ? 1 : 0;
    }
    std::lock_guard<std::mutex> g(lock);
    // With startedAt 4, an event during the listing is stamped 5, and the state it set in the old
    // table is carried over. An event stamped 4 or lower gives way to the fresh reading.
    for (Interface& i : fresh) {
        auto r = replacedAt.find(i.index);
        if (r == replacedAt.end() || r->second <= startedAt) continue;
        for (const Interface& old : table)
            if (old.index == i.index) i.opState = old.opState;
    }
    table.swap(fresh);
    readOnce = 1;
    refreshes++;
    return 0;
}

void KwDynamicMachine::replaceOpState(int state, long long resource)
{
    std::lock_guard<std::mutex> g(lock);
    // The stamp is recorded even when the table has no such index.
    replacedAt[static_cast<int>(resource)] = ++stateChanges;
    for (Interface& i : table)
        if (i.index == resource) {
            i.opState = state != 0 ? 1 : 0;
            return;
        }
}

// out is left untouched when the name is not found.
int KwDynamicMachine::lookup(const std::string& name, Interface& out)
{
    std::lock_guard<std::mutex> g(lock);
    for (const Interface& i : table)
        if (i.name == name) {
            out = i;
            return 1;
        }
    return 0;
}

std::vector<KwDynamicMachine::Interface> KwDynamicMachine::interfaces()
{
    std::lock_guard<std::mutex> g(lock);
    return table;
}

int KwDynamicMachine::refreshCount()
{
    std::lock_guard<std::mutex> g(lock);
    return refreshes;
}
