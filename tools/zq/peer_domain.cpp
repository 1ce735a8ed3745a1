#include "peer_domain.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zq_api.h"

namespace zq {

const char* const kDefaultPeerDomainFile = "/usr/sbin/mavrid/etc/peer_domain";

namespace {

thread_local int tlsCode = 0;
thread_local std::string tlsMessage;

struct AttributeKind {
    const char* name;
    int type;
    bool newer;   // not defined by the legacy interface class
};

const AttributeKind kInterfaceAttributes[] = {
    {"Name", MC_TEXT, false},          {"IPAddress", MC_TEXT, false},       {"SubnetMask", MC_TEXT, false},
    {"DeviceName", MC_TEXT, false},    {"DevicePathName", MC_TEXT, true},   {"DeviceSubType", MC_UINT32, false},
    {"LogicalID", MC_INT32, false},    {"NetworkID", MC_UINT32, false},     {"NetworkID64", MC_UINT64, true},
    {"PortID", MC_UINT32, true},
};

// A number of the kind given, decimal or 0x hexadecimal; LogicalID also
// takes a negative decimal or a 32-bit hexadecimal pattern.
bool number_fits(const std::string& text, int type)
{
    if (text.empty()) return false;
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    if (type == MC_INT32 && s[0] == '-') {
        long long v = strtoll(s, &end, 10);
        return errno == 0 && *end == '\0' && v >= INT32_MIN;
    }
    if (s[0] < '0' || s[0] > '9') return false;
    unsigned long long v = strtoull(s, &end, 0);
    if (errno != 0 || *end != '\0') return false;
    return type == MC_UINT64 || v <= UINT32_MAX;
}

bool read_failure(std::istringstream& words, Failure& f, std::string& why)
{
    std::string code;
    if (!(words >> code)) {
        why = "fail needs a call and a code";
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long v = strtol(code.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v == 0 || v < INT_MIN || v > INT_MAX) {
        why = "the error code \"" + code + "\" is not a number other than 0";
        return false;
    }
    f.code = (int)v;
    std::string rest;
    std::getline(words, rest);
    size_t b = rest.find_first_not_of(" \t");
    f.message = b == std::string::npos ? std::string() : rest.substr(b);
    return true;
}

bool read_line(const std::string& line, PeerDomain& pd, std::string& why)
{
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) return true;
    Node* node = pd.nodes.empty() ? nullptr : &pd.nodes.back();
    std::string extra;
    if (key == "cluster") {
        if (!(words >> pd.name >> pd.id) || (words >> extra)) {
            why = "cluster takes a name and an ID";
            return false;
        }
        if (pd.name.size() > 63 || pd.id.size() > 63) {
            why = "a cluster name or ID is longer than 63 characters";
            return false;
        }
        return true;
    }
    if (key == "legacy_interfaces") {
        if (words >> extra) {
            why = "legacy_interfaces takes no value";
            return false;
        }
        pd.legacyInterfaces = true;
        return true;
    }
    if (key == "node") {
        Node n;
        if (!(words >> n.name) || (words >> extra)) {
            why = "node takes one name";
            return false;
        }
        if (pd.node(n.name) != nullptr) {
            why = "node " + n.name + " is described twice";
            return false;
        }
        pd.nodes.push_back(n);
        return true;
    }
    if (key == "fail") {
        std::string call;
        words >> call;
        Failure* f = nullptr;
        bool perNode = call == "query_interfaces" || call == "interfaces_entry";
        if (perNode && node == nullptr) {
            why = "fail " + call + " comes before any node";
            return false;
        }
        if (call == "cluster_info") f = &pd.clusterInfo;
        else if (call == "start_session") f = &pd.startSession;
        else if (call == "query_nodes") f = &pd.queryNodes;
        else if (call == "nodes_entry") f = &pd.nodesEntry;
        else if (call == "end_session") f = &pd.endSession;
        else if (call == "query_interfaces") f = &node->query;
        else if (call == "interfaces_entry") f = &node->entry;
        if (f == nullptr) {
            why = "fail names no known call \"" + call + "\"";
            return false;
        }
        return read_failure(words, *f, why);
    }
    if (key == "interface") {
        if (node == nullptr) {
            why = "interface comes before any node";
            return false;
        }
        Interface in;
        std::string item;
        while (words >> item) {
            size_t eq = item.find('=');
            if (eq == std::string::npos || eq == 0) {
                why = "\"" + item + "\" is not attribute=value";
                return false;
            }
            std::string name = item.substr(0, eq), value = item.substr(eq + 1);
            int type = interface_attribute_type(name, false);
            if (type < 0) {
                why = "\"" + name + "\" is not an attribute of Qorvix.NetworkInterface";
                return false;
            }
            if (in.find(name) != nullptr) {
                why = "attribute " + name + " is given twice";
                return false;
            }
            if (type != MC_TEXT && !number_fits(value, type)) {
                why = "the value \"" + value + "\" of " + name + " is not a number of its kind";
                return false;
            }
            in.attributes.emplace_back(name, value);
        }
        node->interfaces.push_back(in);
        return true;
    }
    why = "unknown keyword \"" + key + "\"";
    return false;
}

}  // namespace

const std::string* Interface::find(const std::string& name) const
{
    for (const auto& a : attributes) {
        if (a.first == name) return &a.second;
    }
    return nullptr;
}

const Node* PeerDomain::node(const std::string& n) const
{
    for (const Node& x : nodes) {
        if (x.name == n) return &x;
    }
    return nullptr;
}

int interface_attribute_type(const std::string& name, bool legacy)
{
    for (const AttributeKind& k : kInterfaceAttributes) {
        if (name == k.name) return legacy && k.newer ? -1 : k.type;
    }
    return -1;
}

int parse_peer_domain(const std::string& text, const std::string& file, PeerDomain& pd, std::string& why)
{
    pd = PeerDomain();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::string reason;
        if (!read_line(line, pd, reason)) {
            why = file + " line " + std::to_string(number) + ": " + reason;
            return EINVAL;
        }
    }
    if (pd.name.empty() && pd.clusterInfo.code == 0) {
        why = file + ": no cluster line";
        return EINVAL;
    }
    return 0;
}

int load_peer_domain(PeerDomain& pd, std::string& why)
{
    const char* file = secure_getenv("ZQ_PEER_DOMAIN_FILE");
    if (file == nullptr || *file == '\0') file = kDefaultPeerDomainFile;
    std::ifstream in(file);
    if (!in) {
        int e = errno ? errno : ENOENT;
        why = std::string("cannot read ") + file + ": " + strerror(e);
        return e;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse_peer_domain(text.str(), file, pd, why);
}

int set_error(int code, const std::string& message)
{
    tlsCode = code;
    tlsMessage = message;
    return code;
}

int last_error(std::string& message)
{
    message = tlsMessage;
    return tlsCode;
}

}  // namespace zq
