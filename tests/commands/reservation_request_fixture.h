// The reservation commands run as programs: the table of command lines
// refused before anything is sent and the extended help (kwmkres, kwrmres,
// kwbind), and for the requests that go to the central manager (kwrmres,
// kwbind) a fake central manager that records each request and answers
// the next code of a list (0 when the list is empty; kNoAnswer closes the
// connection without an answer).
#ifndef VORAX_TESTS_COMMANDS_RESERVATION_REQUEST_FIXTURE_H
#define VORAX_TESTS_COMMANDS_RESERVATION_REQUEST_FIXTURE_H

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "command_env.h"
#include "fake_daemon.h"
#include "foundation/wire/kw_stream.h"
#include "munge_fixture.h"

namespace cmdtest {

const int kNoAnswer = -100;

// A local time of the calendar.
inline time_t local_time(int year, int mon, int day, int hour, int min)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_isdst = -1;
    return mktime(&t);
}

inline std::string words_of(const std::vector<std::string>& args)
{
    std::string w;
    for (const std::string& a : args) w += a + " ";
    return w;
}

// A command line refused before anything is sent: its status and what
// stands on standard output before the usage text (when usage is set). A
// message that does not end a line is only the start of the output.
struct UsageCase {
    std::vector<std::string> args;
    int status;
    std::string message;
    bool usage;
};

inline void check_usage_cases(CommandEnv& env, const char* program, const std::string& usageText,
                              const std::vector<UsageCase>& cases)
{
    for (const UsageCase& c : cases) {
        CommandResult r = env.run(program, c.args);
        EXPECT_EQ(r.status, c.status) << words_of(c.args) << r.out << r.err;
        if (c.message.empty() || c.message.back() == '\n')
            EXPECT_EQ(r.out, c.message + (c.usage ? usageText : "")) << words_of(c.args);
        else
            EXPECT_EQ(r.out.rfind(c.message, 0), 0u) << words_of(c.args) << r.out;
    }
}

// The extended help: the usage, the frame's option lines, the given parts
// and its last characters.
inline void check_help(CommandEnv& env, const char* program, const std::string& usageText,
                       const std::vector<std::string>& parts, const std::string& ending)
{
    CommandResult h = env.run(program, {"-H"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind(usageText + "\nOptions:\n\n -?  Provides a short usage message.", 0), 0u) << h.out;
    // The reservation commands' own "-v" line, not the catalogue's 1/119.
    EXPECT_NE(h.out.find("\n\n -v  Produces the name of the command, release number, service level,\n     service "
                         "level date, and lowest level of the operating system to\n     run this release.\n"),
              std::string::npos)
        << h.out;
    for (const std::string& part : parts) EXPECT_NE(h.out.find(part), std::string::npos) << part << h.out;
    ASSERT_GE(h.out.size(), ending.size());
    EXPECT_EQ(h.out.substr(h.out.size() - ending.size()), ending) << h.out;
}

class ReservationRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        cm = std::make_unique<FakeDaemon>([this](int, KwStream& s, int* keep) {
            int rc = codes.empty() ? 0 : codes.front();
            if (!codes.empty()) codes.erase(codes.begin());
            if (rc != kNoAnswer) return cm->replyInt(s, rc);
            *keep = 0;
            return cm->takeRequest(s);
        });
        ASSERT_TRUE(cm->start());
        env.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
    }
    // The record of the last request, of the given type.
    template <class T>
    T* last()
    {
        std::vector<FakeDaemon::Request> seen = cm->requests();
        return seen.empty() ? nullptr : dynamic_cast<T*>(seen.back().record);
    }
    int lastCode()
    {
        std::vector<FakeDaemon::Request> seen = cm->requests();
        return seen.empty() ? 0 : seen.back().code;
    }
    CommandEnv env;
    std::vector<int> codes;
    std::unique_ptr<FakeDaemon> cm;
};

}  // namespace cmdtest

#endif
