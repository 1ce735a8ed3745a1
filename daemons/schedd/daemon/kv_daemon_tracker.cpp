// The job queue daemon's tracker program and Globus log. A step that names
// a tracker program has it run, as the job's owner, when the step starts
// and when it ends; a step whose environment asks for it gets one line in
// a log file of its owner's at every change of its state.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/kv_daemon.h"
#include "daemon/tracker_process.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "kwapi/process/process.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

namespace {

// Appends one line to a file, in a child that runs as the job's owner: no
// link is followed, only a regular file is written (a file that does not
// exist is made, mode 0644), and an open that would wait (a FIFO without
// a reader) fails at once. The exit status is 0 when the whole line went.
class GlobusLogAppend : public Process {
public:
    GlobusLogAppend(const char* p, const string& l) : path(p), line(l.chars()), length(strlen(l.chars())) {}

protected:
    // In the child: system calls only.
    int child_main() override
    {
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return 2;
        }
        size_t done = 0;
        while (done < length) {
            ssize_t n = write(fd, line + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(fd);
                return 3;
            }
            done += static_cast<size_t>(n);
        }
        return close(fd) == 0 ? 0 : 3;
    }

private:
    const char* path;
    const char* line;
    size_t length;
};

// A chunk of the tracker's error output as it is logged: control
// characters other than newline and tab shown as "?", every line after the
// first in the chunk indented like the first, so the program cannot write
// lines that read as the daemon's own, and the chunk ended as a line.
string shown_chunk(const char* buf, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        if (c == '\n') {
            out += '\n';
            if (i + 1 < n) out += '\t';
        } else if (c == '\t' || (c >= 0x20 && c != 0x7f)) {
            out += static_cast<char>(c);
        } else {
            out += '?';
        }
    }
    if (out.empty() || out.back() != '\n') out += '\n';
    return string(out.c_str());
}

}  // namespace

int KvDaemon::globusStateClass(int state)
{
    switch (state) {
    case Step::IDLE: case Step::PENDING: case Step::REJECT_PENDING: case Step::VACATE_PENDING: case Step::REJECTED:
    case Step::VACATED: case Step::HOLD: case Step::DEFERRED: case Step::NOT_QUEUED:
        return 1;
    case Step::STARTING: case Step::RUNNING: case Step::COMPLETE_PENDING: case Step::PREEMPT_PENDING:
        return 2;
    case Step::COMPLETED:
        return 8;
    case Step::PREEMPTED: case Step::RESUME_PENDING:
        return 16;
    default:
        // Remove Pending, Removed, Canceled, Not Run, Terminated,
        // Unexpanded, Submission Error and any code outside the table.
        return 4;
    }
}

void KvDaemon::writeGlobusLogFile(ScheddStep* ss, int state)
{
    KvStep* st = ss->step();
    StepVars* v = st->stepVars();
    const Vector<string>* env = v ? v->envRef->environment : nullptr;
    if (env == nullptr || env->size() < 1 || strcmp((*env)[0].chars(), "GLOBUS_NOTIFY_USER=YES") != 0) return;
    if (env->size() < 2) return;
    const char* eq = strchr((*env)[1].chars(), '=');
    if (eq == nullptr) return;
    const char* path = eq + 1;
    Job* job = st->job();
    string owner = job && job->credential() ? job->credential()->uname : string("");
    string line;
    line.sprintf("001;%d;%s;%d;%d\n", static_cast<int>(time(nullptr)), st->id().chars(), globusStateClass(state),
                 (st->completionCode >> 8) & 0xff);
    int written = 0;
    // The file is the owner's to name and to write: only an absolute
    // path, opened by the owner.
    if (path[0] == '/' && !owner.empty()) {
        GlobusLogAppend child(path, line);
        if (child.setUser(owner.chars()) == 0 && child.forkOnly(nullptr) == 0) {
            if (child.wait_for_child(GLOBUS_LOG_WAIT_MS) == 1) {
                int w = child.waitStatus();
                written = WIFEXITED(w) && WEXITSTATUS(w) == 0;
            } else {
                child.kill(SIGKILL);
                child.wait_for_child(GLOBUS_LOG_WAIT_MS);
            }
        }
    }
    if (!written) dprintfx(D_ALWAYS, 0, "Cannot open globus Vorlane log file for %s.\n", st->id().chars());
}

void KvDaemon::invokeTracker(ScheddStep* ss, int state)
{
    static const char* const fn = "void KvDaemon::invokeTracker(ScheddStep*, Step::state_code)";
    KvStep* st = ss->step();
    Job* job = st->job();
    TrackerRun* run = new TrackerRun{this,
                                     ss,
                                     state,
                                     st->tracker,
                                     st->trackerArgs,
                                     st->id(),
                                     job && job->credential() ? job->credential()->uname : string(""),
                                     st->completionCode};
    ss->get_stepRef(fn);
    int rc = Thread::start(Thread::default_attrs, &KvDaemon::trackerThread, run, 0, "KvDaemon::trackerThread");
    if (rc < 0) {
        // The thread never runs: the run is let go of here.
        if (rc != -99)
            dprintfx(D_ALWAYS, 0, "Cannot start new thread to run tracker for %s. rc = %d.\n", st->id().chars(), rc);
        ss->rel_stepRef(fn);
        delete run;
    }
}

void KvDaemon::trackerThread(void* arg)
{
    TrackerRun* run = static_cast<TrackerRun*>(arg);
    run->daemon->trackerProcess(*run);
    run->step->rel_stepRef("static void KvDaemon::trackerThread(void*)");
    delete run;
}

void KvDaemon::trackerProcess(TrackerRun& run)
{
    static const char* const fn = "void KvDaemon::trackerProcess(ScheddStep*, Step::state_code)";
    const char* program = run.program.chars();
    TrackerProcess proc(run.owner);
    if (!proc.known()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 14,
                 "%1$s: The tracker program %2$s of step %3$s is not started: its owner \"%4$s\" is not known on "
                 "this machine.\n",
                 dprintf_command(), program, run.stepId.chars(), run.owner.chars());
        return;
    }
    string code;
    code.sprintf("%d", run.completionCode);
    const char* stateName = Step::stateName(run.state);
    // One argument each, the argument text whole: nothing of the job's
    // reaches a shell.
    ArgList args;
    if (args.add(program) != 0 || args.add(run.stepId.chars()) != 0 || args.add(run.arguments.chars()) != 0 ||
        args.add(stateName) != 0 || args.add(code.chars()) != 0) {
        dprintfx(D_ALWAYS, 0, "%s: Unable to prepare arguments for tracker process(%s).\n", fn, program);
        return;
    }
    FileDesc* pipes[3] = {nullptr, nullptr, nullptr};
    if (proc.open(nullptr, pipes, program, args.argv()) != 0) {
        dprintfx(D_ALWAYS, 0, "%s: Unable to spawn tracker process(%s).\n", fn, program);
        return;
    }
    dprintfx(D_FULLDEBUG, 0, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
             program, run.stepId.chars(), stateName, code.chars());
    delete pipes[0];
    delete pipes[1];
    // The error output is read to its end, so the program never waits on
    // a full pipe; only the first TRACKER_OUTPUT_LOGGED bytes are logged.
    char buf[TRACKER_CHUNK];
    long long logged = 0, dropped = 0;
    for (;;) {
        int n = pipes[2]->read(buf, TRACKER_CHUNK);
        if (n <= 0) break;
        if (logged >= TRACKER_OUTPUT_LOGGED) {
            dropped += n;
            continue;
        }
        if (logged == 0) dprintfx(D_ALWAYS, 0, "Output from monitor program:\n");
        logged += n;
        dprintfx(D_ALWAYS, 0, "\t%s", shown_chunk(buf, n).chars());
    }
    delete pipes[2];
    if (dropped > 0)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 15,
                 "%1$s: %2$lld more bytes of output from the tracker program %3$s of step %4$s were not logged.\n",
                 dprintf_command(), dropped, program, run.stepId.chars());
    proc.wait_for_child(-1);
}
