// kw_move_spool: the jobs of a spool to another job queue daemon.
#include "kwapi/client/kw_move_spool_api.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/auth/kw_handshake.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/move_spool_jobs_api_outbound.h"
#include "kwapi/net/return_data_listener.h"
#include "kwapi/process/kw_user.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/spool/spool_file.h"
#include "kwapi/trans/trans_action.h"
#include "records/command/return_data.h"
#include "records/job/job.h"
#include "records/machine/machine.h"

namespace
{

const int kResultWaitMs = 120000;

KwError* text_error(int severity, const std::string& text)
{
    KwError* e = new KwError(0, severity, 0, 0, 0, "%1$s");
    e->arg(text.c_str());
    return e;
}

KwError* catalogued(int set, int number, const char* text)
{
    KwError* e = new KwError(0, KwError::ERROR, 0, set, number, text);
    e->arg(dprintf_command());
    return e;
}

void give(void** err, KwError* e)
{
    if (err) *err = e;
    else delete e;
}

// One job's outcome as the listener heard it.
struct Outcome {
    int done = 0;
    int failed = 0;
    std::vector<std::string> texts;   // reports before the final one
    std::string text;
};

// The listener: takes the receiving daemon's ReturnData records on a port
// of its own (ReturnDataListener). Only a daemon identity (root or the
// administrative account) authenticated as the target machine is heard.
class MoveSpoolListener
{
public:
    MoveSpoolListener(const std::string& target, const std::string& self)
        : listener(CMD_MoveSpoolJobs, 0, [this](ReturnData& r) { note(r); })
    {
        listener.onlyFrom(target, self);
    }
    int start(std::string& why) { return listener.start(why); }
    void stop() { listener.stop(); }
    int boundPort() const { return listener.boundPort(); }

    // Waits until the job's outcome is known or the deadline passes.
    int await(const std::string& job, std::chrono::steady_clock::time_point until, Outcome& out)
    {
        std::unique_lock<std::mutex> g(mtx);
        cv.wait_until(g, until, [&] { return outcomes[job].done != 0; });
        out = outcomes[job];
        return out.done;
    }

private:
    void note(const ReturnData& r)
    {
        std::string text = r.messages.size() > 0 ? r.messages[0].chars() : "";
        std::lock_guard<std::mutex> g(mtx);
        Outcome& o = outcomes[r.jobId.chars()];
        if (o.done) return;
        if (r.rc != 0) {
            o.done = 1;
            o.failed = 1;
            o.text = text;
        } else if (r.flags == 1) {
            o.done = 1;
            o.text = text;
        } else if (!text.empty()) {
            o.texts.push_back(text);
        }
        cv.notify_all();
    }

    std::mutex mtx;
    std::condition_variable cv;
    std::map<std::string, Outcome> outcomes;
    ReturnDataListener listener;
};

// The spool directory itself, never a link to one, and its job store
// neither.
int spool_usable(const std::string& dir, std::string& why)
{
    struct stat sb;
    if (lstat(dir.c_str(), &sb) != 0) {
        why = dir + ": " + strerror(errno);
        return 0;
    }
    if (!S_ISDIR(sb.st_mode)) {
        why = dir + " is not a directory (a link is not followed)";
        return 0;
    }
    std::string store = dir + "/job_queue";
    for (const char* suffix : {".pag", ".dir"}) {
        std::string f = store + suffix;
        if (lstat(f.c_str(), &sb) != 0) {
            why = f + ": " + strerror(errno);
            return 0;
        }
        if (!S_ISREG(sb.st_mode)) {
            why = f + " is not a regular file (a link is not followed)";
            return 0;
        }
    }
    return 1;
}

void remove_spool_files(const std::string& dir, Job& job)
{
    for (int i = 0; i < job.executables.size(); i++) ::unlink(spoolExecName(dir.c_str(), job.jobqueue_key, i).chars());
    ::unlink(spoolJcfName(dir.c_str(), job.jobqueue_key).chars());
}

void report(KwMoveSpoolCallback cb, const std::string& job, int failed, KwError* e)
{
    if (cb) {
        void* slot = e;
        std::vector<char> name(job.begin(), job.end());
        name.push_back('\0');
        cb(name.data(), failed, &slot);
    }
    delete e;
}

}  // namespace

int kw_move_spool(int version, KwMoveSpoolRequest** requests, KwMoveSpoolCallback callback, void** error)
{
    if (error) *error = nullptr;
    KwMoveSpoolRequest* r = requests ? requests[0] : nullptr;
    if (version != KW_MOVE_SPOOL_INTERFACE_VERSION || r == nullptr || r->hostList == nullptr ||
        r->hostList[0] == nullptr || r->hostList[0][0] == '\0' || r->directory == nullptr) {
        give(error, text_error(KwError::ERROR, std::string(dprintf_command()) +
                                                   ": The move-spool request is not valid.\n"));
        return KW_MOVE_SPOOL_BAD_REQUEST;
    }
    ApiProcess* process = ApiProcess::create(1);
    // Moved jobs run as their owners: only an administrator reads a spool
    // for a move (the receiving daemon decides again on the connection).
    if (getuid() != 0 && !user_is_kw_administrator(dprintf_command())) {
        give(error, catalogued(1, 18,
                               "%1$s: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n"));
        return KW_MOVE_SPOOL_REFUSED;
    }
    std::string dir = r->directory;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string target = adjustHostName(r->hostList[0]);
    std::string why;
    if (!spool_usable(dir, why)) {
        give(error, text_error(KwError::ERROR, std::string(dprintf_command()) + ": The spool " + dir +
                                                   " cannot be read: " + why + ".\n"));
        return KW_MOVE_SPOOL_NO_SPOOL;
    }
    // The store is opened for writing so that moved jobs can leave it: its
    // lock keeps a daemon that still runs on it away, and it away from us.
    std::string storePath = dir + "/job_queue";
    JobQueue* q = new JobQueue(storePath.c_str(), O_RDWR, 0660, nullptr, nullptr);
    if (q->error()) {
        std::string e = JobQueue::errText().chars();
        delete q;
        give(error, text_error(KwError::ERROR, std::string(dprintf_command()) + ": The job store " + storePath +
                                                   " cannot be opened (is its Vorax_schedd still running?): " + e +
                                                   ".\n"));
        return KW_MOVE_SPOOL_NO_SPOOL;
    }
    std::vector<Job*> jobs = q->scan_all();
    for (Job* j : jobs) j->get_ref("kw_move_spool");

    MoveSpoolListener listener(target, adjustHostName(process->officialHostname()));
    if (!listener.start(why)) {
        for (Job* j : jobs) j->rel_ref("kw_move_spool");
        delete q;
        give(error, text_error(KwError::ERROR, std::string(dprintf_command()) +
                                                   ": Cannot listen for the results of the move: " + why + ".\n"));
        return KW_MOVE_SPOOL_NO_LISTENER;
    }

    int port = process->scheddPort();
    std::vector<int> sent(jobs.size(), 0);
    for (size_t i = 0; i < jobs.size(); i++) {
        Job* job = jobs[i];
        MoveSpoolJobsAPIOutbound* t =
            new MoveSpoolJobsAPIOutbound(job, i + 1 == jobs.size() ? 1 : 0, listener.boundPort(), dir);
        t->get_ref("kw_move_spool");
        kw_run_transaction(t, target.c_str(), port, 30000, 60000);
        sent[i] = t->accepted();
        if (!sent[i] && !t->failure.empty())
            dprintfx(D_ALWAYS, 0, "kw_move_spool: job %s: %s\n", job->id().chars(), t->failure.c_str());
        if (t->replies().empty()) {
            // Not reached at all: there is no result to wait for.
            KwError* e = catalogued(1, 15, "%1$s: 2512-021 Cannot connect to Vorax_schedd on host %2$s.\n");
            e->arg(target.c_str());
            report(callback, job->id().chars(), 1, e);
            sent[i] = -1;
        } else if (t->replies().size() == 1 && t->lastReply() != 1) {
            // Refused at the header, before the job: the daemon reports
            // nothing on a job it never saw.
            report(callback, job->id().chars(), 1,
                   text_error(KwError::ERROR, std::string(dprintf_command()) + ": The Vorax_schedd on host " + target +
                                                  " refused job " + job->id().chars() + " (answer " +
                                                  std::to_string(t->lastReply()) + ").\n"));
            sent[i] = -1;
        }
        t->rel_ref("kw_move_spool");
    }

    int allMoved = 1;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResultWaitMs);
    for (size_t i = 0; i < jobs.size(); i++) {
        Job* job = jobs[i];
        std::string id = job->id().chars();
        if (sent[i] < 0) {
            allMoved = 0;
            continue;
        }
        Outcome o;
        // A refused stage is followed by the daemon's reason; a job it took
        // reports its success once the other daemons were told.
        listener.await(id, until, o);
        for (const std::string& t : o.texts) report(callback, id, 0, text_error(KwError::INFO, t));
        if (o.done && !o.failed) {
            if (q->terminate(*job) != 0)
                dprintfx(D_ALWAYS, 0, "kw_move_spool: job %s was moved but stays in %s: %s\n", id.c_str(),
                         storePath.c_str(), JobQueue::errText().chars());
            else
                remove_spool_files(dir, *job);
            report(callback, id, 0, o.text.empty() ? nullptr : text_error(KwError::INFO, o.text));
            continue;
        }
        allMoved = 0;
        std::string text = o.done ? o.text
                                  : std::string(dprintf_command()) + ": No result arrived for job " + id + " from " +
                                        target + ".\n";
        report(callback, id, 1, text_error(KwError::ERROR, text));
    }
    listener.stop();
    for (Job* j : jobs) j->rel_ref("kw_move_spool");
    delete q;
    if (!allMoved) {
        give(error, text_error(KwError::ERROR, std::string(dprintf_command()) + ": Not every job of " + dir +
                                                   " was moved to " + target + ".\n"));
        return KW_MOVE_SPOOL_NOT_ALL;
    }
    return KW_MOVE_SPOOL_DONE;
}
