#include "protocol/startd_job_start_order.h"

#include <netdb.h>
#include <sys/socket.h>

#include <ctime>
#include <string>

#include "core/startd.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/status/status_file.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_runclass.h"
#include "steps/startd_step.h"

namespace {

thread_local std::string deliveringPeer;

}  // namespace

void StartdHierarchicalMessageIn::do_command()
{
    deliveringPeer = StartdJobStartOrder::numericPeer(stream->get_fd());
    HierarchicalMessageIn::do_command();
    deliveringPeer.clear();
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

void StartdJobStartOrder::deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc)
{
    rc = accept(hc);
    if (sem)
        sem->v();
}

int StartdJobStartOrder::accept(HierarchicalCommunique& hc)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || job() == nullptr)
        return REJECT_NO_STEP;
    // A step id from the wire names files: only the host.job.step form.
    if (!StartdStep::validStepId(stepId)) {
        dprintfx(D_ALWAYS, 0, "JOB_START: start order for step id \"%s\" refused: not a step id.\n", stepId.chars());
        return REJECT_BAD_ID;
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
    StartdStep* s = dynamic_cast<StartdStep*>(job()->findStep(stepId));
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0, "JOB_START: the start order holds no step %s.\n", stepId.chars());
        return REJECT_NO_STEP;
    }
    // A repeat of an order already taken answers as taken; another
    // dispatch of a step still here is refused.
    if (StartdStep* here = d->starter_table.getEntry(stepId)) {
        int same = here->dispatchTime == s->dispatchTime;
        StarterTable::release(here);
        if (same) {
            dprintfx(D_ALWAYS, 0, "JOB_START: step %s is already here; the order is ignored.\n", stepId.chars());
            return HierarchicalData::DELIVERED;
        }
        return REJECT_OTHER_DISPATCH;
    }
    if (!d->starter_table.startdStateOk()) {
        // The job queue daemon hears the refusal as the step's status:
        // rejected, with the reason.
        static const char* const why = "Startd machine suspended, drained or flushed.";
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s rejected: %s\n", stepId.chars(), why);
        s->_schedd_host = job()->scheddHost();
        s->_status.state(Status::REJECTED);
        s->_status.setMessage(string(why), Status::MSG_ERROR);
        d->sendStatus(s);
        return HierarchicalData::DELIVERED;
    }
    StepVars* vars = s->stepVars();
    std::string cls = vars != nullptr ? vars->jobClass.chars() : "";
    // A class this machine does not run, or one it runs no more (drained,
    // or kept only for its running steps after a reread), takes no step.
    d->machine()->machineLock.pr();
    KwRunpolicy* policy = d->machine()->currentRunpolicy;
    KwRunclass* runclass = !cls.empty() && policy != nullptr ? policy->get_runclass(cls.c_str()) : nullptr;
    int unavailable = !cls.empty() && policy != nullptr && policy->classCount() > 0 &&
                      (runclass == nullptr || runclass->offersNoInitiators());
    d->machine()->machineLock.v();
    if (unavailable) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s rejected: class %s is not available here.\n", stepId.chars(),
                 cls.c_str());
        return REJECT_CLASS;
    }
    // Accept: the status files first, then the table, then the starter.
    s->initialize(stepId, d->executeDir.chars());
    s->_job_class = cls.c_str();
    s->_initiators = s->initiatorCount();
    s->_schedd_host = job()->scheddHost();
    s->_parent_node = hc.from();
    s->_tree_level = hc.level();
    s->_child_count = hc.childCount();
    // A step takes at least the one starter slot its starter fills here.
    if (s->_initiators <= 0)
        s->_initiators = 1;
    // The step's CPU limits as this node enforces them.
    if (vars != nullptr) {
        s->_task_cpu_soft_limit = s->limitsFactor(vars->stepCpuLimit.soft);
        s->_task_cpu_hard_limit = s->limitsFactor(vars->stepCpuLimit.hard);
    }
    int rc = s->_status_file->create();
    if (rc == 1) {
        // The files of an earlier dispatch of the step: this one replaces them.
        s->_status_file->remove();
        rc = s->_status_file->create();
    }
    std::string terminated = std::string(d->executeDir.chars()) + "/terminated";
    if (rc != 0 || s->saveToFile() == 2 || s->_status.state(Status::PENDING) == 2) {
        s->delete_files();
        return REJECT_IO;
    }
    if (s->alreadyTerminated(terminated.c_str())) {
        dprintfx(D_ALWAYS, 0, "JOB_START: step %s of this dispatch has ended here already; the order is ignored.\n",
                 stepId.chars());
        s->delete_files();
        return HierarchicalData::DELIVERED;
    }
    d->delete_status_files(stepId);
    if (d->starter_table.addEntry(s) != 0) {
        s->delete_files();
        return REJECT_OTHER_DISPATCH;
    }
    if (d->starter_table.startStarter(s) < 0) {
        s->_status.state(Status::REJECTED);
        d->finalStatus(s);
        d->starter_table.removeEntry(s);
        return REJECT_SPAWN;
    }
    dprintfx(D_ALWAYS, 0, "JOB_START: step %s accepted; starter pid %d.\n", stepId.chars(), s->_starter_pid.load());
    return HierarchicalData::DELIVERED;
}
