// kwmovejob, kwclusterauth and kwrunscheduler: the command-line checks that
// end the program before its public call is made, as a table of argument
// vectors. No daemon is needed: none of these lines reaches one.
#include <gtest/gtest.h>

#include "command_env.h"

namespace {

TEST(ThinRequestCommands, CommandLinesThatEndBeforeTheRequest)
{
    const std::string moveUsage = "Usage: kwmovejob { -? | -H | -v | -C cluster_name -j job_id }\n";
    const std::string authUsage = "Usage: kwclusterauth { -? | -H | -v |-k }\n";
    const std::string schedUsage = "Usage: kwrunscheduler { -? | -H | -v | [-q ] }\n";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string out;   // the beginning of standard output
    };
    const Case cases[] = {
        {"kwmovejob", {}, 1, moveUsage},
        {"kwmovejob", {"-C", "east"}, 1, moveUsage},
        {"kwmovejob", {"-j", "node1.4"}, 1, moveUsage},
        {"kwmovejob", {"-q", "-C", "east", "-j", "node1.4"}, 1, moveUsage},
        // A word that is no option is refused, not dropped.
        {"kwmovejob", {"-C", "east", "-j", "node1.4", "extra"}, 1, moveUsage},
        // "-?" anywhere wins over everything before it.
        {"kwmovejob", {"-Z", "-?"}, 0, moveUsage},
        {"kwmovejob", {"-H"}, 0, moveUsage + "\nOptions:\n"},
        {"kwclusterauth", {}, 1, authUsage},
        {"kwclusterauth", {"-k", "-k"}, 1, authUsage},
        {"kwclusterauth", {"-k", "extra"}, 1, authUsage},
        {"kwclusterauth", {"-?"}, 0, authUsage},
        {"kwrunscheduler", {"-p", "5"}, 1, schedUsage},
        {"kwrunscheduler", {"-x", "1"}, 1, schedUsage},
        {"kwrunscheduler", {"-q", "extra"}, 1, schedUsage},
        {"kwrunscheduler", {"-q", "-?"}, 0, schedUsage},
    };
    for (const Case& c : cases) {
        CommandEnv e;
        // Should a line get through, what it makes stays in the scratch
        // directory.
        e.set("MULTICLUSTER_SSL_DIR", e.dir + "/ssl");
        CommandResult r = e.run(c.program, c.args);
        const std::string label = c.program + " " + ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << label << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << label << r.out << r.err;
    }
}

TEST(ThinRequestCommands, ExtendedHelpParagraphs)
{
    CommandEnv e;
    CommandResult r = e.run("kwmovejob", {"-H"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n\n     Specifies a single cluster name that the job will be moved to."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n\n     Specifies a job id to be moved.\n."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" -q  Specifies quiet mode"), std::string::npos) << r.out;
    r = e.run("kwclusterauth", {"-H"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" -k  Creates a public and private key, a security certificate,\n     and a directory for "
                         "authorized keys."),
              std::string::npos)
        << r.out;
    r = e.run("kwrunscheduler", {"-H"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" -q  Specifies quiet mode: print no messages other than error messages."), std::string::npos)
        << r.out;
}

}  // namespace
