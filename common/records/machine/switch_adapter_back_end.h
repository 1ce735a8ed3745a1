// The operations of a switch adapter: what the daemons ask of the adapter
// behind a KwSwitchAdapter record (loading, unloading and cleaning switch
// tables and windows, the window-state commands, the error and recovery
// state of its windows). The record only describes the adapter; every
// operation goes through the back end installed here, so the daemons and
// the starter never reach the adapter's own interface directly.
//
// The library installs its own back end (SwitchStateBackEnd: a state
// directory per adapter, see docs/formats.md) when it is
// loaded; a test may install another one and put the old one back.
//
// Every result is the adapter's: 0 is success unless an operation says
// otherwise. An operation that takes a message text leaves the adapter's
// explanation of a failure in it (and empties it first).
#ifndef VORAX_RECORDS_MACHINE_SWITCH_ADAPTER_BACK_END_H
#define VORAX_RECORDS_MACHINE_SWITCH_ADAPTER_BACK_END_H

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"

class KwSwitchAdapter;
class KwSwitchTable;
class Step;

class SwitchAdapterBackEnd {
public:
    virtual ~SwitchAdapterBackEnd() {}

    // The back end in force; never null (a back end that fails every
    // operation answers when none was installed).
    static SwitchAdapterBackEnd& get();
    // Puts b in force (not owned; null puts the failing one back) and
    // answers the one it replaces.
    static SwitchAdapterBackEnd* install(SwitchAdapterBackEnd* b);

    // Window-state command codes of tableCommand.
    enum { CMD_ENABLE = 3, CMD_DISABLE = 5, CMD_CHECK_DISABLED = 6 };

    // ---- switch tables ----
    // Loads the step's table on the adapter (the table's entries of the
    // adapter's lid): 0 loaded; negative: the adapter's windows need
    // cleaning; any other value: failed.
    virtual int loadTable(KwSwitchAdapter& a, Step& step, KwSwitchTable& t, string& msg) = 0;
    virtual int unloadTable(KwSwitchAdapter& a, Step& step, KwSwitchTable& t, string& msg) = 0;
    virtual int cleanTable(KwSwitchAdapter& a, KwSwitchTable& t, string& msg) = 0;
    // One of the window-state commands above on the table's windows.
    virtual int tableCommand(KwSwitchAdapter& a, int code, KwSwitchTable& t) = 0;
    // After a failed load: 1 when the failure forbids loading the step's
    // other tables.
    virtual int loadErrorClass(KwSwitchAdapter& a) = 0;
    // 1 when a step may not run unless every one of its tables loaded.
    virtual int allTablesRequired(KwSwitchAdapter& a, string& msg) = 0;

    // ---- windows ----
    virtual int unloadWindows(KwSwitchAdapter& a, Step& step, const SimpleVector<int>& ids, string& msg) = 0;
    // Non-zero: failed.
    virtual int unloadWindow(KwSwitchAdapter& a, Step& step, int window, string& msg) = 0;
    // Negative: failed.
    virtual int cleanWindow(KwSwitchAdapter& a, int window, string& msg) = 0;
    // Windows whose cleaning failed elsewhere (a starter's report).
    virtual int markBadWindows(KwSwitchAdapter& a, const SimpleVector<int>& ids, string& msg) = 0;
    // The adapter's bad windows, in the order they went bad.
    virtual void badWindows(KwSwitchAdapter& a, SimpleVector<int>& out) = 0;
    virtual void resetBadWindows(KwSwitchAdapter& a) = 0;
    // Tries to bring the bad windows back; 0 when the adapter works again.
    virtual int restoreWindows(KwSwitchAdapter& a) = 0;

    // ---- the adapter's state ----
    // 0 when the adapter works; anything else while it is in error.
    virtual int errorTest(KwSwitchAdapter& a) = 0;
    // Rereads the adapter's state into the record (its window ids and
    // count, its readiness): 0, or failure with the reason in msg.
    virtual int refresh(KwSwitchAdapter& a, string& msg) = 0;
    // The adapter's switch type (32 is the type whose windows are enabled
    // and disabled on the first table only).
    virtual int adapterType(KwSwitchAdapter& a) = 0;
    // The kind test beyond the record's own type: non-zero when the
    // adapter is also of the given adapter kind (68, 69, 92, 94, ...).
    virtual int isKind(KwSwitchAdapter& a, int kind) = 0;
};

#endif
