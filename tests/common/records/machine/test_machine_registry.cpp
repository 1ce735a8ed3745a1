// Machine registry: find-or-create with references, aliases, short against
// qualified names, address lookup with several daemons on one host, the
// factory hook and the protocol version.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/machine/kw_machine.h"
#include "foundation/log/kw_printer.h"
#include "log_capture.h"

namespace {

using Capture = LogCapture;

// Only the family and the address are filled in; the braces leave the port and the rest zero.
sockaddr_in loopback(const char* text = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

TEST(MachineRegistry, GetMachineFindsOrCreatesReferenced) {
    // The registry is static and outlives each test, so every test uses names of its own; a reused
    // name would upset the reference counts checked here.
    Machine* m = Machine::get_machine("reg-alpha");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name.chars(), "reg-alpha");
    EXPECT_EQ(m->sub_type(), KWT_MACHINE);
    // The registry holds one reference, the caller one.
    EXPECT_EQ(m->display_ref(), 2);

    // Names match whatever their case, and finding an existing machine adds a reference just as
    // creating one does.
    Machine* again = Machine::get_machine("REG-ALPHA");
    EXPECT_EQ(again, m);
    EXPECT_EQ(m->display_ref(), 3);

    Machine* found = Machine::find_machine("reg-alpha");
    EXPECT_EQ(found, m);
    EXPECT_EQ(m->display_ref(), 4);

    // The three references from the calls above go, which takes the count from 4 to the registry's
    // own 1.
    found->rel_ref("test");
    again->rel_ref("test");
    m->rel_ref("test");
    EXPECT_EQ(m->display_ref(), 1);   // still registered, still alive
    // find_machine does not create: an unknown name gives null. get_machine does create, but not
    // for an empty or null name.
    EXPECT_EQ(Machine::find_machine("reg-unknown"), nullptr);
    EXPECT_EQ(Machine::get_machine(""), nullptr);
    EXPECT_EQ(Machine::get_machine(nullptr), nullptr);
}

TEST(MachineRegistry, AliasesAndQualifiedNames) {
    Machine* m = Machine::get_machine("reg-beta.example.com");
    ASSERT_NE(m, nullptr);
    // Returns 1 when the name is an alias of this machine afterwards, whether it was added now or
    // before.
    EXPECT_EQ(m->add_alias("beta-ib"), 1);
    EXPECT_EQ(m->add_alias("beta-ib"), 1);   // again: no change
    EXPECT_EQ(m->aliases().size(), 1);

    // A name without a domain matches a qualified one with the same host part, but two different
    // domains do not match. The host part must be equal as a whole: reg-bet is merely a prefix of
    // reg-beta.
    struct { const char* name; bool found; } cases[] = {
        {"reg-beta.example.com", true},
        {"REG-BETA.EXAMPLE.COM", true},
        {"reg-beta", true},               // short against qualified
        {"beta-ib", true},                // alias
        {"reg-beta.other.org", false},    // another domain
        {"reg-bet", false},
    };
    for (auto& c : cases) {
        Machine* f = Machine::find_machine(c.name);
        EXPECT_EQ(f == m, c.found) << c.name;
        // Each successful find added a reference, which has to go before the next row.
        if (f) f->rel_ref("test");
    }
    // The member form also tries the machine's aliases, while the static form below compares just
    // the two names; 0 means a match, as with strcmp.
    EXPECT_EQ(m->nameCompare("beta-ib"), 0);
    EXPECT_NE(m->nameCompare("gamma"), 0);
    EXPECT_EQ(Machine::nameCompare("host", "host.domain"), 0);
    EXPECT_NE(Machine::nameCompare("host.a", "host.b"), 0);

    // An alias that names another machine is refused.
    Machine* other = Machine::get_machine("reg-gamma");
    // Both of the other machine's names are taken, its alias and its registered name; accepting
    // either would let one name lead to two machines.
    EXPECT_EQ(other->add_alias("beta-ib"), 0);
    EXPECT_EQ(other->add_alias("reg-beta.example.com"), 0);
    other->rel_ref("test");
    m->rel_ref("test");
}

TEST(MachineRegistry, ShortNameAmbiguousBetweenDomainsFindsNothing) {
    Machine* a = Machine::get_machine("reg-delta.one.net");
    Machine* b = Machine::get_machine("reg-delta.two.net");
    EXPECT_NE(a, b);
    // Both machines fit the short name, and the lookup gives null rather than pick one. With a
    // single fit, as for reg-beta above, the short name is enough.
    EXPECT_EQ(Machine::find_machine("reg-delta"), nullptr);
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST(MachineRegistry, SeveralDaemonsOnOneAddress) {
    Machine* a = Machine::get_machine("reg-node-a");
    Machine* b = Machine::get_machine("reg-node-b");
    in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    EXPECT_EQ(Machine::add_aux_in_addr("reg-node-a", lo), 1);
    EXPECT_EQ(Machine::add_aux_in_addr("reg-node-b", lo), 1);
    EXPECT_EQ(Machine::add_aux_in_addr("reg-no-such-node", lo), 0);

    sockaddr_in sa = loopback();
    // The second argument is the name the peer claims; it chooses among the machines that have
    // this address.
    Machine* byB = Machine::find_machine_by_addr(reinterpret_cast<sockaddr*>(&sa), "reg-node-b");
    EXPECT_EQ(byB, b);
    Machine* byA = Machine::find_machine_by_addr(reinterpret_cast<sockaddr*>(&sa), "reg-node-a");
    EXPECT_EQ(byA, a);
    // A claim that does not match the address is not believed.
    sockaddr_in other = loopback("127.0.0.9");
    EXPECT_EQ(Machine::find_machine_by_addr(reinterpret_cast<sockaddr*>(&other), "reg-node-a"), nullptr);

    EXPECT_EQ(Machine::remove_aux_in_addr("reg-node-a", lo), 1);
    EXPECT_FALSE(a->hasAddress("127.0.0.1"));
    // With the address taken from reg-node-a, reg-node-b is the one left on it and is found
    // without a claim.
    Machine* noClaim = Machine::find_machine_by_addr(reinterpret_cast<sockaddr*>(&sa));
    EXPECT_EQ(noClaim, b);
    // The same machine appears here more than once because each successful lookup took its own
    // reference: two for a, three for b.
    for (Machine* m : {byA, byB, noClaim, a, b})
        if (m) m->rel_ref("test");
}

// Adds nothing to KwMachine; its type alone shows which factory made the machine.
class Custom : public KwMachine {};
Machine* allocCustom() { return new Custom; }

TEST(MachineRegistry, FactoryHookMakesTheDaemonsClass) {
    // The hook is static, so it is restored right after the one call that needs it. It matters
    // only when a machine is created, so reg-custom must not be registered before.
    Machine::AllocFcn saved = Machine::_allocFcn;
    Machine::_allocFcn = allocCustom;
    Machine* m = Machine::get_machine("reg-custom");
    Machine::_allocFcn = saved;
    EXPECT_NE(dynamic_cast<Custom*>(m), nullptr);
    m->rel_ref("test");
}

TEST(MachineRegistry, ProtocolVersionAndCounts) {
    Machine* m = Machine::get_machine("reg-version");
    // A new machine starts with this program's own protocol version until another is set.
    EXPECT_EQ(m->getLastKnownVersion(), KW_PROTOCOL_VERSION);
    m->setLastKnownVersion(91);
    EXPECT_EQ(m->getLastKnownVersion(), 91);
    m->setSenderVersion(140);
    EXPECT_EQ(m->getSenderVersion(), 140);

    m->transactionCounter().incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    TransActionCounter sum;
    Machine::get_transaction_data(&sum);
    // The sum runs over the registry, where machines of other tests may have counted too, hence at
    // least 1 and not exactly 1.
    EXPECT_GE(sum.getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS), 1);
    m->rel_ref("test");
}

TEST(MachineRegistry, WalkInNameOrderSurvivesInsertion) {
    Machine* b = Machine::get_machine("walk-b");
    Machine* d = Machine::get_machine("walk-d");
    // The lock is held for the whole walk, so neither the order nor the count can change under it.
    Machine::MachineSync.pr();
    // The cursor is the name of the machine reached, not a pointer into the path.
    string cursor;
    int n = 0;
    bool sawB = false, sawC = false;
    string last;
    for (Machine* m = Machine::machineNamePath->locate_first(cursor); m;
         m = Machine::machineNamePath->locate_next(cursor)) {
        // Strictly rising names mean that no machine is met twice, so n equal to count() below
        // proves that none was left out.
        EXPECT_TRUE(last.empty() || last < cursor);   // name order
        last = cursor;
        sawB = sawB || m == b;
        ++n;
    }
    EXPECT_TRUE(sawB);
    EXPECT_EQ(n, Machine::machineNamePath->count());
    Machine::MachineSync.v();

    // A machine added behind the cursor is met by the rest of the walk.
    Machine::MachineSync.pr();
    cursor = "walk-b";
    // The lock is let go before get_machine, which adds to the registry that the lock guards.
    Machine::MachineSync.v();
    Machine* c = Machine::get_machine("walk-c");
    Machine::MachineSync.pr();
    // The walk goes on from the name walk-b, so it finds walk-c, which was not there when the
    // cursor was set, and not walk-d. The walks' results are not released; just the get_machine
    // references are.
    Machine* next = Machine::machineNamePath->locate_next(cursor);
    sawC = next == c;
    Machine::MachineSync.v();
    EXPECT_TRUE(sawC);
    for (Machine* m : {b, c, d}) m->rel_ref("test");
}

TEST(MachineRegistry, ConcurrentFindOrCreateMakesOneMachine) {
    const int kThreads = 8;
    std::vector<Machine*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector sized beforehand, so the slots need no lock;
    // they are read after the joins.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&got, i] { got[i] = Machine::get_machine("reg-race"); });
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(got[i], got[0]);
    // One reference for each of the 8 threads and one for the registry make 9.
    EXPECT_EQ(got[0]->display_ref(), kThreads + 1);
    for (Machine* m : got) m->rel_ref("test");
    EXPECT_EQ(got[0]->display_ref(), 1);
}

TEST(MachineRegistry, LookupAndVersionReadTraceTheirLocks) {
    // Created before the capture starts, so the locking done for its creation is not counted.
    Machine* m = Machine::get_machine("reg-traced");
    Capture cap(D_LOCKING);
    Machine* f = Machine::find_machine("reg-traced");
    // The expected text stops before the lock state itself, which may differ from run to run.
    EXPECT_EQ(cap.count("LOCK: (static Machine* Machine::find_machine(const char*)) Attempting to lock "
                        "MachineSync for read.  Current state is "), 1);
    EXPECT_EQ(cap.count("static Machine* Machine::find_machine(const char*) : Got MachineSync read lock."), 1);
    EXPECT_EQ(cap.count("LOCK: (static Machine* Machine::find_machine(const char*)) Releasing lock on "
                        "MachineSync."), 1);
    m->getLastKnownVersion();
    EXPECT_EQ(cap.count("LOCK: (int Machine::getLastKnownVersion()) Attempting to lock protocol lock for read."), 1);
    EXPECT_EQ(cap.count("int Machine::getLastKnownVersion() : Got protocol lock read lock."), 1);
    EXPECT_EQ(cap.count("LOCK: (int Machine::getLastKnownVersion()) Releasing lock on protocol lock."), 1);
    f->rel_ref("test");
    m->rel_ref("test");
}

TEST(MachineRegistry, KeyAndMatches) {
    Machine* m = Machine::get_machine("reg-key.example.com");
    // key makes a new element with the full name, and the caller must deallocate it.
    Element* k = m->key();
    string t;
    EXPECT_STREQ(k->to_string(t).chars(), "reg-key.example.com");
    EXPECT_EQ(m->matches(k), 1);
    k->deallocate();
    Element* s = Element::allocate_string("reg-key");
    // matches follows the registry's name rule, so the short name fits the qualified one.
    EXPECT_EQ(m->matches(s), 1);
    s->deallocate();
    s = Element::allocate_string("reg-other");
    EXPECT_EQ(m->matches(s), 0);
    s->deallocate();
    m->rel_ref("test");
}

}  // namespace
