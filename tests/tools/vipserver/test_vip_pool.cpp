// The virtual-IP server's address book: what each request is answered, who
// may take an address back, and what survives a restart of the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "file_text.h"
#include "vip_pool.h"

namespace {

VipPool::Range range(const std::string& text)
{
    VipPool::Range r;
    std::string why;
    EXPECT_TRUE(VipPool::parseRange(text, r, why)) << why;
    return r;
}

class VipPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-vippool");
        state = dir + "/state";
        fill(pool);
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    void fill(VipPool& p)
    {
        std::string why;
        ASSERT_TRUE(p.addNetwork(range("pe=10.8.0.10-10.8.0.13/255.255.0.0"), why)) << why;
        ASSERT_TRUE(p.addNetwork(range("10.9.0.0/24=10.9.0.1-10.9.0.2/255.255.255.0"), why)) << why;
        p.setStateFile(state);
        ASSERT_TRUE(p.load(why)) << why;
    }
    std::string dir, state;
    VipPool pool;
};

TEST(VipPoolRanges, OnlyWholeRangesOfAcceptableNetworksAreServed)
{
    VipPool pool;
    struct {
        const char* text;
        bool parsed;
        bool added;
    } cases[] = {
        {"pe=10.8.0.1-10.8.0.9/255.255.255.0", true, true},
        {"pe=10.8.1.1-10.8.1.9/255.255.255.0", true, false},     // the name again
        {"other=10.8.0.9-10.8.0.1/255.255.255.0", true, false},  // upside down
        {"big=10.0.0.0-10.0.4.0/255.0.0.0", true, false},        // more than 1024
        {"mask=10.1.0.1-10.1.0.2/255.0.255.0", true, false},     // not contiguous
        {"bad name=10.1.0.1-10.1.0.2/255.0.0.0", true, false},
        {"x=10.1.0.01-10.1.0.2/255.0.0.0", false, false},        // not canonical
        {"x=10.1.0.1/255.0.0.0", false, false},
    };
    for (auto& c : cases) {
        VipPool::Range r;
        std::string why;
        EXPECT_EQ(VipPool::parseRange(c.text, r, why), c.parsed) << c.text;
        if (c.parsed) {
            EXPECT_EQ(pool.addNetwork(r, why), c.added) << c.text << ": " << why;
        }
    }
}

TEST_F(VipPoolTest, RequestsAreAnsweredAsTheProtocolSays)
{
    struct {
        const char* request;
        const char* answer;
    } steps[] = {
        {"STATUS pe", "OK 4"},
        {"NETMASK pe", "OK 255.255.0.0"},
        {"GET pe 3 h.1.0", "OK 10.8.0.10 10.8.0.11 10.8.0.12"},
        // All or nothing: two are asked for, one is free.
        {"GET pe 2 h.2.0", "ERR only 1 addresses of network pe are free"},
        {"STATUS pe", "OK 1 10.8.0.10 10.8.0.11 10.8.0.12"},
        // Another step's address is never taken, not even in part.
        {"USE pe h.2.0 10.8.0.13 10.8.0.10", "ERR address 10.8.0.10 is held by another step"},
        {"STATUS pe", "OK 1 10.8.0.10 10.8.0.11 10.8.0.12"},
        // Its own again, or free ones: a restart.
        {"USE pe h.1.0 10.8.0.10 10.8.0.13", "OK"},
        // Only the owner's go back; twice frees nothing more.
        {"RELEASE pe h.2.0 10.8.0.10", "OK 0"},
        {"RELEASE pe h.1.0 10.8.0.10 10.8.0.11", "OK 2"},
        {"RELEASE pe h.1.0 10.8.0.10 10.8.0.11", "OK 0"},
        {"RELEASE pe h.1.0", "OK 0"},
        {"STATUS pe", "OK 2 10.8.0.12 10.8.0.13"},
        // What is not one of the network's, or not readable.
        {"USE pe h.1.0 10.8.0.99", "ERR address 10.8.0.99 is not one of network pe"},
        {"USE pe h.1.0 10.8.0.10 10.8.0.10", "ERR address 10.8.0.10 is named twice"},
        {"RELEASE pe h.1.0 010.8.0.10", "ERR not an address"},
        // Nobody holds what is not the network's: a release leaves it out.
        {"RELEASE pe h.1.0 10.8.0.99 10.8.0.12", "OK 1"},
        {"USE pe h.1.0 10.8.0.12", "OK"},
        {"GET pe 0 h.1.0", "ERR bad count"},
        {"GET pe 1025 h.1.0", "ERR bad count"},
        {"GET pe 1 h/1", "ERR bad owner"},
        // "-" marks a free address in the state file.
        {"GET pe 1 -", "ERR bad owner"},
        {"USE pe - 10.8.0.10", "ERR bad owner"},
        {"GET nowhere 1 h.1.0", "ERR network nowhere is not served here"},
        {"GET pe 1", "ERR wrong number of words"},
        {"STATUS pe extra", "ERR wrong number of words"},
        {"STATUS  pe", "ERR not a request"},
        {"STATUS pe\n", "ERR not a request"},
        {"DROP pe", "ERR unknown request"},
    };
    for (auto& s : steps) EXPECT_EQ(pool.answer(s.request), s.answer) << s.request;
}

TEST_F(VipPoolTest, AddressesGivenBackAreHandedOutAgainAsLateAsCanBe)
{
    EXPECT_EQ(pool.answer("GET pe 4 h.1.0"), "OK 10.8.0.10 10.8.0.11 10.8.0.12 10.8.0.13");
    EXPECT_EQ(pool.answer("RELEASE pe h.1.0 10.8.0.12"), "OK 1");
    EXPECT_EQ(pool.answer("RELEASE pe h.1.0 10.8.0.10"), "OK 1");
    // The one given back first goes first.
    EXPECT_EQ(pool.answer("GET pe 1 h.2.0"), "OK 10.8.0.12");
    EXPECT_EQ(pool.answer("GET pe 1 h.2.0"), "OK 10.8.0.10");
}

TEST_F(VipPoolTest, WhatIsHeldSurvivesARestartOfTheServer)
{
    ASSERT_EQ(pool.answer("GET pe 2 h.1.0"), "OK 10.8.0.10 10.8.0.11");
    ASSERT_EQ(pool.answer("GET 10.9.0.0/24 1 h.1.0"), "OK 10.9.0.1");
    ASSERT_EQ(pool.answer("RELEASE pe h.1.0 10.8.0.11"), "OK 1");
    // Replaced whole, never written in place.
    EXPECT_NE(access((state + ".new").c_str(), F_OK), 0);

    VipPool again;
    fill(again);
    EXPECT_EQ(again.ownerOf("pe", "10.8.0.10"), "h.1.0");
    EXPECT_EQ(again.ownerOf("pe", "10.8.0.11"), "");
    EXPECT_EQ(again.ownerOf("10.9.0.0/24", "10.9.0.1"), "h.1.0");
    // The order of the given-back addresses too.
    EXPECT_EQ(again.answer("GET pe 1 h.2.0"), "OK 10.8.0.12");
    EXPECT_EQ(again.answer("GET pe 1 h.2.0"), "OK 10.8.0.13");
    EXPECT_EQ(again.answer("GET pe 1 h.2.0"), "OK 10.8.0.11");

    // A server whose ranges changed drops what it no longer serves.
    VipPool smaller;
    std::string why;
    ASSERT_TRUE(smaller.addNetwork(range("pe=10.8.0.11-10.8.0.13/255.255.0.0"), why));
    smaller.setStateFile(state);
    int dropped = -1;
    ASSERT_TRUE(smaller.load(why, &dropped)) << why;
    EXPECT_EQ(dropped, 2);   // 10.8.0.10 and the other network's
    EXPECT_EQ(smaller.ownerOf("pe", "10.8.0.12"), "h.2.0");
}

TEST_F(VipPoolTest, AStateFileThatCannotBeReadKeepsTheServerFromStarting)
{
    for (const char* text : {"", "not a state\n", "replikon_vipserver-state 1 3\npe 10.8.0.10 h.1.0\n",
                             "replikon_vipserver-state 1 3\npe 10.8.0.10 h/1 0\n",
                             "replikon_vipserver-state 1 3\npe 10.8.0.10 h.1.0 9\n",
                             "replikon_vipserver-state 1 3\npe 10.8.0.10 h.1.0 1"}) {
        std::ofstream(state, std::ios::trunc) << text;
        VipPool p;
        std::string why;
        ASSERT_TRUE(p.addNetwork(range("pe=10.8.0.10-10.8.0.13/255.255.0.0"), why));
        p.setStateFile(state);
        EXPECT_FALSE(p.load(why)) << text;
        EXPECT_NE(why.find(state), std::string::npos) << why;
    }
}

// A change that cannot be kept is not made.
TEST_F(VipPoolTest, AChangeThatCannotBeWrittenIsUndone)
{
    pool.setStateFile(dir + "/missing/state");
    EXPECT_EQ(pool.answer("GET pe 1 h.1.0").rfind("ERR the server cannot keep its state: ", 0), 0u);
    EXPECT_EQ(pool.ownerOf("pe", "10.8.0.10"), "");
    EXPECT_EQ(pool.answer("STATUS pe"), "OK 4");
}

}  // namespace
