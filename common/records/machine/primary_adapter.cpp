#include "records/machine/primary_adapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"

int getPrimaryAdapterInfo(KwMachine* m, string& address, string& netmask)
{
    if (m == nullptr)
        return -1;
    KwAdapter* first = nullptr;
    KwAdapter* own = nullptr;
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = m->adapters().next(cur)) {
        // An aggregate stands for its members and has no interface.
        if (a->isType(KWT_NON_PHYSICAL_ADAPTER) || a->interfaceAddress.empty())
            continue;
        if (first == nullptr)
            first = a;
        if (m->hasAddress(a->interfaceAddress.chars())) {
            own = a;
            break;
        }
    }
    KwAdapter* primary = own != nullptr ? own : first;
    if (primary == nullptr)
        return -1;
    address = primary->interfaceAddress;
    netmask = primary->netmask;
    return 0;
}

namespace {

// The bytes of a numeric address of either family; 0 when it is none.
int address_bytes(const char* text, int& family, unsigned char* out)
{
    if (inet_pton(AF_INET, text, out) == 1) {
        family = AF_INET;
        return 4;
    }
    if (inet_pton(AF_INET6, text, out) == 1) {
        family = AF_INET6;
        return 16;
    }
    return 0;
}

}  // namespace

int EvaluateAdapterPhysnet(const string& address, const string& netmask, string& physnet)
{
    physnet = "";
    unsigned char a[16] = {0}, m[16] = {0};
    int af = 0, mf = 0;
    const int n = address_bytes(address.chars(), af, a);
    if (n == 0 || address_bytes(netmask.chars(), mf, m) != n || af != mf)
        return -1;
    // The prefix: the leading one bits, with nothing set after them.
    int prefix = 0;
    bool ended = false;
    for (int i = 0; i < n; i++)
        for (int bit = 7; bit >= 0; bit--) {
            const bool one = (m[i] >> bit) & 1;
            if (one && ended)
                return -1;
            if (one)
                prefix++;
            else
                ended = true;
        }
    for (int i = 0; i < n; i++)
        a[i] &= m[i];
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(af, a, text, sizeof text) == nullptr)
        return -1;
    physnet = (std::string(text) + "/" + std::to_string(prefix)).c_str();
    return 0;
}
