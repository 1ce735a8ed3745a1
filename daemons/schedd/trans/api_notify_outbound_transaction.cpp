// The notice of a NO_ALLOCATE step to its interactive job's API process.
#include "trans/api_notify_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "queue/heartbeat_timer.h"
#include "queue/schedd_job.h"
#include "records/machine/kw_machine.h"
#include "step/schedd_step.h"

APINotifyOutboundTransaction::APINotifyOutboundTransaction(ScheddStep* ss, KvDaemon& d, KwMachine* m)
    : VimbreEventOutboundTransaction(ss, d), apiMachine(m)
{
    if (apiMachine) apiMachine->get_ref("APINotifyOutboundTransaction");
}

APINotifyOutboundTransaction::~APINotifyOutboundTransaction()
{
    int i = step && apiMachine ? step->machineIndex(apiMachine) : -1;
    if (i >= 0 && jobRecord) {
        jobRecord->markCompleting();
        if (HeartbeatTimer* h = jobRecord->heartbeat()) {
            h->update_interval(0);
            h->wait_till_inactive();
        }
        daemon.forceRemove(step, i);
    }
    if (apiMachine) apiMachine->rel_ref("APINotifyOutboundTransaction");
    apiMachine = nullptr;
}
