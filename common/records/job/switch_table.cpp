// Switch tables: entries, text form and the stream form.
#include "records/job/switch_table.h"

#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

namespace {
Context* allocSwitchTable() { return KwSwitchTable::createNew(); }
struct RegisterSwitchTable {
    RegisterSwitchTable() { context_factory().add_context_allocator(jt_type(JT_SWITCH_TABLE), allocSwitchTable); }
} registerSwitchTable;
}  // namespace

KwSwitchTable::KwSwitchTable() : protocolCode(MPI), networkIds(0, 5), windows(0, 5), lids(0, 5), taskIds(0, 5) {}

KW_Type KwSwitchTable::sub_type() const { return jt_type(JT_SWITCH_TABLE); }

const char* KwSwitchTable::protocolName(int p) {
    switch (p) {
    case MPI: return "MPI";
    case ZOMA: return "ZOMA";
    case MPI_ZOMA: return "MPI_ZOMA";
    default: return "";
    }
}

void KwSwitchTable::addEntry(int window, int lid, int taskId) {
    windows.insert(window);
    lids.insert(lid);
    taskIds.insert(taskId);
}

int KwSwitchTable::hasLid(int lid) const {
    for (int i = 0; i < lids.size(); i++)
        if (lids[i] == lid)
            return 1;
    return 0;
}

string& KwSwitchTable::format(string& out) const {
    out.sprintf("switch table protocol %s network %llu entries %d\n", protocolName(protocolCode), networkId(),
                entryCount());
    string line;
    for (int i = 0; i < windows.size(); i++) {
        line.sprintf("  task %d window %d lid %d\n", i < taskIds.size() ? taskIds[i] : -1, windows[i],
                     i < lids.size() ? lids[i] : -1);
        out += line;
    }
    return out;
}

void KwSwitchTable::visit(jobcodec::FieldIO& io) {
    io.item(JS_SWT_PROTOCOL, protocolCode);
    io.item(JS_SWT_NETWORK_IDS, networkIds);
    io.item(JS_SWT_WINDOWS, windows);
    io.item(JS_SWT_LIDS, lids);
    io.item(JS_SWT_TASK_IDS, taskIds);
}
JOBCODEC_DEFINE(KwSwitchTable)

int KwSwitchTable::verify_content() {
    // Entries are parallel lists: a table whose lists disagree would pair
    // windows with the wrong adapters.
    if (windows.size() > MAX_ENTRIES || windows.size() != lids.size() ||
        (taskIds.size() != 0 && taskIds.size() != windows.size()))
        return 0;
    return 1;
}
