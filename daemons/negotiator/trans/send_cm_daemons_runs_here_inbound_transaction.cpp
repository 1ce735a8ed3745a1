/*
 * Reads two ints from a peer and stores them in its machine record, which is looked up by name and
 * held by reference meanwhile.
 */
#include "trans/send_cm_daemons_runs_here_inbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_machine.h"
#include "records/machine/machine.h"

void SendCMDaemonsRunsHereInboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendCMDaemonsRunsHereInboundTransaction::do_command()";
    dprintfx(0, D_PERF_HI, "@@@ SendDaemonsRunsHere\n");
    int startdRunsHere = -1, scheddRunsHere = -1;
    const char* peer = machine ? machine->name.chars() : "";
    KwStream& s = *stream;
    s.decode();
    // A failed first read does not end the command: the value goes back to -1 and the second read
    // alone decides status.
    if (!s.route(startdRunsHere)) {
        startdRunsHere = -1;
        dprintfx(D_ALWAYS, 0, "Could not receive startd_runs_here from %s\n", peer);
    }
    if (!(status = s.route(scheddRunsHere))) {
        scheddRunsHere = -1;
        dprintfx(D_ALWAYS, 0, "Could not receive schedd_runs_here from %s\n", peer);
    }
    if (status) s.skiprecord();
    Machine* found = Machine::find_machine(peer);
    cmMachine* m = dynamic_cast<cmMachine*>(found);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot find machine %s to set startd/schedd runs here!\n", peer);
        // A record that is not a cmMachine still came with a reference, which has to go back
        // through found because m is null.
        if (found) found->rel_ref(fn);
        return;
    }
    m->writeLock(fn);
    // Kept for scale-across scheduling; nothing in this release reads them.
    m->startd_runs_here = startdRunsHere;
    m->schedd_runs_here = scheddRunsHere;
    m->writeUnlock(fn);
    m->rel_ref(fn);
}
