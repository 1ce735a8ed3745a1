// Machine: the record of one machine of the cluster as a daemon knows it:
// its name (the key) and aliases, its addresses, the protocol version last
// seen from the peer daemon there, and the transaction counts. Every machine
// a process knows is registered by name in one process-wide registry
// (Machine::machineNamePath, guarded by the "MachineSync" lock); the registry
// holds one reference on each machine, and every lookup that returns a
// machine returns it with a reference that the caller gives back.
//
// Each daemon installs its own subclass through Machine::_allocFcn, so that
// machines created by get_machine (and by decoding) are the daemon's own.
#ifndef VORAX_RECORDS_MACHINE_MACHINE_H
#define VORAX_RECORDS_MACHINE_MACHINE_H

#include "foundation/objects/kw_config.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/simple_vector.h"
#include "records/machine/trans_action_counter.h"

struct sockaddr;
struct in_addr;
class Machine;
class MachineRegistryData;

// The registry of machines by name. Walks run in name order while the
// caller holds Machine::MachineSync; a walk keeps the last name it visited
// and re-locates from there, so it survives machines being added.
class MachineNamePath {
public:
    MachineNamePath();
    ~MachineNamePath();
    MachineNamePath(const MachineNamePath&) = delete;
    MachineNamePath& operator=(const MachineNamePath&) = delete;

    // The first machine by name (its name left in cursor), or null.
    Machine* locate_first(string& cursor);
    // The machine after the one named by cursor, or null.
    Machine* locate_next(string& cursor);
    int count() const;

    MachineRegistryData* data;
};

class Machine : public KwConfig {
public:
    typedef Machine* (*AllocFcn)();

    // Factory hook: creates the process's machine class (default KwMachine).
    static AllocFcn _allocFcn;
    // Guards the registry. Read for lookups, write for changes and walks
    // that must see a stable registry.
    static Semaphore MachineSync;
    // The registry by name (names, aliases and addresses).
    static MachineNamePath* machineNamePath;
    // Lock traces of the registry lock name it "MachineSync".

    Machine();
    ~Machine() override;

    // Reference counting traced as "+REF(MACHINE)"/"-REF(MACHINE)" when both
    // the reference-count and machine trace flags are on.
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // A new string element holding the name; the caller owns it.
    Element* key() override;
    // 1 when the element's text denotes this machine (name or alias).
    int matches(Element* e) override;

    // -------- Registry --------
    // Lookup without locking or referencing; the caller holds MachineSync.
    // Exact names and aliases first, then a short name against a fully
    // qualified one (when that is unambiguous).
    static Machine* do_find_machine(const char* name);
    // Lookup under the read lock; a referenced machine or null.
    static Machine* find_machine(const char* name);
    // Find or create (through _allocFcn) and register; referenced. Null for
    // an empty or null name.
    static Machine* get_machine(const char* host);
    // The machine registered for a sending address. With a claimed name,
    // the claimed machine when the address is one of its addresses (so
    // several daemons may share one host); else the first machine registered
    // with the address. Referenced, or null.
    static Machine* find_machine_by_addr(const struct sockaddr* addr, const char* claimed = nullptr);
    // Adds every machine's transaction counts into the given counter, under
    // the write lock.
    static void get_transaction_data(TransActionCounter* into);
    // Auxiliary addresses (a parallel environment's virtual address) of the
    // named machine; 1 done, 0 failed.
    static int add_aux_in_addr(const char* host, const struct in_addr& addr);
    static int remove_aux_in_addr(const char* host, const struct in_addr& addr);

    // 0 when the two names denote the same machine: equal ignoring case, or
    // a short name against a fully qualified one with that first label.
    static int nameCompare(const char* a, const char* b);
    // 0 when the name denotes this machine (its name or one of its aliases).
    int nameCompare(const char* n) const;
    // 1 when the named host is the registered machine host: the same name
    // or one of its aliases, or a name that resolves to one of its
    // addresses (a peer whose address a reverse lookup gives another name,
    // such as a loopback peer known as localhost). 0 otherwise, and for an
    // empty name or a host that is not registered.
    static int namesHost(const char* named, const char* host);

    // Registers another name for this machine; 1 done, 0 when the alias is
    // empty or already names another machine.
    int add_alias(const char* alias);
    // Read only under MachineSync.
    const SimpleVector<string>& aliases() const { return aliasList; }

    // Addresses of the machine (numeric texts, IPv4 or IPv6).
    int add_address(const struct sockaddr* addr);
    int add_address(const char* numeric);
    int hasAddress(const char* numeric) const;
    int addressCount() const;
    // Read only under MachineSync.
    const SimpleVector<string>& addresses() const { return addressList; }
    // Resolves the name (once) and records its addresses; 1 when the name
    // resolved, 0 otherwise.
    int get_host_entry();

    // -------- Peer protocol version --------
    int getLastKnownVersion();
    void setLastKnownVersion(int version);
    int getSenderVersion();
    void setSenderVersion(int version);

    // -------- Transaction counts --------
    TransActionCounter& transactionCounter() { return transCounter; }

    // Non-zero when the job queue daemon of this machine is fenced.
    int fenced;

protected:
    int hasAddressLocked(const char* numeric) const;

    int lastKnownVersion;
    int senderVersion;
    Semaphore protocolLock;
    TransActionCounter transCounter;
    SimpleVector<string> aliasList;
    SimpleVector<string> addressList;
    int hostEntryLooked;
};

#endif
