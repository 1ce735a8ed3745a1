// A stand-in execution daemon for the starter's tests: it listens on
// "<comm>/Vorax_startd_stream", serves 129, 88, 63 and 117 as the daemon
// does, writes one line per event to an events file, and can spawn the
// starter with the daemon's own command line.
//
//   helper_fake_startd --comm DIR --events FILE --ready FILE
//                      [--spawn PROGRAM] [--step ID] [--recover]
//
// With --spawn it starts PROGRAM with the starter's command line (argv[0]
// "Vorax_starter") after its listener is up and writes "spawned pid=N"; it
// then stays the starter's parent until it gets SIGTERM. 88 is answered
// NOT_FOUND: no job is known here.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/starter_protocol.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/status.h"

namespace {

// Serialises event(), which is called from the command handlers, from the thread that waits for
// the starter and from the main program.
std::mutex g_mtx;
FILE* g_events = nullptr;

// Declared apart from its definition because GCC does not take the attribute on a definition
// written this way. It lets the compiler check the arguments from the second on against the
// format.
void event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void event(const char* fmt, ...)
{
    std::lock_guard<std::mutex> g(g_mtx);
    // Without an events file, either not asked for or not opened, events are dropped silently.
    if (!g_events)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_events, fmt, ap);
    va_end(ap);
    // The newline is written under the same lock as the text, so lines never mix, and the flush
    // lets a test read the event while this process still runs.
    fputc('\n', g_events);
    fflush(g_events);
}

class AvailableIn : public InboundTransAction {
public:
    AvailableIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        int pid = -1;
        // Nothing is sent back for 129. The event is written even if the read failed, and pid is
        // then -1 if no number was decoded.
        status = xdr_int(stream->xdr(), &pid) && stream->skiprecord();
        event("129 pid=%d", pid);
    }
};

class SendJobStepIn : public InboundTransAction {
public:
    SendJobStepIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id;
        status = stream->route(id) && stream->skiprecord();
        // Logged before the status is tested, so a request that could not be read in full still
        // leaves a line, though it gets no answer.
        event("88 step=%s", id.chars());
        if (!status)
            return;
        stream->encode();
        int answer = StarterProtocol::NOT_FOUND;
        // The stream was just turned from reading to writing; ending the record with TRUE sends
        // the answer at once instead of leaving it in the buffer.
        status = xdr_int(stream->xdr(), &answer) && stream->endofrecord(TRUE);
    }
};

class StatusIn : public InboundTransAction {
public:
    StatusIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id;
        // Starts out empty so that the free below is harmless when the read fails before any data
        // came.
        datum d = {nullptr, 0};
        status = stream->route(id) && stream->route(&d) && stream->skiprecord();
        int state = -1, exitStatus = -1;
        // The status travels as a block inside the message and is decoded from memory. If that
        // inner decoding fails, the event shows state=-1 exit=-1, yet the message is still
        // acknowledged, since status covers only the outer read.
        if (status && d.dsize > 0) {
            KwStream mem(&d, XDR_DECODE);
            Status st;
            if (st.route(mem)) {
                state = st.state();
                exitStatus = st.exitStatus();
            }
        }
        event("63 step=%s route=0x%08x state=%d exit=%d", id.chars(), routeFlag(), state, exitStatus);
        free(d.dptr);
        if (!status)
            return;
        stream->encode();
        int ack = StarterProtocol::ACK_STEP_FOUND;
        status = xdr_int(stream->xdr(), &ack) && stream->endofrecord(TRUE);
    }
};

class TasksEndedIn : public InboundTransAction {
public:
    TasksEndedIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string id;
        status = stream->route(id) && stream->skiprecord();
        event("117 step=%s", id.chars());
        if (!status)
            return;
        stream->encode();
        int ack = StarterProtocol::ACK_TASKS_ENDED;
        status = xdr_int(stream->xdr(), &ack) && stream->endofrecord(TRUE);
    }
};

class FakeStartd : public KwNetProcess {
public:
    std::string comm, ready, spawn, step;
    int recover = 0;
    // Stays -1 without --spawn, and the ready file then holds -1.
    pid_t child = -1;

    const char* myName() override { return "fake_startd"; }
    int initialize(int, char**) override
    {
        registerCommand(CMD_AvailableStarterCmd, "AvailableStarterCmd", &CommandDriver<AvailableIn>::run);
        registerCommand(CMD_SendJobStep, "SendJobStep", &CommandDriver<SendJobStepIn>::run);
        registerCommand(CMD_JobStatus, "JobStatus", &CommandDriver<StatusIn>::run);
        registerCommand(CMD_UserTasksTerminatedTx, "UserTasksTerminatedTx", &CommandDriver<TasksEndedIn>::run);
        return 0;
    }
    int config() override
    {
        setHostName("localhost");
        // The path is set before the base class's config() runs, so that it is in place when the
        // base configures itself.
        setUnixPath(StarterProtocol::startdStreamPath(comm).c_str());
        return KwNetProcess::config();
    }
    int init_log() override { return 0; }
    void startThreads() override
    {
        // The base class goes first: a starter spawned earlier could try to connect before
        // anything listens.
        KwNetProcess::startThreads();
        if (!spawn.empty()) {
            std::vector<std::string> args = StarterProtocol::starterArgv(step, comm, "", recover != 0);
            child = fork();
            if (child == 0) {
                std::vector<char*> av;
                // The loop goes by reference because av keeps pointers into the strings of args;
                // copies would be gone after each pass. execv also needs the closing null.
                for (auto& a : args)
                    av.push_back(const_cast<char*>(a.c_str()));
                av.push_back(nullptr);
                execv(spawn.c_str(), av.data());
                // Reached only if execv fails. _exit skips the exit handlers and buffers inherited
                // from the parent, and the failure shows up as "starter exit=127".
                _exit(127);
            }
            event("spawned pid=%d", static_cast<int>(child));
            pid_t c = child;
            // Waiting on a thread of its own lets startThreads go on to write the ready file. A
            // starter killed by a signal is reported as 128 plus its number, so SIGKILL (9) gives
            // 137.
            std::thread([c] {
                int st = 0;
                if (waitpid(c, &st, 0) == c)
                    event("starter exit=%d", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
            }).detach();
        }
        // Written under another name and then renamed, so whoever waits for the ready file never
        // finds it half written. It comes after the spawn because it carries the child's pid.
        FILE* f = fopen((ready + ".tmp").c_str(), "w");
        if (f) {
            fprintf(f, "%d\n", static_cast<int>(child));
            fclose(f);
            rename((ready + ".tmp").c_str(), ready.c_str());
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    FakeStartd* d = new FakeStartd();
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        // The one option without a value, so it must not use up the next argument. Every other
        // word takes its successor, known or not, and an option at the very end gets an empty
        // value.
        if (k == "--recover") {
            d->recover = 1;
            continue;
        }
        ++i;
        if (k == "--comm")
            d->comm = v;
        else if (k == "--events")
            g_events = fopen(v.c_str(), "a");
        else if (k == "--ready")
            d->ready = v;
        else if (k == "--spawn")
            d->spawn = v;
        else if (k == "--step")
            d->step = v;
    }
    int rc = d->main(argc, argv);
    event("exit %d", rc);
    return rc;
}
