// Who may send the built execution daemon what. The daemon runs in the
// foreground on loopback with a private configuration and the stand-in
// starter; an ordinary user of this machine, with a MUNGE credential of
// its own, sends the daemon's daemon-only codes straight to its port and
// to its starters' socket, and a forged final status for a running step.
// Each is refused before a handler runs, the refusal is logged and nothing
// changes; the same codes from root are served.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "free_port.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "munge_fixture.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "startd_run_fixture.h"
#include "wait_for.h"

namespace {

using namespace startd_test;

const uid_t kUser = 65534;   // an ordinary user of this machine

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// How the daemon dealt with one transaction sent by send_as.
enum Reply { NO_CONNECTION = -1, CLOSED_UNANSWERED = 0, ANSWERED = 1 };

// Sends one transaction of the code to the daemon's port on loopback from a
// program of its own (the stand-in starter) that runs as uid (0: stays
// root) and presents its own MUNGE credential: the record with the body
// (the words of a status_body or step_body; none when empty), then its
// end. Its side ends and it waits, at most 10 s, until the daemon closes
// the connection, so that the daemon has done with the transaction when
// this returns.
Reply send_as(uid_t uid, int port, int code, const std::string& body = "")
{
    std::string request = std::to_string(port) + " " + std::to_string(code) + (body.empty() ? "" : " " + body);
    std::string out = fake_starter_output_as(uid, {"VORAX_FAKE_SEND_RAW=" + request});
    int r = out.empty() ? NO_CONNECTION : atoi(out.c_str());
    return r == ANSWERED ? ANSWERED : r == CLOSED_UNANSWERED ? CLOSED_UNANSWERED : NO_CONNECTION;
}

// A starter's status (63) in that state for the step.
std::string status_body(const std::string& stepId, int state) { return "status " + stepId + " " + std::to_string(state); }

// A job queue daemon's order about the step: its id.
std::string step_body(const std::string& stepId) { return "step " + stepId; }

// Runs the stand-in starter as uid, as a process that is not the step's
// starter: it fetches the step's job (88) and reports the states (63) on
// the daemon's Unix-domain socket. Its log.
std::string run_starter_as(const std::string& dir, const std::string& stepId, uid_t uid, const char* states)
{
    std::string log = dir + "/forged." + std::to_string(uid) + ".log";
    fake_starter_output_as(uid,
                           {"VORAX_FAKE_STARTER_LOG=" + log, std::string("VORAX_FAKE_STARTER_STATES=") + states,
                            "VORAX_FAKE_STARTER_ONE_TRY=1"},
                           {"-p", "194", "-s", stepId, "-c", dir + "/comm"});
    return read_file(log);
}

// ---------------------------------------------------------------- the daemon under test

// The daemon's stand-in starter reports set-up and running, then waits
// until it is told to end (a removal: 13).
class Daemon : public StartdDaemon {
public:
    Daemon() : StartdDaemon("vorax-startd-senders", true)
    {
        settings = fake_starter_settings(*this, "0");
        // The daemon's own category (the last line of some handlers) and
        // the commands' entry lines.
        settings.push_back({"STARTD_DEBUG", "D_STARTD D_PERF"});
        env = {{"VORAX_FAKE_STARTER_LOG", dir + "/starter.log"}, {"VORAX_FAKE_STARTER_STATES", "2 4 -60000 11"}};
    }
};

class StartdSenders : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = cannot_send_as(kUser);
        if (!why.empty()) GTEST_SKIP() << why;
        HeardStatuses::current() = &got;
        schedd.reset(new StatusRecordingSchedd(d.scheddPort));
        ASSERT_EQ(schedd->startStreamConnectionThread(), 0);
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(d.scheddPort); }, 10000));
        d.start();
        ASSERT_TRUE(d.listening()) << d.logText();
    }
    void TearDown() override
    {
        schedd.reset();
        HeardStatuses::current() = nullptr;
    }
    // Starts the step and waits until its job queue daemon hears it runs.
    void startStep(const std::string& jobId, const std::string& stepId)
    {
        send_start_order(jobId, stepId, 1000, d.streamPort, d.scheddPort);
        ASSERT_TRUE(wait_for([&] { return got.count(stepId, Status::RUNNING) == 1; }, 10000)) << d.logText();
    }
    Daemon d;
    HeardStatuses got;
    std::unique_ptr<StatusRecordingSchedd> schedd;
};

// One code per peer rule and per kind of handler: sent by the ordinary
// user, refused by the layer before the handler runs (the connection is
// closed unanswered and the handler's first line never appears), the first
// refusal logged with the user's identity; sent by root from this machine
// (which is the central manager, a job queue daemon's machine and a
// machine of the cluster here), served.
TEST_F(StartdSenders, DaemonOnlyCodesAreServedToDaemonsAndRefusedToUsers)
{
    struct Row {
        int code;
        const char* served;   // what the handler logs once it runs
    } rows[] = {
        // this machine's master
        {CMD_DrainSchedd, "@@@ DrainStartd\n"},
        {CMD_CM_Notify, "CM_NOTIFY: Can't receive CM name from master."},
        {CMD_XEvent, "X_EVENT_NOTIFICATION: Completed."},
        // the step's starter (here on the stream port: no pid, so never
        // the starter; an empty record is not read past its step id)
        {CMD_JobStatus, "Error routing step id from starter."},
        {CMD_SendJobStep, "SEND_JOB_STEP: Cannot receive step id from Starter."},
        {CMD_AvailableStarterCmd, "SEND_STARTER_STATE: Cannot receive starter pid from Starter."},
        // the central manager
        {CMD_VerifyStartdCmd, "@@@ VerifyStartdCmd\n"},
        // a job queue daemon
        {CMD_JobStart, "the start order could not be read; nothing is answered."},
        {CMD_KillJob, "TERMINATE_JOB: Cannot read sid"},
        {CMD_VacateJob, "VACATE_JOB: Can't receive sid"},
        {CMD_RmStartdFilesTx, "REMOVE_FILES: Cannot read step id"},
        // a machine of the cluster
        {CMD_HierarchicalMessageCmd, "a malformed communique from"},
        {CMD_HierarchicalStatusCmd, "H_STATUS_RECEIVE: Error receiving step id from Startd on"},
    };
    startStep("node1.5", "node1.5.0");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(send_as(kUser, d.streamPort, r.code), CLOSED_UNANSWERED) << d.logText();
        EXPECT_EQ(d.logText().find(r.served), std::string::npos) << d.logText();
    }
    // Logged once per peer and minute: the first refusal names the user.
    std::string log = d.logText();
    EXPECT_NE(log.find("Connection from nobody@"), std::string::npos) << log;
    EXPECT_NE(log.find("(uid 65534)"), std::string::npos) << log;
    EXPECT_NE(log.find("DrainStartd (45) is sent by daemons only"), std::string::npos) << log;
    // Nothing changed: the user's drain did not drain the daemon, so a new
    // step still starts, and the running one still runs.
    startStep("node1.6", "node1.6.0");
    EXPECT_EQ(got.count("node1.5.0", Status::REMOVED) + got.count("node1.5.0", Status::VACATED), 0);

    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_NE(send_as(0, d.streamPort, r.code), NO_CONNECTION) << d.logText();
        EXPECT_TRUE(wait_for([&] { return d.logText().find(r.served) != std::string::npos; }, 5000)) << d.logText();
    }
    // Root's drain was obeyed: the next order is rejected.
    send_start_order("node1.7", "node1.7.0", 1000, d.streamPort, d.scheddPort);
    EXPECT_TRUE(wait_for([&] { return got.count("node1.7.0", Status::REJECTED) == 1; }, 10000)) << d.logText();
    EXPECT_EQ(d.stop(), 0) << d.logText();
}

// A forged final status for another user's running step: an ordinary user
// reports it "completed" straight to the daemon's port with its own MUNGE
// credential, and on the starters' Unix-domain socket posing as the step's
// starter; neither is heard, the step's job queue daemon hears of no end,
// and the step still runs until its job queue daemon removes it, when its
// own starter's final status is taken.
TEST_F(StartdSenders, AForgedFinalStatusForARunningStepIsNotHeard)
{
    startStep("node1.8", "node1.8.0");
    EXPECT_EQ(send_as(kUser, d.streamPort, CMD_JobStatus, status_body("node1.8.0", Status::COMPLETED)),
              CLOSED_UNANSWERED)
        << d.logText();
    EXPECT_NE(d.logText().find("JobStatus (63) is sent by daemons only"), std::string::npos) << d.logText();
    std::string forged = run_starter_as(d.dir, "node1.8.0", kUser, "11");
    EXPECT_EQ(forged.find("fetch 1"), std::string::npos) << forged;
    EXPECT_EQ(forged.find("ack 1"), std::string::npos) << forged;
    // A daemon that is not the step's starter (root, on the stream port) is
    // no more heard.
    EXPECT_EQ(send_as(0, d.streamPort, CMD_JobStatus, status_body("node1.8.0", Status::COMPLETED)), ANSWERED)
        << d.logText();
    EXPECT_NE(d.logText().find("JOB_STATUS for step node1.8.0 refused"), std::string::npos) << d.logText();
    EXPECT_EQ(d.logText().find("JOB_STATUS: Status Completed, received from Step id node1.8.0"), std::string::npos)
        << d.logText();
    EXPECT_EQ(got.count("node1.8.0", Status::COMPLETED), 0);
    // The step is still held: its job queue daemon's removal reaches its
    // starter, whose final status is heard and passed on.
    EXPECT_EQ(send_as(0, d.streamPort, CMD_KillJob, step_body("node1.8.0")), ANSWERED) << d.logText();
    EXPECT_TRUE(wait_for([&] { return got.count("node1.8.0", Status::REMOVED) == 1; }, 10000)) << d.logText();
    EXPECT_EQ(got.count("node1.8.0", Status::COMPLETED), 0);
    EXPECT_EQ(d.stop(), 0) << d.logText();
}

// An ordinary user may ask for a machine update (80) but is not obeyed;
// the administrator is.
TEST_F(StartdSenders, AnUpdateIsSentForTheAdministratorOnly)
{
    EXPECT_EQ(send_as(kUser, d.streamPort, CMD_SendContextCmd), CLOSED_UNANSWERED) << d.logText();
    EXPECT_TRUE(wait_for(
        [&] { return d.logText().find("SendContextCmd (80) is obeyed for an administrator only") != std::string::npos; },
        5000))
        << d.logText();
    EXPECT_EQ(count_of(d.logText(), "@@@ SendContextCmd\n"), 1) << d.logText();
    EXPECT_EQ(send_as(0, d.streamPort, CMD_SendContextCmd), CLOSED_UNANSWERED) << d.logText();
    EXPECT_EQ(count_of(d.logText(), "SendContextCmd (80) is obeyed for an administrator only"), 1) << d.logText();
    EXPECT_EQ(d.stop(), 0) << d.logText();
}

}  // namespace
