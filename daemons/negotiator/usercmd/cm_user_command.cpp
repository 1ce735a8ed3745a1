/*
 * Turns a user request into a list of steps and writes jobs or answers back on the same stream.
 * The scan functions fill the list from the user, host, job, step, class or group names, some of
 * them filtering through check_step, and the route functions send what was found. Entries carry a
 * reference that release_refs gives back, except those from scan_joblist. The privilege checks
 * combine the connection's identity with the relayed mark, because a relayed request arrives over
 * another daemon's connection.
 */
#include "usercmd/cm_user_command.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "model/cm_machine.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"

void cmUserCommand::scan_cmdjoblist(Vector<cmStep*>* out)
{
    Vector<string>& jobs = job_list;
    if (jobs.size() == 0) {
        dprintfx(D_ALWAYS, 0, "No jobs in the joblist\n");
        return;
    }
    cm* d = cm::thecm;
    for (int i = 0; i < jobs.size(); i++) {
        // The flag is cleared for each name and read after scan_steps, which receives this object
        // as its scanner. A name that leaves it at 0 is logged as missing and the remaining names
        // are still tried.
        found = 0;
        if (d != nullptr)
            d->scan_steps(out, &jobs[i], this);
        if (!found)
            dprintfx(D_ALWAYS, 0, "Job %s does not exist\n", jobs[i].chars());
    }
}

void cmUserCommand::scan_cmdsteplist(Vector<cmStep*>* out)
{
    static const char* const fn = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
    Vector<string>& steps = step_list;
    if (steps.size() == 0) {
        dprintfx(D_ALWAYS, 0, "No steps in the steplist\n");
        return;
    }
    cm* d = cm::thecm;
    for (int i = 0; i < steps.size(); i++) {
        dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        cmStep* s = d ? d->global_steppath.find_r(const_cast<char*>(steps[i].chars())) : nullptr;
        dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (s == nullptr) {
            dprintfx(D_ALWAYS, 0, "Step %s does not exist\n", steps[i].chars());
            continue;
        }
        // The step came from find_r with a reference: acceptance passes it on to the list, refusal
        // gives it back.
        if (check_step(s))
            out->insert(s);
        else
            s->rel_ref(fn);
    }
}

namespace {

// Runs as the callback of do_scan while the index is locked, so it does no more than take a
// reference and store the pointer.
void reference_all(cmStep* s, void* a, void*)
{
    s->get_ref("void UserCommand::scan_userlist(Vector<cmStep*>*)");
    static_cast<std::vector<cmStep*>*>(a)->push_back(s);
}

// Every step of global_steppath, each with a reference, collected under
// the index's read lock only.
std::vector<cmStep*> reference_every_step(const char* fn)
{
    std::vector<cmStep*> all;
    cm* d = cm::thecm;
    if (d == nullptr)
        return all;
    BTreeManager<cmStep, char>::Path p(0, 5);
    traced_read_lock(d->global_steppath.lock, fn, "global_steppath");
    d->global_steppath.do_scan(p, &reference_all, &all, nullptr);
    // From here only the references keep the steps in existence, so the caller has to give back
    // one for each entry returned.
    traced_release(d->global_steppath.lock, fn, "global_steppath");
    return all;
}

// The names of a list read up to the first empty one.
int names_end(const Vector<string>& names)
{
    // Names after a gap are not seen: for "a", "", "b" the result is 1.
    int n = 0;
    while (n < names.size() && !names[n].empty())
        n++;
    return n;
}

// Null when the step has no job or the job has no credential, so the result must be tested before
// it is compared.
const char* owner_of(cmStep* s)
{
    Job* j = s->job();
    Credential* c = j != nullptr ? j->credential() : nullptr;
    return c != nullptr ? c->uname.chars() : nullptr;
}

}  // namespace

void cmUserCommand::scan_userlist(Vector<cmStep*>* out)
{
    static const char* const fn = "void UserCommand::scan_userlist(Vector<cmStep*>*)";
    Vector<string>& users = user_list;
    if (users.size() == 0) {
        dprintfx(D_ALWAYS, 0, "No users in the userlist\n");
        return;
    }
    std::vector<cmStep*> all = reference_every_step(fn);
    for (cmStep* s : all) {
        for (int i = 0; i < users.size(); i++) {
            const char* owner = owner_of(s);
            if (owner != nullptr && strcmpx(owner, users[i].chars()) == 0 && check_step(s)) {
                // The list gets a reference of its own for each match, apart from the scan's
                // reference dropped below. The loop does not stop at a match, so a user named
                // twice enters the step twice, with two references.
                s->get_ref(fn);
                out->insert(s);
            }
        }
        s->rel_ref(fn);
    }
}

void cmUserCommand::scan_hostlist(Vector<cmStep*>* out)
{
    static const char* const fn = "void UserCommand::scan_hostlist(Vector<cmStep*>*)";
    Vector<string>& hosts = host_list;
    int n = names_end(hosts);
    if (n == 0) {
        dprintfx(D_ALWAYS, 0, "No hosts in the hostlist\n");
        return;
    }
    cm* d = cm::thecm;
    for (int i = 0; i < n && d != nullptr; i++) {
        Machine* found = Machine::find_machine(hosts[i].chars());
        // A name without a machine record is passed over without a log line.
        if (found == nullptr)
            continue;
        if (cmMachine* m = dynamic_cast<cmMachine*>(found))
            d->scan_steps(out, m, this);
        // Given back through found, so a record that is not a cmMachine is released as well.
        found->rel_ref(fn);
    }
}

namespace {

// The steps whose class (group) name is one of the names, once per
// matching name, each with a reference; no filter.
void scan_by_name(Vector<cmStep*>* out, const Vector<string>& names, int byGroup, const char* fn)
{
    int n = names_end(names);
    if (n == 0) {
        dprintfx(D_ALWAYS, 0, byGroup ? "No groups in the grouplist\n" : "No classes in the classlist\n");
        return;
    }
    std::vector<cmStep*> all = reference_every_step(fn);
    for (cmStep* s : all) {
        StepVars* v = s->stepVars();
        // A step without step variables is compared as an empty name. That matches nothing,
        // because names_end stops before the first empty entry.
        const char* name = v == nullptr ? "" : byGroup ? v->group.chars() : v->jobClass.chars();
        for (int i = 0; i < n; i++)
            if (strcmpx(name, names[i].chars()) == 0) {
                s->get_ref(fn);
                out->insert(s);
            }
        s->rel_ref(fn);
    }
}

// Adds the steps of one job without taking references. A list filled this way must not go to
// release_refs or process_step_list, which give back one reference per entry.
void append_unreferenced(cmJob* j, void* a, void*)
{
    Vector<cmStep*>* out = static_cast<Vector<cmStep*>*>(a);
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* js = j->stepList.steps.next(cur); js != nullptr; js = j->stepList.steps.next(cur))
        if (cmStep* s = dynamic_cast<cmStep*>(js))
            out->insert(s);
}

}  // namespace

void cmUserCommand::scan_classlist(Vector<cmStep*>* out)
{
    scan_by_name(out, class_list, 0, "void UserCommand::scan_classlist(Vector<cmStep*>*)");
}

void cmUserCommand::scan_grouplist(Vector<cmStep*>* out)
{
    scan_by_name(out, group_list, 1, "void UserCommand::scan_grouplist(Vector<cmStep*>*)");
}

void cmUserCommand::scan_joblist(Vector<cmStep*>* out)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    dprintfx(D_LOCKING, 0, " LOCK: Requested read lock for global_steppath in UserCommand::scan_joblist\n");
    // The lock of global_steppath is taken before that of jobpath and released after it. Code that
    // needs both has to keep this order, or two threads could each wait for the lock the other
    // holds.
    d->global_steppath.lock.pr();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired read lock for global_steppath in UserCommand::scan_joblist\n");
    dprintfx(D_LOCKING, 0, " LOCK: Requested read lock for jobpath in UserCommand::scan_joblist\n");
    d->jobpath.lock.pr();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired read lock for jobpath in UserCommand::scan_joblist\n");
    d->jobpath.do_scan(&append_unreferenced, out, nullptr);
    d->jobpath.lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released read lock for jobpath in UserCommand::scan_joblist\n");
    d->global_steppath.lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released read lock for global_steppath in UserCommand::scan_joblist\n\n");
}

int cmUserCommand::route_steplist(Vector<cmStep*>* steps)
{
    static const char* const fn = "int UserCommand::route_steplist(Vector<cmStep*>*)";
    for (int i = 0; i < steps->size(); i++) {
        cmStep* s = (*steps)[i];
        s->readLock(fn);
        stream->setRouteFlag(0);
        // What is sent is the step's job, not the step, so two listed steps of one job send that
        // job twice; route_joblist sends each job once.
        Element* e = s->job();
        int ok = e != nullptr && stream->route(e);
        s->unlock(fn);
        if (!ok) {
            dprintfx(D_ALWAYS, 0, "Cannot send step %s\n", s->id().chars());
            return 0;
        }
    }
    return 1;
}

// The names are compared with the job's schedd host, not with the machines the step runs on. With
// the filter on, a step without a job is refused, and so is every step when the list is empty or
// starts with an empty name.
int cmUserCommand::passes_host_filter(cmStep* s)
{
    if (!host_filter)
        return 1;
    Job* j = s->job();
    if (j == nullptr)
        return 0;
    Vector<string>& hosts = host_list;
    int n = names_end(hosts);
    for (int i = 0; i < n; i++)
        if (strcmpx(j->scheddHost().chars(), hosts[i].chars()) == 0)
            return 1;
    return 0;
}

int cmUserCommand::connectionIsPrivileged()
{
    // A relayed request of another cluster is its user's, never the
    // relaying daemon's.
    if (relayed)
        return 0;
    const Identity& who = stream->identity();
    cm* d = cm::thecm;
    // Validity is tested before the uid is converted to unsigned, where a negative number would
    // become a very large uid.
    return who.valid() && d != nullptr && d->privilegedUid(static_cast<unsigned int>(who.uid()));
}

// Coming from the right host is not enough, since an ordinary user's process there connects from
// the same host; the connection must also be privileged. A null or empty host name gives 0.
int cmUserCommand::fromScheddOn(const char* host)
{
    cm* d = cm::thecm;
    if (d == nullptr || host == nullptr || host[0] == '\0' || !connectionIsPrivileged())
        return 0;
    return d->peerIsHost(*stream, host);
}

int cmUserCommand::requesterIsRootOrAdministrator()
{
    const Identity& who = stream->identity();
    if (!who.valid())
        return 0;
    // For a relayed request the connection's uid belongs to the relaying daemon, so requesterUid
    // is tested instead. If that daemon runs as root and requesterUid is 500, the requester does
    // not count as root and must be an administrator.
    return (relayed ? requesterUid == 0 : who.uid() == 0) || requesterIsAdministrator();
}

int cmUserCommand::send_answer(int value)
{
    // xdr_int reads or writes according to the stream's direction. After a request has been
    // decoded, the call would try to read into v without this switch.
    stream->encode();
    int v = value;
    status = xdr_int(stream->xdr(), &v);
    if (status) {
        status = stream->endofrecord(TRUE);
        if (status)
            dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    }
    return status;
}

int cmUserCommand::decode_request(CmdParms* p)
{
    stream->decode();
    Element* const e = p;
    if (!stream->route(e))
        return 0;
    // The rest of the request is read off before the identity check, so the stream stands at the
    // end of the record whichever way initialize_for_usercommand decides.
    stream->skiprecord();
    return initialize_for_usercommand(p);
}

// User names take precedence, then job and step names together, then host names alone. In the
// first two cases a host list only narrows the selection through host_filter; in the last it is
// the selection. Users plus hosts therefore gives those users' steps whose schedd host is listed,
// and any job or step names are ignored.
int cmUserCommand::select_steps(Vector<cmStep*>* steps)
{
    if (user_list.size() > 0) {
        host_filter = host_list.size() > 0;
        scan_userlist(steps);
    } else if (step_list.size() > 0 || job_list.size() > 0) {
        host_filter = host_list.size() > 0;
        if (job_list.size() > 0)
            scan_cmdjoblist(steps);
        if (step_list.size() > 0)
            scan_cmdsteplist(steps);
    } else if (host_list.size() > 0) {
        scan_hostlist(steps);
    } else {
        // Says that no list named anything, which differs from a selection that matched no step:
        // that returns 1 with nothing added.
        return 0;
    }
    return 1;
}

// permitted is cleared on a refused right and otherwise left alone, so a caller can set it to 1
// once and learn after many steps whether any was refused. A finished step returns 0 without
// touching it.
int cmUserCommand::check_right_and_state(cmStep* s, const char* refusal, int* permitted)
{
    if (!check_permission(s)) {
        if (permitted != nullptr)
            *permitted = 0;
        // refusal is used as a format and has to take two strings, the requester's name and then
        // the step identifier.
        dprintfx(D_ALWAYS, 0, refusal, requesterName.chars(), s->id().chars());
        return 0;
    }
    if (step_is_finished(s->state())) {
        dprintfx(D_ALWAYS, 0, "Step %s is completed or removed\n", s->id().chars());
        return 0;
    }
    return 1;
}

int cmUserCommand::answer_administrator_request(CmdParms* p, const char* readFailure, const char* refusal)
{
    // The requester is the connection's authenticated user; a request that
    // cannot be read, or comes without one, gets no answer.
    if (!decode_request(p)) {
        dprintfx(D_ALWAYS, 0, readFailure);
        status = 0;
        return NO_ANSWER;
    }
    const int admin = requesterIsAdministrator();
    if (!admin)
        dprintfx(D_ALWAYS, 0, refusal);
    const int reply = admin ? 0 : -1;
    send_answer(reply);
    // This is the value meant for the requester, even if sending it failed; status tells whether
    // it went out.
    return reply;
}

void trace_step_queues(const char* before, const char* heading, cmStep* s, const char* after)
{
    cm* d = cm::thecm;
    if (d == nullptr || !dprintf_flag_is_set(D_QUEUE, 0))
        return;
    if (before != nullptr && *before != '\0')
        dprintfx(D_QUEUE, 0, "%s", before);
    dprintfx(D_QUEUE, 0, "%s", heading);
    d->show_queues(s);
    if (after != nullptr)
        dprintfx(D_QUEUE, 0, "%s", after);
}

// A step whose removal is still pending already counts as finished, while Terminated is not among
// these states.
int step_is_finished(int state)
{
    return state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED ||
           state == Step::CANCELED || state == Step::NOT_RUN;
}

void process_scale_across_step(cmStep* s, const char* program, ScaleAcrossForwards& out, const char* option)
{
    static const char* const fn = "void process_scale_across_step(cmStep*, char*)";
    std::string releaseDir = ConfigStore::instance().get_string("RELEASEDIR");
    if (releaseDir.empty()) {
        dprintfx(D_ALWAYS, 0, "RELEASEDIR is empty.\n");
        return;
    }
    KwCluster* k = KwConfig::this_cluster;
    KwMCluster* self = k != nullptr ? k->getMCluster() : nullptr;
    KwMCluster* mainCluster = KwMCluster::getMainCluster();
    dprintfx(D_FULLDEBUG, 0, "SA: %s scale across step %s.\n", program, s->id().chars());
    // A forward is only noted in out, and only when this cluster has the multicluster indicator
    // and both its own record and the main cluster's were found. run_scale_across_forwards starts
    // the noted ones later.
    if (k != nullptr && k->multiclusterIndicator && self != nullptr && mainCluster != nullptr) {
        dprintfx(D_FULLDEBUG, 0,
                 "SA: This is not the main cluster. will forward this command for scale across step %s to the "
                 "main cluster %s. \n",
                 s->id().chars(), mainCluster->name.chars());
        out.add(releaseDir, program, mainCluster->name.chars(), s->id().chars(), option);
    }
    // Both records came with a reference, which goes back whether or not a forward was added.
    if (self != nullptr)
        self->rel_ref(fn);
    if (mainCluster != nullptr)
        mainCluster->rel_ref(fn);
}

void cmUserCommand::run_scale_across_forwards()
{
    if (scale_across_forwards.size() == 0)
        return;
    KwCluster* k = KwConfig::this_cluster;
    scale_across_forwards.run(k != nullptr ? k->scale_across_timeout : 300);
}

void cmUserCommand::take_list(Vector<string>& to, const SimpleVector<string>& from)
{
    // Appends without clearing, so names already in the target stay.
    for (int i = 0; i < from.size(); i++)
        to.insert(from[i]);
}

// Leaves the entries in the list, which no longer own references afterwards; a second call on the
// same list would give back too many.
void cmUserCommand::release_refs(Vector<cmStep*>* steps)
{
    static const char* const fn = "void UserCommand::release_refs(Vector<cmStep*>*)";
    for (int i = 0; i < steps->size(); i++)
        (*steps)[i]->rel_ref(fn);
}

int cmUserCommand::route_job(Job* job, unsigned int word)
{
    stream->setRouteFlag(word);
    Element* e = job;
    int rc = stream->route(e);
    // Reset on failure too, so that the word does not carry over to whatever is routed next on
    // this stream.
    stream->setRouteFlag(0);
    if (!rc)
        dprintfx(D_ALWAYS, 0, "Cannot send job %s\n", job->id().chars());
    return rc;
}

cmJob* cmUserCommand::indexed_job(cmStep* s)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return nullptr;
    // A step's identifier is its job's followed by ".<step number>".
    std::string id = s->id().chars();
    // The last dot separates the step number: "host.12.3" becomes "host.12". An identifier without
    // a dot, or with its only dot in front, names no job and gives null.
    size_t dot = id.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return nullptr;
    id.erase(dot);
    // The job comes with a reference that the caller has to give back.
    return d->jobpath.find_r(const_cast<char*>(id.c_str()));
}

int cmUserCommand::route_joblist(Vector<cmStep*>* steps)
{
    static const char* const fn = "int UserCommand::route_joblist(Vector<cmStep*>*)";
    Vector<string>& routed = routed_job_list;
    std::vector<cmJob*> jobs;
    for (int i = 0; i < steps->size(); i++) {
        cmStep* s = (*steps)[i];
        routed.insert(s->id());
        cmJob* j = indexed_job(s);
        if (j == nullptr)
            continue;
        // Each lookup returned a reference of its own; a repeated job's is given back at once, so
        // jobs holds exactly one per entry.
        if (std::find(jobs.begin(), jobs.end(), j) == jobs.end())
            jobs.push_back(j);
        else
            j->rel_ref(fn);
    }
    int rc = 1;
    for (cmJob* j : jobs) {
        // After a failed send the loop still runs to the end, sending nothing more but giving back
        // the remaining references.
        if (rc) {
            status = route_job(j, 0x3100001f);
            if (!status)
                rc = 0;
        }
        j->rel_ref(fn);
    }
    routed.clear();
    return rc;
}

// Holds back only steps missing from routed_job_list; null and elements of other types pass. Since
// route_joblist empties that list when it is done, a step asked about after that is refused.
int cmUserCommand::enableRoute(Element* e)
{
    if (e == nullptr || e->sub_type() != KWT_STEP)
        return 1;
    Step* s = dynamic_cast<Step*>(e);
    if (s == nullptr)
        return 1;
    Vector<string>& routed = routed_job_list;
    for (int i = 0; i < routed.size(); i++)
        if (strcmpx(routed[i].chars(), s->id().chars()) == 0)
            return 1;
    return 0;
}

int cmUserCommand::requesterIsAdministrator()
{
    return requesterIsAdmin();
}

void cmUserCommand::send_ending_integer()
{
    // The closing integer tells the peer whether the requester is an administrator. It is sent as
    // an element, unlike the bare int of send_answer, and the direction is not set here, so the
    // stream must already be encoding. The element is allocated for this one send and deallocated
    // below even if the send fails.
    Element* e = Element::allocate_int(requesterIsAdministrator());
    if (!stream->route(e))
        dprintfx(D_ALWAYS, 0, "Cannot send ending integer indicator\n");
    if (!stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, 0, "Cannot send end of record\n");
    else
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    e->deallocate();
}
