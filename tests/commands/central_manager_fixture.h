// The request commands run as programs against a fake central manager
// that records each request and answers it with one integer (0, the
// central manager's acceptance, unless a test sets another).
#ifndef VORAX_TESTS_COMMANDS_CENTRAL_MANAGER_FIXTURE_H
#define VORAX_TESTS_COMMANDS_CENTRAL_MANAGER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "command_env.h"
#include "fake_daemon.h"
#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/wire/kw_stream.h"
#include "munge_fixture.h"

namespace cmdtest {

// The names of a record's list, joined by commas.
inline std::string join(SimpleVector<string>& v)
{
    std::string s;
    for (int i = 0; i < v.size(); i++) s += std::string(i ? "," : "") + v[i].chars();
    return s;
}

class CentralManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        cm = std::make_unique<FakeDaemon>([this](int, KwStream& s, int*) { return cm->replyInt(s, answer); });
        ASSERT_TRUE(cm->start());
        env.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
    }
    CommandEnv env;
    std::unique_ptr<FakeDaemon> cm;
    // The central manager answers 0 for an accepted request.
    int answer = 0;
};

}  // namespace cmdtest

#endif
