// The job history file: one record per finished step.
#include "history/job_history_file.h"

#include <cerrno>
#include <cstring>

#include "daemon/kv_daemon.h"
#include "foundation/concurrency/thread.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"

namespace {

const char* const kAppend = "void JobHistoryFile::append(Context*)";

// One usage line: the head's arguments (none, a dispatch's count, an
// event's name), then the starter's and the step's times.
template <typename... Head>
void usage_lines(const char* format, const Rusage& starter, const Rusage& step, Head... head)
{
    // The head's arguments must match the conversions that precede the eight numbers in the
    // format. Microseconds are padded to six digits: 3 s and 250 us print as 3.000250.
    dprintfx(D_ACCOUNT, D_ACCOUNT_DETAIL_HI, format, head..., starter.stime_sec, starter.stime_usec,
             starter.utime_sec, starter.utime_usec, step.stime_sec, step.stime_usec, step.utime_sec, step.utime_usec);
}

}  // namespace

JobHistoryFile::JobHistoryFile(const char* p) : HistoryFile(p, "History File Lock"), historyStream(nullptr)
{
    // open() expects its caller to hold the lock. Called from this constructor, it resolves to
    // this class's version, so the writer is set up as well.
    traced_write_lock(fileLock, "JobHistoryFile::JobHistoryFile(String&)", "Job History File Lock");
    open();
    traced_release(fileLock, "JobHistoryFile::JobHistoryFile(String&)", "Job History File Lock");
}

JobHistoryFile::~JobHistoryFile()
{
    traced_write_lock(fileLock, "JobHistoryFile::~JobHistoryFile()", "Job History File Lock");
    close();
    traced_release(fileLock, "JobHistoryFile::~JobHistoryFile()", "Job History File Lock");
}

void JobHistoryFile::open()
{
    // The base version closes first through the virtual close(), so the previous writer is already
    // freed here. If no file was opened, historyStream stays null.
    HistoryFile::open();
    if (file == nullptr) return;
    historyStream = new HistoryRecordWriter();
    historyStream->attach(fd());
}

void JobHistoryFile::close()
{
    // File and writer go together, because the writer is attached to that file's descriptor and
    // must not be used after it closes.
    HistoryFile::close();
    delete historyStream;
    historyStream = nullptr;
}

int JobHistoryFile::acctEnabled()
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    return d && (d->accountingFlags.load() & 1);
}

void JobHistoryFile::append(Context* item)
{
    // A null item also yields a null step and ends in the first refusal below.
    KvStep* st = dynamic_cast<KvStep*>(item);
    Job* job = st ? st->job() : nullptr;
    // Never silently: a step without its job, or one written already, is
    // logged with the reason it gets no record now.
    if (st == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: No history record is written: the item is not a step of this daemon.\n", kAppend);
        return;
    }
    if (job == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: No history record is written for step %s: the step has no job.\n", kAppend,
                 st->id().chars());
        return;
    }
    // The mark is set only after a successful write, so a step whose write failed can be passed in
    // again.
    if (st->historyWritten) {
        dprintfx(D_ALWAYS, 0, "%s: The history record of step %s is written already; it is not written again.\n",
                 kAppend, st->id().chars());
        return;
    }
    // Logs the usage of all the job's steps, not just the one being recorded, and does so before
    // the lock is taken.
    display_job_usage(job);
    lock(kAppend);
    // Reopened for every record: a file moved away or truncated since the
    // last one is made anew.
    open();
    HistoryFileTransaction* t = new HistoryFileTransaction(st->id());
    int n = t->get_ref(kAppend);
    dprintfx(D_FULLDEBUG, 0, "%s: Transaction reference count incremented to %d\n", kAppend, n);
    Thread* self = Thread::origin_thread->current_thread();
    // While t is the thread's transaction, its enableRoute decides which steps are routed. The
    // previous one is put back below on success and failure alike, which is why errors are
    // collected in err instead of returning early.
    TransAction* previous = self->transaction();
    self->transaction(t);
    int err = 0;
    if (file == nullptr) {
        // Stands for every reason open() left no file: an empty path, a closed history or a failed
        // open, whose own errno open() has already logged.
        err = ENOENT;
    } else if (historyStream == nullptr) {
        // A record that cannot be written is a failure like any other.
        dprintfx(D_ALWAYS, 0, "%s: Failed to update job history file for job %s. historyStream = NULL.\n", kAppend,
                 job->id().chars());
        err = ENOMEM;
    } else if (kw_history_append_routed_job(*historyStream, *job) == 0) {
        st->historyWritten = 1;
    } else {
        // A failure that left errno at 0 becomes EIO; with err at 0 the call to failed() below
        // would be skipped.
        err = errno ? errno : EIO;
    }
    self->transaction(previous);
    // The count is worked out before the release, since t may no longer exist afterwards: a count
    // of 1 is logged as 0.
    n = t->display_ref() - 1;
    dprintfx(D_FULLDEBUG, 0, "%s: Transaction reference count decremented to %d\n", kAppend, n);
    t->rel_ref(kAppend);
    unlock(kAppend);
    // Called once the lock is released, so logging and mailing do not hold up other users of the
    // file.
    if (err) failed(job, st, err);
}

// Scans the file from its path through a separate reader, leaving the append descriptor alone, and
// holds the lock so that no append by this object runs meanwhile. Answers 0 when the path is empty
// or the file cannot be opened.
int JobHistoryFile::holdsRecordOf(const string& stepId)
{
    static const char* const fn = "int JobHistoryFile::holdsRecordOf(const string&)";
    lock(fn);
    int found = 0;
    HistoryRecordReader r;
    if (!filePath.empty() && r.open(filePath.chars()) == 0) {
        const char* id = stepId.chars();
        size_t n = static_cast<size_t>(stepId.length());
        HistoryRecord rec;
        while (!found && r.next(rec) == 1) {
            // A cheap filter before the costly decoding: the id's bytes must occur somewhere in
            // the body. An empty id never matches.
            if (rec.mark != HISTORY_JOB_MARK || n == 0 || memmem(rec.body, rec.length, id, n) == nullptr) continue;
            Job* j = kw_history_decode_job(rec);
            if (j == nullptr) continue;
            UiLink<JobStep>* cur = nullptr;
            // The byte search alone is not proof: looking for "a.1" also hits a record of "a.10",
            // so the decoded steps are compared by their whole id.
            for (Step* s = j->getFirstJobStep(cur); s && !found; s = j->getNextJobStep(cur))
                if (s->id() == stepId) found = 1;
            j->get_ref(fn);
            j->rel_ref(fn);
        }
    }
    unlock(fn);
    return found;
}

// Without a daemon object only the two log lines are written. Otherwise just the job accounting
// bit is cleared and the others are kept; acctEnabled() then answers 0, so a later complete()
// closes the file.
void JobHistoryFile::failed(Job* job, Step* step, int err)
{
    dprintfx(D_ALWAYS, 0, "Writing %s[%s] to history file FAILED, errno = %d.\n", job->id().chars(),
             job->name().chars(), err);
    dprintfx(D_ALWAYS, 0, "%s: The history record of step %s is not written; job accounting is switched off.\n",
             kAppend, step->id().chars());
    KvDaemon* d = KvDaemon::theKvDaemon;
    if (d == nullptr) return;
    // A history that cannot be written is switched off, not retried for
    // every step.
    d->accountingFlags &= ~1;
    std::vector<std::string> lines;
    string line;
    dprintfToBuf(line, D_CATALOG, 20, 55, "%s: Error appending job %s to the history file, errno = %d.\n",
                 dprintf_command(), job->name().chars(), err);
    lines.push_back(line.chars());
    line = "";
    dprintfToBuf(line, D_CATALOG, 20, 56, "%s: Accounting has been disabled on machine: %s.\n", dprintf_command(),
                 d->hostName());
    lines.push_back(line.chars());
    mailFailure(lines);
}

void JobHistoryFile::display_job_usage(Job* job)
{
    // The cursor carries the position between calls, so it must start null and be passed to both.
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) display_step_usage(s);
}

// Prints from the outside in: the step's totals, then each machine, each dispatch on it and each
// event of that dispatch. Each level has a cursor of its own, declared inside the enclosing loop
// so that it starts afresh for every parent.
void JobHistoryFile::display_step_usage(Step* step)
{
    dprintfx(D_ACCOUNT, D_ACCOUNT_DETAIL_HI, "Job Step Id: %s\n", step->id().chars());
    usage_lines("Overall Step -\n starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = %6d.%6.6d, utime = "
                "%6d.%6.6d\n",
                step->starterUsageTotal, step->stepUsageTotal);
    // Every machine the step was dispatched to, with each dispatch there:
    // a machine it left (vacated, restarted elsewhere) is shown too.
    UiList<MachineUsage>::cursor_t mc = nullptr;
    for (MachineUsage* mu = step->machineUsageList().next(mc); mu; mu = step->machineUsageList().next(mc)) {
        dprintfx(D_ACCOUNT, D_ACCOUNT_DETAIL_HI, "Machine %s\n", mu->machineName.chars());
        UiList<DispatchUsage>::cursor_t dc = nullptr;
        for (DispatchUsage* du = mu->dispatches.next(dc); du; du = mu->dispatches.next(dc)) {
            usage_lines("Dispatch %d -\n starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = %6d.%6.6d, "
                        "utime = %6d.%6.6d\n",
                        du->starterUsage, du->stepUsage, static_cast<int>(du->events.count));
            UiList<EventUsage>::cursor_t ec = nullptr;
            for (EventUsage* e = du->events.next(ec); e; e = du->events.next(ec))
                usage_lines("Event %s -\n starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = %6d.%6.6d, "
                            "utime = %6d.%6.6d\n",
                            e->starter, e->step, e->name.chars());
        }
    }
}
