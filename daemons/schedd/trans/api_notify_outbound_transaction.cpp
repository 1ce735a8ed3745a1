// The notice of a NO_ALLOCATE step to its interactive job's API process.
#include "trans/api_notify_outbound_transaction.h"

#include <strings.h>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "queue/heartbeat_timer.h"
#include "queue/schedd_job.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

APINotifyOutboundTransaction::APINotifyOutboundTransaction(ScheddStep* ss, KvDaemon& d, KwMachine* m)
    : VimbreEventOutboundTransaction(ss, d), apiMachine(m)
{
    if (apiMachine) apiMachine->get_ref("APINotifyOutboundTransaction");
}

APINotifyOutboundTransaction::~APINotifyOutboundTransaction()
{
    // The step's machines are looked for by name: its machine list may
    // hold another record of the same host.
    int i = -1;
    KvStep* st = step ? step->step() : nullptr;
    for (int k = 0; st && apiMachine && i < 0 && k < st->machineCount(); k++)
        if (KwMachine* m = step->machineList(k))
            if (m == apiMachine || strcasecmp(m->name.chars(), apiMachine->name.chars()) == 0) i = k;
    if (i >= 0 && jobRecord) {
        dprintfx(D_SCHEDD, 0, "tellISS: Step %s is removed on %s, the machine of its API process.\n",
                 step->id().chars(), apiMachine->name.chars());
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
