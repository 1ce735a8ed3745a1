/*
 * Applies one switch adapter back end operation per call to an adapter and table, and keeps the
 * outcome in the object for the caller to read after the walk. A return of 0 ends the walk and 1
 * lets it go on, so the return value and the stored result are separate answers.
 */
#include "steps/load_swt.h"

#include "foundation/log/kw_debug.h"
#include "records/job/step.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/switch_adapter_back_end.h"

namespace {

// One window command on the table; a failure is logged with the label,
// the step and the adapter (failed: the command's own text).
int window_command(StepSwitchTableFunctor& f, int code, const char* failed, KwSwitchAdapter* a, Step* s,
                   KwSwitchTable* t)
{
    int rc = SwitchAdapterBackEnd::get().tableCommand(*a, code, *t);
    if (rc != 0)
        dprintfx(D_ALWAYS, 0, failed, f.label.chars(), s->id().chars(), a->adapterName().chars());
    return rc;
}

}  // namespace

LoadSWT::LoadSWT() : loadedProtocols(0, 5), loadedFlags(0, 5), loadErrorClass(1), loadResult(0) {}

LoadSWT::~LoadSWT()
{
    loadedProtocols.clear();
    loadedFlags.clear();
}

int LoadSWT::operator()(KwSwitchAdapter* a, Step* s, KwSwitchTable* t)
{
    int slot = -1;
    for (int i = 0; i < loadedProtocols.size() && slot < 0; i++)
        if (loadedProtocols[i] == t->protocolCode)
            slot = i;
    if (slot < 0) {
        // The two vectors grow together, so one slot number serves both. Two tables of the same
        // protocol share a slot.
        slot = loadedProtocols.insert(t->protocolCode);
        loadedFlags.insert(0);
    }
    loadResult = SwitchAdapterBackEnd::get().loadTable(*a, *s, *t, errorText);
    if (loadResult == 0) {
        // A raised flag stays up until reset(), so a later failure on another table of that
        // protocol does not undo it.
        loadedFlags[slot] = 1;
        return 1;
    }
    loadErrorClass = SwitchAdapterBackEnd::get().loadErrorClass(*a);
    return loadErrorClass == 1 ? 0 : 1;
}

// Example: one protocol loaded and a second failed with class 2, so the flags are 1 and 0 and the
// answer is 1. Had the failure hit another table of the first protocol, its flag would still be 1
// and the answer 0.
int LoadSWT::failed() const
{
    if (loadResult == 0)
        return 0;
    if (loadErrorClass == 1)
        return 1;
    for (int i = 0; i < loadedFlags.size(); i++)
        if (loadedFlags[i] == 0)
            return 1;
    return 0;
}

void LoadSWT::reset()
{
    loadedProtocols.clear();
    loadedFlags.clear();
    errorText = "";
    loadErrorClass = 1;
    loadResult = 0;
}

int UnloadSWT::operator()(KwSwitchAdapter* a, Step* s, KwSwitchTable* t)
{
    result = SwitchAdapterBackEnd::get().unloadTable(*a, *s, *t, errorText);
    // A failed unload does not hold up the remaining tables.
    return 1;
}

int CleanSWT::operator()(KwSwitchAdapter* a, Step*, KwSwitchTable* t)
{
    result = SwitchAdapterBackEnd::get().cleanTable(*a, *t, errorText);
    return 1;
}

int DisableSWT::operator()(KwSwitchAdapter* a, Step* s, KwSwitchTable* t)
{
    result = window_command(*this, SwitchAdapterBackEnd::CMD_DISABLE, "%s disable FAILED for %s on adapter %s.\n", a, s, t);
    // The walk ends at the first failure, so result still holds that command's code afterwards.
    return result == 0;
}

int CheckForDisableSWT::operator()(KwSwitchAdapter* a, Step* s, KwSwitchTable* t)
{
    result = window_command(*this, SwitchAdapterBackEnd::CMD_CHECK_DISABLED, "%s check for disable FAILED for %s on adapter %s.\n",
                            a, s, t);
    return result == 0;
}

int PreTarvosEnableSWT::operator()(KwSwitchAdapter* a, Step* s, KwSwitchTable* t)
{
    SwitchAdapterBackEnd& b = SwitchAdapterBackEnd::get();
    if (b.isKind(*a, 92) || b.isKind(*a, 69) || b.isKind(*a, 68))
        result = window_command(*this, SwitchAdapterBackEnd::CMD_ENABLE, "%s pre-tarvos enable FAILED for %s on adapter %s.\n", a, s,
                                t);
    // On other kinds result stays untouched, and a failed enable is logged without ending the
    // walk.
    return 1;
}
