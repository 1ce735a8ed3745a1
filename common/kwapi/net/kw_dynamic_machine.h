// The machine's dynamic adapter data: the node's network interfaces as
// they are now (name, index, first address and its netmask, operational
// state), read at the first use and again on every refresh, with the
// operational states the monitoring events report in between.
#ifndef VORAX_KWAPI_NET_KW_DYNAMIC_MACHINE_H
#define VORAX_KWAPI_NET_KW_DYNAMIC_MACHINE_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/objects/context.h"

class KwDynamicMachine : public Context {
public:
    struct Interface {
        std::string name;
        int index = 0;
        std::string address;   // the first IPv4 address, else the first IPv6 one; empty when none
        std::string netmask;
        int opState = 0;       // 1 up, 0 down
    };

    KwDynamicMachine();
    const char* type_name() const override { return "KwDynamicMachine"; }

    // 1 when the monitoring subsystem can be reached and the interfaces
    // were read.
    int ready();
    // Rereads every interface: the names, indexes, addresses and flags
    // from the kernel, the operational state from /sys/class/net/<name>/
    // operstate below the kernel root (the flags when that file cannot be
    // read). 0 when read, -1 when the interfaces could not be listed (the
    // last reading is kept).
    int refreshDynamicMachine();
    // One interface (by its index, the event's resource handle) has the
    // new operational state.
    void replaceOpState(int state, long long resource);

    // A copy of the interface of that name; 0 when there is none.
    int lookup(const std::string& name, Interface& out);
    std::vector<Interface> interfaces();
    // How many refreshes were made (tests).
    int refreshCount();

private:
    std::mutex lock;
    std::vector<Interface> table;
    int readOnce;
    int refreshes;
    // Each replaced state is numbered: a refresh that read the interfaces
    // before a state was replaced keeps the replaced state.
    long long stateChanges;
    std::map<int, long long> replacedAt;   // interface index -> number
};

#endif
