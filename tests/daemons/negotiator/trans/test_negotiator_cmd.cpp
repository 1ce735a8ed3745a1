// Jobs are taken only from the job queue daemon they name: the sender's
// host, under its own name, an alias, or a name that resolves to an
// address the sender's connection came from.
#include <gtest/gtest.h>

#include "trans/negotiator_cmd.h"
#include "records/machine/machine.h"

TEST(NegotiatorCmd, AJobIsTakenOnlyFromTheHostItNames)
{
    Machine* lo = Machine::get_machine("sender-on-loopback.test");
    ASSERT_NE(lo, nullptr);
    lo->add_address("127.0.0.1");
    lo->add_alias("sender-alias.test");
    Machine* far = Machine::get_machine("sender-elsewhere.test");
    ASSERT_NE(far, nullptr);
    far->add_address("192.0.2.7");

    struct Case { const char* named; const char* sender; int taken; } cases[] = {
        {"sender-on-loopback.test", "sender-on-loopback.test", 1},   // its own name
        {"SENDER-ON-LOOPBACK.TEST", "sender-on-loopback.test", 1},   // case ignored
        {"sender-alias.test", "sender-on-loopback.test", 1},         // an alias
        {"localhost", "sender-on-loopback.test", 1},                 // resolves to its address
        {"localhost", "sender-elsewhere.test", 0},                   // another host's address
        {"sender-elsewhere.test", "sender-on-loopback.test", 0},     // another registered host
        {"", "sender-on-loopback.test", 0},
        {"no-such-host.invalid", "sender-on-loopback.test", 0},
        {"localhost", "not-registered.test", 0},                     // unknown sender
    };
    for (const Case& c : cases)
        EXPECT_EQ(names_sending_host(c.named, c.sender), c.taken) << c.named << " from " << c.sender;
    lo->rel_ref(nullptr);
    far->rel_ref(nullptr);
}
