#include "records/machine/switch_adapter_back_end.h"

#include <atomic>

#include "records/machine/kw_adapter.h"

namespace {
// What answers while no back end is installed: every operation fails and
// says so, no adapter is in error and none has a type.
class NoSwitchAdapterBackEnd : public SwitchAdapterBackEnd {
    static int fail(KwSwitchAdapter& a, string& msg) {
        msg.sprintf("No switch adapter support is available for adapter %s.", a.adapterName().chars());
        return 1;
    }
public:
    int loadTable(KwSwitchAdapter& a, Step&, KwSwitchTable&, string& msg) override { return fail(a, msg); }
    int unloadTable(KwSwitchAdapter& a, Step&, KwSwitchTable&, string& msg) override { return fail(a, msg); }
    int cleanTable(KwSwitchAdapter& a, KwSwitchTable&, string& msg) override { return fail(a, msg); }
    int tableCommand(KwSwitchAdapter&, int, KwSwitchTable&) override { return 1; }
    int loadErrorClass(KwSwitchAdapter&) override { return 1; }
    int allTablesRequired(KwSwitchAdapter&, string& msg) override { msg = ""; return 1; }
    int unloadWindows(KwSwitchAdapter& a, Step&, const SimpleVector<int>&, string& msg) override { return fail(a, msg); }
    int unloadWindow(KwSwitchAdapter& a, Step&, int, string& msg) override { return fail(a, msg); }
    int cleanWindow(KwSwitchAdapter& a, int, string& msg) override { fail(a, msg); return -1; }
    int markBadWindows(KwSwitchAdapter& a, const SimpleVector<int>&, string& msg) override { return fail(a, msg); }
    void badWindows(KwSwitchAdapter&, SimpleVector<int>& out) override { out.clear(); }
    void resetBadWindows(KwSwitchAdapter&) override {}
    int restoreWindows(KwSwitchAdapter&) override { return 1; }
    int errorTest(KwSwitchAdapter&) override { return 0; }
    int refresh(KwSwitchAdapter& a, string& msg) override { return fail(a, msg); }
    int adapterType(KwSwitchAdapter&) override { return 0; }
    int isKind(KwSwitchAdapter&, int) override { return 0; }
};

NoSwitchAdapterBackEnd& noBackEnd() {
    static NoSwitchAdapterBackEnd none;
    return none;
}

std::atomic<SwitchAdapterBackEnd*>& current() {
    static std::atomic<SwitchAdapterBackEnd*> b{nullptr};
    return b;
}
}  // namespace

SwitchAdapterBackEnd& SwitchAdapterBackEnd::get() {
    SwitchAdapterBackEnd* b = current().load();
    return b ? *b : noBackEnd();
}

SwitchAdapterBackEnd* SwitchAdapterBackEnd::install(SwitchAdapterBackEnd* b) {
    SwitchAdapterBackEnd* old = current().exchange(b);
    return old ? old : &noBackEnd();
}
