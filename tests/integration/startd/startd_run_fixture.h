// What the integration tests of the execution daemon share: the built
// daemon run in the foreground on loopback (its directories, a private
// configuration, a fake kernel root, the fork and exec with standard output
// and error to <dir>/stderr, the waits on it, its log), and the frame of
// the peers a test stands in for (a central manager, a job queue daemon
// that takes the daemon's statuses and accounting records).
#ifndef VORAX_TESTS_INTEGRATION_STARTD_STARTD_RUN_FIXTURE_H
#define VORAX_TESTS_INTEGRATION_STARTD_STARTD_RUN_FIXTURE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "empty_order.h"
#include "file_text.h"
#include "foundation/objects/list_stream.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "free_port.h"
#include "munge_fixture.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "peer_as.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"

namespace startd_test {

// Configuration keywords or environment variables with their values, in
// order.
using Settings = std::vector<std::pair<std::string, std::string>>;

// Writes a file whole, through a temporary file and a rename: the daemon
// never reads half of it.
inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path + ".tmp") << text;
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// The stand-in starter the tests give the daemon as its STARTER.
inline std::string fake_starter_program()
{
    return std::string(VORAX_BIN_DIR) + "/../tests/helper_startd_fake_starter";
}

// The daemon under test. Its directory /tmp/<prefix>-XXXXXX holds log/,
// spool/, comm/, execute/, release/, the configuration, the daemon's
// standard output and error (stderr) and the kernel root (root/proc) the
// daemon reads its machine from; all of it goes with the object, and a
// daemon still running is killed.
class StartdDaemon {
public:
    // openToAll: the directory may be entered by every user (the steps
    // and starters of another user run below it).
    explicit StartdDaemon(const char* prefix, bool openToAll = false)
    {
        dir = make_temp_dir(prefix);
        if (openToAll) chmod(dir.c_str(), 0755);
        for (const char* d : {"/log", "/spool", "/comm", "/execute", "/release", "/root", "/root/proc"})
            mkdir((dir + d).c_str(), 0755);
        config = dir + "/Vorax_config";
        log = dir + "/log/StartLog";
        streamPort = free_loopback_port();
        do cmPort = free_loopback_port();
        while (cmPort == streamPort);
        do scheddPort = free_loopback_port();
        while (scheddPort == streamPort || scheddPort == cmPort);
        setMemFree(1536);
        setLoad("0.50");
        write_file(dir + "/root/proc/vmstat", "nr_free_pages 100\npswpin 10\npswpout 20\n");
        write_file(dir + "/root/proc/stat", "cpu  1 2 3 4\n");
    }
    virtual ~StartdDaemon()
    {
        killNow();
        if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
    StartdDaemon(const StartdDaemon&) = delete;
    StartdDaemon& operator=(const StartdDaemon&) = delete;

    // The machine's free memory and load as the daemon reads them.
    void setMemFree(int kb)
    {
        write_file(dir + "/root/proc/meminfo", "MemTotal:       8388608 kB\nMemFree:        " + std::to_string(kb) +
                                                   " kB\nSwapTotal:      1048576 kB\nSwapFree:       524288 kB\n");
    }
    void setLoad(const std::string& l) { write_file(dir + "/root/proc/loadavg", l + " 0.40 0.30 1/100 4242\n"); }

    // The daemon's directories and ports, the kernel root, a fast pace
    // (20 ms a second, a poll every 5 seconds, an update every 4 polls),
    // root as the administrator, MAIL when mailer is set; then the settings
    // in order, a later keyword overriding an earlier one.
    void writeConfig()
    {
        std::string text = "LOG = " + dir + "/log\nSPOOL = " + dir + "/spool\nEXECUTE = " + dir +
                           "/execute\nCOMM = " + dir + "/comm\nSTARTD_LOG = $(LOG)/StartLog\n" +
                           "STARTD_STREAM_PORT = " + std::to_string(streamPort) + "\n" +
                           "COLLECTOR_DGRAM_PORT = " + std::to_string(cmPort) + "\n" +
                           "CENTRAL_MANAGER_LIST = 127.0.0.1\nSCHEDULER_TYPE = API\nKERNEL_ROOT = " + dir +
                           "/root\nSTARTD_MS_PER_SECOND = 20\nPOLLING_FREQUENCY = 5\nPOLLS_PER_UPDATE = 4\n" +
                           (mailer.empty() ? std::string() : "MAIL = " + mailer + "\n") +
                           "VORAX_ADMIN = root\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\n";
        for (auto& kv : settings) text += kv.first + " = " + kv.second + "\n";
        write_file(config, text);
    }
    // Writes the configuration and starts the daemon in the foreground
    // with env set and the extra arguments; its pid.
    pid_t start(const std::vector<std::string>& extra = {})
    {
        writeConfig();
        std::vector<std::string> args = {std::string(VORAX_BIN_DIR) + "/Vorax_startd", "-f", "-c", dir + "/comm"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string err = dir + "/stderr";
        pid = fork();
        if (pid == 0) {
            setenv("VORAX_CONFIG", config.c_str(), 1);
            for (auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            if (!cgroup.empty()) {
                int g = open((cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
                if (g < 0 || write(g, "0", 1) != 1) _exit(126);
                close(g);
            }
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (keepErr ? O_APPEND : O_TRUNC), 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    // The daemon logged its start within ms.
    ::testing::AssertionResult started(int ms = 10000) const
    {
        if (poll([&] { return logText().find("VORAX_STARTD STARTING UP") != std::string::npos; }, ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the daemon did not log its start in " << ms << " ms" << report();
    }
    // The daemon logged its start `starts` times so far, and its stream
    // port takes connections, each within ms.
    ::testing::AssertionResult listening(int starts = 1, int ms = 20000) const
    {
        auto count = [&] { return lines_with(logText(), "VORAX_STARTD STARTING UP").size(); };
        if (!poll([&] { return count() == static_cast<size_t>(starts); }, ms))
            return ::testing::AssertionFailure() << "the daemon logged its start " << count() << " times, not "
                                                 << starts << report();
        if (!poll([&] { return can_connect_loopback(streamPort); }, ms))
            return ::testing::AssertionFailure() << "port " << streamPort << " took no connection in " << ms
                                                 << " ms" << report();
        return ::testing::AssertionSuccess();
    }
    // The exit status (the signal's number negated) within ms; -1000 when
    // it is still running or none runs.
    int waitExit(int ms)
    {
        if (pid <= 0) return -1000;
        int st = 0;
        for (int i = 0; i < ms / 10; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1000;
    }
    // Signals the daemon while it runs; nothing once it has been reaped.
    void signal(int sig)
    {
        if (pid > 0) kill(pid, sig);
    }
    // SIGKILL, then reaped.
    void killNow()
    {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // SIGTERM; the exit status within ms as waitExit gives it.
    int stop(int ms = 20000)
    {
        if (pid <= 0) return -1000;
        kill(pid, SIGTERM);
        return waitExit(ms);
    }

    std::string logText() const { return read_file(log); }
    std::string errText() const { return read_file(dir + "/stderr"); }
    // The daemon's log and its standard error (where a sanitizer's report
    // lands), for a failure's message.
    std::string report() const
    {
        return "\n--- the daemon's log\n" + logText() + "\n--- the daemon's standard error\n" + errText();
    }

    std::string dir, config, log;
    std::string mailer;        // MAIL; none when empty
    Settings settings;         // after the fixed configuration
    Settings env;              // the daemon's environment besides VORAX_CONFIG
    bool keepErr = false;      // a restart appends to <dir>/stderr instead of emptying it
    std::string cgroup;        // a cgroup2 directory the daemon starts in; none when empty
    int streamPort = 0, cmPort = 0, scheddPort = 0;
    pid_t pid = -1;

private:
    template <class P>
    static bool poll(P pred, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

// The daemon's starters are the stand-in starter, with that many
// prestarted ones.
inline Settings fake_starter_settings(const StartdDaemon& d, const char* prestarted)
{
    return {{"STARTER", fake_starter_program()}, {"RELEASEDIR", d.dir + "/release"},
            {"PRESTARTED_STARTERS", prestarted}};
}

// ---------------------------------------------------------------- the daemon's peers

// A job of one step as the job queue daemon sends it to this node.
Job* make_job(const std::string& jobId, const std::string& stepId, int dispatchTime, const char* scheddHost,
              long long cpuSoftLimit = -1, const char* jobClass = nullptr, int mode = Step::SERIAL)
{
    Job* job = new Job();
    job->id(string(jobId.c_str()));
    job->scheddHost(string(scheddHost));
    Step* st = new Step();
    st->dispatchTime = dispatchTime;
    st->mode = mode;
    if (cpuSoftLimit >= 0 || jobClass != nullptr) {
        StepVars* v = new StepVars();
        v->stepCpuLimit.make().soft = cpuSoftLimit;
        if (jobClass != nullptr) v->jobClass = jobClass;
        st->stepVars(v);
    }
    job->addStep(st);
    st->setId(string(stepId.c_str()));
    return job;
}

// Sends data down the tree from the job queue daemon's root side to this
// machine on loopback (the ports already set).
inline void root_send(HierarchicalData* data)
{
    HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    hc.originator(string("127.0.0.1"));
    hc.addDestination("127.0.0.1");
    hc.data(data);
    hc.rootSend();
}

// Gives the step one node on this machine running its master task, which
// makes this machine the step's primary node.
inline void add_master_task_here(Step* st)
{
    Node* n = new Node();
    Task* t = new Task();
    t->parallelType = Task::MASTER;
    TaskInstance* ti = new TaskInstance();
    ti->taskId = -1;
    t->addTaskInstance(ti);
    n->addTask(t);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    KwMachine* here = dynamic_cast<KwMachine*>(Machine::get_machine(host));
    if (here != nullptr) n->addMachine(*here);
    st->addNode(n);
    st->refreshMachineList();
    if (here != nullptr) here->rel_ref(nullptr);
}

// The start order of the job's step, sent as the root side sends it.
inline void root_send_start_order(Job* job, const std::string& stepId)
{
    JobStartOrder* o = JobStartOrder::_allocFcn(1);
    o->setJob(job);
    o->stepId = stepId.c_str();
    root_send(o);
}

// Sends a job command about one step (53 remove, 55 verify, 56 vacate, 17
// remove an ended step's files) as the job queue daemon's root side does.
inline void send_job_cmd(int code, const std::string& stepId, int dispatchTime)
{
    HierJobCmd* c = HierJobCmd::_allocFcn();
    c->stepId = stepId.c_str();
    c->command = code;
    c->dispatchTime = dispatchTime;
    root_send(c);
}

// Sends a start order for the step to the daemon on loopback, as the job
// queue daemon's root side does (through the start order's allocator, which
// a test may replace to record the nodes' errors).
void send_start_order(const std::string& jobId, const std::string& stepId, int dispatchTime, int startdPort,
                      int scheddPort, const char* scheddHost = "127.0.0.1", long long cpuSoftLimit = -1,
                      const char* jobClass = nullptr, int mode = Step::SERIAL)
{
    HierarchicalCommunique::setPort(KW_ROUTE_STARTD, startdPort);
    HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, scheddPort);
    Job* job = make_job(jobId, stepId, dispatchTime, scheddHost, cpuSoftLimit, jobClass, mode);
    root_send_start_order(job, stepId);
}

// The stand-in starter program run as uid with the settings added to this
// process's environment and the arguments after the program's name: what
// it printed. A forked copy of a threaded test process must not use the
// library (a lock another thread held at the fork stays held in the copy
// for ever), so a test's peer of another user is always this program.
inline std::string fake_starter_output_as(uid_t uid, const std::vector<std::string>& settings,
                                          const std::vector<std::string>& args = {})
{
    std::vector<std::string> envs = settings;
    for (char** e = environ; *e != nullptr; ++e) envs.push_back(*e);
    std::vector<std::string> argv = {fake_starter_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return output_as(uid, argv, envs);
}

// An empty order sent by the stand-in starter program run as uid: its
// answer, -100 when none came.
inline int send_order_as(uid_t uid, int port, int code)
{
    std::string out =
        fake_starter_output_as(uid, {"VORAX_FAKE_SEND_ORDER=" + std::to_string(port) + " " + std::to_string(code)});
    return out.empty() ? -100 : atoi(out.c_str());
}


// A peer of the daemon run in this process (a stand-in central manager or
// job queue daemon) on 127.0.0.1:port; the derived class registers what it
// serves. Its threads are stopped before it goes: the listener threads
// call its virtual members until they are joined, so the most derived
// class's destructor calls stop() first, before any base destructor runs.
class LoopbackPeer : public NetProcess {
public:
    explicit LoopbackPeer(int port)
    {
        setListenAddress("127.0.0.1");
        setStreamPort(port);
    }
    ~LoopbackPeer() override { stop(); }

protected:
    void stop()
    {
        if (stopped) return;
        stopped = true;
        NetProcess::shutdown();
        stopListeners();
    }

private:
    bool stopped = false;
};

// A report a stand-in peer takes without looking at it (a machine update,
// a shutdown notice): read and dropped.
class SkipRecordIn : public InboundTransAction {
public:
    SkipRecordIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord();
    }
};

// A central manager's answer to the daemon's adapters (120): scheduler
// type 2 and no preempt support.
inline bool answer_all_adapters(KwStream& s)
{
    s.encode();
    int a = 17038, b = 17080, end = 4001;
    Element* e1 = Element::allocate_int(2);
    Element* e2 = Element::allocate_int(0);
    bool ok = s.route(a) && e1->route(s) && s.route(b) && e2->route(s) && s.route(end) && s.endofrecord(TRUE);
    e1->deallocate();
    e2->deallocate();
    return ok;
}

// 120 read and answered as answer_all_adapters does.
class AllAdaptersIn : public InboundTransAction {
public:
    AllAdaptersIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        datum* d = static_cast<datum*>(calloc(1, sizeof(datum)));
        stream->decode();
        if (stream->route(d)) stream->skiprecord();
        free(d->dptr);
        free(d);
        status = answer_all_adapters(*stream);
    }
};

// Reads a step's report as a job queue daemon does: a status (63: the
// step id, the dispatch time, the status, then the record of its
// messages) or an accounting record (60: the step id and the status). The
// element read is the caller's.
inline bool read_step_report(KwStream& s, int code, string& id, Element*& e)
{
    int dispatch = 0;
    s.decode();
    bool ok = s.route(id) && (code != CMD_JobStatus || s.route(dispatch)) && s.route(e) && s.skiprecord();
    if (ok && code == CMD_JobStatus) s.skiprecord();
    return ok;
}

// What a stand-in job queue daemon does with a report it read: records it;
// false closes the connection unanswered.
using ReportHeard = bool (*)(int code, const std::string& stepId, Status& status);

// The state whose statuses (63) a stand-in job queue daemon answers -1, as
// one that does not know the step (0: every status is answered 1).
inline std::atomic<int>& unknown_step_state()
{
    static std::atomic<int> state{0};
    return state;
}

// A step's status (63) or accounting record (60) for a stand-in job queue
// daemon: read, given to Heard, and answered 1 (-1 for a status in
// unknown_step_state()).
template <int Code, ReportHeard Heard>
class StepReportIn : public InboundTransAction {
public:
    StepReportIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id;
        Element* e = nullptr;
        status = read_step_report(*stream, Code, id, e);
        Status* st = dynamic_cast<Status*>(e);
        bool answer = !(status && st) || Heard(Code, id.chars(), *st);
        int ack = Code == CMD_JobStatus && st != nullptr && st->state() == unknown_step_state() ? -1 : 1;
        kwlist::dispose(e);
        if (!answer) {
            status = 0;
            return;
        }
        stream->encode();
        status = status && stream->route(ack) && stream->endofrecord(TRUE);
    }
};

// A stand-in job queue daemon that takes the daemon's statuses (63) and
// accounting records (60), given to Heard, and the nodes' errors on its
// orders (102).
template <ReportHeard Heard>
class ReportingSchedd : public LoopbackPeer {
public:
    explicit ReportingSchedd(int port) : LoopbackPeer(port)
    {
        const CommandPrivilege& any = CommandPrivilege::UNCLASSIFIED;
        const CommandRegistration rows[] = {
            {CMD_JobStatus, "JobStatus", &CommandDriver<StepReportIn<CMD_JobStatus, Heard>>::run, any},
            {CMD_AcctUpdate, "AcctUpdate", &CommandDriver<StepReportIn<CMD_AcctUpdate, Heard>>::run, any},
            {CMD_HierarchicalFailureCmd, "HierarchicalFailureCmd", &CommandDriver<HierarchicalFailureIn>::run, any},
        };
        registerCommands(rows);
    }
    ~ReportingSchedd() override { stop(); }
};

// Why a test whose orders this process sends as root cannot run here;
// empty when it can (the quick retries of such a test are then set).
inline std::string cannot_order_as_root()
{
    if (geteuid() != 0) return "the daemon's orders are sent as root";
    if (MungeDaemon::shared() == nullptr) return "no munged available";
    MachineQueue::setDefaultRetry(2, 50, 100);
    MachineQueue::setDefaultConnectTimeout(2000);
    return "";
}

// Why a test whose peers send as the ordinary user uid, each with a MUNGE
// credential of its own, cannot run here; empty when it can (the quick
// retries of such a test are then set).
inline std::string cannot_send_as(uid_t uid)
{
    if (geteuid() != 0) return "sending as another user needs root";
    if (MungeDaemon::shared() == nullptr) return "no munged available";
    if (getpwuid(uid) == nullptr) return "no user " + std::to_string(uid) + " here";
    MachineQueue::setDefaultRetry(2, 50, 100);
    MachineQueue::setDefaultConnectTimeout(2000);
    return "";
}

// The statuses (63) a stand-in job queue daemon heard, (step, state) in
// order, and the accounting records (60) as "step state: event,event,..."
// (the events of their dispatch usage): the one the test sets in `current`
// records them.
struct HeardStatuses {
    std::mutex m;
    std::vector<std::pair<std::string, int>> got;
    std::vector<std::string> usage;
    int count(const std::string& step, int state)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& p : got) n += p.first == step && p.second == state;
        return n;
    }
    int usageCount(const std::string& record)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& u : usage) n += u == record;
        return n;
    }
    static std::atomic<HeardStatuses*>& current()
    {
        static std::atomic<HeardStatuses*> c{nullptr};
        return c;
    }
    static bool heard(int code, const std::string& stepId, Status& st)
    {
        HeardStatuses* h = current().load();
        if (code == CMD_JobStatus && h != nullptr) {
            std::lock_guard<std::mutex> g(h->m);
            h->got.push_back({stepId, st.state()});
        }
        if (code == CMD_AcctUpdate && h != nullptr && st.dispatchUsage() != nullptr) {
            std::string record = stepId + " " + std::to_string(st.state()) + ":";
            UiList<EventUsage>::cursor_t c = nullptr;
            int n = 0;
            for (EventUsage* e = st.dispatchUsage()->events.next(c); e; e = st.dispatchUsage()->events.next(c))
                record += (n++ ? "," : " ") + std::string(e->name.chars());
            std::lock_guard<std::mutex> g(h->m);
            h->usage.push_back(record);
        }
        return true;
    }
};

// A stand-in job queue daemon whose statuses are recorded; accounting
// records are read and answered.
using StatusRecordingSchedd = ReportingSchedd<&HeardStatuses::heard>;

}  // namespace startd_test

#endif
