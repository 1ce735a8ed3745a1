// The console's items against fakes: a fake central manager answering the
// job (31), machine (32) and reservation (127) queries with canned
// objects, and recording commands first on PATH (each writes its name and
// arguments, one bracketed word each). Every item is driven through the
// test hook; what the console runs shows as argument vectors: the whole
// selection, one command per step or per job, the cluster option, the
// refreshes that follow. Names from the daemons that hold shell characters
// stay single words and run nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>

#include "canned_jobs.h"
#include "console_run.h"
#include "fake_daemon.h"
#include "foundation/wire/kw_stream.h"
#include "munge_fixture.h"
#include "records/job/job.h"
#include "records/job/reservation.h"
#include "records/machine/kw_machine.h"

namespace {

// The programs SetUp writes a recording script for. open() puts the directory of these scripts
// first on PATH, so a name listed here shadows the real program in VORAX_BIN_DIR. A command an
// item newly runs has to be added here, or its line does not show up in the records file. xvorax
// is listed too, so that the consoles started from the launch dialogue are recorded instead of
// opened.
const char* const kRecorded[] = {"kwcancel", "kwhold",   "kwprio", "kwfavorjob", "kwfavoruser",  "kwpreempt",
                                 "kwmodify", "kwbind",   "kwmovejob", "kwctl",   "kwacctmrg",    "kwmovespool",
                                 "kwfs",     "java",     "Vorax_master", "xvorax",    "kwq",       "kwstatus",  "kwsummary"};
// A name a shell would split: it ends a command at the semicolon, then runs touch with ${IFS}
// expanding to the blank before x. It holds no literal blank, so it can stand in a configuration
// stanza or a list line as one word. It begins with "a" and therefore sorts before "m1" and
// "node1", which the expected vectors rely on.
const std::string kOdd = "a;touch${IFS}x";

// Fixture for the console cases. The suite shares one display, while each case gets its own
// directory, recording scripts, fake central manager and canned objects from SetUp. The console is
// not started there: a case calls open() with its own arguments, configuration lines and admin
// stanzas, then drives the widgets and compares the lines added to the records file.
class Items : public ::testing::Test {
protected:
    // One display for the file's cases; munged and the fakes start in its
    // namespaces.
    static void SetUpTestSuite()
    {
        // why keeps the first reason the cases cannot run, and SetUp skips on it. With a reason
        // found here no display is created and x stays null, which the delete in TearDownTestSuite
        // accepts.
        why = console_missing();
        if (!why.empty()) return;
        x = new XDisplay();
        why = x->unavailable();
        if (why.empty() && !MungeDaemon::shared()) why = "no munged available";
        if (why.empty() && !x->start()) why = "the X server did not start: " + read_file(x->dir + "/xvfb.out");
    }
    static void TearDownTestSuite()
    {
        delete x;
        x = nullptr;
    }
    void SetUp() override
    {
        // The skip leaves SetUp at once and the test body is not run, but googletest still calls
        // TearDown. That works because the console and daemon pointers are then null and the three
        // object vectors are empty.
        if (!why.empty()) GTEST_SKIP() << why;
        // The directory carries the test's name, so each case has its own records file,
        // configuration and log. A count of recorded lines therefore starts from nothing in each
        // case.
        dir = x->dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(dir.c_str(), 0755);
        fakes = dir + "/fakes";
        mkdir(fakes.c_str(), 0755);
        for (const char* p : kRecorded) {
            // The script writes its own base name, then each argument in brackets, so word
            // boundaries stay visible: one argument "ev 1" is recorded as [ev 1], two as [ev] [1].
            // The temporary stream is closed at the end of the statement, so the script is
            // complete on disk before chmod makes it runnable.
            std::string f = fakes + "/" + p;
            // One write for the whole line: commands run side by side.
            std::ofstream(f) << "#!/bin/sh\nline=\"${0##*/}\"\nfor a in \"$@\"; do line=\"$line [$a]\"; done\n"
                                "printf '%s\\n' \"$line\" >> " << dir << "/records\n";
            chmod(f.c_str(), 0755);
        }
        // The callback captures this and reads the object vectors and endCode at the time of each
        // request. A case can thus change the answers while the console runs, and the daemon has
        // to be gone before those objects are released.
        cm = std::make_unique<FakeDaemon>([this](int code, KwStream& s, int* keep) { return answer(code, s, keep); });
        ASSERT_TRUE(cm->start());
        // Two entries in the inner braces make a job of two steps, one entry a job of one. The job
        // list therefore has three lines: node1.example.org.1.0, node1.example.org.1.1 and the odd
        // name with .2.0. The cases wait for exactly three before they select by line number.
        jobs.push_back(make_canned_job({"root", "small", 1, {3, 0}, 0, 100}, dir));
        jobs.push_back(make_canned_job({"root", "small", 2, {0}, 0, 50}, dir, kOdd));
        for (const std::string& name : {std::string("m1"), kOdd}) {
            KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(name.c_str()));
            m->startd_state = "Idle";
            m->architecture = "x86_64";
            m->opsys = "Linux";
            machines.push_back(m);
        }
        // The id is the state plus one: state 0 gives res.example.org.1.r, state 4 gives
        // res.example.org.5.r and state 5 gives res.example.org.6.r. Of the three, the Bind item
        // accepts the first. The reference taken here is given back in TearDown.
        for (int state : {0, 4, 5}) {
            Reservation* r = new Reservation();
            r->get_ref(nullptr);
            r->id = ("res.example.org." + std::to_string(state + 1) + ".r").c_str();
            r->reservationStatus = state;
            reservations.push_back(r);
        }
    }
    void TearDown() override
    {
        // The order matters: the console goes first as the client, then the daemon whose callback
        // walks the vectors, and the objects last. Releasing the objects earlier could leave a
        // late query routing objects that are already gone.
        console.reset();
        cm.reset();
        for (Job* j : jobs) j->rel_ref(nullptr);
        for (KwMachine* m : machines) m->rel_ref(nullptr);
        for (Reservation* r : reservations) r->rel_ref(nullptr);
    }
    // Called by the fake daemon with the code of the request. Reservations are written to the
    // stream by hand here, jobs and machines go through replyObjects. A code other than 31, 32 or
    // 127 gets the machine reply's flag with an empty list.
    Element* answer(int code, KwStream& s, int* keep)
    {
        *keep = 0;
        std::vector<Element*> objs;
        if (code == 127) {
            // The request is read off the stream before anything is written. The reply is two
            // records: the count alone, then the objects under their route flag. The count has to
            // equal the number of objects routed below, so both come from the same vector.
            Element* e = cm->takeRequest(s);
            int n = static_cast<int>(reservations.size());
            xdr_int(s.xdr(), &n);
            s.endofrecord(TRUE);
            s.setRouteFlag(0x3800007f);
            // The inner cast turns the reservation pointer into an Element pointer, and the outer
            // one binds a const reference to that temporary, which lives until the call returns.
            for (Reservation* r : reservations) s.route(static_cast<Element* const&>(static_cast<Element*>(r)));
            s.endofrecord(TRUE);
            return e;
        }
        if (code == 31) objs.assign(jobs.begin(), jobs.end());
        if (code == 32) objs.assign(machines.begin(), machines.end());
        // endCode goes out with job and machine replies alike. It is 0 unless a case sets it, and
        // the BRAVIS case uses 1 as the administrator mark.
        return cm->replyObjects(s, code == 31 ? 0x3100001f : 0x38000020, objs, endCode);
    }
    // Writes the configuration and the admin file and returns the configuration's path. Both files
    // are truncated, so a second open() in one case starts from fresh ones. The daemon's port is
    // written here, which is why SetUp starts the daemon before a case can call open(). The stream
    // f is closed on return, before the console reads the file.
    std::string config(const std::vector<std::string>& more = {}, const std::string& stanzas = "")
    {
        std::string c = dir + "/Vorax_config";
        std::ofstream f(c);
        f << "ADMIN_FILE = " << dir << "/admin\nCENTRAL_MANAGER_LIST = 127.0.0.1\nNEGOTIATOR_STREAM_PORT = "
          << cm->port() << "\nLOG = " << dir << "\nMACHINE_LIST = m1\nVORAX_ADMIN = root\nSCHEDULER_TYPE = BACKFILL\n"
          << "MASTER = " << fakes << "/Vorax_master\nPUBLIC_SCHEDDS = m1\n";
        // The extra lines follow the common ones, and the stanzas follow the machine stanzas in
        // the admin file. Callers supply complete text: more gets its line ends here, stanzas has
        // to bring its own.
        for (const std::string& l : more) f << l << "\n";
        std::ofstream(dir + "/admin") << "default: type = machine\nm1: type = machine\n" << stanzas;
        return c;
    }
    // Starts the console on a fresh configuration and returns whether it started. A case asserts
    // on the result, because the helpers below dereference console without a check.
    bool open(const std::vector<std::string>& args, const std::vector<std::string>& more = {},
              const std::string& program = "xvorax", const std::string& stanzas = "")
    {
        std::string conf = config(more, stanzas);
        // reset() builds the new ConsoleRun before it destroys the old one. A case that opens a
        // second console therefore resets the pointer itself first, so that the two do not overlap
        // on the display and in the directory.
        console.reset(new ConsoleRun(*x, dir));
        // The search order is the recording scripts, then the built programs, then the system
        // directories.
        return console->start(ConsoleUser(),
                              {"VORAX_CONFIG=" + conf, "PATH=" + fakes + ":" + VORAX_BIN_DIR + ":/usr/bin:/bin"}, args,
                              program);
    }
    // The lines the recording commands wrote after the first n.
    std::vector<std::string> records(size_t from = 0)
    {
        std::istringstream in(read_file(dir + "/records"));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        // With from equal to or above the number of lines the result is empty, so begin() plus
        // from stays within the vector. For example, five lines and from 3 give the last two.
        return out.size() > from ? std::vector<std::string>(out.begin() + static_cast<long>(from), out.end())
                                 : std::vector<std::string>();
    }
    // The number of lines so far. A case takes it before an action and passes it to records() or
    // record() afterwards, so that lines of earlier items do not count.
    size_t recorded() { return records().size(); }
    // The first line recorded after the first n ("(none)" when none was).
    std::string record(size_t from)
    {
        std::vector<std::string> r = records(from);
        return r.empty() ? "(none)" : r[0];
    }
    // Runs an item (by its widget's name under the pane) and waits for the
    // n command lines it runs.
    // (Commands of one item run side by side: their lines in name order.)
    std::vector<std::string> item(const std::string& pane, const std::string& widget, size_t n = 1)
    {
        // The mark is taken before the click, since a command may write its line before the hook
        // returns. This helper suits items that run at once. An item that opens a prompt needs the
        // prompt answered before its command can run, so those cases do the steps one by one.
        size_t before = recorded();
        EXPECT_TRUE(console->hook("activate xvorax*" + pane + "*" + widget)) << widget << console->errors();
        // The wait ends as soon as n lines are there. Further lines written by then are returned
        // as well and make an exact comparison fail, while a line that comes later is not noticed
        // here.
        EXPECT_TRUE(wait_for([&] { return recorded() >= before + n; }, 10000, 20))
            << widget << ": " << console->log();
        std::vector<std::string> r = records(before);
        // Sorted before the padding below, so real lines come first and a short result ends in
        // "(none)". The padding also lets callers index up to n - 1 without leaving the vector
        // when a command did not run.
        std::sort(r.begin(), r.end());
        while (r.size() < n) r.push_back("(none)");
        return r;
    }
    int queries(int code)
    {
        // The comparison adds 1 for a matching request and 0 otherwise. The daemon's request list
        // covers the whole case, so callers compare against an earlier count instead of a fixed
        // number.
        int n = 0;
        for (const FakeDaemon::Request& r : cm->requests()) n += r.code == code;
        return n;
    }
    // Milliseconds until the next query of the code.
    long refreshAfter(int code, std::chrono::steady_clock::time_point from, int ms = 12000)
    {
        // The baseline is the count at this call, but the time runs from the caller's earlier
        // point. A refresh that arrived between the two is not seen, so the call has to come
        // before the refresh is due. A timeout gives -1, which fails the callers' lower bounds.
        int before = queries(code);
        if (!wait_for([&] { return queries(code) > before; }, ms, 20)) return -1;
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count());
    }
    bool prompt(const std::string& value)
    {
        // Waits for the popup, fills its field, then presses OK; the first step that fails ends
        // the chain and gives false. An empty value is allowed and leaves the field empty, as the
        // reservation collection does to get a command without a directory.
        return !console->await("prompt_popup.prompt.Text").path.empty() &&
               console->hook("text xvorax.prompt_popup.prompt.Text " + value) &&
               console->hook("activate xvorax.prompt_popup.prompt.OK");
    }

    static XDisplay* x;
    // Empty means the cases can run. Otherwise it is the text that is shown as the skip message.
    static std::string why;
    std::unique_ptr<ConsoleRun> console;
    std::unique_ptr<FakeDaemon> cm;
    // The vectors of jobs, machines and reservations hold the references that TearDown releases.
    // The daemon's callback reads them, so they stay unchanged while a console is open.
    std::vector<Job*> jobs;
    std::vector<KwMachine*> machines;
    std::vector<Reservation*> reservations;
    std::string dir, fakes;
    int endCode = 0;
};

XDisplay* Items::x = nullptr;
std::string Items::why;

// The three step ids in list order, as the scripts record them. The leading blank lets it be
// appended straight to a command or its last option. It has to stay below kOdd, since
// namespace-scope objects in one file are initialised in the order they are written.
const std::string kIds = " [node1.example.org.1.0] [node1.example.org.1.1] [" + kOdd + ".2.0]";

// Selects all three steps and runs the job items one after another. Items with a measured refresh
// come first, because the unmeasured ones after them leave refreshes pending that would disturb a
// measurement.
TEST_F(Items, JobItemsRunTheirCommands)
{
    // Without sorting the lines keep the order in which the daemon sends the jobs, so the line
    // numbers in the select commands are known. The resource turns the confirmation questions off,
    // so an item such as Cancel runs without a dialog in between.
    ASSERT_TRUE(open({"-job_sort", "nosort", "-xrm", "*prompt: False"})) << console->errors();
    ASSERT_TRUE(wait_for([&] { return console->lines("jobs").size() == 3; }, 15000, 50)) << console->log();
    std::vector<std::string> shown = console->lines("jobs");
    // The id column is 24 wide here: node1.example.org.1.0 has 21 characters and gets three
    // blanks, the odd step id has 18 and gets six.
    EXPECT_EQ(shown[0].substr(0, 24), "node1.example.org.1.0   ");
    EXPECT_EQ(shown[2].substr(0, 24), "a;touch${IFS}x.2.0      ");
    ASSERT_TRUE(console->hook("select jobs 1 2 3"));

    // A checkpoint item: the message, then a refresh after 7000 ms.
    auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(console->hook("activate xvorax*job_status*Actions_Checkpoint_Continue"));
    EXPECT_TRUE(console->awaitLog("2512-049 Version 0.1.0 of Vorlane for Linux does not support checkpointing jobs."));
    // The click time was taken before the hook call, so the measured span cannot come out shorter
    // than the console's own delay. The upper bound leaves room for polling and a slow start of
    // the query.
    long after = refreshAfter(31, clicked);
    EXPECT_GE(after, 7000);
    EXPECT_LT(after, 12000);

    // Each refresh is measured while no other one is pending.
    clicked = std::chrono::steady_clock::now();
    // item() returns once the command's line is written, well before the refresh is due, so
    // refreshAfter still sees the query as a new one. Were the refresh immediate, it would fall
    // before the baseline and the wait would end in -1.
    EXPECT_EQ(item("job_status", "Actions_Cancel"), (std::vector<std::string>{"kwcancel" + kIds}));
    after = refreshAfter(31, clicked);
    EXPECT_GE(after, 1000);
    EXPECT_LT(after, 6000);
    EXPECT_EQ(item("job_status", "Actions_Hold"), (std::vector<std::string>{"kwhold" + kIds}));
    EXPECT_EQ(item("job_status", "Actions_Release"), (std::vector<std::string>{"kwhold [-r]" + kIds}));
    EXPECT_EQ(item("job_status", "Admin_Set_SysHold"), (std::vector<std::string>{"kwhold [-s]" + kIds}));
    // One command per step.
    EXPECT_EQ(item("job_status", "Admin_Preempt_Vacate", 3),
              (std::vector<std::string>{"kwpreempt [-m] [vc] [" + kOdd + ".2.0]",
                                        "kwpreempt [-m] [vc] [node1.example.org.1.0]",
                                        "kwpreempt [-m] [vc] [node1.example.org.1.1]"}));
    // Three commands are awaited, but just the first in name order is compared, the one with the
    // odd name.
    EXPECT_EQ(item("job_status", "Admin_Unpreempt", 3)[0], "kwpreempt [-r] [" + kOdd + ".2.0]");
    EXPECT_EQ(item("job_status", "Admin_Favor_Job"), (std::vector<std::string>{"kwfavorjob [-q]" + kIds}));
    EXPECT_EQ(item("job_status", "Admin_End_Favor_Job"), (std::vector<std::string>{"kwfavorjob [-q] [-u]" + kIds}));
    EXPECT_NE(console->log().find("   Job node1.example.org.1.1\n"), std::string::npos);
    EXPECT_EQ(item("job_status", "Actions_Unbind"), (std::vector<std::string>{"kwbind [-r]" + kIds}));
    // Prevent Preempt with two steps and the prompt off: one kwmodify,
    // which refuses more than one.
    ASSERT_TRUE(console->hook("select jobs 1 2"));
    // Unlike Preempt, which runs a command per step, both ids have to stand in a single line.
    // Expecting one record and comparing the whole line checks this.
    EXPECT_EQ(item("job_status", "Admin_NoPreempt"),
              (std::vector<std::string>{"kwmodify [-p] [nopreempt] [node1.example.org.1.0] [node1.example.org.1.1]"}));

    // Priority: a signed value changes it, an unsigned one sets it.
    size_t before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*job_status*Actions_Priority"));
    ASSERT_TRUE(prompt("+5"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20));
    EXPECT_EQ(record(before), "kwprio [+5] [node1.example.org.1.0] [node1.example.org.1.1]");
    before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*job_status*Actions_Priority"));
    ASSERT_TRUE(prompt("50"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20));
    EXPECT_EQ(record(before), "kwprio [-p] [50] [node1.example.org.1.0] [node1.example.org.1.1]");

    // Favour users: each typed user a word of its own.
    before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*job_status*Admin_Favor_User"));
    // The blank separates two users here, whereas the machine prompts below keep a typed blank
    // inside one word.
    ASSERT_TRUE(prompt("ann bob"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20));
    EXPECT_EQ(record(before), "kwfavoruser [-q] [ann] [bob]");

    // Bind: the reservations in state 4 (cancelled) or 5 (complete) are
    // not offered; a typed one of them is refused.
    ASSERT_TRUE(console->hook("activate xvorax*job_status*Actions_Bind"));
    ASSERT_FALSE(console->await("Res_ID_selection_popup.Res_ID_selection.Text").path.empty());
    // This id is in the daemon's answer, but with state 4. The refusal therefore comes from the
    // state of a reservation that exists and not from an unknown id.
    ASSERT_TRUE(console->hook("text xvorax.Res_ID_selection_popup.Res_ID_selection.Text res.example.org.5.r"));
    ASSERT_TRUE(console->hook("activate xvorax.Res_ID_selection_popup.Res_ID_selection.OK")) << console->errors();
    EXPECT_TRUE(console->awaitLog("2539-122 The value entered does not match an existing reservation ID."))
        << console->log();
    // Res.example.org.1.r has state 0 and is accepted. The dialog is opened anew, since the
    // refused OK ended the first attempt.
    before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*job_status*Actions_Bind"));
    ASSERT_TRUE(console->hook("text xvorax.Res_ID_selection_popup.Res_ID_selection.Text res.example.org.1.r"));
    ASSERT_TRUE(console->hook("activate xvorax.Res_ID_selection_popup.Res_ID_selection.OK"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20)) << console->log();
    EXPECT_EQ(record(before), "kwbind [-R] [res.example.org.1.r] [node1.example.org.1.0] [node1.example.org.1.1]");

    // The reservation tool: the Java runtime found on PATH, its line.
    before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*job_status*File_Reservations"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20));
    EXPECT_EQ(record(before), "java [kwres.KWRes] [0]");
    struct stat st;
    // A touch run from the case's directory would leave a file named x there, so stat has to fail.
    // The check stands at the end, after the items above have had their chance to run a command
    // with the odd name in it.
    EXPECT_NE(stat((dir + "/x").c_str(), &st), 0) << "a name with shell characters ran a command";
}

// The machine counterpart of the job case, with both machines selected. Daemon controls run one
// command per machine, while the collections name both machines in one command, so the number of
// lines to wait for differs from item to item.
TEST_F(Items, MachineItemsRunTheirCommands)
{
    ASSERT_TRUE(open({"-xrm", "*prompt: False"})) << console->errors();
    ASSERT_TRUE(wait_for([&] { return console->lines("machines").size() == 2; }, 15000, 50)) << console->log();
    ASSERT_TRUE(console->hook("select machines 1 2"));
    // The count of machine queries before the first control. It is used further down to wait until
    // the refreshes of all four controls have arrived.
    const int listed = queries(32);
    // The list is in name order: the odd name, then m1.
    auto clicked = std::chrono::steady_clock::now();
    EXPECT_EQ(item("machine_status", "Admin_Drain_Schedd", 2),
              (std::vector<std::string>{"kwctl [-h] [" + kOdd + "] [drain] [schedd]", "kwctl [-h] [m1] [drain] [schedd]"}));
    long after = refreshAfter(32, clicked);
    EXPECT_GE(after, 5000);
    EXPECT_LT(after, 10000);
    // The result is sorted, so index 1 is the line for m1 and index 0 the one for the odd name.
    EXPECT_EQ(item("machine_status", "Admin_Resume_Startd", 2)[1], "kwctl [-h] [m1] [resume] [startd]");
    // Start: a remote master through kwctl, never a host-trust shell.
    EXPECT_EQ(item("machine_status", "Admin_Start", 2)[1], "kwctl [-h] [m1] [start]");

    size_t before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*machine_status*Admin_Capture"));
    ASSERT_TRUE(prompt("ev 1"));
    ASSERT_TRUE(wait_for([&] { return recorded() >= before + 2; }, 10000, 20));
    std::vector<std::string> captured = records(before);
    std::sort(captured.begin(), captured.end());
    EXPECT_EQ(captured[1], "kwctl [-h] [m1] [capture] [ev 1]");
    // Each daemon control refreshes the list once, 5000 ms after it.
    ASSERT_TRUE(wait_for([&] { return queries(32) >= listed + 4; }, 20000, 20));

    before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*machine_status*Admin_Collect"));
    ASSERT_TRUE(prompt("/tmp/h d"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20));
    EXPECT_EQ(record(before), "kwacctmrg [-h] [" + kOdd + "] [m1] [-d] [/tmp/h d]");
    before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*machine_status*Admin_CollectRes"));
    // An empty answer drops the -d option altogether; it does not pass an empty word.
    ASSERT_TRUE(prompt(""));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20));
    EXPECT_EQ(record(before), "kwacctmrg [-R] [-h] [" + kOdd + "] [m1]");

    // The fair-share history.
    before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*machine_status*Admin_FairShare_Save"));
    ASSERT_TRUE(prompt("/tmp/fs dir"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20));
    EXPECT_EQ(record(before), "kwfs [-s] [/tmp/fs dir]");
    EXPECT_EQ(item("machine_status", "Admin_FairShare_Reset"), (std::vector<std::string>{"kwfs [-r]"}));

    // Start All asks whatever the prompt says.
    before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*machine_status*Admin_StartAll"));
    // The question appears although the case turned prompts off by resource. The command is
    // awaited after the OK, so it cannot have been run by the click on the menu item alone.
    ASSERT_FALSE(console->await("verify_popup.verify.OK").path.empty());
    ASSERT_TRUE(console->hook("activate xvorax.verify_popup.verify.OK"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20));
    EXPECT_EQ(record(before), "kwctl [-g] [start]");

    // Move Spool: one machine only, then the question.
    EXPECT_TRUE(console->hook("activate xvorax*machine_status*Admin_MoveSpool"));
    EXPECT_TRUE(console->awaitLog("Multiple schedd hosts cannot be selected in the Machines window"));
    ASSERT_TRUE(console->hook("select machines 2"));
    before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*machine_status*Admin_MoveSpool"));
    ASSERT_TRUE(prompt("/var/spool/x y"));
    ASSERT_FALSE(console->await("verify_popup.verify.OK").path.empty());
    ASSERT_TRUE(console->hook("activate xvorax.verify_popup.verify.OK"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20));
    EXPECT_EQ(record(before), "kwmovespool [-h] [m1] [-d] [/var/spool/x y]");

    // reConfig with nothing selected: no question, no command; the
    // configuration is read again and the list refreshed.
    ASSERT_TRUE(console->hook("select machines"));
    before = recorded();
    clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(console->hook("activate xvorax*machine_status*Admin_reConfig"));
    after = refreshAfter(32, clicked);
    EXPECT_GE(after, 5000);
    // Checked after the refresh, at least 5000 ms past the click, so a command started by the item
    // would have had time to write its line.
    EXPECT_EQ(recorded(), before);
    struct stat st;
    EXPECT_NE(stat((dir + "/x").c_str(), &st), 0) << "a name with shell characters ran a command";
}

// Two consoles run in turn: the first on the local cluster to move jobs to another one, the second
// attached by name to see the cluster option in the job commands. Both use the same cluster
// stanzas and the same records file, so the second run counts from the lines the first one left.
TEST_F(Items, MovingJobsAndTheClusterOption)
{
    // A local cluster among three: Move offers the others, each job moves
    // by a command of its own, the cluster one word. Attached to another
    // cluster, the job commands carry the cluster option.
    const std::string odd = "w;touch${IFS}x";
    const std::string clusters =
        "east: type = cluster\n    local = true\nwest: type = cluster\n" + odd + ": type = cluster\n";
    ASSERT_TRUE(open({"-job_sort", "nosort", "-xrm", "*prompt: False"}, {}, "xvorax", clusters)) << console->errors();
    ASSERT_TRUE(wait_for([&] { return console->lines("jobs").size() == 3; }, 15000, 50)) << console->log();
    // A step of each job (the command goes per selected line, with the
    // line's job).
    ASSERT_TRUE(console->hook("select jobs 1 3"));
    ASSERT_TRUE(console->hook("activate xvorax*job_status*Admin_MoveJob")) << console->errors();
    ASSERT_FALSE(console->await("cluster_select_popup.cluster_select.Text").path.empty()) << console->log();
    std::vector<std::string> offered = console->lines("xvorax*cluster_select*ItemsList");
    // Sorted because the order of the offered names is not part of the check. The odd name comes
    // first: both begin with "w", and a semicolon sorts before the "e" of west.
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<std::string>{odd, "west"})) << "the local cluster is not offered";
    size_t before = recorded();
    ASSERT_TRUE(console->hook("text xvorax.cluster_select_popup.cluster_select.Text " + odd));
    ASSERT_TRUE(console->hook("activate xvorax.cluster_select_popup.cluster_select.OK"));
    ASSERT_TRUE(wait_for([&] { return recorded() >= before + 2; }, 10000, 20)) << console->log();
    std::vector<std::string> moved = records(before);
    std::sort(moved.begin(), moved.end());
    // The job of the second command ends in .2, not .2.0, because a job moves as a whole.
    EXPECT_EQ(moved, (std::vector<std::string>{"kwmovejob [-C] [" + odd + "] [-j] [" + kOdd + ".2]",
                                               "kwmovejob [-C] [" + odd + "] [-j] [node1.example.org.1]"}));
    struct stat st;
    EXPECT_NE(stat((dir + "/x").c_str(), &st), 0) << "a name with shell characters ran a command";

    // Attached to a cluster by name (its own here: the queries of another
    // cluster would travel the road between clusters, which this fixture
    // has not), the job commands carry the cluster option.
    console.reset();
    ASSERT_TRUE(open({"-job_sort", "nosort", "-xrm", "*prompt: False", "-XCluster", "east"}, {}, "xvorax", clusters))
        << console->errors();
    ASSERT_TRUE(wait_for([&] { return console->lines("jobs").size() == 3; }, 15000, 50)) << console->log();
    // The Move item is still there but greyed out, as this console was attached with -XCluster.
    // The name given is that of the local cluster, so it is the attachment that matters and not
    // which cluster it is.
    EXPECT_EQ(console->find("Admin_MoveJob", "job_status").sensitive, 0) << "moving is for the local cluster";
    ASSERT_TRUE(console->hook("select jobs 1 3"));
    EXPECT_EQ(item("job_status", "Actions_Cancel"),
              (std::vector<std::string>{"kwcancel [-X] [east] [node1.example.org.1.0] [" + kOdd + ".2.0]"}));
    EXPECT_EQ(item("job_status", "Admin_Preempt_Vacate", 2),
              (std::vector<std::string>{"kwpreempt [-m] [vc] [-X] [east] [" + kOdd + ".2.0]",
                                        "kwpreempt [-m] [vc] [-X] [east] [node1.example.org.1.0]"}));
}

// Covers items that ask for a value, items whose output goes into a popup, and the fair-share
// window. The recording scripts print nothing, so the popup items end in the console's message for
// failed output after the command line has been recorded.
TEST_F(Items, InformationModificationAndFairShareItems)
{
    // Attached to a cluster by name (its own: the queries of another
    // cluster travel the road between clusters, which this fixture has
    // not), the modifications and the job and machine details carry the
    // cluster option, the machine commands with "-h" before the machines.
    const std::string clusters = "east: type = cluster\n    local = true\nwest: type = cluster\n";
    ASSERT_TRUE(open({"-job_sort", "nosort", "-xrm", "*prompt: False", "-XCluster", "east"}, {}, "xvorax", clusters))
        << console->errors();
    ASSERT_TRUE(wait_for([&] { return console->lines("jobs").size() == 3; }, 15000, 50)) << console->log();
    ASSERT_TRUE(console->hook("select jobs 1 2 3"));
    // In sorted order, not list order, because the recorded lines are sorted before they are
    // compared. The brackets are included, so each entry is a recorded word.
    const std::vector<std::string> ids = {"[" + kOdd + ".2.0]", "[node1.example.org.1.0]", "[node1.example.org.1.1]"};
    // Builds the expected lines: each("kwfoo [-X]") gives three lines, with the odd id first. The
    // heads are identical, so the order of the ids is the order of the whole lines.
    auto each = [&](const std::string& head) {
        std::vector<std::string> v;
        for (const std::string& id : ids) v.push_back(head + " " + id);
        return v;
    };
    // One kwmodify per step, the value one word.
    auto modify = [&](const std::string& widget, const std::string& value) {
        // Does what item() does, with the prompt answered between click and wait. It returns the
        // lines found even when a step failed; the comparison with three expected lines then fails
        // too.
        size_t before = recorded();
        EXPECT_TRUE(console->hook("activate xvorax*job_status*" + widget));
        EXPECT_TRUE(prompt(value)) << widget;
        EXPECT_TRUE(wait_for([&] { return recorded() >= before + 3; }, 10000, 20)) << console->log();
        std::vector<std::string> r = records(before);
        std::sort(r.begin(), r.end());
        return r;
    };
    EXPECT_EQ(modify("Actions_Modify_ConsCpus", "4"), each("kwmodify [-c] [4] [-X] [east]"));
    EXPECT_EQ(modify("Actions_Modify_Account", "a;b c"), each("kwmodify [-a] [a;b c] [-X] [east]"));
    EXPECT_EQ(modify("Admin_ExtendWall", "+30"), each("kwmodify [-W] [+30] [-X] [east]"));
    EXPECT_EQ(modify("Admin_ModifyQSysprio", "-2"), each("kwmodify [-s] [-2] [-X] [east]"));

    // The job popups: one command for the selection.
    const std::string all = " " + ids[1] + " " + ids[2] + " " + ids[0];
    // The cluster option follows the ids here, while kwmodify has it before the id. The two kwq
    // lines after this one carry no cluster option.
    EXPECT_EQ(item("job_status", "Actions_Details"), (std::vector<std::string>{"kwq [-l]" + all + " [-X] [east]"}));
    EXPECT_TRUE(console->awaitLog("2539-010 Could not get details for selected jobs.")) << "no output: the failure";
    EXPECT_EQ(item("job_status", "Actions_ExDetails"), (std::vector<std::string>{"kwq [-x] [-l]" + all}));
    EXPECT_EQ(item("job_status", "Actions_Status"), (std::vector<std::string>{"kwq [-s]" + all}));
    // Resource Use on a host: one command per step.
    ASSERT_TRUE(console->hook("activate xvorax*job_status*Actions_ResUse"));
    ASSERT_FALSE(console->await("mach_selection_popup.mach_selection.Text").path.empty()) << console->log();
    size_t before = recorded();
    // The host is typed into the chooser and added behind each step's id, so three steps give
    // three kwq lines that differ in the id alone.
    ASSERT_TRUE(console->hook("text xvorax.mach_selection_popup.mach_selection.Text m1"));
    ASSERT_TRUE(console->hook("activate xvorax.mach_selection_popup.mach_selection.OK"));
    ASSERT_TRUE(wait_for([&] { return recorded() >= before + 3; }, 10000, 20)) << console->log();
    std::vector<std::string> used = records(before);
    std::sort(used.begin(), used.end());
    std::vector<std::string> want;
    for (const std::string& id : ids) want.push_back("kwq [-w] " + id + " [-h] [m1]");
    EXPECT_EQ(used, want);

    // The machine popups.
    ASSERT_TRUE(wait_for([&] { return console->lines("machines").size() == 2; }, 15000, 50));
    ASSERT_TRUE(console->hook("select machines 1 2"));
    EXPECT_EQ(item("machine_status", "Actions_Details", 2),
              (std::vector<std::string>{"kwstatus [-l] [-X] [east] [-h] [" + kOdd + "]",
                                        "kwstatus [-l] [-X] [east] [-h] [m1]"}));
    // One command names both machines, unlike Details above, which runs one per machine. Hence the
    // default of a single line to wait for.
    EXPECT_EQ(item("machine_status", "Actions_Adapter_Details"),
              (std::vector<std::string>{"kwstatus [-a] [-X] [east] [-h] [" + kOdd + "] [m1]"}));
    EXPECT_EQ(item("machine_status", "Actions_Cluster_Status"), (std::vector<std::string>{"kwstatus [-X] [all]"}));
    EXPECT_EQ(item("machine_status", "Admin_Version", 2),
              (std::vector<std::string>{"kwctl [-h] [" + kOdd + "] [version]", "kwctl [-h] [m1] [version]"}));

    // Fair share by users and groups, each name a word; with neither, the
    // whole listing.
    ASSERT_TRUE(console->hook("activate xvorax*machine_status*Admin_FairShare_Show_ShowUG"));
    ASSERT_FALSE(console->await("fssform.users.form.input").path.empty()) << console->log();
    console->shot("items-fair-share-window");
    // A blank separates names, so two users become two words, while the semicolon in the group
    // name does not split it.
    ASSERT_TRUE(console->hook("text xvorax*fss*users*input ann bob"));
    ASSERT_TRUE(console->hook("text xvorax*fss*groups*input g;1"));
    before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*fss*Ok"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20)) << console->log();
    EXPECT_EQ(record(before), "kwfs [-u] [ann] [bob] [-g] [g;1]");
    EXPECT_TRUE(console->awaitLog("2539-119 Cannot get the Fair Share information."));
    ASSERT_TRUE(console->hook("activate xvorax*machine_status*Admin_FairShare_Show_ShowUG"));
    // Both fields are emptied explicitly, so the result does not depend on whether the window
    // keeps the text of its last use. The command is then recorded as its bare name, without a
    // bracketed word.
    ASSERT_TRUE(console->hook("text xvorax*fss*users*input "));
    ASSERT_TRUE(console->hook("text xvorax*fss*groups*input "));
    before = recorded();
    ASSERT_TRUE(console->hook("activate xvorax*fss*Ok"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20)) << console->log();
    EXPECT_EQ(record(before), "kwfs");
    struct stat st;
    EXPECT_NE(stat((dir + "/x").c_str(), &st), 0) << "a name with shell characters ran a command";
}

// The report window is a widget tree of its own: its paths start with reporter and not with
// xvorax, so searches and hook commands name it.
TEST_F(Items, TheReportWindow)
{
    ASSERT_TRUE(open({"-xrm", "*prompt: False"})) << console->errors();
    ASSERT_TRUE(console->hook("activate xvorax*machine_status*Admin_Report"));
    ASSERT_FALSE(console->await("action_area.OK", "reporter").path.empty()) << console->log();
    // The type chooser: a word that is no report type is refused and the
    // field kept; a chosen one replaces the field's text.
    // The option fields in their order: the seventh is the Type.
    std::vector<Place> inputs;
    // The option inputs have no distinguishing names, so they are told apart by their position in
    // the widget map. The count is asserted before index 6 is used, and a field added to or taken
    // from the form fails there instead of silently shifting the Type field.
    for (const Place& p : console->map())
        if (p.path.find("options_form") != std::string::npos && p.ends_with(".input")) inputs.push_back(p);
    ASSERT_EQ(inputs.size(), 8u);
    // The window number addresses one particular input where a widget path would match several.
    const std::string field = "#" + std::to_string(inputs[6].window);
    // A known text is put in first, so that the check after the refused choice can tell a kept
    // field from a cleared one.
    ASSERT_TRUE(console->hook("text " + field + " resource"));
    ASSERT_TRUE(console->hook("activate reporter*options_form*Choices"));
    ASSERT_FALSE(console->await("report_type_popup.report_type.Text").path.empty()) << console->log();
    ASSERT_TRUE(console->hook("text reporter.report_type_popup.report_type.Text bogus"));
    ASSERT_TRUE(console->hook("activate reporter.report_type_popup.report_type.OK"));
    EXPECT_FALSE(console->await("error.OK").path.empty()) << "no 2539-007 box";
    EXPECT_EQ(console->block("value reporter*error*Message"),
              (std::vector<std::string>{"2539-007 Not a valid selection.  Field is not set."}));
    EXPECT_EQ(console->block("value " + field), (std::vector<std::string>{"resource"}));
    ASSERT_TRUE(console->hook("activate reporter*options_form*Choices"));
    ASSERT_FALSE(console->await("report_type_popup.report_type.Text").path.empty());
    ASSERT_TRUE(console->hook("text reporter.report_type_popup.report_type.Text throughput"));
    ASSERT_TRUE(console->hook("activate reporter.report_type_popup.report_type.OK"));
    EXPECT_TRUE(wait_for([&] { return console->block("value " + field) == std::vector<std::string>{"throughput"}; },
                         10000, 50));
    // OK: one kwsummary line, each value a word of its own, the window
    // closed.
    size_t before = recorded();
    ASSERT_TRUE(console->hook("activate reporter*action_area.OK"));
    ASSERT_TRUE(wait_for([&] { return recorded() > before; }, 10000, 20)) << console->log();
    // The fields left empty add no words to the command; the type is its single option.
    EXPECT_EQ(record(before), "kwsummary [-r] [throughput]");
    EXPECT_TRUE(wait_for([&] { return console->find("action_area.OK", "reporter").path.empty(); }, 10000, 50));
}

// Starts with several clusters configured, so the launch dialogue appears by itself. After the
// launches are checked, the same console opens its job sort window, whose toggles reflect the two
// sort options given at the start.
TEST_F(Items, TheSortAndLaunchWindows)
{
    // Three remote clusters and the local one; the main window at 10,20.
    const std::string odd = "w;touch${IFS}x";
    const std::string clusters = "east: type = cluster\n    local = true\nwest: type = cluster\n" + odd +
                                 ": type = cluster\nnorth: type = cluster\n";
    // The geometry is given explicitly because the places of the launched consoles are worked out
    // from it, and the sort keys because they are both passed on and shown in the sort window.
    ASSERT_TRUE(open({"-job_sort", "priority", "-job_sort_2nd", "nosort", "-xrm", "*prompt: False", "-geometry",
                      "740x800+10+20"},
                     {}, "xvorax", clusters))
        << console->errors();
    // The launch dialogue: a ticked toggle for each other cluster, none
    // for the local one.
    ASSERT_FALSE(console->await("launch.pane.action_area.Start").path.empty()) << console->log();
    for (const std::string& name : {std::string("west"), odd, std::string("north")})
        EXPECT_EQ(console->block("state xvorax*launch*launch_box." + name), (std::vector<std::string>{"on"})) << name;
    // Looked up without waiting: the dialogue and its other toggles have been found already, so an
    // absent toggle means it is not offered and not that it is still to come.
    EXPECT_TRUE(console->find("launch_box.east").path.empty()) << "the local cluster is offered";
    console->shot("items-launch-dialog");
    size_t before = recorded();
    ASSERT_TRUE(console->click("launch.pane.action_area.Start"));
    ASSERT_TRUE(wait_for([&] { return recorded() >= before + 3; }, 10000, 20)) << console->log();
    std::vector<std::string> started = records(before);
    std::sort(started.begin(), started.end());
    // This console's own arguments as the script records them. "*prompt: False" is one bracketed
    // word, which shows that an argument with a blank is passed on whole.
    const std::string args = " [-job_sort] [priority] [-job_sort_2nd] [nosort] [-xrm] [*prompt: False] [-geometry] "
                             "[740x800+10+20]";
    // Each console, in the order of the configured clusters (as the
    // launch lines say): its cluster, this console's arguments each whole
    // (the harness's first), then its place, 100 right and 25 down each.
    std::vector<std::pair<size_t, std::string>> order;
    const std::string log = console->log();
    for (const std::string& name : {std::string("west"), odd, std::string("north")}) {
        // The position of the launch line in the log stands for the launch order. Sorting the
        // pairs by position puts the names in that order, which decides the place each console
        // should get.
        size_t at = log.find("Launching xvorax for cluster " + name + ".");
        EXPECT_NE(at, std::string::npos) << name << log;
        order.emplace_back(at, name);
    }
    std::sort(order.begin(), order.end());
    // From the main window at 10,20: across 110, 210 and 310, each 100 further right; down 21, 46
    // and 71, each 25 lower than the one before.
    const char* places[] = {"+110+21", "+210+46", "+310+71"};
    ASSERT_EQ(started.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        // Head and tail are compared separately, so words between them do not matter. The first
        // geometry is the harness's, the last one the place worked out for the launched console.
        const std::string head = "xvorax [-X] [" + order[i].second + "] [-geometry] [740x800+0+0] ";
        const std::string tail = args + " [-geometry] [740x800" + places[i] + "]";
        auto line = std::find_if(started.begin(), started.end(),
                                 [&](const std::string& s) { return s.compare(0, head.size(), head) == 0; });
        ASSERT_NE(line, started.end()) << head << "\n" << started.size();
        EXPECT_GE(line->size(), tail.size());
        // The smaller of the two sizes keeps the unsigned subtraction from wrapping. A line
        // shorter than the tail is compared from its start and fails as a mismatch instead of
        // throwing.
        EXPECT_EQ(line->substr(line->size() - std::min(line->size(), tail.size())), tail);
    }
    EXPECT_TRUE(console->awaitLog("Launching xvorax for cluster north."));
    struct stat st;
    EXPECT_NE(stat((dir + "/x").c_str(), &st), 0) << "a cluster name with shell characters ran a command";

    // The job sort window shows the resources' keys.
    ASSERT_TRUE(console->hook("activate xvorax*job_status*Sort_Set"));
    ASSERT_FALSE(console->await("primary.input.by_Priority", "jobsort").path.empty())
        << console->log() << console->errors();
    const std::string box = "xvorax*jobsort*";
    // Both the chosen and an unchosen toggle are read in each group, so a window that showed all
    // toggles on or off would fail. The two groups mirror each other: priority first, no second
    // key.
    EXPECT_EQ(console->block("state " + box + "primary*by_Priority"), (std::vector<std::string>{"on"}));
    EXPECT_EQ(console->block("state " + box + "primary*NoSort"), (std::vector<std::string>{"off"}));
    EXPECT_EQ(console->block("state " + box + "secondary*NoSort"), (std::vector<std::string>{"on"}));
    EXPECT_EQ(console->block("state " + box + "secondary*by_Priority"), (std::vector<std::string>{"off"}));
    console->shot("items-job-sort-window");
}

TEST_F(Items, UnderBravisTheAdministratorMarkSwitchesTheAdminMenus)
{
    // Under BRAVIS the central manager's mark decides the Admin cascades.
    endCode = 0;
    // endCode is 0 before the console starts, so the first replies already lack the administrator
    // mark.
    ASSERT_TRUE(open({"-xrm", "*prompt: False", "-job_sort", "nosort"},
                     {"SECURITY_MECHANISM = BRAVIS", "SEC_ADMIN_GROUP = admins", "SEC_SERVICES_GROUP = services"}))
        << console->errors();
    ASSERT_TRUE(wait_for([&] { return queries(32) > 0; }, 10000, 20)) << console->errors() << console->log();
    // Polled, because the daemon counts a query when it arrives, while the console changes its
    // menus after it has handled the reply.
    EXPECT_TRUE(wait_for([&] { return console->find("menubar.Admin", "job_status").sensitive == 0; }, 10000, 50));
    EXPECT_EQ(console->find("menubar.Admin", "machine_status").sensitive, 0);
    endCode = 1;
    // Refreshing the machine list alone is enough to enable the Admin menu in the job window as
    // well; the change of endCode takes effect with this reply.
    ASSERT_TRUE(console->hook("activate xvorax*machine_status*Refresh_Machines"));
    EXPECT_TRUE(wait_for([&] { return console->find("menubar.Admin", "job_status").sensitive == 1; }, 10000, 50));
    EXPECT_EQ(console->find("menubar.Admin", "machine_status").sensitive, 1);
    console->shot("items-bravis-admin");
    console.reset();
}

// The builder's dialogs filled as a user fills them: the requirement and
// preference fields (a feature and a pool from their choosers), the
// consumable resources (a refused amount first), a limit and the script;
// Save writes exactly the job of those fields, and restoring the file and
// saving it again writes the same bytes.
TEST_F(Items, TheBuilderDialogsMakeTheSavedFile)
{
    // These lines decide what the dialogs offer: two fields for consumable resources and one for
    // the floating resource, two features for the feature chooser and one pool for the pool
    // chooser.
    ASSERT_TRUE(open({"-xrm", "*prompt: False"},
                     {"SCHEDULE_BY_RESOURCES = ConsumableCpus ConsumableMemory", "FLOATING_RESOURCES = Licenses(4)"},
                     "xvorax", "f1: type = feature\nf2: type = feature\n2: type = pool\n"))
        << console->errors();
    ConsoleRun& con = *console;
    // The input beside a label of a window of the builder ("#<window>").
    auto input_place = [&](const std::string& window, const std::string& label) {
        // Finds an input by the label next to it. The dot put before the path lets the window name
        // match as a whole component even at the start. Rows share one parent path, so the input
        // is picked by height: a label at y 100 with height 20 has its middle at 110, and an input
        // from 96 to 124 covers it. Without a match the returned place has an empty path.
        std::vector<Place> all = con.map();
        Place l;
        for (const Place& p : all)
            if (("." + p.path).find("." + window + ".") != std::string::npos && p.ends_with("." + label)) l = p;
        if (l.path.empty()) return Place();
        const std::string input = l.path.substr(0, l.path.rfind('.')) + ".input";
        for (const Place& p : all)
            if (p.path == input && p.y <= l.y + l.h / 2 && p.y + p.h >= l.y + l.h / 2) return p;
        return Place();
    };
    auto input_in = [&](const std::string& window, const std::string& label) {
        Place p = input_place(window, label);
        return p.path.empty() ? std::string() : "#" + std::to_string(p.window);
    };
    auto set = [&](const std::string& window, const std::string& label, const std::string& value) {
        // An empty address means the label or its input was not found; stopping here keeps the
        // text command from being sent without a target.
        const std::string at = input_in(window, label);
        return !at.empty() && con.hook("text " + at + " " + value);
    };
    auto value = [&](const std::string& at) {
        std::vector<std::string> v = con.block("value " + at);
        return v.empty() ? std::string() : v[0];
    };
    // Keystrokes into an input: the pointer over it (the focus follows the
    // pointer) and its window given the keyboard.
    auto keys = [&](const std::string& window, const std::string& label, const std::string& text) {
        // Unlike set(), which puts the text in through the hook, this sends real key events, so
        // the field's own filtering of typed characters takes part. The text is placed in single
        // quotes and must not contain one.
        Place p = input_place(window, label);
        return !p.path.empty() && con.pointTo(p.x + p.w / 2, p.y + p.h / 2) &&
               con.xdotool("windowfocus --sync " + std::to_string(p.window)) &&
               con.xdotool("type --delay 30 '" + text + "'");
    };
    auto press = [&](const std::string& name, const std::string& within) {
        // Waits for the widget and activates it by its window number, so a name that occurs in
        // several windows is settled by the within argument.
        Place p = con.await(name, within);
        return !p.path.empty() && con.hook("activate #" + std::to_string(p.window));
    };

    ASSERT_TRUE(con.menu("job_status", "File", {"File_Build_Job"}));
    ASSERT_FALSE(con.await("action_area.Submit", "builder").path.empty()) << con.log();
    ASSERT_TRUE(set("builder", "Executable", "/bin/sleep"));
    ASSERT_TRUE(set("builder", "Arguments", "30"));
    ASSERT_TRUE(set("builder", "NotifyUser", "someone@example.org"));

    // Requirements: typed terms, a feature and a pool from the choosers.
    ASSERT_TRUE(con.click("Requirements", "builder.pane"));
    ASSERT_FALSE(con.await("Req_Feature_Choice", "requirements").path.empty()) << con.log();
    EXPECT_EQ(value("#" + std::to_string(con.find("Req_Pool_Choice", "requirements").window)), "Choices");
    ASSERT_TRUE(set("requirements", "Architecture", "x86_64"));
    const std::string memory = input_in("requirements", "Memory");
    ASSERT_TRUE(keys("requirements", "Memory", "512"));
    EXPECT_TRUE(wait_for([&] { return value(memory) == "512"; }, 10000, 50)) << value(memory);
    ASSERT_TRUE(press("Req_Feature_Choice", "requirements"));
    Place list = con.await("ItemsList", "features");
    ASSERT_FALSE(list.path.empty()) << con.log();
    EXPECT_EQ(con.lines(list.path), (std::vector<std::string>{"f1", "f2"}));
    ASSERT_TRUE(con.hook("text #" + std::to_string(con.find("features.Text").window) + " f2"));
    ASSERT_TRUE(con.click("features.OK"));
    // The field is looked up afresh at each poll and the choice arrives there after the chooser's
    // OK, hence the wait.
    EXPECT_TRUE(wait_for([&] { return value(input_in("requirements", "Features")) == "f2"; }, 10000, 50));
    // A pool that is no item of the list is refused (over the dialog: the
    // chooser is gone once popped down).
    ASSERT_TRUE(press("Req_Pool_Choice", "requirements"));
    list = con.await("ItemsList", "pools");
    ASSERT_FALSE(list.path.empty()) << con.log();
    EXPECT_EQ(con.lines(list.path), (std::vector<std::string>{"2"}));
    ASSERT_TRUE(con.hook("text #" + std::to_string(con.find("pools.Text").window) + " p9"));
    ASSERT_TRUE(con.click("pools.OK"));
    Place box = con.await("error.Message", "requirements");
    ASSERT_FALSE(box.path.empty()) << con.log();
    EXPECT_EQ(value(box.path), "2539-007 Not a valid selection.  Field is not set.");
    // The box is closed and its disappearance awaited before the chooser is opened again. The
    // empty field in between shows that the refused pool left no trace in the dialog.
    ASSERT_TRUE(con.click("error.OK", "requirements"));
    ASSERT_TRUE(wait_for([&] { return con.find("error.Message", "requirements").path.empty(); }, 10000, 50));
    EXPECT_EQ(value(input_in("requirements", "Pool")), "");
    ASSERT_TRUE(press("Req_Pool_Choice", "requirements"));
    ASSERT_FALSE(con.await("ItemsList", "pools").path.empty()) << con.log();
    ASSERT_TRUE(con.hook("text #" + std::to_string(con.find("pools.Text").window) + " 2"));
    ASSERT_TRUE(con.click("pools.OK"));
    EXPECT_TRUE(wait_for([&] { return value(input_in("requirements", "Pool")) == "2"; }, 10000, 50));
    con.shot("builder-requirements");

    // Preferences: one term.
    ASSERT_TRUE(con.click("Preferences", "builder.pane"));
    ASSERT_FALSE(con.await("Prf_Feature_Choice", "preferences").path.empty()) << con.log();
    ASSERT_TRUE(set("preferences", "OpSys", "Linux"));

    // Resources: a field per resource, the floating one marked; memory
    // takes its unit, the others digits only.
    ASSERT_TRUE(press("Resources", "builder.pane"));
    ASSERT_FALSE(con.await("resources.pane.action_area.Save").path.empty()) << con.log();
    EXPECT_FALSE(con.find(".Licenses*", "resources").path.empty());
    const std::string cpus = input_in("resources", "ConsumableCpus"), mem = input_in("resources", "ConsumableMemory");
    ASSERT_FALSE(cpus.empty());
    ASSERT_FALSE(mem.empty());
    ASSERT_TRUE(con.hook("text " + cpus + " 2"));
    // Put in through the hook, so the zero amount reaches the check made on Save. The dialog stays
    // open after the refusal, and the same fields are filled again below.
    ASSERT_TRUE(con.hook("text " + mem + " 0 mb"));
    ASSERT_TRUE(press("resources.pane.action_area.Save", ""));
    box = con.await("error.Message", "resources");
    ASSERT_FALSE(box.path.empty()) << con.log();
    EXPECT_EQ(value(box.path), "2539-186 The resource requirement ConsumableMemory must have a value greater than zero.");
    ASSERT_TRUE(con.click("error.OK", "resources"));
    // Emptied first, since typed keys are added to the text already in the field.
    ASSERT_TRUE(con.hook("text " + mem + " "));
    ASSERT_TRUE(keys("resources", "ConsumableMemory", "512 mb"));
    EXPECT_TRUE(wait_for([&] { return value(mem) == "512 mb"; }, 10000, 50)) << value(mem);
    // The other fields take digits only.
    ASSERT_TRUE(con.hook("text " + cpus + " "));
    // The x is dropped and the 2 kept, which shows the filter works per character and does not
    // reject the whole input. The field ends with the same amount it was given at first.
    ASSERT_TRUE(keys("resources", "ConsumableCpus", "x2"));
    EXPECT_TRUE(wait_for([&] { return value(cpus) == "2"; }, 10000, 50)) << value(cpus);
    ASSERT_TRUE(con.hook("text " + input_in("resources", "Licenses*") + " 1"));
    con.shot("builder-resources");
    ASSERT_TRUE(press("resources.pane.action_area.Save", ""));
    EXPECT_TRUE(wait_for([&] { return con.find("resources.pane.action_area.Save").path.empty(); }, 10000, 50));

    // A limit and the script.
    ASSERT_TRUE(press("Limits", "builder.pane"));
    ASSERT_FALSE(con.await("limits.pane.action_area.Close").path.empty()) << con.log();
    ASSERT_TRUE(set("limits", "wall_clock_limit", "00:10:00"));
    ASSERT_TRUE(con.menu("builder", "Tools", {"Tools_Script"}));
    Place text = con.await("script.pane.work_area.text_wSW.text_w");
    // Falls back to the short name within the script window when the full path is not found.
    if (text.path.empty()) text = con.await("text_w", "script");
    ASSERT_FALSE(text.path.empty()) << con.log();
    ASSERT_TRUE(con.hook("text #" + std::to_string(text.window) + " echo done"));
    con.shot("builder-script");
    // One offset serves both waits, since the two messages differ: the first OK creates the
    // script, the second, with a script already there, reports a change.
    size_t logged = con.log().size();
    ASSERT_TRUE(press("action_area.Ok", "script"));
    EXPECT_TRUE(con.awaitLog("Job script has been created.", 10000, logged)) << con.log();
    ASSERT_TRUE(press("action_area.Ok", "script"));
    EXPECT_TRUE(con.awaitLog("Current job script has been changed.", 10000, logged)) << con.log();

    // Save: the job of exactly those fields.
    const std::string file = dir + "/dialogs.cmd", again = dir + "/again.cmd";
    auto save = [&](const std::string& path) {
        // The log is searched from here on, so a message from an earlier save cannot satisfy the
        // wait.
        const size_t from = con.log().size();
        if (!press("action_area.Save", "builder.pane")) return false;
        Place name = con.await("prompt.Text", "builder");
        return !name.path.empty() && con.hook("text " + name.path + " " + path) && con.click("prompt.OK", "builder") &&
               con.awaitLog("File " + path + " was written.", 10000, from);
    };
    ASSERT_TRUE(save(file)) << con.log();
    // Compared byte for byte, so the blanks count: two after the first && and one at the end of
    // the coschedule and resources lines. The typed 512 becomes Memory >= 512, and the field text
    // "512 mb" becomes ConsumableMemory(512mb).
    const std::string expected =
        "#!/bin/ksh\n"
        "# @ job_type = serial\n"
        "# @ executable = /bin/sleep\n"
        "# @ arguments = 30\n"
        "# @ input = /dev/null\n"
        "# @ output = /dev/null\n"
        "# @ error = /dev/null\n"
        "# @ initialdir = " + dir + "\n"
        "# @ notify_user = someone@example.org\n"
        "# @ class = No_Class\n"
        "# @ notification = complete\n"
        "# @ checkpoint = no\n"
        "# @ restart = no\n"
        "# @ coschedule = no \n"
        "# @ requirements = (Arch == \"x86_64\") &&  (Memory >= 512) && (Feature == \"f2\") && (Pool == 2)\n"
        "# @ preferences = (OpSys == \"Linux\")\n"
        "# @ wall_clock_limit = 00:10:00\n"
        "# @ resources = ConsumableCpus(2) ConsumableMemory(512mb) Licenses(1) \n"
        "# @ queue\n"
        "\n"
        "\n"
        "echo done\n";
    const std::string saved = read_file(file);
    EXPECT_EQ(saved, expected) << saved;

    // Restored and saved again: the same bytes; the dialogs show the file.
    ASSERT_TRUE(con.menu("builder", "Tools", {"Tools_Restore"}));
    Place restore = con.await("prompt.Text", "builder");
    ASSERT_FALSE(restore.path.empty()) << con.log();
    ASSERT_TRUE(con.hook("text " + restore.path + " " + file));
    ASSERT_TRUE(con.click("prompt.OK", "builder"));
    EXPECT_TRUE(con.awaitLog("Setting Job Builder fields from " + file)) << con.log();
    // After a restore the feature field ends in a blank, unlike the "f2" the chooser put there.
    // The second save still has to give the same bytes, so the blank must not reach the file.
    EXPECT_TRUE(wait_for([&] { return value(input_in("requirements", "Features")) == "f2 "; }, 10000, 50))
        << value(input_in("requirements", "Features"));
    EXPECT_EQ(value(mem), "512 mb");
    ASSERT_TRUE(save(again)) << con.log();
    EXPECT_EQ(read_file(again), saved);

    // A parallel step with the MPI network chosen refuses an Adapter term
    // in the free requirement, over the Requirements dialog. (The dialogs
    // over the builder window are closed first.)
    for (const char* shell : {"requirements", "preferences", "limits", "script"})
        ASSERT_TRUE(press(std::string(shell) + ".pane.action_area.Close", "")) << shell;
    // Waiting for the dialog to go ensures that the press on Requirements further down opens it
    // again instead of finding the old one.
    ASSERT_TRUE(wait_for([&] { return con.find("action_area.Close", "builder.requirements").path.empty(); }, 10000, 50));
    ASSERT_TRUE(con.click("JobType_Parallel", "builder"));
    ASSERT_TRUE(press("Network", "builder.pane"));
    ASSERT_TRUE(con.click("MPICK.button_0", "network"));
    // The state is read again until it is on, because the check further down depends on the
    // network being chosen.
    EXPECT_TRUE(wait_for([&] {
        std::vector<std::string> on = con.block("state " + con.find("MPICK.button_0", "network").path);
        return !on.empty() && on[0] == "on";
    }, 10000, 50));
    ASSERT_TRUE(press("Requirements", "builder.pane"));
    ASSERT_FALSE(con.await("Req_Feature_Choice", "requirements").path.empty());
    const std::string requirement = input_in("requirements", "Requirement");
    // Setting the text alone does not trigger the check; activating the field does.
    ASSERT_TRUE(con.hook("text " + requirement + " (Adapter == \"css0\")"));
    ASSERT_TRUE(con.hook("activate " + requirement));
    box = con.await("error.Message", "requirements");
    ASSERT_FALSE(box.path.empty()) << con.log();
    EXPECT_EQ(value(box.path), "2539-154 Cannot set both Adapter Requirement and Network.");
    con.shot("builder-adapter-refused");
    ASSERT_TRUE(con.click("error.OK", "requirements"));

    // The builder's Close takes down the dialogs a step is composed in and
    // leaves the cluster file list open.
    ASSERT_TRUE(press("Cluster_Input", "builder.pane"));
    ASSERT_FALSE(con.await("action_area.Add_Row", "clinfile").path.empty()) << con.log();
    ASSERT_TRUE(press("action_area.Close", "builder.pane"));
    // The builder window going away marks the end of the close, so the lookups after it need no
    // wait of their own. The list that stays open is checked together with the dialogs that go, so
    // closing everything would fail as well.
    EXPECT_TRUE(wait_for([&] { return con.find("action_area.Submit", "builder.pane").path.empty(); }, 10000, 50));
    EXPECT_TRUE(con.find("MPICK.button_0", "network").path.empty());
    EXPECT_TRUE(con.find("action_area.Close", "builder.requirements").path.empty());
    EXPECT_FALSE(con.find("action_area.Add_Row", "clinfile").path.empty());
}

// Runs the program under its other name, xvorax_so, without further arguments, and checks by the
// widget map which menus it has. The widget paths then start with that name, which the search for
// the shell window uses.
TEST_F(Items, TheReducedConsole)
{
    ASSERT_TRUE(open({}, {}, "xvorax_so")) << console->errors();
    std::vector<Place> all = console->map();
    ASSERT_FALSE(all.empty());
    // The flag named reservations hides the fixture's vector of the same name within this case.
    bool admin = false, machineActions = false, reservations = false, jobActions = false;
    for (const Place& p : all) {
        admin |= p.ends_with("menubar.Admin");
        machineActions |= p.ends_with("menubar.Actions") && p.path.find("machine_status") != std::string::npos;
        jobActions |= p.ends_with("menubar.Actions") && p.path.find("job_status") != std::string::npos;
    }
    // The job window's Actions menu has to be found in the same pass, which shows that the map was
    // filled and the two absent menus are truly not there.
    EXPECT_FALSE(admin);
    EXPECT_FALSE(machineActions);
    EXPECT_TRUE(jobActions);
    // The File menu holds no Reservations item.
    ASSERT_TRUE(console->click("menubar.File", "job_status"));
    // Menu items are looked for once the menu is open. Waiting for Exit first makes the search for
    // the Reservations item meaningful, as the menu's items are then in the map.
    ASSERT_FALSE(console->await("File_Exit", "job_status").path.empty());
    for (const Place& p : console->map()) reservations |= p.ends_with("File_Reservations");
    EXPECT_FALSE(reservations);
    console->shot("items-reduced-file-menu");
    console->xdotool("key Escape");
    // The window manager's close request ends it with 0.
    std::string close = std::string(VORAX_BIN_DIR) + "/../tests/helper_xvorax_close";
    std::string window = std::to_string(console->find("job_status.title").window);
    Place shell;
    // The whole path is compared, not its end, to get the shell window itself and not a widget
    // inside it. The close request is sent to this window.
    for (const Place& p : console->map())
        if (p.path == "xvorax_so.toppane") shell = p;
    ASSERT_FALSE(shell.path.empty());
    // The helper is a client of its own on the test display, so it needs the display and its
    // authority cookie in its environment. Its exit status is checked before the console's, so a
    // request that was not sent is told apart from a console that did not end.
    std::string cmd = "DISPLAY=:0 XAUTHORITY=" + x->cookie() + " " + close + " " + std::to_string(shell.window);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(console->awaitExit(10000), 0) << console->errors();
}

}  // namespace
