// The master's version listing runs each daemon with "-v": every program
// prints the build's one version line, on standard output, and ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kwapi/net/kw_version.h"
#include "run_program.h"

namespace {

std::string expected_line(const char* program)
{
    const KwCommandVersion& v = kw_command_version();
    char line[256];
    std::snprintf(line, sizeof line, "%-16s %s  %s  %s  %s  %d\n", program, v.release, v.serviceLevel, v.buildDate,
                  v.system, v.buildNumber);
    return line;
}

TEST(VersionLine, EveryDaemonPrintsTheBuildsOneLine)
{
    struct Case {
        const char* program;
        int code;
    };
    // The starter ends with 1 after its version line; the others with 0.
    const Case cases[] = {
        {"Vorax_master", 0}, {"Vorax_negotiator", 0}, {"Vorax_schedd", 0}, {"Vorax_startd", 0},
        {"Vorax_kbdd", 0},   {"Vorax_starter", 1},    {"kwq", 0},          {"kwcheckpriv", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        ProgramResult r =
            run_program(std::string(VORAX_BIN_DIR) + "/" + c.program, {c.program, "-v"}, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(r.exitCode(), c.code) << r.err;
        EXPECT_EQ(r.out, expected_line(c.program)) << r.err;
    }
}

}  // namespace
