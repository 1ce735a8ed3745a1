// Jobs and their step lists.
#include "records/job/job.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "records/job/credential.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/kw_stream.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"
#include "records/machine/cluster_info.h"

Job::AllocFcn Job::_allocFcn = nullptr;

namespace {
Context* allocateJobContext() { return Job::createNew(); }
Context* allocateStepList() { return new StepList(); }
struct RegisterJob {
    RegisterJob() {
        context_factory().add_context_allocator(KWT_JOB, allocateJobContext);
        context_factory().add_context_allocator(KWT_STEP_LIST, allocateStepList);
    }
} registerJob;
Credential* makeCredential() { return new Credential(); }

ClusterInfo* makeClusterInfo() { return new ClusterInfo(); }
// Most environment lists one job may carry (one per step index).
const int MAX_ENVIRONMENTS = 4096;
}  // namespace

Job* Job::createNew() { return _allocFcn ? _allocFcn() : new Job(); }

// ---------------------------------------------------------------------
// StepList

StepList::~StepList() { releaseAll(); }

int StepList::takeIndex() {
    static std::atomic<int> next{0};
    return next.fetch_add(1);
}

void StepList::releaseAll() {
    while (JobStep* s = steps.delete_first()) {
        if (Step* st = dynamic_cast<Step*>(s))
            st->job(nullptr);
        s->rel_ref(nullptr);
    }
}

void StepList::addStep(JobStep* s) {
    if (!s)
        return;
    s->get_ref(nullptr);
    steps.insert_last(s);
    if (Step* st = dynamic_cast<Step*>(s))
        st->job(owner);
}

int StepList::removeStep(JobStep* s) {
    if (!s || !steps.delete_elem(s))
        return 0;
    if (Step* st = dynamic_cast<Step*>(s))
        if (st->job() == owner)
            st->job(nullptr);
    s->rel_ref(nullptr);
    return 1;
}

void StepList::job(Job* j, int setSteps) {
    owner = j;
    if (!setSteps)
        return;
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* s = steps.next(cur); s; s = steps.next(cur))
        if (Step* st = dynamic_cast<Step*>(s))
            st->job(j);
}

// ---------------------------------------------------------------------
// Job

Job::Job()
    : jobLock(1, 0, Semaphore::SEM_DEFAULT), jobNumber(0), jobqueue_key(0), queueTime(0), completionTime(0),
      jobType(BATCH), apiPort(-1), replyPort(-1), executables(0, 5), environments(0, 5), cred(nullptr),
      submitCred(nullptr), clusterRecord(nullptr) {
    stepList.job(this, 0);
}

Job::~Job() {
    stepList.releaseAll();
    if (cred)
        cred->rel_ref(nullptr);
    if (submitCred)
        submitCred->rel_ref(nullptr);
    if (clusterRecord)
        clusterRecord->rel_ref(nullptr);
    for (int i = 0; i < environments.size(); i++)
        delete environments[i];
}

void Job::clusterInfo(ClusterInfo* c) {
    if (c)
        c->get_ref(nullptr);
    if (clusterRecord)
        clusterRecord->rel_ref(nullptr);
    clusterRecord = c;
}

Vector<string>* Job::Environment(int stepIndex) const {
    if (stepIndex < 0 || stepIndex >= environments.size())
        return nullptr;
    return environments[stepIndex];
}

void Job::Environment(int stepIndex, const Vector<string>* env) {
    if (stepIndex < 0 || stepIndex >= MAX_ENVIRONMENTS)
        return;
    while (environments.size() <= stepIndex)
        environments.insert(nullptr);
    delete environments[stepIndex];
    environments[stepIndex] = env ? new Vector<string>(*env) : nullptr;
}

int Job::get_ref(const char* label) {
    string traceName;
    if (dprintf_flag_is_set(0, D_REFCOUNT_HI))
        traceName.sprintf("%s(%p)", identifier.chars(), (void*)this);
    return traced_ref(1, "+REF(JOB): %s: count incremented to %d, label %s.\n", traceName, label);
}

int Job::rel_ref(const char* label) {
    string traceName;
    if (dprintf_flag_is_set(0, D_REFCOUNT_HI))
        traceName.sprintf("%s(%p)", identifier.chars(), (void*)this);
    return traced_ref(-1, "-REF(JOB): %s: count decremented to %d, label %s.\n", traceName, label);
}

void Job::credential(Credential& c) {
    c.get_ref("void Job::credential(Credential&)");
    if (cred)
        cred->rel_ref("void Job::credential(Credential&)");
    cred = &c;
}

void Job::submittingCredential(Credential& c) {
    c.get_ref("void Job::submittingCredential(Credential&)");
    if (submitCred)
        submitCred->rel_ref("void Job::submittingCredential(Credential&)");
    submitCred = &c;
}

void Job::addStep(Step* s) {
    if (!s)
        return;
    stepList.addStep(s);
    if (s->id().length() == 0)
        s->createId();
}

Step* Job::getFirstJobStep(UiLink<JobStep>*& cur) {
    cur = nullptr;
    return getNextJobStep(cur);
}

Step* Job::getNextJobStep(UiLink<JobStep>*& cur) {
    for (JobStep* s = stepList.steps.next(cur); s; s = stepList.steps.next(cur))
        if (Step* st = dynamic_cast<Step*>(s))
            return st;
    return nullptr;
}

Step* Job::findStep(const string& stepId) {
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = getFirstJobStep(cur); s; s = getNextJobStep(cur))
        if (strcmpx(s->id().chars(), stepId.chars()) == 0)
            return s;
    return nullptr;
}

namespace {

// The route word of the job information file: the job as the execution
// daemon hands it to its starter.
const unsigned int JOB_FILE_ROUTE = (5u << 28) | (4u << 24) | 88u;
// The largest job information file read back.
const long long MAX_JOB_FILE = 64ll << 20;

KwError* jobFileError(const string& path, int err)
{
    KwError* e = new KwError(0x82, KwError::ERROR, err, 1, 11, "%1$s: 2512-016 Unable to write file %2$s.\n");
    e->arg(dprintf_command()).arg(path.chars());
    KwError* why = new KwError(0x2, KwError::ERROR, err, 0, 0, "%1$s\n");
    why->arg(strerror(err));
    e->append(why);
    return e;
}

}  // namespace

void Job::writeJobToFile(const string& path) {
    datum d = {nullptr, 0};
    int ok;
    {
        KwStream out(&d, XDR_ENCODE);
        out.setRouteFlag(JOB_FILE_ROUTE);
        ok = route(out) && xdrbuf_flush(out.xdr());
        out.setRouteFlag(0);
    }
    if (!ok) {
        free(d.dptr);
        throw jobFileError(path, EIO);
    }
    // A new file beside the target, renamed over it once whole: a reader
    // never sees half a job, and no link planted at the name is followed.
    string temp = path;
    temp += ".tmp";
    unlink(temp.chars());
    int fd = open(temp.chars(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : 0;
    for (long long done = 0; !err && done < d.dsize;) {
        ssize_t n = write(fd, d.dptr + done, static_cast<size_t>(d.dsize - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            done += n;
    }
    if (!err) {
        ControlGivenUp disk;
        if (fsync(fd) != 0)
            err = errno;
    }
    if (fd >= 0 && close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(temp.chars(), path.chars()) != 0)
        err = errno;
    free(d.dptr);
    if (err) {
        unlink(temp.chars());
        throw jobFileError(path, err);
    }
}

int Job::readJobFromFile(const string& path) {
    int fd = open(path.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > MAX_JOB_FILE) {
        close(fd);
        return 0;
    }
    datum d = {static_cast<char*>(malloc(static_cast<size_t>(st.st_size))), static_cast<int>(st.st_size)};
    int ok = d.dptr != nullptr;
    for (long long done = 0; ok && done < d.dsize;) {
        ssize_t n = read(fd, d.dptr + done, static_cast<size_t>(d.dsize - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = 0;
        else
            done += n;
    }
    close(fd);
    if (ok) {
        KwStream in(&d, XDR_DECODE);
        in.setRouteFlag(JOB_FILE_ROUTE);
        ok = route(in);
    }
    free(d.dptr);
    return ok ? 1 : 0;
}

// The library's job has no coscheduling knowledge: every step of the job
// whose step variables ask for coscheduling, in order.
JobStep* Job::getFirstCoscheduleStep(UiLink<JobStep>*& cur) {
    cur = nullptr;
    return getNextCoscheduleStep(cur);
}

JobStep* Job::getNextCoscheduleStep(UiLink<JobStep>*& cur) {
    for (JobStep* s = stepList.steps.next(cur); s; s = stepList.steps.next(cur))
        if (s->stepVars() && (s->stepVars()->flags & StepVars::COSCHEDULE))
            return s;
    return nullptr;
}

int Job::matches(Element* e) {
    if (!e || e->type() != KWT_STRING)
        return 0;
    string t;
    e->to_string(t);
    return strcmpx(t.chars(), identifier.chars()) == 0;
}

namespace {

// A relative name joined to its directory; 1 when it changed.
int resolve_cluster_name(string& name, const string& dir)
{
    if (name.empty() || name.chars()[0] == '/' || dir.empty() || dir.chars()[0] != '/') return 0;
    string full = dir;
    if (full.chars()[full.length() - 1] != '/') full += "/";
    full += name;
    name = full;
    return 1;
}

}  // namespace

int Job::resolveRemoteClusterFiles()
{
    string runDir = submitDir;
    UiLink<JobStep>* cur = nullptr;
    Step* first = getFirstJobStep(cur);
    StepVars* v = first ? first->stepVars() : nullptr;
    if (v != nullptr && !v->initialDir.empty()) runDir = v->initialDir;
    int changed = 0;
    for (RareTexts* l : {&clusterInputLocal, &clusterOutputLocal})
        for (int i = 0; i < l->size(); i++) changed += resolve_cluster_name((*l)[i], submitDir);
    for (RareTexts* l : {&clusterInputRemote, &clusterOutputRemote})
        for (int i = 0; i < l->size(); i++) changed += resolve_cluster_name((*l)[i], runDir);
    return changed;
}

const string& Job::createId() {
    string text;
    text.sprintf("%s.%d", scheddHostName.chars(), jobNumber);
    identifier = text;
    return identifier;
}

namespace {
thread_local Job::UsersJcfScope* usersJcfScope = nullptr;
}

Job::UsersJcfScope::UsersJcfScope(const Job* j, const string& t) : job(j), text(&t), previous(usersJcfScope)
{
    usersJcfScope = this;
}

Job::UsersJcfScope::~UsersJcfScope() { usersJcfScope = previous; }

const string* Job::UsersJcfScope::textFor(const Job* j)
{
    for (UsersJcfScope* s = usersJcfScope; s; s = s->previous)
        if (s->job == j) return s->text;
    return nullptr;
}

void Job::visit(jobcodec::FieldIO& io) {
    io.item(KWS_JOB_ID, identifier);
    io.item(KWS_JOB_NAME, jobName);
    io.item(KWS_JOB_NUMBER, jobNumber);
    io.item(JS_JOB_QUEUE_KEY, jobqueue_key);
    io.item(KWS_JOB_SCHEDD_HOST, scheddHostName);
    io.item(KWS_JOB_SUBMIT_HOST, submitHostName);
    io.item(KWS_JOB_QUEUE_TIME, queueTime);
    io.item(JS_JOB_COMPLETED, completionTime);
    io.item(JS_JOB_TYPE, jobType);
    io.item(JS_JOB_SUBMIT_DIR, submitDir);
    io.item(JS_JOB_API_PORT, apiPort, jobcodec::S_NO_HISTORY);
    io.item(JS_JOB_REPLY_PORT, replyPort, jobcodec::S_NO_HISTORY);
    io.item(JS_JOB_EXECUTABLES, executables);
    io.item(JS_JOB_MAIL_HOST, mailHost);
    io.item(JS_JOB_CLUSTER_INPUT_LOCAL, clusterInputLocal);
    io.item(JS_JOB_CLUSTER_INPUT_REMOTE, clusterInputRemote);
    io.item(JS_JOB_CLUSTER_OUTPUT_LOCAL, clusterOutputLocal);
    io.item(JS_JOB_CLUSTER_OUTPUT_REMOTE, clusterOutputRemote);
    io.item(JS_JOB_NOTICE_ADDRESS, noticeAddress, jobcodec::S_NO_HISTORY);
    io.item(JS_JOB_NOTICE_TOKEN, noticeToken, jobcodec::S_NO_HISTORY | jobcodec::S_NO_CLIENT);
    // Credentials stay between the daemons: not in replies to commands.
    // Clients see the owner's identity (the job listing's owner and group);
    // the credential's private members stay out of their view.
    if (io.mode == jobcodec::FieldIO::DECODE && cred && cred == submitCred &&
        (io.spec == JS_JOB_CREDENTIAL || io.spec == JS_JOB_SUBMITTING_CREDENTIAL)) {
        // The one record stands for both (verify_content shares equal
        // ones): the credential received gets a record of its own, which
        // starts as a copy, so the other keeps what it held.
        Credential*& received = io.spec == JS_JOB_CREDENTIAL ? cred : submitCred;
        Credential* own = received->exactCopy();
        own->get_ref(nullptr);
        received->rel_ref(nullptr);
        received = own;
    }
    io.record(JS_JOB_CREDENTIAL, cred, &makeCredential);
    io.record(JS_JOB_SUBMITTING_CREDENTIAL, submitCred, &makeCredential, jobcodec::S_NO_CLIENT);
    io.item(JS_JOB_STEP_ORDER, stepList.order);
    io.record(JS_JOB_CLUSTER_INFO, clusterRecord, &makeClusterInfo);
    // Environments may hold secrets: not in replies to commands.
    io.textLists(JS_JOB_ENVIRONMENTS, environments, jobcodec::S_NO_CLIENT);
    // The command file travels only in the answer that attaches it (and
    // in a job decoded from such an answer).
    if (io.mode != jobcodec::FieldIO::ENCODE) {
        io.item(JS_JOB_USERS_JCF, usersJcfText, jobcodec::S_NO_STORE);
    } else if (const string* attached = UsersJcfScope::textFor(this)) {
        string text = *attached;
        if (!text.empty()) io.item(JS_JOB_USERS_JCF, text, jobcodec::S_NO_STORE);
    } else if (!usersJcfText.empty()) {
        io.item(JS_JOB_USERS_JCF, usersJcfText, jobcodec::S_NO_STORE);
    }
    if (io.mode == jobcodec::FieldIO::DECODE && io.spec == JS_JOB_STEPS) {
        // Steps already in the job are given back first; the received
        // ones get their job once the record is complete.
        stepList.releaseAll();
    }
    io.records(JS_JOB_STEPS, stepList.steps);
}
JOBCODEC_DEFINE(Job)

int Job::verify_content() {
    if (!valid_identifier(identifier)) {
        dprintfx(D_ALWAYS, 0, "Job::verify_content: received job has no valid identifier\n");
        return 0;
    }
    stepList.job(this, 1);
    // A job's submitting credential is most often its credential: the two
    // then share one record rather than each keeping a copy (the job queue
    // daemon's arrival makes them one record the same way).
    if (cred && submitCred && cred != submitCred && cred->sameAs(*submitCred))
        submittingCredential(*cred);
    UiLink<JobStep>* cur = nullptr;
    int prefix = identifier.length();
    for (Step* s = getFirstJobStep(cur); s; s = getNextJobStep(cur)) {
        const string& sid = s->id();
        if (!valid_identifier(sid) || sid.length() <= prefix ||
            strncmp(sid.chars(), identifier.chars(), prefix) != 0 || sid.chars()[prefix] != '.') {
            dprintfx(D_ALWAYS, 0, "Job::verify_content: step %s does not belong to job %s\n", sid.chars(),
                     identifier.chars());
            return 0;
        }
    }
    return 1;
}

void Job::clusterInfoOfModifiedScaleAcross(const string& cluster) {
    ClusterInfo* ci = new ClusterInfo();
    if (Credential* c = credential()) ci->submitting_user = c->uname;
    ci->submitting_cluster = cluster;
    ci->sending_cluster = cluster;
    ci->schedd_history.insert(scheddHost());
    ci->schedd_host = scheddHost();
    clusterInfo(ci);
}
