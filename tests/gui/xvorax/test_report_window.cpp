// The accounting report's command line: the options in their order, the
// empty ones as blanks, each typed value one word for the shell (each
// word of the lists), the output a quoted redirection, and everything but
// the format cleared after each report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "console_fixture.h"
#include "report_window.h"

namespace {

class Report : public ConsoleTest {
protected:
    std::string report()
    {
        char* line = cmdReport();
        std::string s = line;
        std::free(line);
        return s;
    }
};

TEST_F(Report, TheSummaryLine)
{
    cmdSetReportFormat(0);
    EXPECT_EQ(report(), "kwsummary   " + std::string(14, ' ')) << "all fields empty: the two-blank format";
    cmdSetReportFormat(2);
    cmdSetReportUser("alice");
    cmdSetReportStart("01/01/2006");
    cmdSetReportStartTo("01/31/2006");
    EXPECT_EQ(report(), "kwsummary -l -x -s '01/01/2006' to '01/31/2006'   -u 'alice'" + std::string(9, ' '));
    // Only the format stays for the next report.
    cmdSetReportFormat(1);
    EXPECT_EQ(report(), "kwsummary -l" + std::string(14, ' '));
    cmdSetReportUser("bob");
    cmdSetReportUser("");
    cmdSetReportClass(nullptr);
    EXPECT_EQ(report(), "kwsummary -l" + std::string(14, ' ')) << "an empty text clears the option";
}

TEST_F(Report, EveryOptionInItsPlace)
{
    cmdSetReportFormat(0);
    cmdSetReportStart("s1");
    cmdSetReportStartTo("s2");
    cmdSetReportEnd("e1");
    cmdSetReportEndTo("e2");
    cmdSetReportUser("u");
    cmdSetReportClass("c");
    cmdSetReportVoraxlGroup("g");
    cmdSetReportUnixGroup("G");
    cmdSetReportHost("h");
    cmdSetReportJobid("j");
    cmdSetReportType("resource  throughput");
    cmdSetReportSection("user class");
    cmdSetReportInput("/var/h1 /var/h 2");
    cmdSetReportOutput("/tmp/out file");
    EXPECT_EQ(report(),
              "kwsummary    -s 's1' to 's2' -e 'e1' to 'e2' -u 'u' -c 'c' -g 'g' -G 'G' -a 'h' -j 'j' "
              "-r 'resource' 'throughput' -d 'user' 'class' '/var/h1' '/var/h' '2' > '/tmp/out file'");
    // A value with shell characters stays one word and runs nothing.
    cmdSetReportUser("a;touch x");
    cmdSetReportOutput("$(id)");
    std::string line = report();
    EXPECT_NE(line.find("-u 'a;touch x'"), std::string::npos) << line;
    EXPECT_NE(line.find("> '$(id)'"), std::string::npos) << line;
}

}  // namespace
