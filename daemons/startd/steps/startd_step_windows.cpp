// StartdStep: the step's switch tables on the machine's switch adapters.
#include "steps/startd_step.h"

#include "core/startd.h"
#include "core/startd_machine.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/switch_adapter_back_end.h"
#include "steps/load_swt.h"

namespace {

// The last (adapter, table) pair of a walk: the adapter that serves the
// step's tables, held by a reference of its own.
struct LastAdapter : StepSwitchTableFunctor {
    ~LastAdapter() override
    {
        if (adapter != nullptr)
            adapter->rel_ref(nullptr);
    }
    int operator()(KwSwitchAdapter* a, Step*, KwSwitchTable*) override
    {
        a->get_ref(nullptr);
        if (adapter != nullptr)
            adapter->rel_ref(nullptr);
        adapter = a;
        return 1;
    }
    KwSwitchAdapter* adapter = nullptr;
};

// One walk of f over the step's pairs under the label.
int walk(StartdStep& s, StepSwitchTableFunctor& f, const char* label)
{
    f.label = label;
    return s.walkSwitchTables(f);
}

// From the configuration's current reading: the cluster record is
// rewritten by each reread, which may come while steps end.
int preemption_support()
{
    return ConfigStore::instance().get_int("PREEMPTION_SUPPORT");
}

}  // namespace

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
    m->readLock(__PRETTY_FUNCTION__);
    UiList<KwAdapter>::cursor_t cur = nullptr;
    for (KwAdapter* a = m->adapters().next(cur); a != nullptr; a = m->adapters().next(cur))
        now->addAdapter(a);
    m->releaseLock(__PRETTY_FUNCTION__);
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

int StartdStep::adapterType()
{
    static const char* const fn = "int StartdStep::adapterType()";
    if (_adapter_type != -1) {
        dprintfx(D_SWITCH, 0, "%s: Returning _adapter_type = %d.\n", fn, _adapter_type);
        return _adapter_type;
    }
    dprintfx(D_SWITCH, 0, "%s: Determining _adapter_type.\n", fn);
    LastAdapter last;
    walkSwitchTables(last);
    if (last.adapter != nullptr)
        _adapter_type = SwitchAdapterBackEnd::get().adapterType(*last.adapter);
    dprintfx(D_SWITCH, 0, "%s: Returning _adapter_type = %d.\n", fn, _adapter_type);
    return _adapter_type;
}

namespace {

// A window command of the adapter that serves the step on the step's
// first table (adapter type 32): its result, 1 without such an adapter.
int first_table_command(StartdStep& s, int code)
{
    LastAdapter last;
    s.walkSwitchTables(last);
    UiList<KwSwitchTable>::cursor_t cur = nullptr;
    KwSwitchTable* first = s.switchTables.next(cur);
    if (last.adapter == nullptr || first == nullptr)
        return 1;
    return SwitchAdapterBackEnd::get().tableCommand(*last.adapter, code, *first);
}

}  // namespace

void StartdStep::disableWindows(const char* fn)
{
    if (preemption_support() == 3 || switchTableCount() == 0) {
        _windows_kept = 1;
        return;
    }
    dprintfx(D_ALWAYS, 0, "stop: Suspend Starter %d %s -- start disabling windows\n", _starter_pid.load(),
             id().chars());
    int rc;
    if (adapterType() == KWT_ADAPTER_TYPE_32) {
        first_table_command(*this, SwitchAdapterBackEnd::CMD_DISABLE);
        rc = first_table_command(*this, SwitchAdapterBackEnd::CMD_CHECK_DISABLED);
    } else {
        DisableSWT disable;
        walk(*this, disable, fn);
        CheckForDisableSWT check;
        walk(*this, check, fn);
        rc = check.result;
    }
    if (rc != 0) {
        _last_stop_rc = RC_STOP_RESUME_WINDOWS;
        _owed_mails.push_back({1, _last_stop_rc});
    }
    _windows_kept = 0;
}

void StartdStep::freeWindows(const char* fn)
{
    if (preemption_support() == 3 || switchTableCount() == 0 || adapterType() == KWT_ADAPTER_TYPE_32)
        return;
    dprintfx(D_ALWAYS, 0, "stop: enable and unload switchtable for %d %s \n", _starter_pid.load(), id().chars());
    PreTarvosEnableSWT enable;
    walk(*this, enable, fn);
    CleanSWT clean;
    walk(*this, clean, fn);
}

int StartdStep::reloadWindows(const char* fn)
{
    if (_windows_kept || switchTableCount() == 0 || adapterType() == KWT_ADAPTER_TYPE_32)
        return 0;
    dprintfx(D_ALWAYS, 0, "resume: Starter %d step Id %s -- start loading  windows\n", _starter_pid.load(),
             id().chars());
    LoadSWT load;
    walk(*this, load, fn);
    if (!load.failed())
        return 0;
    CleanSWT clean;
    walk(*this, clean, fn);
    load.reset();
    walkSwitchTables(load);
    return load.failed();
}

int StartdStep::enableWindows()
{
    if (_windows_kept || switchTableCount() == 0 || adapterType() != KWT_ADAPTER_TYPE_32)
        return 0;
    dprintfx(D_ALWAYS, 0, "resume: Starter %d step Id %s -- start enabling windows\n", _starter_pid.load(),
             id().chars());
    return first_table_command(*this, SwitchAdapterBackEnd::CMD_ENABLE) != 0;
}
