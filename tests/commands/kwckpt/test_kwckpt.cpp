// kwckpt against a fake job queue daemon: the order each option gives, the
// reports of a waited checkpoint (good, failed, refused at its start) and
// the reports the command must not take (another step's, one from another
// machine), the refusals before anything is sent; kw_ckpt's own checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_env.h"
#include "fake_daemon.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_protocol.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/auth/kw_handshake.h"
#include "kwapi/ckpt/kw_ckpt.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "munge_fixture.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"
#include "wait_for.h"

namespace {

const char* const kStep = "localhost.7.0";
const char* const kUsage = "Usage: kwckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n";
const std::string kWaits =
    "kwckpt: The kwckpt command will wait for the results of the checkpoint operation on job step localhost.7.0 "
    "before returning.\n";

// One report the fake daemon sends to the waiting command.
struct Report {
    int event;
    int returnCode;
    std::string step;       // empty: the order's step
    std::string message;
    const char* from;       // the address it speaks from
};

CkptUpdateData* make_report(const Report& r, const std::string& step)
{
    CkptUpdateData* d = new CkptUpdateData();
    d->stepId = r.step.empty() ? step.c_str() : r.step.c_str();
    d->event = r.event;
    d->returnCode = r.returnCode;
    d->messages = r.message.c_str();
    d->primaryError = r.returnCode ? 3 : 0;
    return d;
}

// A report sent as the job queue daemon sends it, from 127.0.0.1.
void send_report(const Report& r, const std::string& step, int port)
{
    CkptUpdateData* d = make_report(r, step);
    d->get_ref("test");
    auto* t = new CkptUpdateOutboundTransaction(d, CkptTransValues{0, 1, 0}, KW_ROUTE_SCHEDD, KW_ROUTE_API_PROCESS);
    t->get_ref("test");
    kw_run_transaction(t, "127.0.0.1", port, 5000, 5000);
    t->rel_ref("test");
    d->rel_ref("test");
}

// The same record written by hand on a connection made from another
// address of this machine.
void send_report_from(const Report& r, const std::string& step, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, r.from, &a.sin_addr);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return;
    }
    KwStream s(new ConnectionSocket(fd), XDR_ENCODE);
    string why;
    // The command closes a connection from another machine before its
    // credential: the handshake fails, and nothing more is sent.
    if (!kw_client_handshake(s, KW_CONN_TCP, why)) return;
    s.encode();
    unsigned int route = CMD_CkptUpdate | (KW_ROUTE_SCHEDD << 28) | (KW_ROUTE_API_PROCESS << 24);
    int version = KW_PROTOCOL_VERSION;
    xdr_u_int(s.xdr(), &route);
    xdr_int(s.xdr(), &version);
    CkptUpdateData* d = make_report(r, step);
    Element* e = d;
    s.route(static_cast<Element* const&>(e));
    s.endofrecord(TRUE);
    delete d;
}

class CkptProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        schedd = std::make_unique<FakeDaemon>([this](int, KwStream& s, int*) {
            Element* e = schedd->takeRequest(s);
            CkptParms* p = dynamic_cast<CkptParms*>(e);
            if (p && p->replyPort >= 0) {
                std::vector<Report> todo = reports;
                std::string step = p->stepId.chars();
                int port = p->replyPort;
                std::lock_guard<std::mutex> g(mtx);
                senders.emplace_back([todo, step, port] {
                    for (const Report& r : todo) {
                        if (r.from) send_report_from(r, step, port);
                        else send_report(r, step, port);
                    }
                });
            }
            return e;
        });
        ASSERT_TRUE(schedd->start());
        env.set("SCHEDD_STREAM_PORT", std::to_string(schedd->port()));
        env.set("REPLIKON_ENABLEMENT", "true");
    }
    void TearDown() override
    {
        std::lock_guard<std::mutex> g(mtx);
        for (std::thread& t : senders) t.join();
        senders.clear();
    }
    CkptParms* last()
    {
        std::vector<FakeDaemon::Request> seen = schedd->requests();
        if (seen.empty()) return nullptr;
        EXPECT_EQ(seen.back().code, CMD_CkptOrder);
        return dynamic_cast<CkptParms*>(seen.back().record);
    }
    CommandEnv env;
    std::unique_ptr<FakeDaemon> schedd;
    std::vector<Report> reports;
    std::mutex mtx;
    std::vector<std::thread> senders;
};

TEST_F(CkptProgram, TheOrderOfEachOption)
{
    struct Case {
        std::vector<std::string> args;
        int type, wait;
    };
    const Case cases[] = {
        {{"-r", kStep}, CkptParms::CKPT_DEFAULT, 0},
        {{"-r", "-k", kStep}, CkptParms::CKPT_AND_TERMINATE, 0},
        {{"-u", "-r", kStep}, CkptParms::CKPT_AND_HOLD, 0},
    };
    const std::string sent = "kwckpt: Sending request for checkpoint of job step localhost.7.0 to the schedd machine.\n";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        std::string label = ::testing::PrintToString(c.args);
        CommandResult r = env.run("kwckpt", c.args);
        EXPECT_EQ(r.status, 0) << label << r.out << r.err;
        EXPECT_EQ(r.out,
                  "kwckpt: The kwckpt command will not wait for the checkpoint of job step localhost.7.0 to complete "
                  "before returning.\n" +
                      sent)
            << label;
        // The order has no answer: the command may end before the daemon's
        // thread has decoded and recorded it.
        ASSERT_TRUE(wait_for([&] { return schedd->requests().size() >= i + 1; }, 5000)) << label;
        ASSERT_EQ(schedd->requests().size(), i + 1) << label;
        CkptParms* p = last();
        ASSERT_NE(p, nullptr) << label;
        EXPECT_STREQ(p->stepId.chars(), kStep) << label;
        EXPECT_EQ(p->orderType, c.type) << label;
        EXPECT_EQ(p->waitFlag, c.wait) << label;
        EXPECT_EQ(p->replyPort, -1) << label;
        EXPECT_EQ(p->commandType, CkptParms::ORIGIN_USER) << label;
        EXPECT_STREQ(p->userName.chars(), "root") << label;
        EXPECT_EQ(ckptSealMatches(p), 1) << label;
    }
    // Quiet and not waiting: nothing is printed.
    CommandResult r = env.run("kwckpt", {"-r", "-q", kStep});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(CkptProgram, AWaitedCheckpointReportsItsOutcome)
{
    struct Case {
        std::vector<Report> reports;
        int status;
        std::string out;
    };
    const std::string failed = "kwckpt: 2512-754 Checkpoint FAILED for job step localhost.7.0, with the following error:\n";
    const std::string good = "kwckpt: Checkpoint of job step localhost.7.0 completed successfully.\n";
    const Case cases[] = {
        // A start report is taken and the wait goes on to the end.
        {{{CkptUpdateData::STARTED, 0, "", "", nullptr}, {CkptUpdateData::ENDED, 0, "", "", nullptr}}, 0, kWaits + good},
        {{{CkptUpdateData::ENDED, -1, "", "the task does not cooperate", nullptr}},
         255,
         kWaits + failed + "the task does not cooperate\n"},
        {{{CkptUpdateData::FAILED, 0, "", "vacated", nullptr}}, 255, kWaits + failed + "vacated\n"},
        {{{CkptUpdateData::START_FAILED, 0, "",
           "kwckpt: Step localhost.7.0 terminated before checkpoint status could be determined.\n", nullptr}},
         255,
         kWaits + failed + "kwckpt: Step localhost.7.0 terminated before checkpoint status could be determined.\n\n"},
        // Reports the command must not take: another step's, and one from
        // another address; the daemon's own comes after them.
        {{{CkptUpdateData::ENDED, 0, "localhost.8.0", "", nullptr},
          {CkptUpdateData::ENDED, 0, "", "", "127.0.0.2"},
          {CkptUpdateData::ENDED, -1, "", "refused", nullptr}},
         255,
         kWaits + failed + "refused\n"},
    };
    for (const Case& c : cases) {
        reports = c.reports;
        CommandResult r = env.run("kwckpt", {kStep});
        EXPECT_EQ(r.status, c.status) << c.out << r.err;
        EXPECT_EQ(r.out, c.out);
        CkptParms* p = last();
        ASSERT_NE(p, nullptr);
        EXPECT_GT(p->replyPort, 0);
        EXPECT_EQ(p->waitFlag, 1);
        EXPECT_EQ(p->orderType, CkptParms::CKPT_DEFAULT);
        EXPECT_FALSE(p->requesterHost.empty());
        TearDown();
    }
}

TEST_F(CkptProgram, RefusalsBeforeAnythingIsSent)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::string usage = kUsage;
    const Case cases[] = {
        {{"-k", "-u", kStep}, 255, "kwckpt: 2512-038 The -u option and the -k option are not compatible.\n" + usage},
        {{"-u", "-k", kStep}, 255, "kwckpt: 2512-038 The -k option and the -u option are not compatible.\n" + usage},
        {{}, 255, usage},
        {{kStep, "localhost.8.0"}, 255, usage},
        {{"-z", kStep}, 255, usage},
        {{"-r", "-?"}, 0, usage},
        {{"-X", "any", kStep}, 255,
         "kwckpt: The reserved word \"any\" is not a valid value for -X for this command.\n" + usage},
        {{"-X", "east", kStep}, 0, "kwckpt: No multicluster environment found.\n"},
    };
    for (const Case& c : cases) {
        std::string label = ::testing::PrintToString(c.args);
        CommandResult r = env.run("kwckpt", c.args);
        EXPECT_EQ(r.status, c.status) << label << r.err;
        EXPECT_EQ(r.out, c.out) << label;
    }
    env.set("REPLIKON_ENABLEMENT", "false");
    CommandResult r = env.run("kwckpt", {kStep});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "kwckpt: 2512-622 This command is not available since the value of the REPLIKON_ENABLEMENT "
              "configuration keyword is FALSE.\n");
    EXPECT_TRUE(schedd->requests().empty());
}

TEST_F(CkptProgram, AJobQueueDaemonThatIsNotThereIsReported)
{
    env.set("SCHEDD_STREAM_PORT", "1");
    CommandResult r = env.run("kwckpt", {"-r", "-q", kStep});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "kwckpt: Initialization of checkpoint for job step localhost.7.0 has been unsuccessful. \n The checkpoint "
              "request could not be sent to the job queue daemon on localhost. \n");
}

TEST(CkptCall, RefusesABadRequestWithoutSending)
{
    char step[] = "localhost.7.0";
    char job[] = "localhost.7";
    char junk[] = "no/step";
    struct Case {
        int version;
        char* step;
        int action, wait;
    };
    const Case cases[] = {
        {339, step, 0, 1}, {340, nullptr, 0, 1}, {340, job, 0, 1}, {340, junk, 0, 1}, {340, step, 3, 1},
        {340, step, -1, 1}, {340, step, 0, 2},
    };
    for (const Case& c : cases) {
        KwCkptError err = {};
        KwCkptRequest r = {};
        r.version = c.version;
        r.stepId = c.step;
        r.action = c.action;
        r.wait = c.wait;
        r.error = &err;
        EXPECT_EQ(kw_ckpt(&r), KW_CKPT_BAD_REQUEST) << c.version << " " << c.action << " " << c.wait;
        ASSERT_NE(err.text, nullptr);
        EXPECT_EQ(err.textLength, static_cast<int>(std::string(err.text).size()));
        free(err.text);
    }
    EXPECT_EQ(kw_ckpt(nullptr), KW_CKPT_BAD_REQUEST);
}

}  // namespace
