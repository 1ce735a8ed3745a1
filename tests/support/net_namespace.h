// A network namespace of its own for the calling thread of a test, with its
// loopback up: the threads and processes the thread starts afterwards share
// it (a daemon forked by the test, the test's stand-in peers). The
// namespace goes when the object does and nothing in it is left running.
// Links are made with addLink: a dummy link where the kernel has the dummy
// driver, else one end of a veth pair (its peer is up, so the link's state
// follows its own administrative state).
#ifndef VORAX_TESTS_SUPPORT_NET_NAMESPACE_H
#define VORAX_TESTS_SUPPORT_NET_NAMESPACE_H

#include <string>

class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // Empty when the thread is in the new namespace, else why not (not
    // root, no ip tool, namespaces refused).
    const std::string& unavailable() const { return why; }
    // Runs a shell command in the namespace: its exit status (-1 when it
    // could not run).
    int run(const std::string& command) const;
    // A link named name, up, with the address (CIDR form) when given.
    bool addLink(const std::string& name, const std::string& cidr = "");

private:
    int former = -1;
    std::string why;
};

#endif
