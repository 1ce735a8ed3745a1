#include "protocol/move_spool_jobs_inbound_transaction.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/net/kw_rate_limit.h"
#include "kwapi/status/status_file.h"
#include "protocol/startd_job_cmd.h"
#include "protocol/startd_job_start_order.h"
#include "protocol/startd_outbound_transaction.h"
#include "records/job/job.h"
#include "records/machine/machine.h"
#include "steps/startd_step.h"
#include "steps/starter_table.h"

namespace {

// The sender's protocol level: the last one known of the connection's
// peer machine (0 without one, which no version test passes).
int sender_version(Machine* m) { return m != nullptr ? m->getLastKnownVersion() : 0; }

// 1 when the ended step's status file in "terminated" is there.
int ended_file_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void MoveSpoolJobsInboundTransaction::do_command()
{
    static const char* const fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    Machine* peer = machine;
    dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s:  Processing command.\n", fn);
    KwStream& s = *stream;
    s.decode();
    string stepId, host;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive step id from Schedd. errno = %d\n", fn, errno);
        status = 0;
        return;
    }
    dprintfx(0, D_PERF_HI, "@@@ MoveSpoolJobsCmd stepid %s\n", stepId.chars());
    if (!s.route(host)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive schedd_host from Schedd. errno = %d\n", fn, errno);
        status = 0;
        return;
    }
    const int version = sender_version(peer);
    int dispatch = 0;
    if (version >= 160 && !s.route(dispatch)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive dispatch time from Schedd. errno = %d\n", fn, errno);
        status = 0;
        return;
    }
    s.skiprecord();

    Startd* d = Startd::theStartd;
    if (d == nullptr) {
        status = 0;
        return;
    }
    // The class admitted a daemon of a job queue daemon's machine. The job
    // queue daemon the spool moved to names itself: a request naming
    // another machine than the one it comes from would send the step's
    // reports and its starter's fetches there, and is refused unanswered.
    std::string from = StartdJobStartOrder::numericPeer(s.get_fd());
    if (!StartdJobStartOrder::isAddressOf(from, host.chars())) {
        const Identity& id = s.identity();
        string who, why;
        who.sprintf("%s (uid %d) at %s", id.valid() ? id.getIdentity() : "an unauthenticated sender",
                    id.valid() ? static_cast<int>(id.uid()) : -1, from.empty() ? peerName() : from.c_str());
        why.sprintf("MoveSpoolJobsCmd (156) names %s as the new schedd host of step %s, not the sending machine; "
                    "the step is not changed",
                    host.chars(), stepId.chars());
        int suppressed = 0;
        if (d->streamRefusalLimiter().admit(std::string(who.chars()), suppressed))
            dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 2, "%1$s: Connection from %2$s refused: %3$s\n", dprintf_command(),
                     who.chars(), why.chars());
        status = 0;
        return;
    }

    const std::string endedPath = StartdJobCmd::terminatedStatusPath(stepId);
    int answer = STEP_NOT_FOUND;
    int tellStarter = 0;
    StartdStep* step = d->starter_table.getEntry(stepId);
    if (step != nullptr && dispatch != 0 && dispatch != step->dispatchTime) {
        // The step here is another dispatch of it: it ends.
        dprintfx(D_ALWAYS, 0, "%s: Step %s (dispatched at %s) not found.\n", fn, stepId.chars(),
                 StartdJobCmd::dispatchText(dispatch).c_str());
        d->starter_table.terminate_job(0, stepId);
    } else if (step != nullptr) {
        // Its reports, its starter's fetches and the orders heard about it
        // are the new host's from now on.
        step->statusLock.p();
        step->stepLock.p();
        int ended = step->isTerminated();
        if (step->job() != nullptr)
            step->job()->scheddHost(host);
        step->_schedd_host = host;
        RecordFile::Records recs;
        recs[StatusFile::SCHEDD_HOST] = RecordFile::textValue(host.chars());
        if (step->_tree_level == 0) {
            // At the top of the tree the node above is the job queue daemon.
            step->_parent_node = host;
            recs[StatusFile::PARENT_NODE] = RecordFile::textValue(host.chars());
        }
        if (!ended && step->_status_file != nullptr &&
            step->_status_file->saveRecords(recs) != StatusFile::OK)
            dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Cannot save the schedd host of step %s: %s\n", fn,
                     stepId.chars(), step->_status_file->failure().chars());
        step->stepLock.v();
        step->statusLock.v();
        if (ended) {
            dprintfx(D_ALWAYS, 0, "%s: step %s is in terminated state.\n", fn, stepId.chars());
            answer = STEP_TERMINATED;
        } else {
            answer = STEP_UPDATED;
        }
        tellStarter = 1;
    } else {
        int when = 0;
        if (version >= 160 && StartdStep::validStepId(stepId) && ended_file_exists(endedPath)) {
            StatusFile f(endedPath.c_str());
            if (f.restore(StatusFile::DISPATCH_TIME, &when) == 0 && when == dispatch) {
                dprintfx(D_STARTD, 0, "%s: step %s is in terminated state.\n", fn, stepId.chars());
                answer = STEP_TERMINATED;
            }
        }
        if (answer != STEP_TERMINATED)
            dprintfx(D_ALWAYS, 0, "%s: Unable to locate job data for step %s.\n", fn, stepId.chars());
    }
    // An ended step's file names the new host too: its final status, sent
    // again after a restart, goes there.
    if (answer == STEP_TERMINATED && ended_file_exists(endedPath)) {
        StatusFile f(endedPath.c_str());
        if (f.save(StatusFile::SCHEDD_HOST, &host) != StatusFile::OK)
            dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Cannot save the schedd host in %s: %s\n", fn,
                     endedPath.c_str(), f.failure().chars());
    }

    s.encode();
    int sent = s.route(answer) && s.endofrecord(TRUE);
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    if (!sent)
        dprintfx(D_ALWAYS, 0, "%s: Can't send ack.\n", fn);
    status = sent;

    // The starter takes the new host for the rest of the step (one try,
    // after the answer: the exchange waits on the starter).
    if (tellStarter) {
        int pid = step->_starter_pid;
        if (pid > 0) {
            MoveSpoolJobsOutboundTransaction* t = new MoveSpoolJobsOutboundTransaction(step, host);
            t->get_ref(fn);
            StarterTable::exchangeWithStarter(pid, t, 0);
            t->rel_ref(fn);
        } else {
            dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Step %s has no starter to tell the new schedd host.\n", fn,
                     stepId.chars());
        }
    }
    StarterTable::release(step);
    // The final status of an ended step goes to the new host, whether or
    // not the answer went.
    if (answer == STEP_TERMINATED)
        d->reconstruct_terminated_step(endedPath.c_str(), 0, host.chars());
}
