/*
 * Tells whether an address belongs to this host by searching a sorted list in memory, refilled
 * from the source function when it is too old or when a lookup misses. One mutex covers both the
 * search and the refill, so other callers wait while the source is being read. The source and the
 * clock are passed in as function pointers, and host() binds the real ones.
 */
#include "foundation/wire/local_addresses.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

int interface_addresses(std::vector<LocalAddresses::Address>& out)
{
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return 0;
    for (struct ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        LocalAddresses::Address a{};
        if (i->ifa_addr->sa_family == AF_INET) {
            a[10] = a[11] = 0xff;
            std::memcpy(&a[12], &reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            std::memcpy(a.data(), &reinterpret_cast<const struct sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(a);
    }
    freeifaddrs(all);
    return 1;
}

long long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

LocalAddresses& LocalAddresses::host()
{
    // Never destroyed: threads may still ask while the process exits.
    static LocalAddresses* h = new LocalAddresses(interface_addresses, monotonic_ms);
    return *h;
}

LocalAddresses::LocalAddresses(Source s, Clock c) : source(s), clock(c) {}

void LocalAddresses::read(long long now)
{
    std::vector<Address> fresh;
    readCount++;
    readAt = now;
    valid = source(fresh) != 0;
    if (!valid) fresh.clear();   // nothing counts as local until a reading works
    std::sort(fresh.begin(), fresh.end());
    known.swap(fresh);
}

int LocalAddresses::contains(const Address& a)
{
    std::lock_guard<std::mutex> g(mtx);
    long long now = clock();
    bool fresh = false;
    // After a failed reading valid is false, so the next lookup reads again whatever the age.
    if (!valid || now - readAt >= KEEP_MS || now < readAt) {
        read(now);
        fresh = true;
    }
    if (std::binary_search(known.begin(), known.end(), a)) return 1;
    // With a list read at 5000, a miss at 5060 answers 0 from it, while a miss at 5100 reads
    // again.
    if (fresh || now - readAt < REREAD_MS) return 0;
    read(now);
    return std::binary_search(known.begin(), known.end(), a) ? 1 : 0;
}

long long LocalAddresses::reads() const
{
    std::lock_guard<std::mutex> g(mtx);
    return readCount;
}
