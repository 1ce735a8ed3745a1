#include "usercmd/daemon_info.h"

#include "preempt/job_start_preempt_collection.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"
#include "records/command/daemon_info_parms.h"

namespace {

const char* const FN = "virtual void DaemonInfoInboundTransaction::do_command()";

void not_kept(const char* what)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 8, "%1$s: The negotiator's %2$s is not available in this release.\n",
             dprintf_command(), what);
}

}  // namespace

DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction()
{
    if (parms != nullptr)
        parms->rel_ref("DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction()");
}

void DaemonInfoInboundTransaction::do_command()
{
    dprintfx(D_FULLDEBUG, 0, "@@@ DaemonInfo\n");
    stream->decode();
    Element* e = nullptr;
    status = stream->route(e);
    DaemonInfoParms* info = status && e != nullptr ? dynamic_cast<DaemonInfoParms*>(e) : nullptr;
    CmdParms* cmd = status && e != nullptr && info == nullptr ? dynamic_cast<CmdParms*>(e) : nullptr;
    Context* p = info != nullptr ? static_cast<Context*>(info) : cmd;
    if (p == nullptr) {
        // Anything but a request record is not a request either.
        if (e != nullptr) {
            if (Context* c = dynamic_cast<Context*>(e)) {
                c->get_ref(FN);
                c->rel_ref(FN);
            } else {
                e->deallocate();
            }
        }
        status = 0;
        dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Cannot receive command parameters.\n");
        return;
    }
    stream->skiprecord();
    p->get_ref(FN);
    parms = p;
    const int type = info != nullptr ? info->dataType : cmd->commandType;
    if (!(type & DAEMON_INFO_PREEMPTION)) {
        dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Request for unknown data type.\n");
        return;
    }
    dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Got request for daemon info.\n");
    not_kept("preemption consistency analysis");
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    c->lock.pr();
    c->print();
    c->lock.v();
    not_kept("list of steps with their preempted machines");
    not_kept("inventory of tracked preemption resources");
}
