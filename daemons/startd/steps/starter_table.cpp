#include "steps/starter_table.h"

#include "foundation/log/kw_debug.h"

StarterTable::StarterTable()
    : prestartedStarters(1), orderState(0), shutdownActive(0), placeholderLogged(0)
{
}

StarterTable::~StarterTable() {}

void StarterTable::drain(int type)
{
    dprintfx(D_ALWAYS, 0, "%s: draining the execution daemon (drain type %d).\n", "void StarterTable::drain(int)",
             type);
    orderState |= STATE_DRAINED;
}

void StarterTable::resume()
{
    dprintfx(D_ALWAYS, 0, "%s: resuming the execution daemon.\n", "void StarterTable::resume()");
    orderState = 0;
}

void StarterTable::refineState(string& state) const
{
    if (!isDrained())
        return;
    // With no step in the table a drained machine is "Drained".
    state = "Drained";
}

// The operations below act on the steps of the table; the table holds no
// steps yet, so a walk finds nothing to do.
void StarterTable::send_acct_totals() {}
void StarterTable::job_limit_check() {}
void StarterTable::checkStatusUpdates() {}
void StarterTable::evaluate_situation() {}
void StarterTable::kill_starters(int) {}
int StarterTable::active_starters_wait(int) { return shutdownActive.load() <= 0; }
void StarterTable::cleanPrestarters() {}
void StarterTable::display_table() {}

void StarterTable::startPrestartersThread()
{
    if (placeholderLogged.exchange(1) == 0)
        dprintfx(D_ALWAYS, 0,
                 "%s: prestarted starters (%d wanted) are not started: the starter table does not run starters in "
                 "this release.\n",
                 "void StarterTable::startPrestartersThread()", prestartedStarters);
}

int StarterTable::reconstruct_step(const char* statusFile)
{
    dprintfx(D_ALWAYS, 0, "%s: step of %s kept for its rebuild; steps are not rebuilt in this release.\n",
             "int StarterTable::reconstruct_step(const char*)", statusFile);
    return 0;
}
