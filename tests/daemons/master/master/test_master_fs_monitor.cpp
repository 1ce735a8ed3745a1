// The master's file-system monitors over file systems of the test's own
// (a stand-in statfs): sharing by file-system id, the suspend and resume
// actions with their drains, switches and mails, the terminate action, and
// a reconfiguration during a suspension. Also the log switch's result.
#include <gtest/gtest.h>

#include <sys/statfs.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config_dir.h"
#include "recording_mailer.h"
#include "log_capture.h"
#include "foundation/log/kw_printer.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "master/control_command.h"
#include "master/daemon_process.h"
#include "master/file_system_interval_timer.h"
#include "master/file_system_monitor.h"
#include "master/master.h"
#include "master/suspend_threshhold.h"

namespace {

// File systems by the first path component: "/fsA/log" lies on fsA.
struct FakeFs {
    int id;
    long long freeBlocks, freeInodes;
};
std::map<std::string, FakeFs> filesystems;
std::mutex fsMtx;

int fakeStatfs(const char* path, struct statfs* out)
{
    std::lock_guard<std::mutex> g(fsMtx);
    std::string p = path;
    size_t end = p.find('/', 1);
    auto it = filesystems.find(p.substr(0, end));
    if (it == filesystems.end()) {
        errno = ENOENT;
        return -1;
    }
    memset(out, 0, sizeof *out);
    out->f_bsize = 1024;
    out->f_bfree = static_cast<decltype(out->f_bfree)>(it->second.freeBlocks);
    out->f_ffree = static_cast<decltype(out->f_ffree)>(it->second.freeInodes);
    out->f_fsid.__val[0] = it->second.id;
    out->f_fsid.__val[1] = 0x77;
    out->f_type = 0x01021994;   // tmpfs
    return 0;
}

void setFree(const std::string& fs, long long kib)
{
    std::lock_guard<std::mutex> g(fsMtx);
    filesystems[fs].freeBlocks = kib;
}

// What the master queued to its daemons: "<slot>:<code>[=<value>]".
std::vector<std::string> queued;
std::mutex queuedMtx;
void observe(int slot, OutboundTransAction* t)
{
    std::string e = std::to_string(slot) + ":" + std::to_string(t->commandCode);
    if (BinaryControlCommand* b = dynamic_cast<BinaryControlCommand*>(t)) e += "=" + std::to_string(b->value);
    {
        std::lock_guard<std::mutex> g(queuedMtx);
        queued.push_back(e);
    }
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
}
std::vector<std::string> takeQueued()
{
    std::lock_guard<std::mutex> g(queuedMtx);
    std::vector<std::string> out;
    out.swap(queued);
    return out;
}

std::vector<RecordedMail>& mails = recordedMails();
Mailer* recording() { return recordingMailer(); }

std::vector<std::string> subjects()
{
    std::vector<std::string> out;
    for (const RecordedMail& m : mails) out.push_back(m.subject);
    return out;
}

class StoppingMaster : public Master {
public:
    StoppingMaster() : Master(1) {}
    void shutdown() override { stopped = 1; }
    std::atomic<int> stopped{0};
};

class MasterFsMonitor : public ConfigDir {
protected:
    void SetUp() override
    {
        ConfigDir::SetUp();
        filesystems = {{"/fsA", {0xA1, 100000, 100000}}, {"/fsB", {0xB2, 100000, 100000}}};
        FileSystemMonitor::statfsFn = fakeStatfs;
        Master::queueObserver = observe;
        Master::mailerFactory = recording;
        mails.clear();
        takeQueued();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
    }
    void TearDown() override
    {
        FileSystemMonitor::statfsFn = ::statfs;
        Master::queueObserver = nullptr;
        log.reset();
        ConfigDir::TearDown();
    }
    std::unique_ptr<LogCapture> log;
    // Log and spool on fsA, execute on fsB; suspend below 50 MiB, resume
    // above 60 MiB; terminate below 10 MiB. FS_INTERVAL_MS keeps the timer
    // out of the way (the test measures by hand).
    void configure(Master& m, const std::string& extra = "")
    {
        ConfigStore& s = ConfigStore::instance();
        ASSERT_EQ(load(s, "LOG = /fsA/log\nSPOOL = /fsA/spool\nEXECUTE = /fsB/execute\nFS_INTERVAL = 1\n"
                          "FS_INTERVAL_MS = 3600000\nFS_SUSPEND = 50M 60M\nFS_TERMINATE = 10MB 20MB\n" +
                              extra),
                  1);
        m.administrators = {"ann"};
        m.runsHere[Master::SCHEDD] = 1;
        m.runsHere[Master::STARTD] = 1;
        for (int i : {Master::CM, Master::SCHEDD, Master::STARTD})
            if (m.daemons[i] == nullptr) {
                m.daemons[i] = DaemonProcess::allocateDaemonProcess(i);
                m.daemons[i]->get_ref("test");
            }
    }
    void pass(Master& m) { m.fsIntervalTimer->work(); }
};

TEST_F(MasterFsMonitor, OneMonitorOfEachKindPerFileSystemListsEveryDirectoryOnIt)
{
    Master m(1);
    configure(m);
    m.start_fs_monitor();
    ASSERT_NE(m.fsIntervalTimer, nullptr);
    ASSERT_EQ(m.fsMonitors.size(), 4u) << "space fsA, space fsB, inodes fsA, inodes fsB";
    const int kinds[] = {FileSystemMonitor::SPACE, FileSystemMonitor::SPACE, FileSystemMonitor::INODES,
                         FileSystemMonitor::INODES};
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(m.fsMonitors[i]->kind(), kinds[i]) << i;
    FileSystemMonitor* a = m.fsMonitors[0];
    EXPECT_EQ(a->dirs, (std::vector<std::string>{"/fsA/log", "/fsA/spool"}));
    EXPECT_EQ(a->description, "Filesystem ID = a1 77\nDirectory(ies) =/fsA/log, /fsA/spool");
    EXPECT_EQ(m.fsMonitors[1]->dirs, (std::vector<std::string>{"/fsB/execute"}));
    SuspendThreshhold* s = dynamic_cast<SuspendThreshhold*>(a->threshholds[1]);
    ASSERT_NE(s, nullptr) << "terminate, suspend, notify in that order";
    EXPECT_EQ(s->logs, 1u);
    EXPECT_EQ(s->schedd, 1u);
    EXPECT_EQ(s->startd, 0u) << "the execute directory lies elsewhere";
    EXPECT_EQ(s->lowMark, 50LL << 20);
    EXPECT_EQ(s->highMark, 60LL << 20);
    EXPECT_EQ(log->count("Create filesystem object for log files"), 1);
    EXPECT_EQ(log->count("Found existing filesystem object for spool"), 1);
    EXPECT_EQ(log->count("Found existing inode object for spool"), 1);
    EXPECT_EQ(log->count("Notify Interval = 1 minute\n"), 1) << "one minute, without the plural";
    EXPECT_EQ(log->count("savelogs is empty -- will not monitor"), 1);
    EXPECT_EQ(log->count("Accounting not enabled here -- will not monitor history file"), 1);
    EXPECT_TRUE(mails.empty());
}

TEST_F(MasterFsMonitor, SuspendDrainsAndSwitchesOffWhatTheFileSystemHoldsAndRecoveryUndoesItOnce)
{
    Master m(1);
    configure(m, "SAVELOGS = /fsB/save\nHISTORY = /fsA/spool/history\n");
    m.saveLogs = 1;          // SAVELOGS_ENABLED, as the parameter step reads it
    m.accountingFlags = 1;   // ACCT = A_ON
    Printer* p = Printer::defPrinter();
    m.start_fs_monitor();
    EXPECT_TRUE(takeQueued().empty()) << "plenty of space: nothing done";
    setFree("/fsA", 40 << 10);   // 40 MiB: below the suspend mark only
    pass(m);
    pass(m);
    ASSERT_EQ(subjects(), (std::vector<std::string>{"Vorlane suspended"}));
    const std::string& body = mails[0].body;
    EXPECT_NE(body.find("has fallen below the specified lower Suspend threshhold of 50 MB"), std::string::npos)
        << body;
    for (const char* line : {"Vorlane logs are being stopped", "Schedd is being drained", "Accounting is being turned off"})
        EXPECT_NE(body.find(line), std::string::npos) << line;
    EXPECT_EQ(body.find("Startd is being drained"), std::string::npos) << "execute lies on fsB";
    EXPECT_EQ(body.find("savelogs are being stopped"), std::string::npos) << "save-log lies on fsB";
    // The drain to the job queue daemon only; logs off everywhere; the
    // accounting switch to the job queue daemon.
    EXPECT_EQ(takeQueued(), (std::vector<std::string>{"1:45", "2:111=0", "1:111=0", "0:111=0", "1:113=0"}));
    EXPECT_EQ(p->printing(), 0) << "the master's own log is stopped";

    setFree("/fsA", 60 << 10);   // exactly the high mark: nothing yet
    pass(m);
    EXPECT_EQ(mails.size(), 1u);
    setFree("/fsA", (60 << 10) + 1);
    pass(m);
    pass(m);
    ASSERT_EQ(subjects(), (std::vector<std::string>{"Vorlane suspended", "Vorlane resumed"}));
    EXPECT_NE(mails[1].body.find("Schedd is being resumed"), std::string::npos);
    EXPECT_EQ(takeQueued(), (std::vector<std::string>{"1:46", "2:111=1", "1:111=1", "0:111=1", "1:113=1"}));
    EXPECT_EQ(p->printing(), 1);
    // The logs are back before the body is written: it reaches the log.
    EXPECT_EQ(log->count("has risen above the upper Suspend threshhold of 60 MB"), 1);
}

TEST_F(MasterFsMonitor, AReconfigurationDuringASuspensionStillResumesOnRecovery)
{
    Master m(1);
    configure(m);
    m.start_fs_monitor();
    setFree("/fsA", 40 << 10);
    pass(m);
    ASSERT_EQ(subjects(), (std::vector<std::string>{"Vorlane suspended"}));
    takeQueued();
    // Between the marks when the configuration is read again: no second
    // suspension, and the recovery is still seen.
    setFree("/fsA", 55 << 10);
    m.start_fs_monitor();
    EXPECT_EQ(mails.size(), 1u);
    EXPECT_TRUE(takeQueued().empty());
    setFree("/fsA", 70 << 10);
    pass(m);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"Vorlane suspended", "Vorlane resumed"}));
    EXPECT_EQ(takeQueued(), (std::vector<std::string>{"1:46", "2:111=1", "1:111=1", "0:111=1"}));
    EXPECT_EQ(Printer::defPrinter()->printing(), 1);
}

TEST_F(MasterFsMonitor, BelowTheTerminateMarkTheBodyIsLoggedMailedAndTheMasterStops)
{
    StoppingMaster m;
    configure(m);
    m.start_fs_monitor();
    setFree("/fsA", 5 << 10);   // below terminate and suspend in one pass
    pass(m);
    ASSERT_EQ(subjects(), (std::vector<std::string>{"Vorlane terminated", "Vorlane suspended"}))
        << "terminate acts first";
    EXPECT_EQ(mails[0].body.find("Vorlane is being terminated because Filesystem ID = a1 77"), 0u) << mails[0].body;
    EXPECT_EQ(log->count("Vorlane is being terminated because"), 1);
    for (int i = 0; i < 1000 && m.stopped.load() == 0; i++) usleep(10000);
    EXPECT_EQ(m.stopped.load(), 1);
}

TEST_F(MasterFsMonitor, MarksAreCheckedAndAnIntervalOfZeroMonitorsNothing)
{
    struct { const char* text; long long low, high; } cases[] = {
        {"1K 2KB", 1024, 2048}, {"5G 6G", 5LL << 30, 6LL << 30}, {"-1 -1", -1, -1},
        {"7", -1, -1}, {"3M 1M", -1, -1}, {"1Q 2Q", -1, -1}, {"-5 10", -1, -1},
        {"99999999999T 1", -1, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(load(ConfigStore::instance(), std::string("FS_NOTIFY = ") + c.text + "\n"), 1);
        long long low = 0, high = 0;
        Master::fsMarks("FS_NOTIFY", low, high);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
    }
    Master m(1);
    configure(m);
    m.start_fs_monitor();
    ASSERT_NE(m.fsIntervalTimer, nullptr);
    configure(m, "FS_INTERVAL = 0\nFS_INTERVAL_MS = 0\n");
    m.start_fs_monitor();
    EXPECT_EQ(m.fsIntervalTimer, nullptr) << "the old timer is gone, no new one";
}

TEST_F(MasterFsMonitor, TheLogSwitchReportsThePreviousStateAndGoesToEveryDaemonPresent)
{
    Master m(1);
    configure(m);
    m.daemons[Master::CM]->rel_ref("test");
    m.daemons[Master::CM] = nullptr;
    Printer* p = Printer::defPrinter();
    ASSERT_EQ(p->printing(), 1);
    EXPECT_EQ(m.enableLogs(0), 1);
    EXPECT_EQ(m.enableLogs(0), 0);
    EXPECT_EQ(m.enableLogs(1), 0);
    EXPECT_EQ(p->printing(), 1);
    EXPECT_EQ(takeQueued(), (std::vector<std::string>{"2:111=0", "1:111=0", "2:111=0", "1:111=0", "2:111=1", "1:111=1"}));
    m.daemons[Master::SCHEDD]->rel_ref("test");
    m.daemons[Master::SCHEDD] = nullptr;
    m.enableAccounting(0);
    m.enableReservationAccounting(1);
    m.enableSavelogs(1);
    EXPECT_EQ(takeQueued(), (std::vector<std::string>{"2:112=1"})) << "accounting only at the job queue daemon";
    EXPECT_EQ(m.saveLogs, 1);
}

// The forwarding of a protocol reset shares the queues and the observer.
using MasterForwarding = MasterFsMonitor;

TEST_F(MasterForwarding, AProtocolResetGoesToTheNegotiatorTheExecutionAndTheJobQueueDaemonInTurn)
{
    Master m(1);
    configure(m);
    m.reset_protocol("node9", 42);
    EXPECT_EQ(takeQueued(), (std::vector<std::string>{"0:36", "2:36", "1:36"}));
    m.daemons[Master::STARTD]->rel_ref("test");
    m.daemons[Master::STARTD] = nullptr;
    m.reset_protocol("node9", 42);
    EXPECT_EQ(takeQueued(), (std::vector<std::string>{"0:36", "1:36"})) << "only the daemons that run here";
}

}  // namespace
