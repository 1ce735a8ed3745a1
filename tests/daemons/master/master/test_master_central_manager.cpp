// The alternate central manager over a three-candidate list A, B, C: which
// candidate a stand-by watches and when it takes over, the heartbeat's
// entry under another spelling of the sender's name, retirement when a
// higher-ranked one returns, the notices of another master, the answers to
// a request and to a local daemon's time-out, and a take-over whose
// communication directory cannot be used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "config_dir.h"
#include "log_capture.h"
#include "recording_mailer.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/config/config_store.h"
#include "master/control_command.h"
#include "master/daemon_process.h"
#include "master/master.h"

namespace {

// What the master queued: "<host>:<code>[=<name>]" to other machines,
// "local<slot>:<code>[=<name>]" to its own daemons.
std::vector<std::string> sent;
std::mutex sentMtx;
void record(const std::string& to, OutboundTransAction* t)
{
    std::string e = to + ":" + std::to_string(t->commandCode);
    if (CMnotifyStreamCommandOut* n = dynamic_cast<CMnotifyStreamCommandOut*>(t)) e += "=" + std::string(n->centralManager.chars());
    if (t->getSocketType() == KW_SOCK_DGRAM) e += "/dgram";
    {
        std::lock_guard<std::mutex> g(sentMtx);
        sent.push_back(e);
    }
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
}
void observePeer(const std::string& host, OutboundTransAction* t) { record(host, t); }
void observeLocal(int slot, OutboundTransAction* t) { record("local" + std::to_string(slot), t); }
std::vector<std::string> takeSent()
{
    std::lock_guard<std::mutex> g(sentMtx);
    std::vector<std::string> out;
    out.swap(sent);
    return out;
}

Mailer* recording() { return recordingMailer(); }

// For a master that ends inside the test: each mail's body on standard error.
class StderrMailer : public RecordingMailer {
public:
    int send() override
    {
        fprintf(stderr, "mailed: %s\n", mail.body.c_str());
        return 0;
    }
};
Mailer* toStderr() { return new StderrMailer(); }

class MasterCentralManager : public ConfigDir {
protected:
    void SetUp() override
    {
        ConfigDir::SetUp();
        ASSERT_EQ(loadWithComm("/tmp"), 1);
        Master::peerQueueObserver = observePeer;
        Master::queueObserver = observeLocal;
        Master::mailerFactory = recording;
        recordedMails().clear();
        takeSent();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
    }
    void TearDown() override
    {
        Master::peerQueueObserver = nullptr;
        Master::queueObserver = nullptr;
        log.reset();
        ConfigDir::TearDown();
    }
    // No negotiator program: a take-over starts nothing here.
    int loadWithComm(const std::string& comm)
    {
        return load(ConfigStore::instance(), "CENTRAL_MANAGER_LIST = a.example b.example c.example\n"
                                             "MACHINE_LIST = d.example\nNEGOTIATOR = /nonexistent/negotiator\nCOMM = " +
                                                 comm + "\n");
    }
    // Machine own of the list, standing by and watching watched; the ages
    // of the heartbeats of A, B and C at time now (-1: not alive).
    void standBy(Master& m, int own, int watched, std::vector<int> ages, int now)
    {
        static const char* const names[] = {"a.example", "b.example", "c.example"};
        m.localName = names[own];
        m.administrators = {"ann"};
        m.cmrList.clear();
        for (int i = 0; i < 3; i++) m.cmrList.push_back({names[i], ages[i] < 0 ? now - 100 : now - ages[i], ages[i] >= 0});
        m.cmrCount = 3;
        m.cmrOwnIndex = own;
        m.cmrActiveIndex = watched;
        m.cmrFlags = own == 0 ? 0x01 : 0x80;
        m.cmState = own == 0 ? 2 : 1;
        m.cmTimeout = 10;
        m.cmHeartbeatInterval = 0;   // keeps the tick stopped
    }
    std::unique_ptr<LogCapture> log;
};

TEST_F(MasterCentralManager, TheWatchMovesOneCandidatePerCheckAndTheOneBelowTheSilentOneTakesOver)
{
    const int now = 100000;
    struct Row {
        const char* what;
        int own, watched;
        std::vector<int> ages;   // A, B, C; -1 already not alive
        int watchedAfter, stateAfter;
        std::vector<std::string> sent;
    } rows[] = {
        {"C hears A in time", 2, 0, {5, 50, 0}, 0, 1, {}},
        {"C: A heard exactly the time-out ago (it may be a second younger)", 2, 0, {10, 50, 0}, 0, 1, {}},
        {"C: A silent past the time-out, the watch moves to B", 2, 0, {11, 50, 0}, 1, 1, {}},
        {"C: A marked silent before", 2, 0, {-1, 0, 0}, 1, 1, {}},
        {"C watches B, whose heartbeats come", 2, 1, {-1, 3, 0}, 1, 1, {}},
        {"C: B silent too, C takes over", 2, 1, {-1, 11, 0}, 2, 2, {}},
        {"B: A silent, B takes over and beats to C", 1, 0, {12, 0, 0}, 1, 2, {"c.example:68/dgram"}},
        {"B hears A", 1, 0, {2, 0, 0}, 0, 1, {}},
        {"A, the primary, checks nothing", 0, 0, {50, 50, 50}, 0, 2, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Master m(1);
        standBy(m, r.own, r.watched, r.ages, now);
        recordedMails().clear();
        log->clear();
        m.check_on_cm(now);
        EXPECT_EQ(m.cmrActiveIndex, r.watchedAfter);
        EXPECT_EQ(m.cmState, r.stateAfter);
        EXPECT_EQ(takeSent(), r.sent);
        bool tookOver = r.stateAfter == 2 && r.own != 0;
        EXPECT_EQ(log->count("will become an active central manager"), tookOver ? 1 : 0) ;
        ASSERT_EQ(recordedMails().size(), tookOver ? 1u : 0u);
        if (tookOver) {
            EXPECT_NE(recordedMails()[0].body.find("Central manager recovery took place"), std::string::npos);
            EXPECT_EQ(std::string(m.currentCM.chars()), m.localName);
            EXPECT_EQ(m.cmrList[r.own].alive, 1);
        }
        int moved = r.watchedAfter != r.watched || tookOver;
        EXPECT_EQ(log->count("NOT receiving heartbeat from central manager " + m.cmrList[r.watched].name), moved);
    }
}

TEST_F(MasterCentralManager, AHeartbeatFindsItsEntryUnderAnotherSpellingAndAReturningOneRetiresTheActive)
{
    const int now = static_cast<int>(time(nullptr));
    struct Row {
        const char* sender;
        int entry;   // -1: none
    } rows[] = {{"a.example", 0}, {"A.EXAMPLE", 0}, {"a", 0}, {"b.example", 1}, {"a.other", -1}, {"d.example", -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sender);
        Master m(1);
        standBy(m, 2, 0, {5, 5, 0}, now - 60);
        m.cm_heartbeat(r.sender);
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(m.cmrList[i].lastHeartbeat >= now, i == r.entry) << i;
    }

    // C took over from a silent A and B; A's heartbeat resumes: C retires
    // towards A, tells it so, and it and its daemons follow A.
    Master m(1);
    standBy(m, 2, 1, {-1, -1, 0}, now);
    m.daemons[Master::STARTD] = DaemonProcess::allocateDaemonProcess(Master::STARTD);
    m.daemons[Master::STARTD]->get_ref("test");
    m.enter_CM_state();
    ASSERT_EQ(m.cmState, 2);
    takeSent();
    recordedMails().clear();
    m.cm_heartbeat("A");
    EXPECT_EQ(m.cmState, 1);
    EXPECT_EQ(m.cmrActiveIndex, 0);
    EXPECT_EQ(std::string(m.currentCM.chars()), "a.example");
    EXPECT_EQ(takeSent(), (std::vector<std::string>{"a.example:70", "local2:67=a.example"}));
    ASSERT_EQ(recordedMails().size(), 1u);
    EXPECT_EQ(recordedMails()[0].subject, "Vorlane Information\n");
    EXPECT_NE(recordedMails()[0].body.find("Alternate central manager returned to stand-by state"), std::string::npos);
    EXPECT_EQ(log->count("Alternate central manager c.example will return to stand-by state"), 1);
    // A second heartbeat is only a heartbeat.
    m.cm_heartbeat("a.example");
    EXPECT_EQ(takeSent(), std::vector<std::string>{});
}

TEST_F(MasterCentralManager, NoticesRequestsAndTimeOutsFollowTheRole)
{
    const int now = static_cast<int>(time(nullptr));
    // A stand-by B told that C is the central manager ignores it; told of
    // A it follows A and tells its daemons.
    {
        Master m(1);
        standBy(m, 1, 0, {0, 0, 0}, now);
        m.daemons[Master::SCHEDD] = DaemonProcess::allocateDaemonProcess(Master::SCHEDD);
        m.daemons[Master::SCHEDD]->get_ref("test");
        m.currentCM = "b.example";
        m.cm_notify("c.example");
        EXPECT_EQ(std::string(m.currentCM.chars()), "b.example");
        m.cm_notify("a.example");
        EXPECT_EQ(std::string(m.currentCM.chars()), "a.example");
        EXPECT_EQ(takeSent(), std::vector<std::string>{"local1:67=a.example"});
        // A stand-by asked answers nothing.
        m.cm_request("d.example");
        EXPECT_EQ(takeSent(), std::vector<std::string>{});
        // A daemon timed out on another central manager: it is told ours.
        m.cm_timeout("c.example");
        EXPECT_EQ(takeSent(), std::vector<std::string>{"local1:67=a.example"});
        // On ours: every candidate is asked, this machine too.
        m.cm_timeout("A.example");
        EXPECT_EQ(takeSent(), (std::vector<std::string>{"a.example:69", "b.example:69", "c.example:69"}));
    }
    // The active B answers a request with its own name, and its
    // negotiator's notice goes to the candidates below it, its daemons and
    // the machines outside the list, with its own name.
    {
        Master m(1);
        standBy(m, 1, 0, {-1, 0, 0}, now);
        m.enter_CM_state();
        takeSent();
        m.currentCM = "a.example";   // what it believed in before
        m.cm_notify_local();
        EXPECT_EQ(std::string(m.currentCM.chars()), "b.example");
        EXPECT_EQ(takeSent(), (std::vector<std::string>{"c.example:67=b.example", "d.example:67=b.example"}));
        m.cm_request("d.example");
        EXPECT_EQ(takeSent(), std::vector<std::string>{"d.example:67=b.example"});
        // Its negotiator is not running here: a time-out asks the candidates;
        // the primary's notice is ignored by the primary itself.
        recordedMails().clear();
        m.cm_timeout("b.example");
        EXPECT_EQ(takeSent().size(), 3u);
        EXPECT_TRUE(recordedMails().empty());
        // With its negotiator in the table every report is mailed and
        // logged, and nothing is asked.
        m.daemons[Master::CM] = DaemonProcess::allocateDaemonProcess(Master::CM);
        m.daemons[Master::CM]->get_ref("test");
        log->clear();
        for (int report = 1; report <= 2; report++) {
            m.cm_timeout("b.example");
            EXPECT_EQ(takeSent(), std::vector<std::string>{});
            ASSERT_EQ(recordedMails().size(), static_cast<size_t>(report));
            EXPECT_EQ(recordedMails().back().subject, "Vorlane Problem\n");
            EXPECT_EQ(recordedMails().back().body,
                      "A local Vorlane daemon was unable to connect to the central manager on b.example.\n\n\n");
        }
        EXPECT_EQ(log->count("A local Vorlane daemon was unable to connect to the central manager on b.example."), 2);
    }
    {
        Master m(1);
        standBy(m, 0, 0, {0, 0, 0}, now);
        m.currentCM = "a.example";
        m.cm_notify("b.example");
        EXPECT_EQ(std::string(m.currentCM.chars()), "a.example");
        EXPECT_EQ(takeSent(), std::vector<std::string>{});
        // A retiring notice within one heartbeat interval of becoming active
        // changes nothing.
        m.cmHeartbeatInterval = 300;
        m.cmStateTime = now;
        m.cm_retiring("b.example");
        EXPECT_EQ(log->count("Recycling"), 0);
    }
}

// The roles the parameter step gives: the primary is active, an alternate
// whose negotiator can run stands by, one whose negotiator cannot run and a
// machine outside the list have no role; each knows every candidate.
TEST_F(MasterCentralManager, TheRoleOfEachMachineComesFromItsPlaceInTheList)
{
    write("negotiator.log", "");
    struct Row {
        const char* own;
        const char* negotiator;
        int state, flags, primary, ownIndex;
        bool unableMail;
    } rows[] = {
        {"a.example", "/nonexistent/negotiator", 2, 0x01, 1, 0, false},
        {"A", "/nonexistent/negotiator", 2, 0x01, 1, 0, false},
        {"c.example", "/bin/true", 1, 0x80, 0, 2, false},
        {"b.example", "/nonexistent/negotiator", 0, 0, 0, 1, true},
        {"d.example", "/bin/true", 0, 0, 0, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.own) + " " + r.negotiator);
        ASSERT_EQ(load(ConfigStore::instance(), "CENTRAL_MANAGER_LIST = a.example b.example c.example\n"
                                                "NEGOTIATOR = " + std::string(r.negotiator) +
                                                    "\nNEGOTIATOR_LOG = " + dir + "/negotiator.log\nCOMM = /tmp\n"),
                  1);
        Master m(1);
        m.localName = r.own;
        m.administrators = {"ann"};
        recordedMails().clear();
        log->clear();
        m.cmr_init();
        EXPECT_EQ(m.cmState, r.state);
        EXPECT_EQ(m.cmrFlags, r.flags);
        EXPECT_EQ(m.isPrimaryCM, r.primary);
        EXPECT_EQ(m.cmrOwnIndex, r.ownIndex);
        EXPECT_EQ(m.cmrActiveIndex, 0);
        EXPECT_EQ(std::string(m.currentCM.chars()), "a.example");
        EXPECT_EQ(log->count("CentralManager = a.example"), 1);
        ASSERT_EQ(m.cmrCount, 3);
        for (const Master::CmrEntry& e : m.cmrList) EXPECT_EQ(e.alive, 1) << e.name;
        EXPECT_EQ(log->count(std::string(r.own) + " is unable to serve as alternate central manager"),
                  r.unableMail ? 1 : 0);
        ASSERT_EQ(recordedMails().size(), r.unableMail ? 1u : 0u);
        if (r.unableMail) {
            EXPECT_EQ(recordedMails()[0].subject, "Vorlane Problem\n");
            EXPECT_NE(recordedMails()[0].body.find("Machine is unable to serve as an alternate central manager"),
                      std::string::npos);
        }
    }
}

// What a failed exchange does next: a lost heartbeat datagram goes once
// more on the stream, a notice is sent twice at most and not again during
// the shutdown, a request is dropped, a retiring notice and the
// daemons-run-here report are sent again.
TEST_F(MasterCentralManager, AFailedExchangeIsSentAgainOnlyWhereItsPeerNeedsIt)
{
    using R = OutboundTransAction::_reinit_rc;
    const R again = OutboundTransAction::REINIT_RESEND, drop = OutboundTransAction::REINIT_GIVE_UP;
    struct Row {
        const char* what;
        OutboundTransAction* (*make)();
        int shuttingDown;
        std::vector<R> answers;   // of successive failures
        std::vector<std::string> sent;
        int notRetriedLines;
    } rows[] = {
        {"heartbeat datagram", [] { return static_cast<OutboundTransAction*>(new CMheartbeatCommandOut("b.example", KW_SOCK_DGRAM)); }, 0,
         {drop}, {"b.example:68"}, 0},
        {"heartbeat on the stream", [] { return static_cast<OutboundTransAction*>(new CMheartbeatCommandOut("b.example", KW_SOCK_STREAM)); }, 0,
         {drop}, {}, 0},
        {"notice", [] { return static_cast<OutboundTransAction*>(new CMnotifyStreamCommandOut("a.example", KW_ROUTE_MASTER)); }, 0,
         {again, drop}, {}, 0},
        {"notice during the shutdown", [] { return static_cast<OutboundTransAction*>(new CMnotifyStreamCommandOut("a.example", KW_ROUTE_MASTER)); }, 1,
         {drop}, {}, 1},
        {"request", [] { return static_cast<OutboundTransAction*>(new CMrequestCommandOut()); }, 0, {drop}, {}, 0},
        {"retiring notice", [] { return static_cast<OutboundTransAction*>(new CMretiringCommandOut()); }, 0, {again, again}, {}, 0},
        {"daemons run here", [] { return static_cast<OutboundTransAction*>(new SendCMDaemonsRunsHereOutboundTransaction(0, 0)); }, 0,
         {again, again}, {}, 0},
        {"active schedd request", [] { return static_cast<OutboundTransAction*>(new GetActiveScheddsOutboundTransaction()); }, 0, {drop}, {}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Master m(1);
        m.shuttingDown = r.shuttingDown;
        log->clear();
        OutboundTransAction* t = r.make();
        t->get_ref(nullptr);
        for (size_t i = 0; i < r.answers.size(); i++) EXPECT_EQ(t->reInit(static_cast<int>(i) + 1), r.answers[i]) << i;
        t->rel_ref(nullptr);
        EXPECT_EQ(takeSent(), r.sent);
        EXPECT_EQ(log->count("CMnotifyStreamCommandOut::reInit: Shutdown in progress, transaction will not be retried."),
                  r.notRetriedLines);
        m.shuttingDown = 0;
    }
}

TEST_F(MasterCentralManager, ATakeOverWithAnUnusableCommunicationDirectoryEndsTheMasterInsteadOfBlocking)
{
    // The directory is first looked at when the negotiator is validated
    // for the take-over; the master mails the administrators and exits 1.
    // The alarm bounds the wait: a master that blocks dies of it instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(10);
            if (loadWithComm(dir + "/missing") != 1) _exit(3);
            Master::mailerFactory = toStderr;
            Master m(1);
            standBy(m, 1, 0, {-1, 0, 0}, static_cast<int>(time(nullptr)));
            m.enter_CM_state();
            _exit(4);
        },
        ::testing::ExitedWithCode(1),
        "mailed: Access is not permitted for all users to the communication directory [^ ]*/missing specified by "
        "the COMM configuration keyword. errno=2 \\[No such file or directory\\]");
}

}  // namespace
