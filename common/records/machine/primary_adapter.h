// A machine's primary adapter and the physical network an adapter lies in,
// as the checkpoint product's parallel steps name them.
//
// The primary adapter is taken from the machine's adapter records (the
// adapter stanzas of its machine stanza, with the addresses the execution
// daemon found on their interfaces): among the adapters that carry an
// interface address, the first whose address is one of the machine's own
// (those its name resolved to); when none is, the first of them in the
// machine's order. A machine none of whose adapters carries an address has
// no primary adapter.
//
// The physical network of an address and its netmask is the network they
// lie in, written as the network address, "/" and the prefix length
// ("10.4.0.0/16", "fd00:1::/64"). Every machine of one network gives it
// the same name whatever its interfaces are called, and an adapter usage
// gives it from the address and netmask it records.
#ifndef VORAX_RECORDS_MACHINE_PRIMARY_ADAPTER_H
#define VORAX_RECORDS_MACHINE_PRIMARY_ADAPTER_H

#include "foundation/containers/kw_string.h"

class KwMachine;

// Fills address and netmask with the primary adapter's (the netmask may be
// empty). 0 on success; -1 without a machine or a primary adapter, the two
// strings then left as they were. Takes no lock of the machine's: the
// caller holds what guards its adapter list.
int getPrimaryAdapterInfo(KwMachine* m, string& address, string& netmask);

// The physical network of the address with the netmask (numeric IPv4 or
// IPv6 texts of one family). 0 on success; -1, with physnet emptied, when
// either text is not such an address or the netmask is not a run of one
// bits followed by zero bits.
int EvaluateAdapterPhysnet(const string& address, const string& netmask, string& physnet);

#endif
