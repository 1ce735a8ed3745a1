// A stand-in starter for the execution daemon's tests, built on the
// library: it records its command line, fetches its job (88) or, started
// without a step, reports ready (129, after VORAX_FAKE_STARTER_READY_MS
// milliseconds) and waits for one (128); then it reports the statuses
// named in VORAX_FAKE_STARTER_STATES (63, default "2 4 11"; 117 there
// sends the end of the user's tasks instead, 92 the switch-table failure of
// VORAX_FAKE_STARTER_SWITCH_FAILURE) and ends. With
// VORAX_FAKE_STARTER_ANNOUNCE_ONLY and no step it only announces itself
// (129).
// With VORAX_FAKE_STARTER_BUSY set, a child of it spins on the CPU while it
// runs ("busy <pid>" recorded once it is in the task group of its
// starter's cgroup, as a real task is); a limit order (78), a preempt or resume order (95, 96)
// and a moved job's new schedd host (156) are recorded, and a hard wall-clock one (type 2)
// during a pause ends the step removed, as the starter's kill of its tasks
// does. A remove, kill or vacate order (SIGINT, SIGQUIT, SIGTSTP, or
// SIGUSR2 for a flush) during a pause ends the step removed or vacated; a
// suspend or continue order (SIGUSR1, SIGCONT) is only recorded. VORAX_FAKE_STARTER_LOG names the file it records into;
// VORAX_FAKE_STARTER_OWN_LOG, the prefix of a log of its own. Started in
// recovery mode ("-r") it reports VORAX_FAKE_STARTER_RECOVERY_STATES
// instead when that is set (empty: it ends without a word). With
// VORAX_FAKE_STARTER_SPOIL_STATUS set to the execute directory, a
// prestarted starter given a step makes the step's status file one the
// daemon refuses (mode 0644) before it answers.
// With VORAX_FAKE_STARTER_GATE naming a file, the last status waits until
// that file exists (at most 60 s, or until an order to end).
// VORAX_FAKE_STARTER_EXIT_AFTER_ACK names a step: a prestarted starter
// given that step ends with status 7 right after its answer, as a starter
// that finds the job it took incomplete. VORAX_FAKE_STARTER_TERM_MS: an
// idle prestarted starter told to end (15) ends that many milliseconds
// later, or, at -1, not at all. VORAX_FAKE_STARTER_ONE_TRY: each request
// to the daemon is tried once (a sender the daemon refuses gives up at
// once). VORAX_FAKE_STARTER_HOLD_ANSWER names a file: a prestarted
// starter given a step notes "holding" and answers only once that file
// exists (at most 60 s); with VORAX_FAKE_STARTER_LOSE_STEP set it then
// drops the step and stays idle, as a starter the order never reached.
// VORAX_FAKE_STARTER_PING_DELAY_MS: a ping is answered that late, as by a
// starter busy with its own reports.
// A checkpoint order (94) is recorded ("ckpt order <type>"); 930, 931 and
// 933 in the states send a checkpoint request (its answer recorded), a
// checkpoint start and a checkpoint end (93) for the step; 939 waits until
// the file VORAX_FAKE_STARTER_CKPT_GATE names exists (at most 60 s, or
// until an order to end).
// The start of the master task (64), a complete order (89) and the master
// port (163) are recorded with the starter's step ("initiate exec <step>",
// "complete <step>", "master port <port> <host> <step>"). A connection
// passed on its socket-passing socket ("_pos_sun") is recorded ("passed
// <code> <step>") and answered on that connection with one record holding
// the code. 640 in the states stops its command socket, as a starter that
// no longer takes orders (once the file VORAX_FAKE_STARTER_CLOSE_GATE
// names exists, when it is set; at most 60 s, or until an order to end).
// VORAX_FAKE_SEND_SPAWN makes it a client of the socket hand-offs
// (send_spawn_only).
// VORAX_FAKE_SEND_ORDER and VORAX_FAKE_SEND_RAW make it a sender of one
// transaction to the daemon's TCP port instead (send_order_only,
// send_raw_only): a test that runs threads of its own starts it, as
// another user, rather than use the library in a forked copy of itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/objects/list_stream.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_protocol.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/unix_fd_passing.h"
#include "foundation/wire/vector.h"
#include "kwapi/auth/kw_auth.h"
#include "kwapi/net/net_process.h"
#include "kwapi/process/process_tracker.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/starter_protocol.h"
#include "kwapi/trans/trans_action.h"
#include "records/command/cmd_parms.h"
#include "records/job/job.h"
#include "records/job/kw_limit.h"
#include "records/job/step.h"
#include "records/job/status.h"
#include "records/machine/machine.h"

#include "empty_order.h"

namespace {

std::ofstream* out = nullptr;
int logFd = -1;
pid_t busyChild = -1;
// While it has no step: how an idle starter takes the order to end.
std::atomic<int> idle{1};
int termMs = 0;

// The daemon's shutdown order: noted, then the starter ends.
void on_term(int)
{
    static const char text[] = "signal 15\n";
    if (logFd >= 0 && write(logFd, text, sizeof text - 1) < 0) _exit(2);
    if (idle.load() && termMs < 0) return;
    if (idle.load() && termMs > 0) {
        struct timespec t = {termMs / 1000, (termMs % 1000) * 1000000L};
        nanosleep(&t, nullptr);
    }
    if (busyChild > 0) kill(busyChild, SIGKILL);
    _exit(0);
}

// A reread order: noted; the starter goes on.
void on_hup(int)
{
    static const char text[] = "signal 1\n";
    if (logFd >= 0 && write(logFd, text, sizeof text - 1) < 0) _exit(2);
}

// An order of the daemon to end the step: remove (SIGINT), kill (SIGQUIT)
// or vacate (SIGTSTP). Noted; the step then ends with its final status.
std::atomic<int> ordered{0};

void on_order(int sig)
{
    char text[] = "signal 00\n";
    text[7] = static_cast<char>('0' + sig / 10);
    text[8] = static_cast<char>('0' + sig % 10);
    if (logFd >= 0 && write(logFd, text, sizeof text - 1) < 0) _exit(2);
    ordered = sig;
}

// A suspend or continue order: noted; the step goes on.
void on_note(int sig)
{
    char text[] = "signal 00\n";
    text[7] = static_cast<char>('0' + sig / 10);
    text[8] = static_cast<char>('0' + sig % 10);
    if (logFd >= 0 && write(logFd, text, sizeof text - 1) < 0) _exit(2);
}

std::mutex noteMutex;

// Handlers and the main thread note into the one file.
void note(const std::string& line)
{
    std::lock_guard<std::mutex> g(noteMutex);
    if (out) {
        *out << line << "\n";
        out->flush();
    }
}

// The job this starter runs, kept to give it back to a restarted daemon.
std::mutex jobMutex;
Element* heldJob = nullptr;

void keepJob(Element* e)
{
    std::lock_guard<std::mutex> g(jobMutex);
    if (heldJob) kwlist::dispose(heldJob);
    heldJob = e;
}

// A request to the daemon that names the step and reads one answer.
class StepRequest : public OutboundTransAction {
public:
    StepRequest(int code, const std::string& id) : OutboundTransAction(code, KW_SOCK_STREAM), stepId(id.c_str())
    {
        sourceDaemon = KW_ROUTE_STARTER;
        targetDaemon = KW_ROUTE_STARTD;
    }
    // Sends the step id and reads the answer into a: 1 when both went.
    int ask(int& a)
    {
        if (!status) return 0;
        stream->encode();
        status = stream->route(stepId) && stream->endofrecord(TRUE);
        if (!status) return 0;
        stream->decode();
        status = stream->route(a) && stream->skiprecord();
        return status;
    }
    string stepId;
};

class FetchJob : public StepRequest {
public:
    explicit FetchJob(const std::string& id) : StepRequest(CMD_SendJobStep, id) {}
    void do_command() override
    {
        if (!ask(reply) || reply != StarterProtocol::FOUND) return;
        Element* e = nullptr;
        status = stream->route(e) && stream->skiprecord();
        if (!status) return;
        Job* j = dynamic_cast<Job*>(e);
        jobId = j ? j->id().chars() : "";
        keepJob(e);
        int ack = StarterProtocol::ACK_HAS_JOB;
        stream->encode();
        status = stream->route(ack) && stream->endofrecord(TRUE);
    }
    int reply = -100;
    std::string jobId;
};

class ReportStatus : public OutboundTransAction {
public:
    ReportStatus(const std::string& id, int state)
        : OutboundTransAction(CMD_JobStatus, KW_SOCK_STREAM), stepId(id.c_str()), code(state)
    {
        sourceDaemon = KW_ROUTE_STARTER;
        targetDaemon = KW_ROUTE_STARTD;
    }
    void do_command() override
    {
        if (!status) return;
        Status st;
        st.state(code);
        // The step's usage the final status reports, in user CPU seconds.
        const char* utime = getenv("VORAX_FAKE_STARTER_FINAL_UTIME");
        if (utime != nullptr && st.isTerminated()) st.stepUsage.utime_sec = atoi(utime);
        datum d = {nullptr, 0};
        {
            KwStream ms(&d, XDR_ENCODE);
            Element* e = &st;
            ms.route(e);
        }
        stream->encode();
        status = stream->route(stepId) && stream->route(&d) && stream->endofrecord(TRUE);
        free(d.dptr);
        if (!status) return;
        stream->decode();
        status = stream->route(ack) && stream->skiprecord();
    }
    string stepId;
    int code;
    int ack = -100;
};

// 117: the user's tasks of the step have ended; the daemon's answer kept.
class TasksEnded : public StepRequest {
public:
    explicit TasksEnded(const std::string& id) : StepRequest(CMD_UserTasksTerminatedTx, id) {}
    void do_command() override { ask(ack); }
    int ack = -100;
};

// 92: the windows of an adapter the starter could not clean, from
// VORAX_FAKE_STARTER_SWITCH_FAILURE ("<adapter> <window>..."); the answer.
class SwitchTableFailure : public OutboundTransAction {
public:
    SwitchTableFailure() : OutboundTransAction(CMD_SwitchTableFailureCmd, KW_SOCK_STREAM), windows(0, 5)
    {
        sourceDaemon = KW_ROUTE_STARTER;
        targetDaemon = KW_ROUTE_STARTD;
        const char* report = getenv("VORAX_FAKE_STARTER_SWITCH_FAILURE");
        std::istringstream words(report ? report : "");
        std::string name;
        words >> name;
        adapter = name.c_str();
        int w;
        while (words >> w) windows.insert(w);
    }
    void do_command() override
    {
        if (!status) return;
        stream->encode();
        status = stream->route(adapter) && windows.route(*stream) && stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        status = stream->route(ack) && stream->skiprecord();
    }
    string adapter;
    Vector<int> windows;
    int ack = -100;
};

// 75 on the starter's command socket: answered with 1.
class PingIn : public InboundTransAction {
public:
    PingIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        stream->skiprecord();
        note("ping");
        if (const char* late = getenv("VORAX_FAKE_STARTER_PING_DELAY_MS"))
            usleep(static_cast<useconds_t>(atoi(late)) * 1000);
        int one = 1;
        stream->encode();
        status = stream->route(one) && stream->endofrecord(TRUE);
    }
};

// 95 and 96: the daemon's preempt and resume orders, recorded.
template <int Code>
class StopOrderIn : public InboundTransAction {
public:
    StopOrderIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord();
        note(Code == CMD_PreemptJob ? "preempt" : "unpreempt");
    }
};

// 94: the daemon's checkpoint order, recorded with its type.
class CkptOrderIn : public InboundTransAction {
public:
    CkptOrderIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        CkptParms* p = new CkptParms();
        p->get_ref("fake starter");
        status = kw_receive_ckpt_order(*stream, p) == 0;
        note(status ? "ckpt order " + std::to_string(p->orderType) : std::string("ckpt order unreadable"));
        p->rel_ref("fake starter");
    }
};

// 156: the job queue daemon host the job's spool moved to, recorded and
// answered 1 as the starter does.
class MoveSpoolIn : public InboundTransAction {
public:
    MoveSpoolIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        string host;
        status = stream->route(host) && stream->skiprecord();
        if (!status) return;
        note(std::string("schedd host ") + host.chars());
        int one = 1;
        stream->encode();
        status = stream->route(one) && stream->endofrecord(TRUE);
    }
};

// The step this starter serves, for the notes of what it is sent.
std::mutex stepMutex;
std::string servedStep;

std::string served()
{
    std::lock_guard<std::mutex> g(stepMutex);
    return servedStep;
}

void serve(const std::string& id)
{
    std::lock_guard<std::mutex> g(stepMutex);
    servedStep = id;
}

// 64 and 89: the start of the master task and the complete order, nothing
// but the code; recorded.
template <int Code>
class BareOrderIn : public InboundTransAction {
public:
    BareOrderIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        status = stream->skiprecord();
        note(std::string(Code == CMD_InitiateExec ? "initiate exec " : "complete ") + served());
    }
};

// 163: the master task's port and host, recorded.
class MasterPortIn : public InboundTransAction {
public:
    MasterPortIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        int port = 0;
        string host;
        status = stream->route(port) && stream->route(host) && stream->skiprecord();
        note(status ? "master port " + std::to_string(port) + " " + host.chars() + " " + served()
                    : std::string("master port unreadable"));
    }
};

// The socket-passing socket: each connection brings a command code and a
// descriptor; the code is recorded and written back as one record on the
// passed connection, which is then closed.
void serve_passed_sockets(const std::string& path)
{
    int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    unlink(path.c_str());
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 8) != 0) {
        note("no socket-passing socket");
        return;
    }
    for (;;) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            return;
        }
        int code = 0;
        string err;
        int fd = UnixFdPassing::readCommand(c, &code, 5000, err) ? UnixFdPassing::receiveDescriptor(c, 5000, err) : -1;
        close(c);
        if (fd < 0) {
            note(std::string("pass failed ") + err.chars());
            continue;
        }
        note("passed " + std::to_string(code) + " " + served());
        KwStream back(new FileDesc(fd), XDR_ENCODE);
        back.route(code);
        back.endofrecord(TRUE);
    }
}

// The step a prestarted starter was given (128).
std::mutex givenMutex;
std::condition_variable givenCv;
std::string givenStep;

class JobStepIn : public InboundTransAction {
public:
    JobStepIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        stream->setRouteFlag(StarterProtocol::JOB_TO_PRESTARTER);
        Element* e = nullptr;
        status = stream->route(e) && stream->skiprecord();
        stream->setRouteFlag(0);
        Job* j = dynamic_cast<Job*>(e);
        std::string id;
        if (status && j) {
            UiLink<JobStep>* cur = nullptr;
            Step* st = j->getFirstJobStep(cur);
            if (st) id = st->id().chars();
            note("given " + id + " " + j->id().chars());
        }
        if (const char* hold = getenv("VORAX_FAKE_STARTER_HOLD_ANSWER")) {
            note("holding " + id);
            struct stat held;
            for (int waited = 0; waited < 60000 && stat(hold, &held) != 0; waited += 10) usleep(10000);
            if (getenv("VORAX_FAKE_STARTER_LOSE_STEP")) {
                note("lost " + id);
                kwlist::dispose(e);
                status = 0;
                return;
            }
        }
        if (j) keepJob(e);
        else kwlist::dispose(e);
        if (const char* dir = getenv("VORAX_FAKE_STARTER_SPOIL_STATUS"))
            if (!id.empty() && chmod((std::string(dir) + "/job_status." + id).c_str(), 0644) == 0)
                note("spoiled the status file of " + id);
        // VORAX_FAKE_STARTER_REFUSE_STEP: the step is not taken.
        if (getenv("VORAX_FAKE_STARTER_REFUSE_STEP")) id.clear();
        int ack = id.empty() ? 0 : StarterProtocol::ACK_HAS_JOB;
        if (!id.empty()) idle = 0;
        stream->encode();
        status = status && stream->route(ack) && stream->endofrecord(TRUE);
        if (id.empty()) return;
        const char* dies = getenv("VORAX_FAKE_STARTER_EXIT_AFTER_ACK");
        if (dies != nullptr && id == dies) {
            note("exits after the answer");
            _exit(7);
        }
        std::lock_guard<std::mutex> g(givenMutex);
        givenStep = id;
        givenCv.notify_all();
    }
};

// 78: a limit the step reached.
class JobLimitIn : public InboundTransAction {
public:
    JobLimitIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        int type = -1;
        KwLimit limit;
        status = stream->route(type) && limit.route(*stream);
        stream->skiprecord();
        if (status) note("limit " + std::to_string(type) + " soft " + std::to_string(limit.soft));
        // A hard wall-clock limit: the tasks are killed, the step ends.
        if (status && type == 2) ordered = SIGKILL;
    }
};

// 88 from a restarted daemon: the job back, then this starter's pid.
class SendJobBackIn : public InboundTransAction {
public:
    SendJobBackIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        stream->skiprecord();
        note("job asked back");
        std::lock_guard<std::mutex> g(jobMutex);
        if (!heldJob) {
            status = 0;
            return;
        }
        stream->encode();
        stream->setRouteFlag(StarterProtocol::JOB_BACK);
        Element* e = heldJob;
        int pid = getpid();
        status = stream->route(e) && stream->route(pid) && stream->endofrecord(TRUE);
        stream->setRouteFlag(0);
    }
};

class Available : public OutboundTransAction {
public:
    Available() : OutboundTransAction(CMD_AvailableStarterCmd, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_STARTER;
        targetDaemon = KW_ROUTE_STARTD;
    }
    void do_command() override
    {
        int pid = getpid();
        status = status && stream->route(pid) && stream->endofrecord(TRUE);
    }
};

class CommandSocket : public NetProcess {
public:
    explicit CommandSocket(const std::string& path)
    {
        registerCommand(CMD_Ping, "Ping", &CommandDriver<PingIn>::run);
        registerCommand(CMD_JobStepCmd, "JobStepCmd", &CommandDriver<JobStepIn>::run);
        registerCommand(CMD_SendJobStep, "SendJob", &CommandDriver<SendJobBackIn>::run);
        registerCommand(CMD_JobLimit, "JobLimit", &CommandDriver<JobLimitIn>::run);
        registerCommand(CMD_PreemptJob, "Preempt", &CommandDriver<StopOrderIn<CMD_PreemptJob>>::run);
        registerCommand(CMD_JobResume, "Unpreempt", &CommandDriver<StopOrderIn<CMD_JobResume>>::run);
        registerCommand(CMD_MoveSpoolJobs, "MoveSpoolJobsCmd", &CommandDriver<MoveSpoolIn>::run);
        registerCommand(CMD_CkptOrder, "CkptOrder", &CommandDriver<CkptOrderIn>::run);
        registerCommand(CMD_InitiateExec, "InitiateExecutable", &CommandDriver<BareOrderIn<CMD_InitiateExec>>::run);
        registerCommand(CMD_CompleteJob, "CompleteJob", &CommandDriver<BareOrderIn<CMD_CompleteJob>>::run);
        registerCommand(CMD_SendMasterPortCmd, "SendMasterPortCmd", &CommandDriver<MasterPortIn>::run);
        setUnixPath(path.c_str());
    }
};

template <class T>
void run(MachineQueue& q, T* t)
{
    t->get_ref("fake starter");
    Machine* m = Machine::get_machine("localhost");
    q.enQueue(t, m);
    q.drain(10000);
    if (m) m->rel_ref("fake starter");
}

}  // namespace

// An order without items (a drain, a resume) to the daemon's TCP port,
// sent from a process of its own (a test runs it as another user): the
// answer goes to standard output, -100 when none came.
int send_order_only(const char* order)
{
    int port = 0, code = 0;
    if (sscanf(order, "%d %d", &port, &code) != 2) return 2;
    int answer = -100;
    // Tried once: a sender the daemon refuses has its connection closed
    // unanswered, and trying again changes nothing.
    MachineQueue::setDefaultRetry(1, 100, 500);
    {
        MachineQueue q(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", port);
        EmptyOrder* t = new EmptyOrder(code);
        run(q, t);
        answer = t->answer;
        t->rel_ref("fake starter");
        q.shutdown();
    }
    printf("%d\n", answer);
    fflush(stdout);
    _exit(0);
}

namespace {

// The body of a raw transaction as its words name it: nothing; "step <id>"
// (the step id); "status <id> <state>" (a starter's status: the step id,
// then the status in a buffer of its own). False when it cannot be written.
bool write_raw_body(KwStream& s, std::istringstream& words)
{
    std::string kind, stepId;
    if (!(words >> kind)) return true;
    if (!(words >> stepId)) return false;
    string id(stepId.c_str());
    if (kind == "step") return s.route(id) != 0;
    int state = 0;
    if (kind != "status" || !(words >> state)) return false;
    Status st;
    st.state(state);
    datum d = {nullptr, 0};
    bool ok;
    {
        KwStream ms(&d, XDR_ENCODE);
        Element* e = &st;
        ok = ms.route(e) != 0;
    }
    ok = ok && s.route(id) && s.route(&d);
    free(d.dptr);
    return ok;
}

}  // namespace

// One transaction sent straight to the daemon's TCP port on loopback, as a
// job queue daemon's route word opens it, with this process's own MUNGE
// credential: "<port> <code> [body words]" (write_raw_body). The record
// ends, this side is shut, and the daemon's close is awaited (at most
// 10 s). Standard output gets 1 when anything was answered, 0 when the
// connection was closed unanswered, -1 when none was made or it was not
// closed in time.
int send_raw_only(const char* request)
{
    std::istringstream words(request);
    int port = 0, code = 0;
    if (!(words >> port >> code)) return 2;
    int result = -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    string reason;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        kw_auth_send_credential(fd, reason, 5000)) {
        KwStream s(new FileDesc(fd), XDR_ENCODE);
        unsigned int route = (static_cast<unsigned int>(KW_ROUTE_SCHEDD) << 28) |
                             (static_cast<unsigned int>(KW_ROUTE_STARTD) << 24) | static_cast<unsigned int>(code);
        int version = KW_PROTOCOL_VERSION;
        if (xdr_u_int(s.xdr(), &route) && xdr_int(s.xdr(), &version) && write_raw_body(s, words) &&
            s.endofrecord(TRUE)) {
            shutdown(fd, SHUT_WR);
            int answered = 0;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                struct pollfd p = {fd, POLLIN, 0};
                if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                    answered = -1;   // not closed in time
                    break;
                }
                char buf[256];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                answered = 1;
            }
            result = answered;
        }
    } else if (fd >= 0) {
        close(fd);
    }
    printf("%d\n", result);
    fflush(stdout);
    _exit(0);
}

// A client of a socket hand-off (76, 130, 167) on loopback with this
// process's own MUNGE credential: "<port> <code> <step id>". The request
// is the step id in one record; then every int that comes back, one record
// each (the daemon's, then the starter's on the passed connection), until
// the code or -8 came, the connection ended or 10 s passed. Standard output gets the ints on one
// line ("none" when nothing came).
int send_spawn_only(const char* request)
{
    std::istringstream words(request);
    int port = 0, code = 0;
    std::string stepId;
    if (!(words >> port >> code >> stepId)) return 2;
    std::string got;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    string reason;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        kw_auth_send_credential(fd, reason, 5000)) {
        FileDesc* conn = new FileDesc(fd);
        conn->setTimeout(10000);
        KwStream s(conn, XDR_ENCODE);
        unsigned int route = (static_cast<unsigned int>(KW_ROUTE_COMMAND) << 28) |
                             (static_cast<unsigned int>(KW_ROUTE_STARTD) << 24) | static_cast<unsigned int>(code);
        int version = KW_PROTOCOL_VERSION;
        string id(stepId.c_str());
        if (xdr_u_int(s.xdr(), &route) && xdr_int(s.xdr(), &version) && s.route(id) && s.endofrecord(TRUE)) {
            s.decode();
            int v = 0;
            // The last word is the starter's (the code) or the daemon's -8.
            while (s.route(v) && s.skiprecord()) {
                got += (got.empty() ? "" : " ") + std::to_string(v);
                if (v == code || v == StarterProtocol::PASS_SOCKET_UNKNOWN) break;
            }
        }
    } else if (fd >= 0) {
        close(fd);
    }
    printf("%s\n", got.empty() ? "none" : got.c_str());
    fflush(stdout);
    _exit(0);
}

// The busy child: it enters the task group of the starter's cgroup, says
// so over a pipe and spins. "busy <pid>" is noted once it is in the group
// (a test reads its group and CPU time from then on), "busy failed" when it
// ended first or did not answer within 10 s.
void startBusyChild()
{
    int entered[2];
    if (pipe(entered) != 0) {
        note("busy failed");
        return;
    }
    busyChild = fork();
    if (busyChild == 0) {
        close(entered[0]);
        if (ProcessTracker::enterTaskGroup() != 0 || write(entered[1], "e", 1) != 1) _exit(2);
        close(entered[1]);
        alarm(60);   // bounded whatever happens to its parent
        for (volatile unsigned long n = 0;; ++n) {
        }
    }
    close(entered[1]);
    char c = 0;
    struct pollfd p = {entered[0], POLLIN, 0};
    bool in = busyChild > 0 && poll(&p, 1, 10000) == 1 && read(entered[0], &c, 1) == 1;
    close(entered[0]);
    note(in ? "busy " + std::to_string(busyChild) : std::string("busy failed"));
}

int main(int argc, char** argv)
{
    if (const char* order = getenv("VORAX_FAKE_SEND_ORDER")) return send_order_only(order);
    if (const char* raw = getenv("VORAX_FAKE_SEND_RAW")) return send_raw_only(raw);
    if (const char* spawn = getenv("VORAX_FAKE_SEND_SPAWN")) return send_spawn_only(spawn);
    dprintf_set_command("Vorax_starter");
    const char* logPath = getenv("VORAX_FAKE_STARTER_LOG");
    std::ofstream log;
    if (logPath) {
        log.open(logPath, std::ios::app);
        out = &log;
        logFd = open(logPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (const char* t = getenv("VORAX_FAKE_STARTER_TERM_MS")) termMs = atoi(t);
    signal(SIGTERM, on_term);
    signal(SIGHUP, on_hup);
    signal(SIGINT, on_order);
    signal(SIGQUIT, on_order);
    signal(SIGTSTP, on_order);
    signal(SIGUSR2, on_order);
    signal(SIGUSR1, on_note);
    signal(SIGCONT, on_note);
    // Started with the orders blocked, as the real starter: they come in
    // once the handlers are set.
    sigset_t orders;
    StarterProtocol::orderSignalSet(&orders);
    sigprocmask(SIG_UNBLOCK, &orders, nullptr);
    std::string line = "argv";
    for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
    note(line);
    StarterProtocol::Args a;
    if (!StarterProtocol::parseArgv(argc, argv, a) || a.version != StarterProtocol::VERSION) {
        note("bad command line");
        return 1;
    }
    note("pid " + std::to_string(getpid()));
    // Forked while the starter has no other thread: no lock another thread
    // held at the fork (the allocator's) can be left taken in the child.
    if (getenv("VORAX_FAKE_STARTER_BUSY")) startBusyChild();
    // A stand-in outlives its execution daemon on purpose (the recovery
    // cases), but not the case that made it: it ends once the case's
    // communication directory is gone.
    std::thread([dir = a.commDir] {
        for (;;) {
            sleep(1);
            if (access(dir.c_str(), F_OK) != 0)
                _exit(0);
        }
    }).detach();
    // A log of its own, as a starter keeps one: "<prefix>.<pid>".
    if (const char* own = getenv("VORAX_FAKE_STARTER_OWN_LOG"))
        std::ofstream(std::string(own) + "." + std::to_string(getpid())) << "own log of " << getpid() << "\n";
    CommandSocket* commands = new CommandSocket(StarterProtocol::starterCommandPath(a.commDir, getpid()));
    commands->startUnixConnectionThread();
    std::thread(serve_passed_sockets, StarterProtocol::starterPassSocketPath(a.commDir, getpid())).detach();
    bool commandsStopped = false;
    MachineQueue::setDefaultRetry(getenv("VORAX_FAKE_STARTER_ONE_TRY") ? 1 : 20, 100, 500);
    MachineQueue q("localhost", StarterProtocol::startdStreamPath(a.commDir).c_str());
    // As the real starter's: one report handled before the next.
    q.setAwaitPeerEnd(1);
    std::string stepId = a.stepId;
    if (!stepId.empty()) idle = 0;
    if (stepId.empty() && getenv("VORAX_FAKE_STARTER_ANNOUNCE_ONLY")) {
        // Announces itself as a prestarted starter and ends.
        Available* t = new Available();
        run(q, t);
        note("announced");
        t->rel_ref("fake starter");
        q.shutdown();
        commands->shutdown();
        commands->stopListeners();
        _exit(0);
    }
    if (stepId.empty()) {
        const char* delay = getenv("VORAX_FAKE_STARTER_READY_MS");
        if (delay) usleep(static_cast<useconds_t>(atoi(delay)) * 1000);
        Available* t = new Available();
        run(q, t);
        note("available");
        t->rel_ref("fake starter");
        std::unique_lock<std::mutex> g(givenMutex);
        givenCv.wait(g, [] { return !givenStep.empty(); });
        stepId = givenStep;
    } else {
        FetchJob* f = new FetchJob(a.stepId);
        run(q, f);
        note("fetch " + std::to_string(f->reply) + " " + f->jobId);
        f->rel_ref("fake starter");
    }
    serve(stepId);
    const char* states = getenv("VORAX_FAKE_STARTER_STATES");
    if (a.recovery && getenv("VORAX_FAKE_STARTER_RECOVERY_STATES"))
        states = getenv("VORAX_FAKE_STARTER_RECOVERY_STATES");
    std::istringstream in(states ? states : "2 4 11");
    const char* gate = getenv("VORAX_FAKE_STARTER_GATE");
    int s;
    while (in >> s) {
        if (s == CMD_UserTasksTerminatedTx) {
            TasksEnded* t = new TasksEnded(stepId);
            run(q, t);
            note("tasks ended ack " + std::to_string(t->ack));
            t->rel_ref("fake starter");
            continue;
        }
        if (s == CMD_SwitchTableFailureCmd) {
            SwitchTableFailure* t = new SwitchTableFailure();
            run(q, t);
            note("switch table failure ack " + std::to_string(t->ack));
            t->rel_ref("fake starter");
            continue;
        }
        if (s == 640) {
            // Orders on the command socket no longer reach this starter.
            const char* closeGate = getenv("VORAX_FAKE_STARTER_CLOSE_GATE");
            struct stat st;
            for (int waited = 0; closeGate != nullptr && waited < 60000 && ordered.load() == 0 && stat(closeGate, &st) != 0;
                 waited += 10)
                usleep(10000);
            commands->shutdown();
            commands->stopListeners();
            unlink(StarterProtocol::starterCommandPath(a.commDir, getpid()).c_str());
            commandsStopped = true;
            note("commands closed " + served());
            continue;
        }
        if (s == 939) {
            const char* ckptGate = getenv("VORAX_FAKE_STARTER_CKPT_GATE");
            struct stat st;
            for (int waited = 0; ckptGate != nullptr && waited < 60000 && ordered.load() == 0 && stat(ckptGate, &st) != 0;
                 waited += 10)
                usleep(10000);
            note("ckpt gate passed");
            continue;
        }
        if (s == 930 || s == 931 || s == 933) {
            CkptUpdateData* d = new CkptUpdateData();
            d->get_ref("fake starter");
            d->stepId = stepId.c_str();
            d->event = s - 930;
            d->startTime = static_cast<int>(time(nullptr));
            d->endTime = d->startTime;
            CkptUpdateOutboundTransaction* t =
                new CkptUpdateOutboundTransaction(d, CkptTransValues{0, 3, 0}, KW_ROUTE_STARTER, KW_ROUTE_STARTD);
            run(q, t);
            note("ckpt " + std::to_string(d->event) + (s == 930 ? " answer " + std::to_string(d->accepted) : "") +
                 " delivered " + std::to_string(t->delivered));
            t->rel_ref("fake starter");
            d->rel_ref("fake starter");
            continue;
        }
        if (gate != nullptr && (in >> std::ws).eof()) {
            struct stat st;
            for (int waited = 0; waited < 60000 && ordered.load() == 0 && stat(gate, &st) != 0; waited += 10)
                usleep(10000);
            note("gate passed");
        }
        if (s < 0) {
            // A pause in milliseconds, cut short by an order to end.
            for (int waited = 0; waited < -s && ordered.load() == 0; waited += 10) usleep(10000);
            if (ordered.load() == 0) continue;
            // Removed (13) or vacated (15): the final status, then the end.
            s = ordered.load() == SIGTSTP || ordered.load() == SIGUSR2 ? 15 : 13;
            in.setstate(std::ios::eofbit);
        }
        ReportStatus* r = new ReportStatus(stepId, s);
        run(q, r);
        note("status " + std::to_string(s) + " ack " + std::to_string(r->ack));
        r->rel_ref("fake starter");
    }
    if (busyChild > 0) kill(busyChild, SIGKILL);
    q.shutdown();
    if (!commandsStopped) {
        commands->shutdown();
        commands->stopListeners();
    }
    _exit(0);
}
