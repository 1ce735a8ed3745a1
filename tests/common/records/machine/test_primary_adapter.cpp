// The physical network of an adapter's address and netmask: the network
// they lie in, named alike by every machine on it; nothing for texts that
// are not an address and a netmask of one family.
#include <gtest/gtest.h>

#include "records/machine/primary_adapter.h"

namespace {

TEST(AdapterPhysnet, TheNetworkOfTheAddressUnderItsNetmask)
{
    struct Row {
        const char* address;
        const char* netmask;
        int rc;
        const char* physnet;
    } rows[] = {
        {"10.4.17.3", "255.255.0.0", 0, "10.4.0.0/16"},
        {"10.4.17.4", "255.255.0.0", 0, "10.4.0.0/16"},   // a neighbour names it alike
        {"192.168.1.77", "255.255.255.192", 0, "192.168.1.64/26"},
        {"10.0.0.1", "255.255.255.255", 0, "10.0.0.1/32"},
        {"10.0.0.1", "0.0.0.0", 0, "0.0.0.0/0"},
        {"fd00:1::17", "ffff:ffff:ffff:ffff::", 0, "fd00:1::/64"},
        {"10.0.0.1", "255.0.255.0", -1, ""},              // not a netmask
        {"10.0.0.1", "ffff::", -1, ""},                    // two families
        {"fd00::1", "255.255.0.0", -1, ""},
        {"eth0", "255.255.0.0", -1, ""},
        {"10.0.0.1", "", -1, ""},
        {"", "", -1, ""},
    };
    for (const Row& r : rows) {
        string physnet("stale");
        EXPECT_EQ(EvaluateAdapterPhysnet(string(r.address), string(r.netmask), physnet), r.rc)
            << r.address << " " << r.netmask;
        EXPECT_STREQ(physnet.chars(), r.physnet) << r.address << " " << r.netmask;
    }
}

}  // namespace
