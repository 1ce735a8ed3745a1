// Process-object defaults, listener descriptors and the command table.
#include <gtest/gtest.h>

#include <string>

#include "kwapi/trans/command_driver.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/trans_action.h"

namespace {

class Noop : public InboundTransAction {
public:
    Noop(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {}
};

TEST(ListenInfo, IdentityIsBuiltOnceFromThePort)
{
    InetListenInfo li;
    EXPECT_EQ(li.port, 0);
    EXPECT_EQ(li.descriptor, -1);
    EXPECT_EQ(li.serviceName, nullptr);
    li.port = 9612;
    EXPECT_STREQ(li.identity()->chars(), "port 9612");
    li.port = 9614;
    EXPECT_STREQ(li.identity()->chars(), "port 9612");

    InetListenInfo named;
    named.ident = "collector";
    named.port = 1;
    EXPECT_STREQ(named.identity()->chars(), "collector");
    named.serviceName = strdup("NegotiatorCollectorService");   // freed by the destructor

    UnixListenInfo ul;
    EXPECT_EQ(ul.path, nullptr);
    ul.close();   // no socket: nothing happens
}

TEST(CommandTable, RegistrationsAndBounds)
{
    CommandTable t;
    EXPECT_GE(t.size(), 189);
    EXPECT_EQ(t.registerCommand(0, "EOT", &CommandDriver<Noop>::run), 0) << "code 0 is never registered";
    EXPECT_EQ(t.lookup(0), nullptr);
    EXPECT_EQ(t.registerCommand(189 + 1000, "x", &CommandDriver<Noop>::run), 0);
    EXPECT_EQ(t.registerCommand(-3, "x", &CommandDriver<Noop>::run), 0);
    EXPECT_EQ(t.registerCommand(21, "CleanMachCmd", &CommandDriver<Noop>::run), 1);
    EXPECT_EQ(t.registerCommand(21, "CleanMachCmd", &CommandDriver<Noop>::run), 1);
    EXPECT_EQ(t.count(), 1);
    ASSERT_NE(t.lookup(21), nullptr);
    EXPECT_STREQ(t.lookup(21)->name.chars(), "CleanMachCmd");
    EXPECT_EQ(t.lookup(22), nullptr);
    EXPECT_EQ(t.lookup(100000), nullptr);
}

class PlainDaemon : public KwNetProcess {};

TEST(KwNetProcess, DefaultsAndBuiltInCommands)
{
    PlainDaemon d;
    d.initCommandTable();
    for (int code : {111, 112, 170}) EXPECT_NE(d.commandTable()->lookup(code), nullptr) << code;
    EXPECT_EQ(d.commandTable()->count(), 3);
    EXPECT_EQ(d.statusUpdateAck(7, nullptr), 7);
    EXPECT_EQ(d.netprocessDgramPort(), 0);
    EXPECT_EQ(d.netprocessUnixDgramPath(), nullptr);
    EXPECT_LT(d.netprocessStreamPort(), 0) << "no stream listener until one is configured";
    EXPECT_EQ(d.switchTableIndex(), 0);
    EXPECT_EQ(d.get_reconfig_adapters(), 0);
    EXPECT_EQ(d.get_dynamic_adapters(), 0);
    // The communication directory is taken on first use, and asked again
    // while it is empty.
    EXPECT_STREQ(d.commDirectory()->chars(), "");
    d.setCommSetting("/var/vorax/comm");
    EXPECT_STREQ(d.commDirectory()->chars(), "/var/vorax/comm");
    d.setCommSetting("/elsewhere");
    EXPECT_STREQ(d.commDirectory()->chars(), "/var/vorax/comm");
    EXPECT_EQ(d.registerSignal(SIGKILL), -1);
    EXPECT_EQ(d.registerSignal(SIGHUP), 0);
}

}  // namespace
