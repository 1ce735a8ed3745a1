// The execution daemon's performance record (the answer to 82).
#include "core/startd.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "records/job/perf_data.h"
#include "records/machine/machine.h"
#include "records/machine/trans_action_counter.h"

// Fills the record that performanceDataRequest streams. Values from different snapshots can belong
// to slightly different moments, so they need not add up.
void Startd::fillPerformanceData(StartdPerfData& r)
{
    // Three snapshots, one after the other: the machines' counters, the
    // step-end counters under count_lock, the current steps under the
    // starter table's own lock.
    TransActionCounter tx;
    Machine::get_transaction_data(&tx);
    // recordOrder gets only the address of this slot; whatever further values it writes land in
    // the slots after it, so the order of the TX entries in StartdPerfData matters.
    tx.recordOrder(&r.values[StartdPerfData::TX_CONNECTIONS]);
    static const char* const fn = "Startd::performanceDataRequest";
    dprintfx(D_LOCKING, 0, "%s: Attempting to get share of count_lock, value = %d\n", fn,
             count_lock.internal()->value.load());
    // A shared hold is enough, since the counters are only read here.
    count_lock.pr();
    dprintfx(D_LOCKING, 0, "%s: Got share of count_lock, value = %d\n", fn, count_lock.internal()->value.load());
    r.values[StartdPerfData::PENDING_COUNT] = pending_count;
    r.values[StartdPerfData::COMPLETED_COUNT] = completed_count;
    r.values[StartdPerfData::REMOVED_COUNT] = removed_count;
    r.values[StartdPerfData::VACATED_COUNT] = vacated_count;
    r.values[StartdPerfData::REJECTED_COUNT] = rejected_count;
    r.values[StartdPerfData::SUSPENDED_COUNT] = suspended_count;
    dprintfx(D_LOCKING, 0, "%s: Releasing count_lock, value = %d\n", fn, count_lock.internal()->value.load());
    // Released before the starter table is asked, so count_lock is not held while that table takes
    // its own lock.
    count_lock.v();
    starter_table.setCurrentJobCounts(r);
}

void Startd::performanceDataRequest(KwStream& s)
{
    // The helper calls the lambda back with the record to fill.
    routePerformanceData<StartdPerfData>(s, "Startd::performanceDataRequest",
                                         [this](StartdPerfData& r) { fillPerformanceData(r); });
}
