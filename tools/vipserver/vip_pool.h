// VipPool: the address book of our stand-in for the checkpoint product's
// virtual-IP server. Each network has a range of addresses and a netmask;
// each address is free or held by an owner (a step identifier). The book
// answers the requests of the protocol (kwapi/ckpt/vip_protocol.h) and,
// with a state file, keeps what is held across a restart of the server:
// every change is written to a new file that then replaces the old one,
// before the request is answered.
#ifndef VORAX_TOOLS_VIPSERVER_VIP_POOL_H
#define VORAX_TOOLS_VIPSERVER_VIP_POOL_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

class VipPool {
public:
    // Addresses of one network at most (so that a status answer, which
    // names every address in use, fits a frame).
    enum { MAX_RANGE = 1024 };

    struct Range {
        std::string name;
        unsigned int first = 0, last = 0;   // host order, first <= last
        std::string netmask;
    };
    // "NAME=FIRST-LAST/NETMASK", e.g. "10.8.0.0/24=10.8.0.10-10.8.0.99/255.255.255.0".
    static bool parseRange(const std::string& text, Range& r, std::string& why);

    // A network of the book; false (why) when its name, range or netmask
    // is not acceptable or the name is taken.
    bool addNetwork(const Range& r, std::string& why);

    // The state file (empty: none, nothing is kept). load reads it: a
    // missing file is an empty book; an entry for a network or address no
    // longer configured is dropped (counted in dropped); any other fault
    // refuses the file.
    void setStateFile(const std::string& path) { statePath = path; }
    bool load(std::string& why, int* dropped = nullptr);

    // The answer to one request's text ("OK ..." or "ERR ...").
    std::string answer(const std::string& request);

    // The owner of an address of the network ("" free; "?" not in it).
    std::string ownerOf(const std::string& network, const std::string& address);

private:
    struct Network {
        Range range;
        std::vector<std::string> owner;            // by offset from first
        std::vector<unsigned long long> released;  // when it was last given back (0: never)
    };
    std::string status(Network& n);
    std::string get(Network& n, const std::string& count, const std::string& owner);
    std::string use(Network& n, const std::string& owner, const std::vector<std::string>& addrs);
    std::string release(Network& n, const std::string& owner, const std::vector<std::string>& addrs);
    // The offsets of the addresses, each named once; false with the
    // answer. One outside the range is refused, or with skipOutside left
    // out (nobody holds it).
    bool offsets(Network& n, const std::vector<std::string>& addrs, size_t from, std::vector<size_t>& out,
                 std::string& refusal, bool skipOutside = false);
    bool save(std::string& why);

    std::mutex lock;
    std::map<std::string, Network> networks;
    unsigned long long sequence = 0;
    std::string statePath;
};

#endif
