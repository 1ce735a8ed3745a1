// The records of a parallel step's network side: its switch tables (the
// adapter windows its tasks use) and, for a step of the checkpoint product,
// the virtual interfaces of its addresses. Each is written to the status
// file as it comes, so that a starter restarted for recovery finds what is
// still to be undone; the parallel job manager does the loading and
// unloading itself.
#include "status/status_mgr.h"

#include "foundation/log/kw_debug.h"
#include "records/job/switch_table.h"
#include "starter/starter.h"

namespace {

const char* sid()
{
    return Starter::step_id.chars();
}

}  // namespace

void StatusMgr::switchTableLoaded(KwSwitchTable* table, int lid)
{
    switchTableFlag = 1;
    saveFlag(StatusFile::SWITCH_TABLE_FLAG, &switchTableFlag);
    if (!table)
        return;
    for (int i = 0; i < table->entryCount() && i < table->lids.size(); i++) {
        if (table->lids[i] != lid)
            continue;
        StatusFile::_adapter_window w;
        w.window = table->windows[i];
        w.lid = lid;
        windowList.insert(w);
        if (statusFile && statusFile->save(StatusFile::WINDOW_LIST, &w) != StatusFile::OK)
            dprintfx(D_ALWAYS, 0, "%s Cannot save status record %d: %s\n", sid(),
                     static_cast<int>(StatusFile::WINDOW_LIST), statusFile->failure().chars());
    }
}

void StatusMgr::switchTableUnloaded()
{
    switchTableFlag = 0;
    saveFlag(StatusFile::SWITCH_TABLE_FLAG, &switchTableFlag);
}

SimpleVector<int>& StatusMgr::adapterWindowList(int lid)
{
    windowScratch.clear();
    for (int i = 0; i < windowList.size(); i++)
        if (windowList[i].lid == lid)
            windowScratch.insert(windowList[i].window);
    return windowScratch;
}

void StatusMgr::vipInterfaceMounted(const string& name)
{
    if (vipFlag == 0) {
        vipFlag = 1;
        saveFlag(StatusFile::VIRTUAL_INTERFACE_FLAG, &vipFlag);
    }
    if (statusFile && statusFile->save(StatusFile::VIRTUAL_INTERFACE_NAMES, &name) != StatusFile::OK)
        dprintfx(D_ALWAYS, 0, "%s Cannot save status record %d: %s\n", sid(),
                 static_cast<int>(StatusFile::VIRTUAL_INTERFACE_NAMES), statusFile->failure().chars());
    vipNames.insert(name);
}

void StatusMgr::vipInterfacesUnmounted()
{
    vipFlag = 0;
    saveFlag(StatusFile::VIRTUAL_INTERFACE_FLAG, &vipFlag);
}
