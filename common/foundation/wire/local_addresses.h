// The addresses of this host's interfaces, read from the kernel once and
// kept for a short while, so that a daemon does not ask for every address
// of the host on each connection it accepts.
#ifndef VORAX_FOUNDATION_WIRE_LOCAL_ADDRESSES_H
#define VORAX_FOUNDATION_WIRE_LOCAL_ADDRESSES_H

#include <array>
#include <mutex>
#include <vector>

class LocalAddresses {
public:
    // An address as 16 bytes, IPv4 in its IPv4-mapped form.
    typedef std::array<unsigned char, 16> Address;
    // Fills the list with the host's addresses; 0 when they cannot be read.
    typedef int (*Source)(std::vector<Address>& out);
    // A monotonic clock in milliseconds.
    typedef long long (*Clock)();

    // The list is read again once it is KEEP_MS old, so an address taken
    // away stops counting within that time. An address not in the list
    // has it read again at once when the last reading is REREAD_MS old,
    // so an address just added counts from its first connection on,
    // while a stream of connections from other hosts reads the list at
    // most once every REREAD_MS.
    static const long long KEEP_MS = 1000;
    static const long long REREAD_MS = 100;

    // The process's list, read from the interfaces (getifaddrs).
    static LocalAddresses& host();

    LocalAddresses(Source source, Clock clock);
    LocalAddresses(const LocalAddresses&) = delete;
    LocalAddresses& operator=(const LocalAddresses&) = delete;

    // 1 when the address is one of the list's. Safe from any thread.
    int contains(const Address& a);
    // The number of times the list was read (also when it failed).
    long long reads() const;

private:
    void read(long long now);   // with mtx held

    Source source;
    Clock clock;
    mutable std::mutex mtx;
    std::vector<Address> known;   // sorted
    bool valid = false;
    long long readAt = 0;
    long long readCount = 0;
};

#endif
