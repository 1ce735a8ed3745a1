/*
 * Keeps the process-wide registry of machines and each machine's names, addresses and protocol
 * versions. Names are lowered and addresses turned into one canonical text before they are stored
 * or looked up, so one lookup serves the different spellings. get_machine creates and registers a
 * record; the find functions then reach it by name, alias or address and hand it out with a
 * reference. MachineSync guards the three maps and the alias and address lists, while each
 * machine's protocolLock guards its two versions. Functions that take MachineSync themselves call
 * do_find_machine and the Locked helpers inside it, since those take no lock.
 */
#include "records/machine/machine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_protocol.h"

class KwMachine;
Machine* allocate_default_machine();   // kw_machine.cpp

// Registry of machines: primary names in name order (each entry holds one
// reference on its machine), alias names, and addresses (several machines
// may share one address: daemons of a test on one host).
class MachineRegistryData {
public:
    // Keys here and in byAlias are lower case as lowerName makes them. The reference belongs to
    // the entry in this map; entries in byAlias and byAddr are plain pointers that rely on it.
    std::map<std::string, Machine*> byName;
    std::map<std::string, Machine*> byAlias;
    // Keys are the canonical texts made by addrText, so a text in another spelling must go through
    // canonicalNumeric before it is compared with them.
    std::multimap<std::string, Machine*> byAddr;
};

MachineNamePath::MachineNamePath() : data(new MachineRegistryData) {}
MachineNamePath::~MachineNamePath() { delete data; }

Machine* MachineNamePath::locate_first(string& cursor) {
    // An empty registry leaves the cursor as it was.
    if (data->byName.empty()) return nullptr;
    auto it = data->byName.begin();
    cursor = it->first.c_str();
    return it->second;
}

Machine* MachineNamePath::locate_next(string& cursor) {
    // upper_bound takes the first name strictly after the cursor, so the walk goes on correctly
    // even if the cursor's own name is no longer in the map. The cursor must hold a lower-case
    // key, as the locate functions leave it.
    auto it = data->byName.upper_bound(cursor.chars());
    if (it == data->byName.end()) return nullptr;
    cursor = it->first.c_str();
    return it->second;
}

// Aliases are not counted.
int MachineNamePath::count() const { return static_cast<int>(data->byName.size()); }

// While this is null, get_machine falls back to allocate_default_machine.
Machine::AllocFcn Machine::_allocFcn = nullptr;
Semaphore Machine::MachineSync(1, 0);
MachineNamePath* Machine::machineNamePath = new MachineNamePath;

namespace {

std::string lowerName(const char* n) {
    // A null name becomes the empty string, which the lookups treat as no name.
    std::string s(n ? n : "");
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can give.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string shortName(const std::string& n) {
    std::string::size_type dot = n.find('.');
    return dot == std::string::npos ? n : n.substr(0, dot);
}

bool isQualified(const std::string& n) { return n.find('.') != std::string::npos; }

// Numeric text of an address (IPv4-mapped IPv6 addresses as IPv4).
bool addrText(const struct sockaddr* sa, std::string& out) {
    // On every false return the output text is left untouched.
    if (!sa) return false;
    char buf[INET6_ADDRSTRLEN];
    if (sa->sa_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
        if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return false;
    } else if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, &in6->sin6_addr.s6_addr[12], 4);
            if (!inet_ntop(AF_INET, &v4, buf, sizeof buf)) return false;
        } else if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) {
            return false;
        }
    } else {
        return false;
    }
    out = buf;
    return true;
}

// Canonical numeric text of a numeric address; false when it is none.
bool canonicalNumeric(const char* numeric, std::string& out) {
    if (!numeric || !*numeric) return false;
    // Parsing and printing again removes differences of spelling: 0:0:0:0:0:0:0:1 becomes ::1.
    // Host names fail both parses, and nothing is resolved here.
    sockaddr_in in{};
    if (inet_pton(AF_INET, numeric, &in.sin_addr) == 1) {
        // addrText chooses the format by family, and inet_pton fills in just the address.
        in.sin_family = AF_INET;
        return addrText(reinterpret_cast<sockaddr*>(&in), out);
    }
    sockaddr_in6 in6{};
    if (inet_pton(AF_INET6, numeric, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        return addrText(reinterpret_cast<sockaddr*>(&in6), out);
    }
    return false;
}

}  // namespace

Machine::Machine()
    : fenced(0), lastKnownVersion(KW_PROTOCOL_VERSION), senderVersion(KW_PROTOCOL_VERSION),
      protocolLock(1, 0), hostEntryLooked(0) {}

Machine::~Machine() {}

int Machine::get_ref(const char* label)
{
    return traced_ref(1, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", name, label, 1);
}

int Machine::rel_ref(const char* label)
{
    return traced_ref(-1, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", name, label, 1);
}

Element* Machine::key() { return Element::allocate_string(name); }

// Goes through the one-argument nameCompare, so aliases and short names match too, and MachineSync
// is taken for reading on the way.
int Machine::matches(Element* e) {
    if (!e) return 0;
    string text;
    e->to_string(text);
    return nameCompare(text.chars()) == 0 ? 1 : 0;
}

int Machine::nameCompare(const char* a, const char* b) {
    std::string x = lowerName(a), y = lowerName(b);
    // An empty or null name equals only another empty one; without this test it could match a name
    // whose first label is empty.
    if (x.empty() || y.empty()) return x == y ? 0 : 1;
    if (x == y) return 0;
    // The short form counts only when exactly one side is qualified: n1 equals n1.site, but
    // n1.site and n1.other stay different.
    if (isQualified(x) != isQualified(y) && shortName(x) == shortName(y)) return 0;
    return x < y ? -1 : 1;
}

int Machine::namesHost(const char* named, const char* host) {
    if (named == nullptr || *named == '\0' || host == nullptr) return 0;
    // The tests run from cheap to costly: plain text first, then the registered aliases, and name
    // resolution last, as it may block on the network.
    if (nameCompare(named, host) == 0) return 1;
    // The registry lock is already released when this returns; the reference keeps the machine
    // valid during the slow resolution below.
    Machine* m = find_machine(host);
    if (m == nullptr) return 0;
    int same = m->nameCompare(named) == 0;
    if (!same) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        if (getaddrinfo(named, nullptr, &hints, &res) == 0) {
            for (struct addrinfo* a = res; a != nullptr && !same; a = a->ai_next) {
                char text[NI_MAXHOST];
                // The numeric form is requested because hasAddress accepts numeric texts only. The
                // loop ends at the first address that matches.
                if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
                    same = m->hasAddress(text);
            }
            freeaddrinfo(res);
        }
    }
    // Gives back the reference from find_machine; the paths after that lookup all join here.
    m->rel_ref("static int Machine::namesHost(const char*, const char*)");
    return same;
}

int Machine::nameCompare(const char* n) const {
    // The answer is just 0 or 1, without the ordering the two-name form gives. The alias list can
    // grow in other threads, so it is read under the lock.
    if (nameCompare(name.chars(), n) == 0) return 0;
    int rc = 1;
    KW_READ_LOCK(MachineSync, "MachineSync");
    for (int i = 0; rc && i < aliasList.size(); ++i)
        if (nameCompare(aliasList[i].chars(), n) == 0) rc = 0;
    KW_RELEASE_LOCK(MachineSync, "MachineSync");
    return rc;
}

Machine* Machine::do_find_machine(const char* nm) {
    std::string key = lowerName(nm);
    if (key.empty()) return nullptr;
    MachineRegistryData& reg = *machineNamePath->data;
    // Exact matches come first, so a machine registered as n1 wins over n1.site when n1 is asked
    // for.
    auto it = reg.byName.find(key);
    if (it != reg.byName.end()) return it->second;
    auto al = reg.byAlias.find(key);
    if (al != reg.byAlias.end()) return al->second;
    // A qualified name finds the machine registered under its short name;
    // a short name finds the one machine whose qualified name starts with it.
    if (isQualified(key)) {
        std::string s = shortName(key);
        it = reg.byName.find(s);
        if (it != reg.byName.end()) return it->second;
        al = reg.byAlias.find(s);
        if (al != reg.byAlias.end()) return al->second;
        return nullptr;
    }
    // The value -1 marks an ambiguous short name and stays once set. With n1.a and n1.b on two
    // machines, asking for n1 gives null; if both names belong to one machine, that machine is
    // returned.
    Machine* found = nullptr;
    auto consider = [&](const std::string& k, Machine* m) {
        if (isQualified(k) && shortName(k) == key) {
            if (found && found != m) { found = reinterpret_cast<Machine*>(-1); return; }
            if (found != reinterpret_cast<Machine*>(-1)) found = m;
        }
    };
    for (auto& e : reg.byName) consider(e.first, e.second);
    for (auto& e : reg.byAlias) consider(e.first, e.second);
    return found == reinterpret_cast<Machine*>(-1) ? nullptr : found;
}

Machine* Machine::find_machine(const char* nm) {
    KW_READ_LOCK(MachineSync, "MachineSync");
    Machine* m = do_find_machine(nm);
    if (m) m->get_ref(__PRETTY_FUNCTION__);
    KW_RELEASE_LOCK(MachineSync, "MachineSync");
    return m;
}

Machine* Machine::get_machine(const char* host) {
    if (!host || !*host) return nullptr;
    Machine* m = find_machine(host);
    if (m) return m;
    // The new record is built outside the lock: a daemon's init may look
    // up its host or its own registry entries.
    Machine* fresh = _allocFcn ? _allocFcn() : allocate_default_machine();
    if (!fresh) return nullptr;
    fresh->init(string(host));
    KW_WRITE_LOCK(MachineSync, "MachineSync");
    // The lock was free while the record was built, so another thread may have registered the name
    // meanwhile. Without this second lookup its entry would be overwritten.
    m = do_find_machine(host);
    if (!m) {
        m = fresh;
        fresh = nullptr;
        m->get_ref(__PRETTY_FUNCTION__);   // the registry's reference
        machineNamePath->data->byName[lowerName(host)] = m;
    }
    // This is the caller's reference, taken before the lock is released. A newly registered
    // machine thus leaves with two, the registry's and the caller's.
    m->get_ref(__PRETTY_FUNCTION__);
    KW_RELEASE_LOCK(MachineSync, "MachineSync");
    // fresh is still set only when the second lookup found a machine; m is then that machine, and
    // the spare record is given up through its reference count.
    if (fresh) {
        // Another thread registered the name first.
        fresh->get_ref(__PRETTY_FUNCTION__);
        fresh->rel_ref(__PRETTY_FUNCTION__);
    }
    return m;
}

int Machine::add_alias(const char* alias) {
    std::string key = lowerName(alias);
    if (key.empty()) return 0;
    int rc = 1;
    KW_WRITE_LOCK(MachineSync, "MachineSync");
    MachineRegistryData& reg = *machineNamePath->data;
    auto it = reg.byName.find(key);
    auto al = reg.byAlias.find(key);
    // A key that belongs to another machine is refused. One that already names this machine
    // succeeds without a second entry, so repeated calls do no harm.
    if ((it != reg.byName.end() && it->second != this) ||
        (al != reg.byAlias.end() && al->second != this)) {
        rc = 0;
    } else if (it == reg.byName.end() && al == reg.byAlias.end()) {
        reg.byAlias[key] = this;
        // The list keeps the alias as it was spelled, while the map key is lower case.
        aliasList.insert(string(alias));
    }
    KW_RELEASE_LOCK(MachineSync, "MachineSync");
    return rc;
}

static int addAddressLocked(Machine* m, const std::string& text) {
    MachineRegistryData& reg = *Machine::machineNamePath->data;
    // The caller holds MachineSync for writing. The multimap would accept the same pair twice, so
    // this machine's entry is looked for first.
    auto range = reg.byAddr.equal_range(text);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == m) return 1;
    reg.byAddr.emplace(text, m);
    return 1;
}

int Machine::hasAddressLocked(const char* numeric) const {
    std::string text;
    // Stored texts are canonical, so the argument is brought to that form before the plain text
    // comparison.
    if (!canonicalNumeric(numeric, text)) return 0;
    for (int i = 0; i < addressList.size(); ++i)
        if (text == addressList[i].chars()) return 1;
    return 0;
}

int Machine::add_address(const char* numeric) {
    std::string text;
    if (!canonicalNumeric(numeric, text)) return 0;
    KW_WRITE_LOCK(MachineSync, "MachineSync");
    if (!hasAddressLocked(text.c_str())) addressList.insert(string(text.c_str()));
    // Only a registered machine is found by its addresses.
    if (do_find_machine(name.chars()) == this) addAddressLocked(this, text);
    KW_RELEASE_LOCK(MachineSync, "MachineSync");
    return 1;
}

int Machine::add_address(const struct sockaddr* addr) {
    std::string text;
    if (!addrText(addr, text)) return 0;
    return add_address(text.c_str());
}

int Machine::hasAddress(const char* numeric) const {
    KW_READ_LOCK(MachineSync, "MachineSync");
    int rc = hasAddressLocked(numeric);
    KW_RELEASE_LOCK(MachineSync, "MachineSync");
    return rc;
}

int Machine::addressCount() const {
    KW_READ_LOCK(MachineSync, "MachineSync");
    int n = addressList.size();
    KW_RELEASE_LOCK(MachineSync, "MachineSync");
    return n;
}

int Machine::get_host_entry() {
    // After the first attempt the answer depends on whether any address is recorded, including
    // those added by other callers.
    if (hostEntryLooked) return addressCount() > 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.chars(), nullptr, &hints, &res);
    // Set before the result is tested, so a failed resolution is not repeated either.
    hostEntryLooked = 1;
    if (rc != 0 || !res) return 0;
    // add_address takes MachineSync for writing, so this method must not be called with that lock
    // held.
    for (addrinfo* a = res; a; a = a->ai_next) add_address(a->ai_addr);
    freeaddrinfo(res);
    return addressCount() > 0;
}

Machine* Machine::find_machine_by_addr(const struct sockaddr* addr, const char* claimed) {
    std::string text;
    if (!addrText(addr, text)) return nullptr;
    if (claimed && *claimed) {
        Machine* m = find_machine(claimed);
        if (m) {
            // A machine without addresses is resolved now, since otherwise its claim could not be
            // confirmed.
            if (m->addressCount() == 0) m->get_host_entry();
            // The reference from find_machine passes to the caller here; a claim that does not fit
            // gives it back and falls through to the address index.
            if (m->hasAddress(text.c_str())) return m;
            m->rel_ref(__PRETTY_FUNCTION__);
        }
    }
    Machine* found = nullptr;
    KW_READ_LOCK(MachineSync, "MachineSync");
    auto it = machineNamePath->data->byAddr.find(text);
    if (it != machineNamePath->data->byAddr.end()) {
        found = it->second;
        found->get_ref(__PRETTY_FUNCTION__);
    }
    KW_RELEASE_LOCK(MachineSync, "MachineSync");
    return found;
}

int Machine::add_aux_in_addr(const char* host, const struct in_addr& addr) {
    Machine* m = find_machine(host);
    if (!m) return 0;
    char buf[INET_ADDRSTRLEN];
    int rc = inet_ntop(AF_INET, &addr, buf, sizeof buf) ? m->add_address(buf) : 0;
    m->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}

int Machine::remove_aux_in_addr(const char* host, const struct in_addr& addr) {
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &addr, buf, sizeof buf)) return 0;
    std::string text(buf);
    int rc = 0;
    KW_WRITE_LOCK(MachineSync, "MachineSync");
    // Lookup and both removals happen under one write lock, so no reader sees the address in just
    // one of the two places.
    Machine* m = do_find_machine(host);
    if (m) {
        auto range = machineNamePath->data->byAddr.equal_range(text);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == m) { machineNamePath->data->byAddr.erase(it); rc = 1; break; }
        for (int i = 0; i < m->addressList.size(); ++i)
            if (text == m->addressList[i].chars()) { m->addressList.remove(i); break; }
    }
    KW_RELEASE_LOCK(MachineSync, "MachineSync");
    return rc;
}

void Machine::get_transaction_data(TransActionCounter* into) {
    if (!into) return;
    KW_WRITE_LOCK(MachineSync, "MachineSync");
    // Walks primary names only; going through the aliases as well would count a machine more than
    // once.
    for (auto& e : machineNamePath->data->byName) e.second->transCounter.accumData(into);
    KW_RELEASE_LOCK(MachineSync, "MachineSync");
}

int Machine::getLastKnownVersion() {
    // The versions have a lock of their own in each machine, so reading one does not wait for
    // registry changes.
    KW_READ_LOCK(protocolLock, "protocol lock");
    int v = lastKnownVersion;
    KW_RELEASE_LOCK(protocolLock, "protocol lock");
    return v;
}

void Machine::setLastKnownVersion(int version) {
    KW_WRITE_LOCK(protocolLock, "protocol lock");
    lastKnownVersion = version;
    KW_RELEASE_LOCK(protocolLock, "protocol lock");
}

int Machine::getSenderVersion() {
    KW_READ_LOCK(protocolLock, "protocol lock");
    int v = senderVersion;
    KW_RELEASE_LOCK(protocolLock, "protocol lock");
    return v;
}

void Machine::setSenderVersion(int version) {
    KW_WRITE_LOCK(protocolLock, "protocol lock");
    senderVersion = version;
    KW_RELEASE_LOCK(protocolLock, "protocol lock");
}
