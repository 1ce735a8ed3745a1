// StartdStep: the step's switch tables on the machine's switch adapters.
#include "steps/startd_step.h"

#include "core/startd.h"
#include "core/startd_machine.h"
#include "foundation/log/kw_debug.h"
#include "records/machine/kw_adapter.h"
#include "steps/load_swt.h"

int StartdStep::walkSwitchTables(StepSwitchTableFunctor& f)
{
    Startd* d = Startd::theStartd;
    StartdMachine* m = d != nullptr ? d->machine() : nullptr;
    if (m == nullptr || switchTableCount() == 0)
        return 1;
    // The adapters are walked as a referenced copy of the machine's list:
    // the adapter work may take long and may report an adapter failure,
    // which takes locks of its own.
    KwMachine* now = new KwMachine();
    now->get_ref(nullptr);
    m->machineLock.pr();
    UiList<KwAdapter>::cursor_t cur = nullptr;
    for (KwAdapter* a = m->adapters().next(cur); a != nullptr; a = m->adapters().next(cur))
        now->addAdapter(a);
    m->machineLock.v();
    int rc = traverseSwitchTables(f, *now);
    now->rel_ref(nullptr);
    return rc;
}

int StartdStep::loadSwitchTables(const char* fn)
{
    if (switchTableCount() == 0)
        return 1;
    LoadSWT load;
    load.label = fn;
    load.label += ": Load Switch Table";
    walkSwitchTables(load);
    if (!load.failed())
        return 1;
    dprintfx(D_ALWAYS, 0, "Load switch table failed for step %s, reason %s.\n", id().chars(), load.errorText.chars());
    rejectJob(REJECT_LOAD_WINDOWS, load.errorText);
    return 0;
}

void StartdStep::cleanSwitchTables(const char* fn)
{
    if (switchTableCount() == 0)
        return;
    CleanSWT clean;
    clean.label = fn;
    clean.label += " StartdStep";
    walkSwitchTables(clean);
}
