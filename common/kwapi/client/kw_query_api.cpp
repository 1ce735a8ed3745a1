// The query calls of the status commands.
#include "kwapi/client/kw_query_api.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/objects/context.h"
#include "foundation/objects/field_io.h"
#include "kwapi/client/kw_class_info.h"
#include "kwapi/client/kw_remote_road.h"
#include "kwapi/client/kw_fair_share_info.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_remote_road.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/reservation.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"

// The names are string literals, so a caller must not free them; kw_get_data hands out a strdup
// copy for that reason. Type 0 and unknown numbers both give "KW_DEFAULT".
const char* kw_scheduler_type_name(int type)
{
    switch (type) {
    case 1: return "BACKFILL";
    case 2: return "API";
    case 3: return "GANG";
    default: return "KW_DEFAULT";
    }
}

// The caller owns the new query and ends it with kw_deallocate. An unserved type gives null, which
// the other calls here accept as a query.
KwQuery* kw_query(int type)
{
    switch (type) {
    case KW_QUERY_JOBS: return new KwQueryJobs();
    case KW_QUERY_MACHINES: return new KwQueryMachines();
    case KW_QUERY_CLUSTER: return new KwQueryClusters();
    case KW_QUERY_CLASSES: return new KwQueryClasses();
    case KW_QUERY_RESERVATIONS: return new KwQueryReservations();
    case KW_QUERY_CLUSTER_INFO: return new KwQueryClusterInfo();
    case KW_QUERY_FAIR_SHARE: return new KwQueryFairShare();
    default: return nullptr;
    }
}

int kw_set_request(KwQuery* q, int flags, char** list, int)
{
    if (!q) return -1;
    return q->setRequest(flags, list);
}

Element* kw_get_objs(KwQuery* q, int daemon, const char* host, int* count, int* err)
{
    // A null query is reported like an unreachable daemon, so callers need only one error path;
    // *count is left as it was.
    if (!q) {
        if (err) *err = KWQ_NOT_REACHABLE;
        return nullptr;
    }
    return q->getObjs(daemon, host, count, err);
}

Element* kw_next_obj(KwQuery* q) { return q ? q->nextObj() : nullptr; }

namespace {

// The caller's pointer is written only once the copy exists, so on -1 it keeps its old value. An
// empty text still gives an allocated "", which the caller frees like any other.
int give_text(const std::string& text, void* out)
{
    char* copy = strdup(text.c_str());
    if (!copy) return -1;
    *static_cast<char**>(out) = copy;
    return 0;
}

std::string joined(const Vector<string>& list)
{
    std::string text;
    for (int i = 0; i < list.size(); i++) {
        // The blank goes before each name but the first: a, b, c gives "a b c", and an empty list
        // gives "".
        if (i) text += " ";
        text += list[i].chars();
    }
    return text;
}

// The fields of a cluster information object; -1 for one it does not carry.
int mcluster_data(KwMCluster& c, int code, void* out)
{
    switch (code) {
    case KW_MCLUSTER_NAME: return give_text(c.name.chars(), out);
    case KW_MCLUSTER_LOCAL: *static_cast<int*>(out) = c.answeringLocal ? 1 : 0; return 0;
    case KW_MCLUSTER_INBOUND_HOSTS: return give_text(joined(c.inbound_hosts), out);
    case KW_MCLUSTER_OUTBOUND_HOSTS: return give_text(joined(c.outbound_hosts), out);
    // An unset cipher list answers -1, while an empty host, user, group or class list answers 0
    // with an empty text.
    case KW_MCLUSTER_SSL_CIPHER_LIST: return c.sslCipherList.empty() ? -1 : give_text(c.sslCipherList.chars(), out);
    case KW_MCLUSTER_INBOUND_SCHEDD_PORT: *static_cast<int*>(out) = c.inbound_schedd_port; return 0;
    case KW_MCLUSTER_SECURE_SCHEDD_PORT: *static_cast<int*>(out) = c.secure_schedd_port; return 0;
    case KW_MCLUSTER_SECURITY: return c.ssl ? give_text("SSL", out) : -1;
    case KW_MCLUSTER_INCLUDE_USERS: return give_text(joined(c.include_users), out);
    case KW_MCLUSTER_EXCLUDE_USERS: return give_text(joined(c.exclude_users), out);
    case KW_MCLUSTER_INCLUDE_GROUPS: return give_text(joined(c.include_groups), out);
    case KW_MCLUSTER_EXCLUDE_GROUPS: return give_text(joined(c.exclude_groups), out);
    case KW_MCLUSTER_INCLUDE_CLASSES: return give_text(joined(c.include_classes), out);
    case KW_MCLUSTER_EXCLUDE_CLASSES: return give_text(joined(c.exclude_classes), out);
    case KW_MCLUSTER_MAIN_SCALE_ACROSS:
        *static_cast<int*>(out) = c.flagIsSet(KwMCluster::SCALE_ACROSS_MAIN) ? 1 : 0;
        return 0;
    default: return -1;
    }
}

// Where the walk of each job's steps stands (codes 200 and 201); a job's
// entry goes when its query frees its objects.
std::map<const Element*, UiLink<JobStep>*> step_walks;

int give_int(int v, void* out)
{
    *static_cast<int*>(out) = v;
    return 0;
}

// The pointer is handed out without a copy, so the caller must not free it. Null becomes -1, which
// is how a walk over a job's steps reports its end.
int give_object(Element* e, void* out)
{
    if (!e) return -1;
    *static_cast<Element**>(out) = e;
    return 0;
}

// A job's fields for the console; 1 in handled when the code is one of
// them.
int job_data(Job& j, int code, void* out, int& handled)
{
    // Set first and taken back only in the default branch. This lets kw_get_data tell a known code
    // that has no value (handled 1, answer -1) from a foreign code, which it goes on to look up as
    // an attribute.
    handled = 1;
    ClusterInfo* ci = j.clusterInfo();
    switch (code) {
    case KW_JOB_FIRST_STEP:
    case KW_JOB_NEXT_STEP: {
        // A reference into the map, so the position left by this call is still there for the next
        // one. The entry starts as null, and since the key is the job's address, walks of several
        // jobs can be interleaved.
        UiLink<JobStep>*& cur = step_walks[&j];
        if (code == KW_JOB_FIRST_STEP) cur = nullptr;
        return give_object(code == KW_JOB_FIRST_STEP ? j.getFirstJobStep(cur) : j.getNextJobStep(cur), out);
    }
    case KW_JOB_CREDENTIAL: return give_object(j.credential(), out);
    case KW_JOB_NAME: return give_text(j.name().chars(), out);
    case KW_JOB_SUBMIT_TIME: {
        // The central manager keeps the queue date on the steps: the job's
        // is the earliest of them, else the job's own.
        int earliest = 0;
        // A cursor of its own keeps this loop from moving the caller's walk in step_walks, so the
        // submit time may be asked between two steps.
        UiLink<JobStep>* cur = nullptr;
        for (Step* st = j.getFirstJobStep(cur); st; st = j.getNextJobStep(cur))
            if (st->queue_date && (earliest == 0 || st->queue_date < earliest)) earliest = st->queue_date;
        // Queue dates of 0 count as unset: steps with 0, 500 and 300 give 300, and the job's own
        // date is used only when no step has one.
        return give_int(earliest ? earliest : j.queued(), out);
    }
    case KW_JOB_IS_REMOTE: return give_int(ci != nullptr, out);
    // Without cluster information these texts are empty and the call still succeeds;
    // KW_JOB_IS_REMOTE tells a local job from a remote one with an empty name.
    case KW_JOB_SCHEDULING_CLUSTER: return give_text(ci ? ci->scheduling_cluster.chars() : "", out);
    case KW_JOB_SUBMITTING_CLUSTER: return give_text(ci ? ci->submitting_cluster.chars() : "", out);
    case KW_JOB_SUBMITTING_USER: return give_text(ci ? ci->submitting_user.chars() : "", out);
    case KW_JOB_SENDING_CLUSTER: return give_text(ci ? ci->sending_cluster.chars() : "", out);
    case KW_JOB_REQUESTED_CLUSTER: return give_text(ci ? ci->requested_cluster.chars() : "", out);
    default: handled = 0; return -1;
    }
}

int step_data(Step& st, int code, void* out, int& handled)
{
    handled = 1;
    StepVars* v = st.stepVars();
    switch (code) {
    case KW_STEP_FIRST_MACHINE: {
        // A fresh cursor on each call, so the code gives the first machine however often it is
        // asked.
        Step::MachineCursor cur = nullptr;
        return give_object(st.getFirstMachine(cur), out);
    }
    case KW_STEP_ID: return give_text(st.id().chars(), out);
    case KW_STEP_CLASS: return give_text(v ? v->jobClass.chars() : "", out);
    case KW_STEP_NAME: return give_text(st.name.chars(), out);
    case KW_STEP_PRIORITY: return give_int(st.prio, out);
    case KW_STEP_STATE: return give_int(st.state(), out);
    case KW_STEP_CHECKPOINTABLE: return give_int(v && v->checkpoint ? 1 : 0, out);
    case KW_STEP_CHECKPOINTING: return give_int(st.ckptRunning ? 1 : 0, out);
    case KW_STEP_CKPT_FILE: return give_text(v ? v->ckptFile.chars() : "", out);
    case KW_STEP_CKPT_TIME_HARD_LIMIT:
        return give_int(v ? static_cast<int>(v->ckptTimeLimit->hard) : -1, out);
    case KW_STEP_CKPT_TIME_SOFT_LIMIT:
        return give_int(v ? static_cast<int>(v->ckptTimeLimit->soft) : -1, out);
    case KW_STEP_RESERVATION_ID: return give_text(st.reservation_id.chars(), out);
    default: handled = 0; return -1;
    }
}

int machine_data(KwMachine& m, int code, void* out, int& handled)
{
    handled = 1;
    // Negative counts are taken as none, so they cannot lower the sum of active steps: -1, 2, 3
    // and 4 give 9, not 8.
    auto pos = [](int n) { return n > 0 ? n : 0; };
    switch (code) {
    case KW_MACHINE_ARCH: return give_text(m.architecture.chars(), out);
    case KW_MACHINE_CPUS: return give_int(m.cpus, out);
    case KW_MACHINE_KBD_IDLE: return give_int(m.keyboard_idle, out);
    // A negative load average is reported as 0.
    case KW_MACHINE_LOAD_AVERAGE:
        *static_cast<double*>(out) = m.load_average < 0 ? 0 : m.load_average;
        return 0;
    case KW_MACHINE_NAME: return give_text(m.name.chars(), out);
    case KW_MACHINE_OPSYS: return give_text(m.opsys.chars(), out);
    case KW_MACHINE_SCHEDD_ACTIVE:
        return give_int(pos(m.pending_steps) + pos(m.remove_pending_steps) + pos(m.starting_steps) +
                            pos(m.running_steps),
                        out);
    case KW_MACHINE_SCHEDD_STATE: return give_int(m.schedd_state, out);
    case KW_MACHINE_SCHEDD_QUEUED: return give_int(m.total_steps, out);
    case KW_MACHINE_STARTD_STATE: return give_text(m.startd_state.chars(), out);
    case KW_MACHINE_STARTD_RUNNING: return give_int(m.startd_running, out);
    default: handled = 0; return -1;
    }
}

int credential_data(Credential& c, int code, void* out, int& handled)
{
    handled = 1;
    switch (code) {
    case KW_CRED_UNIX_GROUP: return give_text(c.gname.chars(), out);
    case KW_CRED_OWNER: return give_text(c.uname.chars(), out);
    default: handled = 0; return -1;
    }
}

}  // namespace

// The lookup goes from the special to the general: the console codes of jobs, steps, machines and
// credentials, then the kinds that answer all their codes themselves, last the object's own
// attributes through fetch. The casts of out are unchecked, so the caller must pass the pointer
// type that belongs to the code.
int kw_get_data(Element* obj, int code, void* out)
{
    // The cast of a null obj is null too, so the one test below covers a missing object and one
    // that is no Context.
    Context* c = dynamic_cast<Context*>(obj);
    if (!c || !out) return -1;
    int handled = 0, answer = -1;
    if (Job* j = dynamic_cast<Job*>(c)) answer = job_data(*j, code, out, handled);
    else if (Step* st = dynamic_cast<Step*>(c)) answer = step_data(*st, code, out, handled);
    else if (KwMachine* m = dynamic_cast<KwMachine*>(c)) answer = machine_data(*m, code, out, handled);
    else if (Credential* cr = dynamic_cast<Credential*>(c)) answer = credential_data(*cr, code, out, handled);
    if (handled) return answer;
    // From here to the reservations the kind's answer is final: a -1 from one of them is returned
    // and no attribute lookup follows.
    if (KwClassInfo* cls = dynamic_cast<KwClassInfo*>(c)) return cls->get_data(code, out);
    if (KwFairShareInfo* fs = dynamic_cast<KwFairShareInfo*>(c)) return fs->get_data(code, out);
    if (KwMCluster* mc = dynamic_cast<KwMCluster*>(c)) return mcluster_data(*mc, code, out);
    if (Reservation* r = dynamic_cast<Reservation*>(c)) return reservation_data(*r, code, out);
    // Caught before fetch because the answer is a name derived from schedulerType. On an object
    // other than a cluster the code gives -1.
    if (code == KW_CLUSTER_SCHEDULER_TYPE_NAME) {
        KwCluster* cluster = dynamic_cast<KwCluster*>(c);
        if (!cluster) return -1;
        char* text = strdup(kw_scheduler_type_name(cluster->schedulerType));
        if (!text) return -1;
        *static_cast<char**>(out) = text;
        return 0;
    }
    Element* v = c->fetch(static_cast<KW_Specification>(code));
    if (!v) return -1;
    int rc = 0;
    // The type of the fetched element, not the code, decides how much is written to out: a long
    // long for a 64-bit value, an int in the default branch.
    switch (v->type()) {
    case KWT_STRING: {
        string s;
        v->to_string(s);
        *static_cast<char**>(out) = strdup(s.chars());
        break;
    }
    case KWT_INT64: {
        long long n = 0;
        v->to_int64(n);
        *static_cast<long long*>(out) = n;
        break;
    }
    case KWT_FLOAT: {
        double d = 0;
        v->to_float(d);
        *static_cast<double*>(out) = d;
        break;
    }
    default: {
        int n = 0;
        // An element that cannot be read as an int gives -1 and leaves out untouched.
        if (!v->to_int(n)) rc = -1;
        else *static_cast<int*>(out) = n;
        break;
    }
    }
    // Reached on success and failure alike, which is why the branches set rc instead of returning.
    // The values have been copied out by now, so nothing given to the caller points into v.
    jobcodec::drop(v);
    return rc;
}

char** dup_list(const std::vector<std::string>& v)
{
    // One slot more than there are names, zeroed by calloc, makes the null end: two names take
    // three pointers, and an empty list is a single null.
    char** out = static_cast<char**>(calloc(v.size() + 1, sizeof(char*)));
    if (!out) return nullptr;
    for (size_t i = 0; i < v.size(); i++) out[i] = strdup(v[i].c_str());
    return out;
}

int kw_query_administrator(KwQuery* q) { return q ? q->administrator() : 0; }

void kw_free_objs(KwQuery* q)
{
    if (!q) return;
    // Must come before freeObjs, while the objects can still be listed. A position left behind
    // would be found by a later job allocated at the same address. For objects that were never
    // walked the erase does nothing.
    for (const Element* e : q->objects()) step_walks.erase(e);
    q->freeObjs();
}

void kw_deallocate(KwQuery* q)
{
    // The walk positions are dropped here as well, so kw_free_objs need not be called first. The
    // test guards the loop only, as deleting null is harmless.
    if (q)
        for (const Element* e : q->objects()) step_walks.erase(e);
    delete q;
}

// With an error given, the texts from other clusters stay queued for a later call with null.
// Taking them empties the queue, so each is printed once; they go through "%s" because they may
// contain percent signs.
void kw_error(KwError* err, int)
{
    if (err) {
        err->explain(D_ALWAYS | D_NOHEADER);
        return;
    }
    // Without an error: the texts the last requests to other clusters
    // brought back.
    for (const std::string& t : kw_take_remote_messages()) dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", t.c_str());
}
