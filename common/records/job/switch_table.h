// The switch table of one network of a step: which adapter windows the
// step's tasks use. A table has its protocol, its network ids (the first is
// the table's network; 0 when the list is empty) and its entries, kept as
// parallel lists: per entry a window id, the lid of the adapter that holds
// the window and the task the window serves.
//
// StepSwitchTableFunctor is what Step::traverseSwitchTables calls once per
// (switch adapter, table) pair: an adapter of the given machine whose
// network id is the table's network and whose lid is among the table's lids.
#ifndef VORAX_RECORDS_JOB_SWITCH_TABLE_H
#define VORAX_RECORDS_JOB_SWITCH_TABLE_H

#include "foundation/objects/context.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/objects/field_io_fwd.h"

class KwSwitchAdapter;
class Step;

class KwSwitchTable : public Context {
public:
    enum protocol { MPI = 0, ZOMA = 1, MPI_ZOMA = 2 };
    // Most entries one table may carry (windows of one network).
    enum { MAX_ENTRIES = 1 << 16 };

    KwSwitchTable();
    KW_Type sub_type() const override;
    const char* type_name() const override { return "KwSwitchTable"; }
    JOBCODEC_DECLARE();
    int verify_content() override;
    static Context* createNew() { return new KwSwitchTable(); }

    // "MPI", "ZOMA", "MPI_ZOMA"; "" for any other code.
    static const char* protocolName(int p);
    unsigned long long networkId() const { return networkIds.size() ? networkIds[0] : 0ULL; }
    int entryCount() const { return windows.size(); }
    // Appends one entry (task id -1 when none is known).
    void addEntry(int window, int lid, int taskId = -1);
    int hasLid(int lid) const;
    // One line per entry: "  task %d window %d lid %d".
    string& format(string& out) const;

    int protocolCode;
    SimpleVector<unsigned long long> networkIds;
    SimpleVector<int> windows;
    SimpleVector<int> lids;
    SimpleVector<int> taskIds;
};

class StepSwitchTableFunctor {
public:
    virtual ~StepSwitchTableFunctor() {}
    // Non-zero: go on with the next pair; 0: stop.
    virtual int operator()(KwSwitchAdapter* adapter, Step* step, KwSwitchTable* table) = 0;
    string label;     // starts every log line of the functor
};

#endif
