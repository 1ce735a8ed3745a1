/*
 * Pins the command line that starterArgv builds for the starter, and checks that parseArgv reads
 * it back or refuses it. One table compares whole lines, so flag order counts as well as content.
 * Another test feeds a built line straight into the parser, tying the two functions together. The
 * socket path expectations are literal strings, so a changed name or directory layout fails here.
 */
#include <gtest/gtest.h>

#include "kwapi/trans/starter_protocol.h"

namespace {

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& a : v)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

TEST(StarterProtocol, CommandLineForms)
{
    struct Case {
        const char* step;
        const char* core;
        bool recovery;
        const char* want;
    } cases[] = {
        {"", "", false, "Vorax_starter -p 194 -c /c"},
        {"h.1.0", "", false, "Vorax_starter -p 194 -s h.1.0 -c /c"},
        {"h.1.0", "/core", false, "Vorax_starter -p 194 -s h.1.0 -c /c -C /core"},
        {"h.1.0", "", true, "Vorax_starter -r -p 194 -s h.1.0 -c /c"},
        {"", "/core", false, "Vorax_starter -p 194 -c /c -C /core"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(joined(StarterProtocol::starterArgv(c.step, "/c", c.core, c.recovery)), c.want);
}

TEST(StarterProtocol, CommandLineReadsBack)
{
    auto v = StarterProtocol::starterArgv("h.1.0", "/c", "/core", true);
    std::vector<char*> argv;
    // The pointers lead into the strings of v, so v must outlive argv and stay unchanged until
    // parsing is done.
    for (auto& a : v)
        argv.push_back(&a[0]);
    StarterProtocol::Args a;
    ASSERT_EQ(StarterProtocol::parseArgv(static_cast<int>(argv.size()), argv.data(), a), 1);
    EXPECT_EQ(a.version, 194);
    EXPECT_EQ(a.recovery, 1);
    EXPECT_EQ(a.stepId, "h.1.0");
    EXPECT_EQ(a.commDir, "/c");
    EXPECT_EQ(a.coreDir, "/core");
}

TEST(StarterProtocol, BadCommandLinesAreRefused)
{
    // In order: -p without a value, a non-digit inside the number, a negative number, an unknown
    // flag, and -s without a value after a valid -p.
    const std::vector<std::vector<const char*>> bad = {
        {"Vorax_starter", "-p"},
        {"Vorax_starter", "-p", "19x4"},
        {"Vorax_starter", "-p", "-1"},
        {"Vorax_starter", "-x", "1"},
        {"Vorax_starter", "-p", "194", "-s"},
    };
    for (const auto& line : bad) {
        StarterProtocol::Args a;
        EXPECT_EQ(StarterProtocol::parseArgv(static_cast<int>(line.size()),
                                             const_cast<char* const*>(line.data()), a), 0)
            << line.back();
    }
}

TEST(StarterProtocol, SocketPaths)
{
    EXPECT_EQ(StarterProtocol::starterCommandPath("/comm", 4321), "/comm/.4321_startd_sun");
    EXPECT_EQ(StarterProtocol::starterPassSocketPath("/comm", 4321), "/comm/.4321_pos_sun");
    EXPECT_EQ(StarterProtocol::startdStreamPath("/comm"), "/comm/Vorax_startd_stream");
}

}  // namespace
