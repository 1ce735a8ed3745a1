// The shared core of our stand-in cluster technology libraries (libzq_ct.so,
// linked by libzq_mc.so and libzq_cu.so): the peer domain they answer
// about, read from a description file, and the error of the last failing
// call of each thread. The file's form is in docs/formats.md ("Peer-domain
// description file").
#ifndef VORAX_TOOLS_ZQ_PEER_DOMAIN_H
#define VORAX_TOOLS_ZQ_PEER_DOMAIN_H

#include <string>
#include <utility>
#include <vector>

namespace zq {

// Where the description is read from unless ZQ_PEER_DOMAIN_FILE names
// another file (ignored by set-user-id programs).
extern const char* const kDefaultPeerDomainFile;

// A call the description makes fail: code 0 means it does not.
struct Failure {
    int code = 0;
    std::string message;
};

struct Interface {
    // Attribute name and its text, in file order; numbers were checked
    // when the file was read.
    std::vector<std::pair<std::string, std::string>> attributes;
    const std::string* find(const std::string& name) const;
};

struct Node {
    std::string name;
    std::vector<Interface> interfaces;
    Failure query;   // the interface query of this node fails
    Failure entry;   // its answer carries an error in the first entry
};

struct PeerDomain {
    std::string name;
    std::string id;
    // The interface class without DevicePathName, NetworkID64 and PortID.
    bool legacyInterfaces = false;
    Failure clusterInfo, startSession, queryNodes, nodesEntry, endSession;
    std::vector<Node> nodes;
    const Node* node(const std::string& name) const;
};

// Reads the description file. On failure returns the error code (errno of
// an unreadable file, EINVAL for a malformed one) and says why in why; pd
// is then not to be used.
int load_peer_domain(PeerDomain& pd, std::string& why);
// Reads a description from text (file: the name used in messages).
int parse_peer_domain(const std::string& text, const std::string& file, PeerDomain& pd, std::string& why);

// The value kind (mc_data_type_t) of an attribute of the interface class;
// -1 for an attribute the class does not define (legacy: the three newer
// ones are not defined either).
int interface_attribute_type(const std::string& name, bool legacy);

// Records the error of a failing call for this thread; returns code.
int set_error(int code, const std::string& message);
// The error recorded last on this thread (code 0: none).
int last_error(std::string& message);

}  // namespace zq

#endif
