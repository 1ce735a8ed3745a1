// kwpreempt against a fake central manager: the options and the record
// they give (resume flag, method, lists), the reports and exit statuses of
// each answer, and the refusals before anything is sent; the method names
// of the library.
#include <gtest/gtest.h>

#include "../central_manager_fixture.h"
#include "foundation/log/kw_error.h"
#include "free_port.h"
#include "kwapi/client/kw_preempt_api.h"
#include "records/command/cmd_parms.h"

namespace {

using cmdtest::join;

const char* const kUsage =
    "Usage: kwpreempt -? | -H | -v | [-q] [-r | -m method]\n"
    "        { [-u userlist] [-h hostlist] | [joblist] }\n";
const char* const kSent = "kwpreempt: request has been sent to Vorlane.\n";
// Printed after the error text when a request fails, and dropped by "-q", which leaves the error
// text itself in place.
const char* const kNotSent = "kwpreempt: request has not been sent to Vorlane.\n";

// A name must match as a whole: "s" and "sus" both give -1 although "su" is 0. Case does not
// matter, as "VC" gives 1 like "vc", and null is answered with -1 like an unknown name.
TEST(PreemptMethodEnum, NamesGiveTheirNumbers)
{
    const struct {
        const char* text;
        int value;
    } cases[] = {{"su", 0}, {"vc", 1}, {"rm", 2}, {"sh", 3}, {"uh", 4}, {"VC", 1},
                 {"", -1},  {"s", -1},  {"sus", -1}, {"hold", -1}, {nullptr, -1}};
    // The label replaces a null name with a word, since a null char pointer must not be written to
    // a stream.
    for (const auto& c : cases) EXPECT_EQ(preemptMethodEnum(c.text), c.value) << (c.text ? c.text : "(null)");
}

TEST(PreemptCall, RefusesABadRequestWithoutSending)
{
    // The first field is the resume flag and the second the method, followed by the lists. Each
    // bad request below differs from this one in a single field: method 5 is one above the highest
    // number, 4 for "uh", and a resume flag of 2 is neither 0 nor 1.
    KwPreemptRequest r = {0, -1, nullptr, nullptr, nullptr};
    KwPreemptRequest bad_method = {0, 5, nullptr, nullptr, nullptr};
    KwPreemptRequest bad_resume = {2, -1, nullptr, nullptr, nullptr};
    // Request lists end with a null pointer, so a list holding only that pointer is an empty one.
    KwPreemptRequest* good[] = {&r, nullptr};
    KwPreemptRequest* none[] = {nullptr};
    KwPreemptRequest* method[] = {&bad_method, nullptr};
    KwPreemptRequest* resume[] = {&bad_resume, nullptr};
    const struct {
        int version;
        // Each row has one reason to be refused. Version 339 comes with the same request that the
        // others vary, then follow no list, an empty list, a bad method and a bad resume flag, all
        // with 340.
        KwPreemptRequest** list;
    } cases[] = {{339, good}, {340, nullptr}, {340, none}, {340, method}, {340, resume}};
    for (const auto& c : cases) {
        KwError* err = nullptr;
        EXPECT_EQ(kw_preempt_jobs(c.version, &err, c.list), KW_PREEMPT_BAD_REQUEST) << c.version;
        // A refusal must also fill in the error object, which then belongs to the caller. ASSERT
        // stops the test before the null pointer would be read.
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->number, 31);
        delete err;
    }
}

class PreemptProgram : public cmdtest::CentralManagerTest {
protected:
    // Gives the newest request the fake central manager has received, or null when there is none
    // or its record is of another type, so callers check the result before using it. The record
    // stays the daemon's and is not deleted here. The code check is an EXPECT because ASSERT
    // returns without a value, which a function with a result cannot do.
    KwPreemptParms* last()
    {
        std::vector<FakeDaemon::Request> seen = cm->requests();
        if (seen.empty()) return nullptr;
        EXPECT_EQ(seen.back().code, 95);
        return dynamic_cast<KwPreemptParms*>(seen.back().record);
    }
};

TEST_F(PreemptProgram, SendsResumeFlagMethodAndLists)
{
    struct Case {
        std::vector<std::string> args;
        int kind, method;
        std::string users, hosts, jobs, steps;
    };
    // A job word goes to the job list or the step list by its form: "node1.42" is a job, and
    // "node1.42.0" with one more number is a step. Host names may contain dots, so
    // "node2.example.org.7.1" is job 7, step 1 on node2.example.org.
    const Case cases[] = {
        // Without -m the library's default, suspend.
        {{"node1.42"}, 0, 0, "", "", "node1.42", ""},
        {{"-m", "su", "node1.42.0"}, 0, 0, "", "", "", "node1.42.0"},
        {{"-m", "vc", "node1.42", "node2.example.org.7.1"}, 0, 1, "", "", "node1.42", "node2.example.org.7.1"},
        {{"-m", "rm", "-u", "ann"}, 0, 2, "ann", "", "", ""},
        {{"-m", "sh", "-h", "node1", "node2"}, 0, 3, "", "node1,node2", "", ""},
        {{"-m", "uh", "-u", "ann", "bob", "-h", "node2"}, 0, 4, "ann,bob", "node2", "", ""},
        // -r alone is a request: resume with nothing named, sent unchanged.
        {{"-r"}, 1, 0, "", "", "", ""},
        {{"-r", "node1.42.1"}, 1, 0, "", "", "", "node1.42.1"},
        // Users and jobs together are the central manager's to choose from;
        // a list option takes the words up to the next option.
        {{"node1.42", "-u", "ann"}, 0, 0, "ann", "", "node1.42", ""},
        {{"-u", "ann", "node1.42"}, 0, 0, "ann,node1.42", "", "", ""},
    };
    // All rows talk to the same daemon and its requests add up, so after row i there must be
    // exactly i + 1. A line that sends nothing, or sends twice, fails at its own row.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        std::string label = ::testing::PrintToString(c.args);
        CommandResult r = env.run("kwpreempt", c.args);
        EXPECT_EQ(r.status, 0) << label << r.out << r.err;
        EXPECT_EQ(r.out, kSent) << label;
        ASSERT_EQ(cm->requests().size(), i + 1) << label;
        KwPreemptParms* p = last();
        ASSERT_NE(p, nullptr) << label;
        EXPECT_EQ(p->requestKind, c.kind) << label;
        EXPECT_EQ(p->method, c.method) << label;
        EXPECT_EQ(join(p->userList), c.users) << label;
        EXPECT_EQ(join(p->hostList), c.hosts) << label;
        EXPECT_EQ(join(p->jobList), c.jobs) << label;
        EXPECT_EQ(join(p->stepList), c.steps) << label;
        EXPECT_STREQ(p->stepId.chars(), "") << label;
    }
}

TEST_F(PreemptProgram, ReportsOfTheAnswers)
{
    const std::string admin = "kwpreempt: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n";
    const std::string refusedAnswer =
        "kwpreempt: The central manager did not accept the preempt request (95); it may not serve it.\n";
    struct Case {
        int answer;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // An exit status keeps only eight bits, so 255 is what -1 looks like from outside and 254 what
    // -2 looks like.
    const Case cases[] = {
        {0, {"-q", "node1.42"}, 0, ""},
        // Not an administrator: the library's error, then the not-sent line.
        {-1, {"node1.42"}, 255, admin + kNotSent},
        {-1, {"-q", "node1.42"}, 255, admin},
        // An answer other than 0 or -1.
        {1, {"node1.42"}, 254, refusedAnswer + kNotSent},
    };
    for (const Case& c : cases) {
        // The fake central manager replies with this value, so it has to be set before the program
        // runs.
        answer = c.answer;
        CommandResult r = env.run("kwpreempt", c.args);
        EXPECT_EQ(r.status, c.status) << c.answer << r.err;
        EXPECT_EQ(r.out, c.out) << c.answer;
    }
}

// The negotiator of this release reads the request and closes the
// connection without an answer; a central manager that is not there is
// not reached at all.
TEST_F(PreemptProgram, UnansweredAndUnreachedRequestsAreNotSent)
{
    // The handler refers to the daemon that is being constructed around it. That works because it
    // is only called for a request, and none can come before start().
    FakeDaemon silent([&](int, KwStream& s, int* keep) {
        *keep = 0;
        // The pointer starts as null so that route makes the record from what arrives. The rest of
        // the input record is then skipped, and clearing keep ends the connection with no answer
        // written.
        Element* e = nullptr;
        int ok = s.route(e);
        s.skiprecord();
        // The extra reference keeps the record alive after the handler returns, since the test
        // reads it later through requests().
        if (Context* c = ok ? dynamic_cast<Context*>(e) : nullptr) c->get_ref(nullptr);
        silent.record(ok ? e : nullptr);
        return ok ? e : nullptr;
    });
    ASSERT_TRUE(silent.start());
    // Points the program at this daemon instead of the fixture's own; the environment is read anew
    // by each run.
    env.set("NEGOTIATOR_STREAM_PORT", std::to_string(silent.port()));
    CommandResult r = env.run("kwpreempt", {"-m", "vc", "node1.42"});
    EXPECT_EQ(r.status, 254) << r.err;
    EXPECT_EQ(r.out, "kwpreempt: The central manager did not accept the preempt request (95); it may not serve it.\n" +
                         std::string(kNotSent));
    std::vector<FakeDaemon::Request> seen = silent.requests();
    // The request did arrive, so the message above reports a missing answer and not a failed
    // connection. It is the same text that an answer of 1 gives.
    ASSERT_EQ(seen.size(), 1u);
    KwPreemptParms* p = dynamic_cast<KwPreemptParms*>(seen[0].record);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->method, 1);

    int port = free_loopback_port();
    ASSERT_NE(port, 0);
    env.set("NEGOTIATOR_STREAM_PORT", std::to_string(port));
    r = env.run("kwpreempt", {"-q", "node1.42"});
    EXPECT_EQ(r.status, 254) << r.err;
    // "-q" removes the not-sent line but not the error, so this is the entire output.
    EXPECT_EQ(r.out, "kwpreempt: 2539-436 Cannot find central manager.\n\tUnable to queue command (95) to central "
                     "manager.\n");
}

TEST_F(PreemptProgram, OptionsRefusedOrAnsweredBeforeSending)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first;
    };
    // Refused lines end with 255, while "-?" gives 1 and "-H" and "-v" give 0. Options are still
    // read after a job word, so "node1.42" followed by "-v" prints the version. The last row holds
    // a two-byte UTF-8 letter, whose bytes are both above 127.
    const Case cases[] = {
        {{}, 255, kUsage},
        // -q selects nothing.
        {{"-q"}, 255, kUsage},
        {{"-h", "-u", "ann"}, 255, kUsage},
        {{"-u"}, 255, kUsage},
        {{"-m", "xx", "node1.42"}, 255, kUsage},
        {{"-m"}, 255, kUsage},
        {{"-x", "node1.42"}, 255, kUsage},
        {{"-?"}, 1, kUsage},
        {{"-q", "-H"}, 0, kUsage},
        {{"node1.42", "-v"}, 0, "kwpreempt        "},
        {{"node\xc3\xa9.42"}, 255,
         "kwpreempt: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n"},
    };
    for (const Case& c : cases) {
        CommandResult r = env.run("kwpreempt", c.args);
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out.substr(0, c.first.size()), c.first) << label << r.out;
    }
    CommandResult help = env.run("kwpreempt", {"-H"});
    EXPECT_NE(help.out.find("-r  Resume the specified preempted job steps. This option is valid"), std::string::npos);
    EXPECT_NE(help.out.find("uh - user hold"), std::string::npos);
    // Checked once after the whole table: if any row had sent something, the shared daemon would
    // have it in its list.
    EXPECT_TRUE(cm->requests().empty());
}

}  // namespace
