#include "protocol/startd_job_start_order.h"

#include <netdb.h>
#include <sys/socket.h>

#include <ctime>
#include <string>

#include "core/startd.h"
#include "foundation/concurrency/thread.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_specification.h"
#include "foundation/objects/list_stream.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/element_datum.h"
#include "kwapi/status/status_file.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/machine_queue.h"
#include "protocol/local_job_start_transaction.h"
#include "protocol/startd_job_cmd.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_runclass.h"
#include "steps/startd_step.h"

namespace {

thread_local std::string deliveringPeer;

// A communique taken on a connection, delivered on a thread of its own.
struct Delivery {
    HierarchicalCommunique* hc;
    std::string peer;
};

void deliverOnThread(void* arg)
{
    Delivery* d = static_cast<Delivery*>(arg);
    deliveringPeer = d->peer;
    d->hc->deliverHere();
    deliveringPeer.clear();
    delete d->hc;
    delete d;
}

}  // namespace

void StartdHierarchicalMessageIn::lockSharedRecords(int take)
{
    // A start order's machine list is read into this machine's own record.
    Startd* d = Startd::theStartd;
    if (d == nullptr || d->machine() == nullptr)
        return;
    if (take)
        d->machine()->writeLock(__PRETTY_FUNCTION__);
    else
        d->machine()->releaseLock(__PRETTY_FUNCTION__);
}

void StartdHierarchicalMessageIn::do_command()
{
    deliveringPeer = StartdJobStartOrder::numericPeer(stream->get_fd());
    HierarchicalMessageIn::do_command();
    deliveringPeer.clear();
}

void StartdHierarchicalMessageIn::deliverTaken(HierarchicalCommunique* hc)
{
    // A job queue daemon keeps its connection for the orders that follow:
    // while this one forwards, starts and reports, the connection reads
    // the next, so one start does not hold up another.
    Delivery* d = new Delivery{hc, deliveringPeer};
    if (Thread::start(Thread::default_attrs, &deliverOnThread, d, 1, "HierarchicalCommunique::deliverHere") >= 0)
        return;
    delete d;
    HierarchicalMessageIn::deliverTaken(hc);
}

std::string StartdHierarchicalMessageIn::currentPeer() { return deliveringPeer; }

std::string StartdJobStartOrder::numericPeer(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (fd < 0 || getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
        return "";
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return "";
    std::string h = host;
    if (h.compare(0, 7, "::ffff:") == 0)
        h = h.substr(7);
    return h;
}

int StartdJobStartOrder::isAddressOf(const std::string& peer, const std::string& host)
{
    if (peer.empty() || host.empty())
        return 0;
    if (peer == host)
        return 1;
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0)
        return 0;
    int found = 0;
    for (struct addrinfo* a = res; a && !found; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            found = peer == text;
    }
    freeaddrinfo(res);
    return found;
}

int StartdJobStartOrder::applyMapBuffer(const datum& d, Job* job, const char* what)
{
    static const char* const fn = "static int StartdJobStartOrder::applyMapBuffer(const datum&, Job*, const char*)";
    if (job == nullptr || d.dptr == nullptr)
        return 0;
    dprintfx(0, D_MUSTER_HI, "%s: Applying %s buffer to scale across job %s.\n", fn, what, job->id().chars());
    // The buffer goes to a scratch job first: only one that decodes whole
    // and names this job reaches the job, so a bad one leaves it as it was.
    Job* scratch = Job::createNew();
    scratch->get_ref(fn);
    bool ok = decode_element_datum(scratch, 0, d) == 0 && scratch->id() == job->id();
    scratch->rel_ref(fn);
    if (!ok)
        return 0;
    // The map speaks for the job on this cluster (its owner, credentials,
    // environment); the steps stay as the order gave them, since only
    // their nodes name the machines this start runs on. They are held
    // aside while the map is decoded and the map's own steps dropped.
    UiList<JobStep> kept;
    while (JobStep* s = job->stepList.steps.delete_first())
        kept.insert_last(s);
    int order = job->stepList.order;
    ok = decode_element_datum(job, 0, d) == 0;
    job->stepList.releaseAll();
    while (JobStep* s = kept.delete_first())
        job->stepList.steps.insert_last(s);
    job->stepList.order = order;
    job->stepList.job(job, 1);
    return ok;
}

int StartdJobStartOrder::decode(KW_Specification spec, KwStream& s)
{
    static const char* const fn = "virtual int StartdJobStartOrder::decode(KW_Specification, KwStream&)";
    if (spec != KWS_JOBSTARTORDER_JOB_MAP && spec != KWS_JOBSTARTORDER_CREDENTIAL_MAP)
        return JobStartOrder::decode(spec, s);
    const char* what = specification_name(spec);
    Job* j = job();
    const char* name = j != nullptr ? j->id().chars() : "";
    dprintfx(0, D_MUSTER_HI, "%s: Routing %s for scale across job %s.\n", fn, what, name);
    datum d{nullptr, 0};
    int rc = s.route(&d);
    if (rc) {
        rc = applyMapBuffer(d, j, what);
        if (!rc)
            dprintfx(D_ALWAYS, 0, "%s: Cannot apply %s buffer to job %s.\n", fn, what, name);
    }
    datum none{nullptr, 0};
    KwStream release(&none, XDR_DECODE);
    release.setFree();
    release.route(&d);
    return rc;
}

void StartdJobStartOrder::deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc)
{
    rc = admit(hc);
    if (rc != JobStartOrder::STARTED) {
        if (sem)
            sem->v();
        return;
    }
    // The local start runs on one of the daemon's start queues, beside
    // the starts of other orders; its end posts sem.
    LocalJobStartTransaction* t = new LocalJobStartTransaction(sem, job(), &rc, hc);
    t->stepId = stepId;
    t->hold();
    Startd::theStartd->enQueueLocalStart(t);
}

int StartdJobStartOrder::admit(HierarchicalCommunique& hc)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || job() == nullptr) {
        dprintfx(D_ALWAYS, 0, "JOB_START: The Job received has no steps.\n");
        return JobStartOrder::NO_STEP;
    }
    // A step id from the wire names files: only the host.job.step form.
    if (!StartdStep::validStepId(stepId)) {
        dprintfx(D_ALWAYS, 0, "JOB_START: start order for step id \"%s\" refused: not a step id.\n", stepId.chars());
        return JobStartOrder::NO_STEP;
    }
    // The order must come from the job's own job queue daemon, or, down
    // the tree, from the execution daemon it names as the node above.
    std::string peer = StartdHierarchicalMessageIn::currentPeer();
    std::string scheddHost = job()->scheddHost().chars();
    if (!isAddressOf(peer, scheddHost) && !(hc.level() > 0 && isAddressOf(peer, hc.from().chars()))) {
        dprintfx(D_ALWAYS, 0, "JOB_START: start order for step %s from %s refused: neither the job queue daemon %s "
                              "nor the node above.\n",
                 stepId.chars(), peer.empty() ? "an unknown peer" : peer.c_str(), scheddHost.c_str());
        return REJECT_SENDER;
    }
    return JobStartOrder::STARTED;
}

void StartdJobStartOrder::received(StartdStep* s)
{
    dprintfx(0x100000, 0, "JOB_START: Step %s (dispatched at %s) received from schedd.\n", s->id().chars(),
             StartdJobCmd::dispatchText(s->dispatchTime).c_str());
    if (s->jobKey != -1)
        dprintfx(0x100000, 0, "JOB_START: Step %s, is assigned job key %d.\n", s->id().chars(), s->jobKey);
}

int StartdJobStartOrder::prepare(StartdStep* s)
{
    if (s->job() != nullptr)
        s->_schedd_host = s->job()->scheddHost();
    if (s->initialize() != 0)
        return 0;
    return s->accept_start_job_request();
}

int StartdJobStartOrder::enter(StartdStep* s)
{
    Startd* d = Startd::theStartd;
    if (d->starter_table.addEntry(s) != 1)
        return -2;
    d->starter_table.start_job_request(s);
    return 1;
}

// ---------------------------------------------------------------- 3, the direct start order

void JobStartInboundTransaction::do_command()
{
    static const char* const fn = "virtual void JobStartInboundTransaction::do_command()";
    Startd* d = Startd::theStartd;
    dprintfx(D_ALWAYS, 0, "JOB_START: Received start order from %s.\n", peerName());
    dprintfx(0, D_PERF_HI, "@@@ JobStartInboundTransaction machine %s\n", peerName());
    status = 1;
    stream->setRouteFlag(StartdJobStartOrder::START_ORDER_ROUTE);
    stream->decode();
    Element* e = nullptr;
    // The order's machine list is read into this machine's own record.
    StartdMachine* m = d != nullptr ? d->machine() : nullptr;
    if (m != nullptr)
        m->writeLock(__PRETTY_FUNCTION__);
    int ok = stream->route(e);
    if (m != nullptr)
        m->releaseLock(__PRETTY_FUNCTION__);
    stream->setRouteFlag(0);
    job = dynamic_cast<Job*>(e);
    if (!ok || job == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: the start order could not be read; nothing is answered.\n", fn);
        if (e != nullptr)
            kwlist::dispose(e);
        job = nullptr;
        status = 0;
        return;
    }
    stream->skiprecord();
    job->get_ref(fn);
    UiLink<JobStep>* cur = nullptr;
    StartdStep* s = dynamic_cast<StartdStep*>(job->getFirstJobStep(cur));
    std::string peer = StartdJobStartOrder::numericPeer(stream->get_fd());
    int answer = 0;
    if (d == nullptr || s == nullptr || !StartdStep::validStepId(s->id())) {
        dprintfx(D_ALWAYS, 0, "JOB_START: the start order holds no step this node can take.\n");
    } else if (job->stepCount() != 1) {
        // The order names its step only by carrying it: of a job of several
        // steps it must carry the one it starts and no other.
        dprintfx(D_ALWAYS, 0, "JOB_START: the start order for job %s holds %d steps, not the one it starts; "
                              "refused.\n",
                 job->id().chars(), job->stepCount());
        s = nullptr;
    } else if (!StartdJobStartOrder::isAddressOf(peer, job->scheddHost().chars())) {
        // The class admitted a daemon of a job queue daemon's machine; the
        // order must be the job's own job queue daemon's.
        dprintfx(D_ALWAYS, 0, "JOB_START: start order for step %s from %s refused: not the job queue daemon %s.\n",
                 s->id().chars(), peer.empty() ? "an unknown peer" : peer.c_str(), job->scheddHost().chars());
        s = nullptr;
    } else {
        StartdJobStartOrder::received(s);
        answer = StartdJobStartOrder::prepare(s);
    }
    stream->encode();
    if (!stream->route(answer) || !stream->endofrecord(TRUE)) {
        if (answer == 1)
            s->delete_files();
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s Can't send ack. errno = %d. Step will not be started.\n",
                 s != nullptr ? s->id().chars() : "?", errno);
    } else if (answer == 1) {
        StartdJobStartOrder::enter(s);
    }
    job->rel_ref(fn);
    job = nullptr;
}
