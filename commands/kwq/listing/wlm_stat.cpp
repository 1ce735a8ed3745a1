// The workload statistics of running steps.
#include "listing/wlm_stat.h"

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "records/command/query_parms.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/machine/kw_machine.h"

CmdFrame* query_frame = nullptr;

namespace {

// Asks quietly.
template <class Q>
auto quietly(Q& q, int daemon, const char* host, int* count, int* err)
{
    if (query_frame) query_frame->toNull();
    auto r = q.getObjs(daemon, host, count, err);
    if (query_frame) query_frame->toStdout();
    return r;
}

void no_status() { dprintfx(0x83, 0, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

void host_line(const char* host)
{
    dprintfx(0x83, 0, 14, 408, "%1$s", host);
    dprintfx(3, 0, ":\n");
}

void not_enforced(const char* host)
{
    host_line(host);
    dprintfx(0x83, 0, 14, 442, "\tConsumable Resources are not being enforced.\n");
}

void startd_unreachable(const char* host)
{
    dprintfx(0x83, 0, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Vorax_startd", host);
    set_rc(1);
}

}  // namespace

int DisplayWlmStatInfo(const char* host, const WlmStat* w)
{
    if (!w) return -1;
    host_line(host);
    dprintfx(0x83, 0, 14, 445, "\tResource: CPU\n");
    dprintfx(0x83, 0, 14, 446, "\t\tsnapshot: %1$d\n", w->cpuSnapshot);
    dprintfx(0x83, 0, 14, 447, "\t\ttotal: %1$lld\n", w->cpuTotal);
    dprintfx(0x83, 0, 14, 448, "\tResource: Real Memory\n");
    dprintfx(0x83, 0, 14, 446, "\t\tsnapshot: %1$d\n", w->realSnapshot);
    dprintfx(0x83, 0, 14, 449, "\t\thigh water: %1$lld\n", w->realHighWater);
    dprintfx(0x83, 0, 14, 802, "\tResource: Virtual Memory\n");
    dprintfx(0x83, 0, 14, 803, "\t\tsnapshot: %1$lld\n", w->virtualSnapshot);
    dprintfx(0x83, 0, 14, 449, "\t\thigh water: %1$lld\n", w->virtualHighWater);
    dprintfx(0x83, 0, 14, 805, "\tResource: Large Page Memory\n");
    dprintfx(0x83, 0, 14, 446, "\t\tsnapshot: %1$d\n", w->largePageSnapshot);
    return 0;
}

int ProcessWlmStat(char** hosts, char** steps)
{
    if (!hosts || !hosts[0] || !steps || !steps[0]) return -1;
    KwQueryWlmStat q;
    q.setRequest(QueryParms::QUERY_STEPID, steps);
    int count = 0, err = 0;
    WlmStat* w = quietly(q, KW_STARTD, hosts[0], &count, &err);
    if (!w) {
        if (err >= 0 || err == KWQ_NOTHING_MATCHED) {
            no_status();
            return 0;
        }
        startd_unreachable(hosts[0]);
        return -1;
    }
    if (count == 0 && err == KWQ_NOTHING_MATCHED) {
        no_status();
        return 0;
    }
    if (err == 3) {
        not_enforced(hosts[0]);
        return 0;
    }
    if (err == 2) {
        host_line(hosts[0]);
        dprintfx(0x83, 0, 14, 443, "\tStep %1$s is not currently running.\n", steps[0]);
        return 0;
    }
    if (err != 0) return 0;
    dprintfx(0x83, 0, 14, 444, "===== Job Step %1$s =====\n", steps[0]);
    return DisplayWlmStatInfo(hosts[0], w);
}

int ProcessJobsForWlmStat(KwQueryJobs* query)
{
    if (!query) {
        set_rc(1);
        return -1;
    }
    KwQueryWlmStat stats;
    int count = 0, err = 0;
    Element* e = quietly(*query, KW_CM, nullptr, &count, &err);
    int running = 0;
    for (int n = 0; e && n < count; e = query->nextObj(), n++) {
        Job* j = dynamic_cast<Job*>(e);
        if (!j) continue;
        UiLink<JobStep>* cur = nullptr;
        for (Step* s = j->getFirstJobStep(cur); s; s = j->getNextJobStep(cur)) {
            if (s->state() != Step::RUNNING) continue;
            running++;
            dprintfx(0x83, 0, 14, 444, "===== Job Step %1$s =====\n", s->id().chars());
            char* id[2] = {const_cast<char*>(s->id().chars()), nullptr};
            stats.setRequest(QueryParms::QUERY_STEPID, id);
            Step::MachineCursor mc = nullptr;
            for (KwMachine* m = s->getFirstMachine(mc); m; m = s->getNextMachine(mc)) {
                int c = 0, code = 0;
                WlmStat* w = quietly(stats, KW_STARTD, m->name.chars(), &c, &code);
                if (w && code == 0) DisplayWlmStatInfo(m->name.chars(), w);
                else if (!w && c == 0 && code == KWQ_NOTHING_MATCHED) no_status();
                else if (code == 3) not_enforced(m->name.chars());
                else startd_unreachable(m->name.chars());
                stats.freeObjs();
            }
        }
    }
    if (!running) no_status();
    return 0;
}
