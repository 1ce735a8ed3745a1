// The daemon's switch adapters in error: the bad adapter list and its
// references, the once-only reaction (mail, the administrator's action,
// the drain), the resume on recovery, and the drain when no thread can be
// started for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config_dir.h"
#include "core/startd.h"
#include "file_text.h"
#include "foundation/concurrency/thread.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/kernel_root.h"
#include "kwapi/switch/switch_state_back_end.h"
#include "log_capture.h"
#include "records/job/switch_table.h"
#include "records/machine/kw_adapter.h"
#include "steps/startd_step.h"
#include "wait_for.h"

namespace {

// An origin whose thread creation always fails.
class RefusingOrigin : public Thread {
public:
    int create(ThreadAttrs&, void (*)(void*), void*, int, const char*) override { return -11; }
    int create(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, const char*) override { return -11; }
};

struct OriginSwap {
    explicit OriginSwap(Thread* t) : saved(Thread::origin_thread) { Thread::origin_thread = t; }
    ~OriginSwap() { Thread::origin_thread = saved; }
    Thread* saved;
};

// A daemon object with a recording mailer (each mail appended to
// mail.log) and the switch-table settings given to each case.
class SwitchTableErrors : public ConfigDir {
protected:
    void SetUp() override
    {
        ConfigDir::SetUp();
        mailLog = dir + "/mail.log";
        mailer = write("mail", "#!/bin/sh\necho \"$@\" >> " + mailLog + "\ncat >> " + mailLog + "\necho '----' >> " +
                                   mailLog + "\n");
        chmod(mailer.c_str(), 0755);
        a.name = "sn0";
        b.name = "sn1";
        a.get_ref(nullptr);
        b.get_ref(nullptr);
        threadsBefore = Thread::running_thread_count();
    }
    void TearDown() override
    {
        // The drain and action threads are done with the daemon object
        // before it goes.
        EXPECT_TRUE(wait_for([&] { return Thread::running_thread_count() <= threadsBefore; }, 10000));
        Startd::theStartd = nullptr;
        KernelRoot::set("/");
        ConfigDir::TearDown();
    }
    // The adapter's state directory below a kernel root in the scratch
    // directory, with its files.
    std::string stateDir(const KwSwitchAdapter& ad, const std::vector<std::pair<std::string, std::string>>& files)
    {
        KernelRoot::set(dir + "/root");
        std::string path = SwitchStateBackEnd::directory(ad);
        (void)!std::system(("mkdir -p '" + path + "'").c_str());
        for (auto& f : files)
            write_text(path + "/" + f.first, f.second);
        return path;
    }
    static void write_text(const std::string& path, const std::string& text)
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    void configure(const std::string& extra)
    {
        ASSERT_EQ(load(ConfigStore::instance(), "MAIL = " + mailer + "\nVORAX_ADMIN = root kwadmin\n" + extra), 1);
        d.readSwitchTableErrorAction();
    }
    int mails() { return static_cast<int>(lines_with(read_file(mailLog), "----").size()); }

    std::string mailLog, mailer;
    int threadsBefore = 0;
    KwSwitchAdapter a, b;
    Startd d;
    StarterTable& t = d.starter_table;
};

TEST_F(SwitchTableErrors, TheFirstFailureIsHandledOnceUntilAResume)
{
    configure("DRAIN_ON_SWITCH_TABLE_ERROR = true\nRESUME_ON_SWITCH_TABLE_ERROR_CLEAR = true\n");
    d.adapterFailure(nullptr);   // ignored
    EXPECT_EQ(d.get_bad_adapters_size(), 0);
    EXPECT_EQ(d.switch_table_drained.load(), 0);

    d.adapterFailure(&a);
    EXPECT_EQ(a.display_ref(), 2);   // the list holds one
    ASSERT_TRUE(wait_for([&] { return t.globalState() == 0x2200; }, 5000)) << t.globalState();
    ASSERT_TRUE(wait_for([&] { return mails() == 1; }, 5000));
    std::string mail = read_file(mailLog);
    EXPECT_NE(mail.find("-s Vorlane Problem root kwadmin"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Error unloading the switch table on \""), std::string::npos) << mail;
    EXPECT_NE(mail.find("daemon on \""), std::string::npos) << mail;
    EXPECT_NE(mail.find("\"kwctl -h <host> resume startd\""), std::string::npos) << mail;

    // The same adapter again, then another: one entry each, no more mail.
    d.adapterFailure(&a);
    d.adapterFailure(&b);
    EXPECT_EQ(a.display_ref(), 2);
    EXPECT_EQ(b.display_ref(), 2);
    EXPECT_EQ(d.get_bad_adapters_size(), 2);

    // A recovers, B is left: nothing resumes. B recovers: the drain for
    // the error is undone, and the mark with it.
    d.adapterRecovery(&a);
    EXPECT_EQ(a.display_ref(), 1);
    EXPECT_EQ(t.globalState(), 0x2200);
    d.adapterRecovery(&b);
    EXPECT_EQ(b.display_ref(), 1);
    EXPECT_EQ(t.globalState(), 0);
    EXPECT_EQ(d.switch_table_drained.load(), 0);
    EXPECT_EQ(mails(), 1);

    // The next error is handled in full again.
    d.adapterFailure(&b);
    ASSERT_TRUE(wait_for([&] { return mails() == 2; }, 5000));
    ASSERT_TRUE(wait_for([&] { return t.globalState() == 0x2200; }, 5000));
    d.adapterRecovery(&b);
    EXPECT_EQ(t.globalState(), 0);
}

// Which machines the recovery of the last bad adapter resumes.
TEST_F(SwitchTableErrors, OnlyADrainForTheErrorIsResumedAndOnlyWhenAsked)
{
    struct Case {
        const char* resume;
        int word, after;
    } cases[] = {
        {"true", 0x2200, 0},
        {"false", 0x2200, 0x2200},
        {"true", 0x200, 0x200},     // an administrator's drain
        {"true", 0x2600, 0x2600},   // drained on the error and suspended
    };
    LogCapture log(0x20000);
    for (const Case& c : cases) {
        configure(std::string("RESUME_ON_SWITCH_TABLE_ERROR_CLEAR = ") + c.resume + "\n");
        t.setGlobalState(c.word);
        d.adapterFailure(&a);
        d.adapterRecovery(&a);
        EXPECT_EQ(t.globalState(), c.after) << c.resume << " " << c.word;
        EXPECT_EQ(a.display_ref(), 1);
        t.resume();
    }
    EXPECT_EQ(log.count("Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=8704"), 2);
    EXPECT_EQ(log.count("Resume Startd on Adapter Recovery."), 1);
}

// The administrator's action runs in the shell and is not waited for: the
// reporting thread (which may hold a step's or the starter table's lock)
// goes on while it runs, and its exit status is logged when it ends.
TEST_F(SwitchTableErrors, TheActionRunsInTheShellWithoutHoldingUpTheReporter)
{
    std::string fifo = dir + "/go", out = dir + "/action.out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    configure("ACTION_ON_SWITCH_TABLE_ERROR = read line < " + fifo + "; echo \"$line ran\" > " + out + "; exit 3\n");
    LogCapture log(0);
    std::atomic<int> returned{0};
    std::thread reporter([&] {
        d.adapterFailure(&a);
        returned = 1;
    });
    bool backEarly = wait_for([&] { return returned.load() == 1; }, 10000);
    // The action waits on the fifo until it is written.
    int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "action\n", 7), 7);
    close(w);
    reporter.join();
    EXPECT_TRUE(backEarly) << "the reporting thread waited for the action";
    EXPECT_EQ(log.count("Executing action_on_switch_table_error: \"read line < "), 1);
    ASSERT_TRUE(wait_for([&] { return log.count("ended with exit status 3.") == 1; }, 10000));
    EXPECT_EQ(read_file(out), "action ran\n");
    EXPECT_EQ(d.get_bad_adapters_size(), 1);
    EXPECT_EQ(t.globalState(), 0);   // no drain asked for
}

// Without a thread for the drain the daemon drains on the reporting
// thread and goes on.
TEST_F(SwitchTableErrors, ADrainThreadThatCannotStartDrainsHere)
{
    configure("DRAIN_ON_SWITCH_TABLE_ERROR = true\n");
    LogCapture log(0);
    RefusingOrigin refusing;
    {
        OriginSwap swap(&refusing);
        d.adapterFailure(&a);
    }
    EXPECT_EQ(t.globalState(), 0x2200);
    EXPECT_EQ(log.count("Can't start new thread to drain startd. rc = -11"), 1);
    d.adapterRecovery(&a);
}

// A rereading reviews the list: an adapter whose error test answers 0
// leaves it with its bad windows reset; with one left the error is
// handled again (a resume cleared the mark) without mail; with none left
// the drain for the error is undone.
TEST_F(SwitchTableErrors, ARereadingReviewsTheBadAdapters)
{
    std::string marker = dir + "/action.runs";
    configure("DRAIN_ON_SWITCH_TABLE_ERROR = true\nRESUME_ON_SWITCH_TABLE_ERROR_CLEAR = true\n"
              "ACTION_ON_SWITCH_TABLE_ERROR = echo ran >> " + marker + "\n");
    std::string da = stateDir(a, {{"error", "1\n"}, {"bad", "4 5\n"}});
    std::string db = stateDir(b, {{"error", "1\n"}, {"bad", "7\n"}});
    d.adapterFailure(&a);
    d.adapterFailure(&b);
    ASSERT_TRUE(wait_for([&] { return t.globalState() == 0x2200 && read_file(marker) == "ran\n"; }, 5000));
    ASSERT_TRUE(wait_for([&] { return mails() == 1; }, 5000));

    // An administrator resumed the daemon, sn0 works again, sn1 does not.
    t.resume();
    write_text(da + "/error", "0\n");
    d.reviewWindows();
    EXPECT_EQ(d.get_bad_adapters_size(), 1);
    EXPECT_EQ(a.display_ref(), 1);
    EXPECT_EQ(read_file(da + "/bad"), "");
    EXPECT_NE(read_file(da + "/calls").find("reset"), std::string::npos);
    EXPECT_EQ(read_file(db + "/bad"), "7\n");
    ASSERT_TRUE(wait_for([&] { return t.globalState() == 0x2200 && read_file(marker) == "ran\nran\n"; }, 5000))
        << t.globalState();
    EXPECT_EQ(mails(), 1);

    write_text(db + "/error", "0\n");
    d.reviewWindows();
    EXPECT_EQ(d.get_bad_adapters_size(), 0);
    EXPECT_EQ(b.display_ref(), 1);
    EXPECT_EQ(t.globalState(), 0);
}

// Every pass asks each bad adapter to restore its windows; one that comes
// back reports its recovery and leaves the list.
TEST_F(SwitchTableErrors, EveryPassRestoresTheWindowsOfTheBadAdapters)
{
    configure("DRAIN_ON_SWITCH_TABLE_ERROR = true\nRESUME_ON_SWITCH_TABLE_ERROR_CLEAR = true\n");
    std::string da = stateDir(a, {{"restore", "1\n"}});
    std::string db = stateDir(b, {{"restore", "1 0\n"}});
    SimpleVector<int> windows(0, 5);
    windows.insert(3);
    string msg;
    SwitchAdapterBackEnd::get().markBadWindows(a, windows, msg);   // reports sn0
    SwitchAdapterBackEnd::get().markBadWindows(b, windows, msg);
    EXPECT_EQ(d.get_bad_adapters_size(), 2);
    ASSERT_TRUE(wait_for([&] { return t.globalState() == 0x2200; }, 5000));

    {
        // The list is copied under its read lock, traced as the pass's.
        LogCapture log(D_LOCKING);
        d.restoreWindows();   // neither comes back
        EXPECT_EQ(log.count("LOCK: (void Startd::restoreWindows()) Attempting to lock bad adapters lock for read."), 1);
        EXPECT_EQ(log.count("void Startd::restoreWindows() : Got bad adapters lock read lock."), 1);
    }
    EXPECT_EQ(d.get_bad_adapters_size(), 2);
    d.restoreWindows();   // sn1 does
    EXPECT_EQ(d.get_bad_adapters_size(), 1);
    EXPECT_EQ(lines_with(read_file(db + "/calls"), "restore").size(), 2u);
    EXPECT_EQ(t.globalState(), 0x2200);
    write_text(da + "/restore", "0\n");
    d.restoreWindows();
    EXPECT_EQ(d.get_bad_adapters_size(), 0);
    EXPECT_EQ(t.globalState(), 0);
    EXPECT_EQ(a.display_ref(), 1);
    EXPECT_EQ(b.display_ref(), 1);
}

// Before an update each switch adapter is refreshed; the adapter list is
// marked changed only when what the central manager reads of one changed.
TEST_F(SwitchTableErrors, TheAdapterListIsMarkedChangedWhenASwitchAdapterChanged)
{
    StartdMachine m;
    KwSwitchAdapter* sw = new KwSwitchAdapter();
    sw->name = "sn0";
    m.addAdapter(sw);
    std::string ds = stateDir(*sw, {{"windows", "1 2 3\n"}});
    struct Case {
        const char* file;
        const char* text;
        int changed;
    } cases[] = {
        {"windows", "1 2 3\n", 1},   // the first reading
        {"windows", "1 2 3\n", 0},
        {"windows", "2 1 3\n", 1},   // the order counts
        {"bad", "1\n", 1},           // a bad window is not available
        {"error", "1\n", 1},         // no longer ready
        {"refresh_error", "cannot read the adapter\n", 0},
    };
    LogCapture log(0);
    for (const Case& c : cases) {
        write_text(ds + "/" + c.file, c.text);
        m.resetChangebits();
        m.machineLock.p();
        m.evaluateSwitch();
        m.machineLock.v();
        EXPECT_EQ(m.isChanged(KWS_MACHINE_ADAPTERS) != 0, c.changed != 0) << c.file << " " << c.text;
    }
    EXPECT_EQ(log.count("cannot read the adapter"), 1);
    EXPECT_EQ(sw->windowCount, 2);
}

// A step's adapter type: the last switch adapter serving one of its
// tables (network and lid), found once and kept; -1 while none serves.
TEST_F(SwitchTableErrors, AStepsAdapterTypeIsFoundOnceAmongTheSwitchAdapters)
{
    KwSwitchAdapter* s0 = new KwSwitchAdapter();
    KwSwitchAdapter* s1 = new KwSwitchAdapter();
    s0->name = "sn0";
    s1->name = "sn1";
    s0->networkId = s1->networkId = 77;
    s0->lid = 10;
    s1->lid = 11;
    StartdMachine* m = new StartdMachine();
    m->addAdapter(s0);
    m->addAdapter(s1);
    std::string d0 = stateDir(*s0, {{"type", "32\n"}});
    std::string d1 = stateDir(*s1, {{"type", "5\n"}});
    StartdStep* step = new StartdStep();
    step->get_ref(nullptr);
    m->get_ref(nullptr);
    KwSwitchTable* table = new KwSwitchTable();
    table->networkIds.insert(99);
    table->addEntry(1, 10);
    step->addSwitchTable(table);
    Startd::theStartd = &d;
    StartdMachine* saved = d.machine();
    d.setMachine(m);
    EXPECT_EQ(step->adapterType(), -1);   // no adapter on network 99
    table->networkIds.clear();
    table->networkIds.insert(77);
    EXPECT_EQ(step->adapterType(), 32);
    table->addEntry(2, 11);
    EXPECT_EQ(step->adapterType(), 32);   // kept
    step->_adapter_type = -1;
    EXPECT_EQ(step->adapterType(), 5);   // the later match wins
    EXPECT_EQ(step->check_adapter_windows(), -1);
    d.setMachine(saved);
    step->rel_ref(nullptr);
    m->rel_ref(nullptr);
}

}  // namespace
