// KvJob: the re-parse of a job of another cluster as its owner, and the
// cluster input and output files, through user proxies.
#include "queue/kv_job.h"

#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/spool/spool_file.h"
#include "multicluster/user_proxy_process.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_cluster.h"
#include "foundation/objects/kw_config.h"
#include "step/kv_step.h"

namespace {

const char* const kRef = "User proxy process reference count";

// The job rewritten in the job queue file when the flags ask for it (bit
// 0); 0 done or not asked, -1 failed.
int rewrite_if_asked(KvJob& job)
{
    if (!(job.clusterFileFlags & KvJobStructure::REWRITE_COPIES)) return 0;
    KvDaemon* d = KvDaemon::theKvDaemon;
    JobQueue* q = d ? d->jobQueue : nullptr;
    // A daemon or queue that is not there counts as a failure here, because the rewrite was asked
    // for.
    return q != nullptr && q->commitJob(job) >= 0 ? 0 : -1;
}

// Takes the reference under the caller's name and hands the same pointer back, so that a proxy can
// be created and counted in one expression.
UserProxyProcess* referenced(UserProxyProcess* p, const char* fn)
{
    int n = p->get_ref(fn);
    dprintfx(0, D_REFCOUNT_HI, "%s: %s incremented to %d\n", fn, kRef, n);
    return p;
}

// Drops the reference and passes rc through. In released(p, fn, p->sendInputFiles()) the argument
// is evaluated first, so the transfer has ended before the reference goes. The caller must not use
// p afterwards unless another reference is held.
int released(UserProxyProcess* p, const char* fn, int rc)
{
    int n = p->rel_ref(fn);
    dprintfx(0, D_REFCOUNT_HI, "%s: %s decremented to %d\n", fn, kRef, n);
    return rc;
}

}  // namespace

// Has a child process re-parse the job and merges the result into this job, then checks the steps
// of a scale-across job. Returns 0, the proxy's own nonzero code, -4 for a refused class or -5 for
// an exceeded wall clock limit. Once the proxy exists, *proxy carries a reference that is not
// dropped here, on failure too, so the caller has to release it.
int KvJob::startUserProxy(KwStream* s, string& err, UserProxyProcess** proxy, const string& copyMode)
{
    static const char* const fn = "int KvJob::startUserProxy(KwStream*, String&, UserProxyProcess**, String&)";
    // With input files to copy, the child gets the copy mode as an extra argument, and
    // mergeJobObjects is told of it as well.
    int keepChild = hasClusterInputFiles() ? 1 : 0;
    *proxy = nullptr;
    KvDaemon* d = KvDaemon::theKvDaemon;
    string path = spoolJcfName(d ? d->spoolDirectory().chars() : "", jobqueue_key);
    UiLink<JobStep>* cur = nullptr;
    Step* first = getFirstJobStep(cur);
    StepVars* fv = first ? first->stepVars() : nullptr;
    // Read before the merge, which replaces the step variables. A first step with the flag gives
    // route 100; one without it, or no step at all, gives 140.
    int copy = fv && (fv->flags & StepVars::SCALE_ACROSS_COPY);
    int route = copy ? 100 : 140;
    // The host whose daemon holds the job, as the step identifiers name it.
    ClusterInfo* ci = clusterInfo();
    string host = ci && !ci->schedd_host.empty() ? ci->schedd_host : scheddHostName;
    // One argument per field: a blank in a field shifts no other.
    std::vector<std::string> args = {"-p",
                                     submitDir.chars(),
                                     std::to_string(jobNumber),
                                     host.chars(),
                                     std::to_string(stepCount()),
                                     executables.size() > 0 ? executables[0].chars() : "",
                                     std::to_string(route)};
    if (keepChild) args.push_back(copyMode.chars());
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    dprintfx(0, D_MUSTER_HI, "(MUSTER) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
             shown.c_str());
    UserProxyProcess* p = new UserProxyProcess(s, args, this, err, route);
    *proxy = referenced(p, fn);
    int rc = p->spawnChild();
    if (rc != 0) return rc;
    dprintfx(0, D_MUSTER_HI, "(MUSTER) startUserProxy: Calling mergeJobObjects.\n");
    rc = p->mergeJobObjects(path.chars(), keepChild);
    if (rc != 0) return rc;
    // The merge gave the steps the re-parsed step variables.
    cur = nullptr;
    first = getFirstJobStep(cur);
    fv = first ? first->stepVars() : nullptr;
    // The first step decides for the whole job: without its SCALE_ACROSS flag no step is checked.
    if (!(fv && (fv->flags & StepVars::SCALE_ACROSS))) return 0;
    KwCluster* cluster = KwConfig::this_cluster;
    int main = cluster && cluster->isScaleAcrossMain();
    cur = nullptr;
    for (Step* st = getFirstJobStep(cur); st; st = getNextJobStep(cur)) {
        KvStep* kv = dynamic_cast<KvStep*>(st);
        if (kv == nullptr) continue;
        // The lock covers both the checks and the defaults written into the step, and is released
        // before result is looked at, so a refusal does not leave the step locked.
        st->stepLock.pr();
        StepVars* v = st->stepVars();
        int result = 0;
        // On the main cluster a step without the copy flag has only its class checked. A copy has
        // its class checked on any cluster, then its limits, and gets the class's default
        // resources only when both pass.
        if ((main || (v && (v->flags & StepVars::SCALE_ACROSS_COPY))) && !kv->validClass(err)) result = -4;
        if (result == 0 && v && (v->flags & StepVars::SCALE_ACROSS_COPY)) {
            if (!kv->validWallClockLimit(err)) result = -5;
            else kv->applyClassDefaultResources();
        }
        st->stepLock.v();
        // The first refused step ends the loop; steps before it keep the defaults they were given.
        if (result != 0) return result;
    }
    return 0;
}

int KvJob::sendClusterInputFiles(KwStream& s, string& err)
{
    static const char* const fn = "int KvJob::sendClusterInputFiles(KwStream&, String&)";
    if (!hasClusterInputFiles()) return 0;
    UserProxyProcess* p = referenced(new UserProxyProcess(&s, {"-r"}, this, err, -1), fn);
    return released(p, fn, p->sendInputFiles());
}

namespace {

// The input copies the proxy wrote become the job's, with their flag.
void note_input_copies(KvJob& job, const UserProxyProcess& p)
{
    const Vector<string>& w = p.writtenFiles();
    for (int i = 0; i < w.size(); i++) {
        int known = 0;
        for (int j = 0; j < job.clusterInputCopies.size(); j++)
            if (job.clusterInputCopies[j] == w[i]) known = 1;
        if (!known) job.clusterInputCopies.insert(w[i]);
    }
    if (job.clusterInputCopies.size() > 0) job.clusterFileFlags |= KvJobStructure::INPUT_COPIES;
}

}  // namespace

int KvJob::receiveClusterInputFiles(UserProxyProcess* proxy, KwStream&, string& err)
{
    static const char* const fn = "int KvJob::receiveClusterInputFiles(UserProxyProcess*, KwStream&, String&)";
    if (!hasClusterInputFiles() || proxy == nullptr) return 0;
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: copies of input files exist for the remote job.\n", fn);
    // rc is kept until the copies are noted, so files listed as written before a failure are still
    // recorded.
    int rc = proxy->receiveInputFiles(0);
    // Only what the child wrote is the daemon's to remove later.
    note_input_copies(*this, *proxy);
    if (rewrite_if_asked(*this) != 0) {
        err.sprintf("Cannot update job %s in JobQueue.\n", name().chars());
        clusterFileFlags &= ~static_cast<long long>(INPUT_COPIES);
        return -2;
    }
    return rc;
}

int KvJob::copyLocalClusterInputFiles(UserProxyProcess* proxy, string& err)
{
    static const char* const fn = "int KvJob::copyLocalClusterInputFiles(UserProxyProcess*, String&)";
    if (!hasClusterInputFiles()) return 0;
    // Names are compared pair by pair: local /a, /b against remote /a, /c sets differ. With equal
    // names and no proxy there is nothing to copy.
    int differ = 0;
    for (int i = 0; i < clusterInputLocal.size() && i < clusterInputRemote.size(); i++)
        if (!(clusterInputLocal[i] == clusterInputRemote[i])) differ = 1;
    if (!differ && proxy == nullptr) return 0;
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: copies of input files exist for the local job.\n", fn);
    int spawn = proxy == nullptr;
    UserProxyProcess* p = referenced(proxy ? proxy : new UserProxyProcess({"-rw"}, this, err), fn);
    int rc = p->copyInputFiles(spawn);
    // The list must be read before released(), which may drop the last reference to a proxy
    // created above.
    note_input_copies(*this, *p);
    released(p, fn, rc);
    if (rewrite_if_asked(*this) != 0) {
        err.sprintf("Cannot update job %s in JobQueue.\n", name().chars());
        clusterFileFlags &= ~static_cast<long long>(INPUT_COPIES);
        return -2;
    }
    return rc;
}

int KvJob::sendClusterOutputFiles(KwStream& s, string& err)
{
    static const char* const fn = "int KvJob::sendClusterOutputFiles(KwStream&, String&)";
    if (!hasClusterOutputFiles()) return 0;
    UserProxyProcess* p = referenced(new UserProxyProcess(&s, {"-r"}, this, err, -1), fn);
    int rc = released(p, fn, p->sendOutputFiles());
    if (rc != 0) return rc;
    clusterFileFlags |= OUTPUT_COPIES;
    // The files have already gone out, so a failed rewrite is logged and the result stays 0,
    // unlike the -2 on the input side.
    if (rewrite_if_asked(*this) != 0) dprintfx(D_ALWAYS, 0, "Cannot update job %s in JobQueue.\n", name().chars());
    return 0;
}

int KvJob::receiveClusterOutputFiles(KwStream& s, string& err)
{
    static const char* const fn = "int KvJob::receiveClusterOutputFiles(KwStream&, String&)";
    if (!hasClusterOutputFiles()) return 0;
    UserProxyProcess* p = referenced(new UserProxyProcess(&s, {"-w"}, this, err, -1), fn);
    return released(p, fn, p->receiveOutputFiles());
}

int KvJob::copyLocalClusterOutputFiles(string& err)
{
    static const char* const fn = "int KvJob::copyLocalClusterOutputFiles(String&)";
    if (!hasClusterOutputFiles()) return 0;
    UserProxyProcess* p = referenced(new UserProxyProcess({"-rw"}, this, err), fn);
    int rc = released(p, fn, p->copyOutputFiles());
    if (rc != 0) return rc;
    clusterFileFlags |= OUTPUT_COPIES;
    if (rewrite_if_asked(*this) != 0) dprintfx(D_ALWAYS, 0, "Cannot update job %s in JobQueue.\n", name().chars());
    return 0;
}

int KvJob::deleteClusterFiles(string& err)
{
    static const char* const fn = "int KvJob::deleteClusterFiles(String&)";
    int rc = 0;
    // A flag counts only together with its list, so a job that has nothing to remove starts no
    // proxy.
    int any = ((clusterFileFlags & INPUT_COPIES) && clusterInputCopies.size() > 0) ||
              ((clusterFileFlags & OUTPUT_COPIES) && clusterOutputRemote.size() > 0);
    if (any) {
        UserProxyProcess* p = referenced(new UserProxyProcess({"-d"}, this, err), fn);
        rc = released(p, fn, p->deleteFiles());
    }
    // Cleared whatever the deletion returned, so a second call finds nothing to do and returns 0.
    // clusterOutputRemote is left as it is.
    clusterFileFlags &= ~static_cast<long long>(INPUT_COPIES | OUTPUT_COPIES);
    clusterInputCopies.clear();
    return rc;
}
