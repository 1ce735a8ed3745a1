#include "vip_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "kwapi/ckpt/vip_protocol.h"

namespace {

const char* const kStateHeader = "replikon_vipserver-state 1";

bool decimal(const std::string& s, unsigned long long max, unsigned long long& v)
{
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    v = std::strtoull(s.c_str(), nullptr, 10);
    return errno == 0 && v <= max;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool VipPool::parseRange(const std::string& text, Range& r, std::string& why)
{
    size_t eq = text.rfind('=');
    size_t dash = eq == std::string::npos ? std::string::npos : text.find('-', eq);
    size_t slash = dash == std::string::npos ? std::string::npos : text.find('/', dash);
    if (slash == std::string::npos) {
        why = "\"" + text + "\" is not NAME=FIRST-LAST/NETMASK";
        return false;
    }
    r.name = text.substr(0, eq);
    std::string first = text.substr(eq + 1, dash - eq - 1), last = text.substr(dash + 1, slash - dash - 1);
    r.netmask = text.substr(slash + 1);
    if (!VipProtocol::validAddress(first, &r.first) || !VipProtocol::validAddress(last, &r.last)) {
        why = "\"" + text + "\": the range's ends are not addresses";
        return false;
    }
    return true;
}

bool VipPool::addNetwork(const Range& r, std::string& why)
{
    std::lock_guard<std::mutex> g(lock);
    if (!VipProtocol::validNetwork(r.name)) {
        why = "\"" + r.name + "\" is not a network name";
        return false;
    }
    if (!VipProtocol::validNetmask(r.netmask)) {
        why = "network " + r.name + ": \"" + r.netmask + "\" is not a netmask";
        return false;
    }
    if (r.first > r.last || r.last - r.first >= MAX_RANGE) {
        why = "network " + r.name + ": the range must hold 1 to " + std::to_string(MAX_RANGE) + " addresses";
        return false;
    }
    if (networks.count(r.name)) {
        why = "network " + r.name + " is named twice";
        return false;
    }
    Network& n = networks[r.name];
    n.range = r;
    n.owner.assign(r.last - r.first + 1, std::string());
    n.released.assign(r.last - r.first + 1, 0);
    return true;
}

std::string VipPool::ownerOf(const std::string& network, const std::string& address)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = networks.find(network);
    unsigned int a = 0;
    if (it == networks.end() || !VipProtocol::validAddress(address, &a) || a < it->second.range.first ||
        a > it->second.range.last)
        return "?";
    return it->second.owner[a - it->second.range.first];
}

bool VipPool::offsets(Network& n, const std::vector<std::string>& addrs, size_t from, std::vector<size_t>& out,
                      std::string& refusal, bool skipOutside)
{
    out.clear();
    if (addrs.size() - from > VipProtocol::MAX_ADDRESSES) {
        refusal = "ERR too many addresses";
        return false;
    }
    std::set<size_t> seen;
    for (size_t i = from; i < addrs.size(); i++) {
        unsigned int a = 0;
        if (!VipProtocol::validAddress(addrs[i], &a)) {
            refusal = "ERR not an address";
            return false;
        }
        if ((a < n.range.first || a > n.range.last) && skipOutside) continue;
        if (a < n.range.first || a > n.range.last) {
            refusal = "ERR address " + addrs[i] + " is not one of network " + n.range.name;
            return false;
        }
        if (!seen.insert(a - n.range.first).second) {
            refusal = "ERR address " + addrs[i] + " is named twice";
            return false;
        }
        out.push_back(a - n.range.first);
    }
    return true;
}

std::string VipPool::status(Network& n)
{
    std::string held;
    size_t free = 0;
    for (size_t i = 0; i < n.owner.size(); i++) {
        if (n.owner[i].empty()) free++;
        else held += " " + VipProtocol::addressText(n.range.first + static_cast<unsigned int>(i));
    }
    return "OK " + std::to_string(free) + held;
}

std::string VipPool::get(Network& n, const std::string& countText, const std::string& owner)
{
    unsigned long long count = 0;
    if (!decimal(countText, VipProtocol::MAX_ADDRESSES, count) || count < 1) return "ERR bad count";
    if (!VipProtocol::validOwner(owner)) return "ERR bad owner";
    // The free addresses that were never held first, then those given
    // back longest ago: a step's addresses are handed to another as late
    // as can be, so that its restart finds them free.
    std::vector<size_t> free;
    for (size_t i = 0; i < n.owner.size(); i++)
        if (n.owner[i].empty()) free.push_back(i);
    if (free.size() < count)
        return "ERR only " + std::to_string(free.size()) + " addresses of network " + n.range.name + " are free";
    std::stable_sort(free.begin(), free.end(), [&](size_t a, size_t b) { return n.released[a] < n.released[b]; });
    std::string out = "OK";
    for (size_t k = 0; k < count; k++) {
        n.owner[free[k]] = owner;
        out += " " + VipProtocol::addressText(n.range.first + static_cast<unsigned int>(free[k]));
    }
    return out;
}

std::string VipPool::use(Network& n, const std::string& owner, const std::vector<std::string>& words)
{
    if (!VipProtocol::validOwner(owner)) return "ERR bad owner";
    std::vector<size_t> at;
    std::string refusal;
    if (!offsets(n, words, 3, at, refusal)) return refusal;
    // All or none: an address another step holds is never taken.
    for (size_t k = 0; k < at.size(); k++)
        if (!n.owner[at[k]].empty() && n.owner[at[k]] != owner)
            return "ERR address " + words[3 + k] + " is held by another step";
    for (size_t i : at) n.owner[i] = owner;
    return "OK";
}

std::string VipPool::release(Network& n, const std::string& owner, const std::vector<std::string>& words)
{
    if (!VipProtocol::validOwner(owner)) return "ERR bad owner";
    std::vector<size_t> at;
    std::string refusal;
    if (!offsets(n, words, 3, at, refusal, true)) return refusal;
    size_t released = 0;
    for (size_t i : at)
        if (n.owner[i] == owner) {
            n.owner[i].clear();
            n.released[i] = ++sequence;
            released++;
        }
    return "OK " + std::to_string(released);
}

std::string VipPool::answer(const std::string& request)
{
    std::vector<std::string> w;
    if (!VipProtocol::splitWords(request, w)) return "ERR not a request";
    const std::string& op = w[0];
    size_t need = op == "STATUS" || op == "NETMASK" ? 2 : op == "GET" ? 4 : op == "USE" || op == "RELEASE" ? 3 : 0;
    if (need == 0) return "ERR unknown request";
    if (w.size() < need || ((op == "STATUS" || op == "NETMASK" || op == "GET") && w.size() != need))
        return "ERR wrong number of words";
    if (!VipProtocol::validNetwork(w[1])) return "ERR bad network";
    std::lock_guard<std::mutex> g(lock);
    auto it = networks.find(w[1]);
    if (it == networks.end()) return "ERR network " + w[1] + " is not served here";
    Network& n = it->second;
    if (op == "STATUS") return status(n);
    if (op == "NETMASK") return "OK " + n.range.netmask;
    Network before = n;
    unsigned long long sequenceBefore = sequence;
    std::string out = op == "GET" ? get(n, w[2], w[3]) : op == "USE" ? use(n, w[2], w) : release(n, w[2], w);
    if (out.compare(0, 2, "OK") != 0) return out;
    std::string why;
    if (!save(why)) {
        n = before;
        sequence = sequenceBefore;
        return "ERR the server cannot keep its state: " + why;
    }
    return out;
}

bool VipPool::save(std::string& why)
{
    if (statePath.empty()) return true;
    std::ostringstream text;
    text << kStateHeader << " " << sequence << "\n";
    for (auto& e : networks)
        for (size_t i = 0; i < e.second.owner.size(); i++)
            if (!e.second.owner[i].empty() || e.second.released[i] != 0)
                text << e.first << " " << VipProtocol::addressText(e.second.range.first + static_cast<unsigned int>(i))
                     << " " << (e.second.owner[i].empty() ? "-" : e.second.owner[i]) << " " << e.second.released[i]
                     << "\n";
    std::string tmp = statePath + ".new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot make " + tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = writeAll(fd, text.str()) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok || ::rename(tmp.c_str(), statePath.c_str()) != 0) {
        why = "cannot write " + statePath + ": " + std::strerror(ok ? errno : err);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool VipPool::load(std::string& why, int* dropped)
{
    if (dropped) *dropped = 0;
    if (statePath.empty()) return true;
    std::lock_guard<std::mutex> g(lock);
    FILE* f = std::fopen(statePath.c_str(), "re");
    if (f == nullptr) {
        if (errno == ENOENT) return true;
        why = "cannot read " + statePath + ": " + std::strerror(errno);
        return false;
    }
    char buf[512];
    int lineNo = 0;
    bool ok = true;
    while (ok && std::fgets(buf, sizeof buf, f)) {
        lineNo++;
        std::string line(buf);
        if (line.empty() || line.back() != '\n') {
            why = "line " + std::to_string(lineNo) + " is too long or cut short";
            ok = false;
            break;
        }
        line.pop_back();
        std::vector<std::string> w;
        if (!VipProtocol::splitWords(line, w)) {
            ok = false;
        } else if (lineNo == 1) {
            unsigned long long seq = 0;
            ok = w.size() == 3 && w[0] + " " + w[1] == kStateHeader && decimal(w[2], ~0ULL, seq);
            sequence = seq;
        } else {
            unsigned long long seq = 0;
            unsigned int a = 0;
            ok = w.size() == 4 && VipProtocol::validNetwork(w[0]) && VipProtocol::validAddress(w[1], &a) &&
                 (w[2] == "-" || VipProtocol::validOwner(w[2])) && decimal(w[3], sequence, seq);
            if (ok) {
                auto it = networks.find(w[0]);
                if (it == networks.end() || a < it->second.range.first || a > it->second.range.last) {
                    if (dropped) ++*dropped;
                    continue;
                }
                it->second.owner[a - it->second.range.first] = w[2] == "-" ? "" : w[2];
                it->second.released[a - it->second.range.first] = seq;
            }
        }
        if (!ok) why = "line " + std::to_string(lineNo) + " is not readable";
    }
    if (ok && lineNo == 0) {
        why = "the file is empty";
        ok = false;
    }
    std::fclose(f);
    if (!ok) why = statePath + ": " + why;
    return ok;
}
