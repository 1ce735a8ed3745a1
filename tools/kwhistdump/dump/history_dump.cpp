#include "dump/history_dump.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/machine/kw_machine.h"

namespace {

std::string when(int t)
{
    if (t <= 0) return "-";
    time_t tt = t;
    struct tm tm;
    char buf[64];
    localtime_r(&tt, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Field values are printed as they stand, except that a line end or a
// blank in a one-line record could split it: those become '_'.
std::string flat(const std::string& s)
{
    std::string r = s.empty() ? "-" : s;
    for (char& c : r)
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') c = '_';
    return r;
}

// The completion code is the step's wait status: its exit status when it
// exited, else the signal that ended it.
std::string ending(int code)
{
    if (WIFEXITED(code)) return "exit status " + std::to_string(WEXITSTATUS(code));
    if (WIFSIGNALED(code)) return "signal " + std::to_string(WTERMSIG(code));
    return "completion code " + std::to_string(code);
}

bool wanted(const std::string& only, const Job& job, const Step& step)
{
    if (only.empty()) return true;
    const std::string jid = job.id().chars();
    const std::string sid = step.stepId().chars();
    return only == jid || only == sid;
}

// One dispatch of the step on a machine: the machine's name, the
// dispatch's number there (from 1) and its usage.
struct Dispatch {
    std::string machine;
    int number;
    DispatchUsage* usage;
};

// Every dispatch of the step, in the step's machine and dispatch order. A
// record of an older writer has no usage per machine: its machines'
// statuses give one dispatch each, the one their usage record holds.
std::vector<Dispatch> dispatchesOf(Step& s)
{
    std::vector<Dispatch> all;
    UiList<MachineUsage>::cursor_t mc = nullptr;
    for (MachineUsage* mu = s.machineUsageList().next(mc); mu; mu = s.machineUsageList().next(mc)) {
        UiList<DispatchUsage>::cursor_t dc = nullptr;
        int n = 0;
        for (DispatchUsage* du = mu->dispatches.next(dc); du; du = mu->dispatches.next(dc))
            all.push_back({mu->machineName.chars(), ++n, du});
    }
    if (s.machineUsageList().count > 0) return all;
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = s.getFirstMachine(cur); m; m = s.getNextMachine(cur)) {
        Status* st = s.machineStatus(*m);
        if (st != nullptr && st->dispatchUsage() != nullptr) all.push_back({m->name.chars(), 1, st->dispatchUsage()});
    }
    return all;
}

// The accounting events of each dispatch of the step, per machine: one
// entry "machine:event,event,..." per dispatch, in the step's machine and
// dispatch order, joined by ';' ("-" without any dispatch).
std::string dispatchEvents(Step& s)
{
    std::string all;
    for (const Dispatch& d : dispatchesOf(s)) {
        std::string one = d.machine + ":";
        UiList<EventUsage>::cursor_t ec = nullptr;
        int n = 0;
        for (EventUsage* e = d.usage->events.next(ec); e; e = d.usage->events.next(ec))
            one += (n++ ? "," : "") + std::string(e->name.chars());
        all += (all.empty() ? "" : ";") + one;
    }
    return all;
}

std::string cpu(const Rusage& r)
{
    char buf[96];
    snprintf(buf, sizeof buf, "user %d.%06d s, system %d.%06d s", r.utime_sec, r.utime_usec, r.stime_sec,
             r.stime_usec);
    return buf;
}

// The block lines of the step's usage per machine and dispatch, each
// dispatch's events under it.
void printUsage(FILE* out, Step& s)
{
    for (const Dispatch& d : dispatchesOf(s)) {
        fprintf(out, "  Machine:    %s, dispatch %d: %s\n", d.machine.c_str(), d.number,
                cpu(d.usage->stepUsage).c_str());
        UiList<EventUsage>::cursor_t ec = nullptr;
        for (EventUsage* e = d.usage->events.next(ec); e; e = d.usage->events.next(ec))
            fprintf(out, "    Event:    %s at %s\n", e->name.chars(), when(e->time).c_str());
    }
}

struct JobRelease {
    void operator()(Job* j) const { delete j; }
};

}  // namespace

int HistoryDump::print(const char* path, FILE* out, FILE* err)
{
    HistoryRecordReader reader;
    if (reader.open(path) != 0) {
        fprintf(err, "kwhistdump: cannot open %s: %s\n", path, reader.failure());
        return 1;
    }
    HistoryRecord rec;
    int rc;
    while ((rc = reader.next(rec)) == 1) {
        if (rec.mark != (unsigned)HISTORY_JOB_MARK) continue;
        std::unique_ptr<Job, JobRelease> job(kw_history_decode_job(rec));
        if (!job) {
            bad++;
            fprintf(err, "kwhistdump: the record at offset %lld of %s does not decode\n", rec.offset, path);
            continue;
        }
        UiLink<JobStep>* cur = nullptr;
        for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
            if (!wanted(opt.only, *job, *s)) continue;
            Credential* c = job->credential();
            std::string owner = c ? c->uname.chars() : "";
            std::string uid = c ? std::to_string(c->uid) : "-";
            std::string state = s->stateName();
            std::vector<std::pair<std::string, std::string>> f = {
                {"job", job->id().chars()},
                {"step", s->stepId().chars()},
                {"job_name", job->name().chars()},
                {"step_name", s->name.chars()},
                {"owner", owner},
                {"uid", uid},
                {"state", state},
                {"queued", std::to_string(s->queue_date)},
                {"dispatched", std::to_string(s->dispatchTime)},
                {"started", std::to_string(s->startTime)},
                {"completed", std::to_string(s->completionDate)},
                {"completion_code", std::to_string(s->completionCode)},
                {"events", dispatchEvents(*s)},
            };
            if (opt.oneLine) {
                fprintf(out, "offset=%lld", rec.offset);
                for (auto& kv : f) fprintf(out, " %s=%s", kv.first.c_str(), flat(kv.second).c_str());
                fprintf(out, "\n");
            } else {
                fprintf(out, "Record at offset %lld\n", rec.offset);
                fprintf(out, "  Job:        %s (%s)\n", f[0].second.c_str(), f[2].second.c_str());
                fprintf(out, "  Step:       %s (%s)\n", f[1].second.c_str(), f[3].second.c_str());
                fprintf(out, "  Owner:      %s (uid %s)\n", owner.c_str(), uid.c_str());
                fprintf(out, "  State:      %s\n", state.c_str());
                fprintf(out, "  Queued:     %s\n", when(s->queue_date).c_str());
                fprintf(out, "  Dispatched: %s\n", when(s->dispatchTime).c_str());
                fprintf(out, "  Started:    %s\n", when(s->startTime).c_str());
                fprintf(out, "  Completed:  %s\n", when(s->completionDate).c_str());
                fprintf(out, "  Ended with: %s\n", ending(s->completionCode).c_str());
                printUsage(out, *s);
                fprintf(out, "\n");
            }
            shown++;
        }
    }
    if (reader.damaged() > 0) fprintf(err, "kwhistdump: %d damaged records of %s skipped\n", reader.damaged(), path);
    if (reader.tornBytes() > 0)
        fprintf(err, "kwhistdump: %s ends in an incomplete record of %lld bytes\n", path, reader.tornBytes());
    if (rc < 0) {
        fprintf(err, "kwhistdump: cannot read %s: %s\n", path, strerror(errno));
        return 1;
    }
    return 0;
}
