// The job query's selections (Query, 31): every job, jobs and steps by
// identifier, jobs by owner with their steps by class and reservation.
// Jobs are picked with a reference each and written one after the other,
// each under its own read lock, after the tree lock is given back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/limit_format.h"
#include "kwapi/jcf/jcf_reader.h"
#include "kwapi/spool/spool_file.h"
#include "queue/schedd_job.h"
#include "records/command/query_parms.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "trans/query_inbound_transaction.h"

namespace {

const unsigned int QUERY_REPLY_ROUTE = 0x2100001fu;

int listed(const SimpleVector<string>& list, const string& name)
{
    for (int i = 0; i < list.size(); i++)
        if (list[i] == name) return 1;
    return 0;
}

// The user's job command file of a job from the spool: empty when there
// is none (or it is not a plain file, or cannot be read).
string read_users_jcf(const KvDaemon& d, const Job& job)
{
    string path = spoolJcfName(d.spoolDirectory().chars(), job.jobqueue_key);
    int fd = ::open(path.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return string();
    struct stat st;
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[8192];
        ssize_t n;
        while (static_cast<long long>(text.size()) < JCF_MAX_FILE && (n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        if (static_cast<long long>(text.size()) > JCF_MAX_FILE) text.resize(static_cast<size_t>(JCF_MAX_FILE));
    }
    ::close(fd);
    return string(text.data(), static_cast<int>(text.size()));
}

// Writes the jobs in order, each under its read lock, and drops the
// reference each was picked with; a job that cannot be written does not
// stop the others. A query that asks for the job command files gets that
// of each job the requester owns (the file may name the job's
// environment: nobody else's is sent).
void send_jobs(KwStream& s, std::vector<ScheddJob*>& jobs, const char* fn, QueryInboundTransaction* t)
{
    const bool wantJcf = t != nullptr && t->parms() != nullptr &&
                         (t->parms()->option & QueryParms::OPTION_USERS_JCF) != 0 && !t->requesterName.empty();
    s.encode();
    for (ScheddJob* j : jobs) {
        j->ShareLock(fn);
        s.setRouteFlag(QUERY_REPLY_ROUTE);
        Element* e = j->job();
        string jcf;
        Credential* owner = j->job()->credential();
        if (wantJcf && owner != nullptr && owner->uname == t->requesterName)
            jcf = read_users_jcf(*KvDaemon::theKvDaemon, *j->job());
        Job::UsersJcfScope attach(j->job(), jcf);
        if (!s.route(static_cast<Element* const&>(e)))
            dprintfx(D_ALWAYS, 0, "%s: Job %s could not be sent.\n", fn, j->id().chars());
        j->UnLock(fn);
        schedd_job_release(j, fn);
    }
    jobs.clear();
}

// The jobs of the ids in order (a job named twice is sent twice).
std::vector<ScheddJob*> jobs_named(KvDaemon& d, const std::vector<string>& ids, const char* looking)
{
    std::vector<ScheddJob*> found;
    for (const string& id : ids) {
        dprintfx(D_SCHEDD, 0, looking, id.chars());
        if (ScheddJob* j = d.findJob(id)) {
            dprintfx(D_SCHEDD, 0, "QUERY: Found job %s.\n", id.chars());
            found.push_back(j);
        }
    }
    return found;
}

}  // namespace

void KvDaemon::queryAllCmd(KwStream& s, QueryInboundTransaction* t)
{
    static const char* const fn = "KvDaemon::queryAllCmd";
    std::vector<ScheddJob*> jobs = allJobs();
    send_jobs(s, jobs, fn, t);
    sendEndingInteger(s);
}

void KvDaemon::queryCmd(KwStream& s, QueryInboundTransaction* t)
{
    static const char* const fn = "KvDaemon::queryCmd";
    QueryParms& p = *t->parms();
    const int f = p.queryFlags;
    const bool byUser = (f & QueryParms::QUERY_USER) != 0;
    const bool byClass = (f & QueryParms::QUERY_CLASS) != 0;
    const bool byReservation = (f & QueryParms::QUERY_RESERVATION_ID) != 0;
    std::vector<ScheddJob*> all = allJobs();
    std::vector<ScheddJob*> selected;
    for (ScheddJob* j : all) {
        Job* job = j->job();
        bool take = true;
        j->ShareLock(fn);
        if (byUser) {
            Credential* c = job->credential();
            take = c != nullptr && listed(p.list(QueryParms::USERS), c->uname);
        }
        if (take && (byClass || byReservation)) {
            take = false;
            UiList<JobStep>::cursor_t cur = nullptr;
            for (JobStep* js = job->stepList.steps.next(cur); js != nullptr; js = job->stepList.steps.next(cur)) {
                Step* st = dynamic_cast<Step*>(js);
                if (st == nullptr) continue;
                StepVars* v = st->stepVars();
                if (byClass && (v == nullptr || !listed(p.list(QueryParms::CLASSES), v->jobClass))) continue;
                if (byReservation && !listed(p.list(QueryParms::RESERVATIONS), st->reservation_id)) continue;
                t->routeStep(st->id());
                take = true;
            }
        }
        j->UnLock(fn);
        if (take) selected.push_back(j);
        else schedd_job_release(j, fn);
    }
    send_jobs(s, selected, fn, t);
    sendEndingInteger(s);
}

void KvDaemon::queryIdCmd(KwStream& s, QueryInboundTransaction* t)
{
    static const char* const fn = "KvDaemon::queryIdCmd";
    QueryParms& p = *t->parms();
    std::vector<string> jobIds;
    for (int i = 0; i < p.list(QueryParms::JOBS).size(); i++) jobIds.push_back(p.list(QueryParms::JOBS)[i]);
    if (p.queryFlags & QueryParms::QUERY_JOBID) {
        dprintfx(D_SCHEDD, 0, "QUERY: Starting QUERY_JOBID.\n");
        std::vector<ScheddJob*> jobs = jobs_named(*this, jobIds, "QUERY: Looking for jobid %s.\n");
        send_jobs(s, jobs, fn, t);
    }
    SimpleVector<string>& steps = p.list(QueryParms::STEPS);
    for (int i = 0; i < steps.size(); i++) t->routeStep(steps[i]);
    if (p.queryFlags & QueryParms::QUERY_STEPID) {
        // From here on the steps are filtered by the route list.
        p.queryFlags &= ~QueryParms::QUERY_JOBID;
        dprintfx(D_SCHEDD, 0, "QUERY: Starting QUERY_STEPID.\n");
        std::vector<string> owners;
        for (int i = 0; i < steps.size(); i++) {
            string job = steps[i];
            job.strtrunc('.');
            bool seen = false;
            for (const string& id : jobIds) seen = seen || id == job;
            for (const string& id : owners) seen = seen || id == job;
            if (!seen) owners.push_back(job);
        }
        std::vector<ScheddJob*> jobs = jobs_named(*this, owners, "QUERY: Looking for stepid %s.\n");
        send_jobs(s, jobs, fn, t);
    }
    s.encode();
    sendEndingInteger(s);
}

int KvDaemon::jobCheckCommand(string& id, time_t when)
{
    static const char* const fn = "int KvDaemon::jobCheckCommand(string&, time_t)";
    ScheddJob* j = findJob(id);
    if (!j) {
        dprintfx(D_ALWAYS, 0, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", id.chars());
        return -1;
    }
    int queued = j->job() ? j->job()->queued() : 0;
    char text[64];
    int result = -1;
    if (static_cast<time_t>(queued) == when) {
        dprintfx(D_FULLDEBUG, 0, "JobCheckCmd: found job with id=%s submission time %s.\n", id.chars(),
                 NLS_Time_r(queued, text, sizeof text));
        result = 0;
    } else {
        dprintfx(D_ALWAYS, 0, "JobCheckCmd: found wrong job with id=%s submission time %s.\n", id.chars(),
                 NLS_Time_r(queued, text, sizeof text));
    }
    schedd_job_release(j, fn);
    return result;
}
