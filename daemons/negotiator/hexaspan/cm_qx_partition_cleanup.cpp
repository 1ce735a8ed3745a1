// The periodic clean-up of the partitions the scheduler defined in the
// control system's database and no longer holds.
#include <cstring>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/qx_bridge_read.h"
#include "records/machine/kw_cluster.h"

namespace {

const char* const kGcFn = "void cmQxPartitionManager::garbageCollector()";

// Raw states the clean-up deletes: free and error.
bool deletable(int raw) { return raw == 0 || raw == 5; }

// The partition's state as the database holds it now, or -1.
int stateNow(const string& id)
{
    rm_partition_t* record = nullptr;
    if (rm_get_partition_p(id.chars(), &record) != 0) return -1;
    int raw = -1;
    if (QxBridgeRead::number(record, QXB_PARTITION_STATE, raw) != 0) raw = -1;
    rm_free_partition_p(record);
    return raw;
}

}  // namespace

void cmQxPartitionManager::garbageCollector()
{
    dprintfx(D_FULLDEBUG, 0, "QX: Starting hexaspanone partition cleanup\n");
    Thread::loseControl();
    rm_partition_list_t* list = nullptr;
    const int rc = rm_get_partitions_p(0xff, &list);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
        return;
    }
    int n = 0, removed = 0;
    if (QxBridgeRead::number(list, QXB_PARTITION_COUNT, n) != 0) n = 0;
    for (int i = 0; i < n; i++) {
        rm_partition_t* record = nullptr;
        if (QxBridgeRead::handle(list, i == 0 ? QXB_FIRST_PARTITION : QXB_NEXT_PARTITION, record) != 0) break;
        string id, description;
        int raw = -1;
        if (QxBridgeRead::text(record, QXB_PARTITION_ID, id) != 0 ||
            QxBridgeRead::number(record, QXB_PARTITION_STATE, raw) != 0 ||
            QxBridgeRead::text(record, QXB_PARTITION_DESCRIPTION, description) != 0)
            continue;
        if (strcmp(description.chars(), kw_qx_partition) != 0 || !deletable(raw)) continue;
        traced_read_lock(lock, kGcFn, "qx_part_manager.lock");
        // The list was read before the lock: a partition the start dispatch
        // defined and booted since is in no index until the next cycle, so
        // it is read again and deleted only when still free or in error.
        if (findPartition(id) == nullptr && deletable(stateNow(id))) {
            const int r = rm_remove_partition_p(id.chars());
            if (r == 0) {
                dprintfx(D_FULLDEBUG, 0, "QX: partition %s removed\n", id.chars());
                removed++;
            } else {
                dprintfx(D_ALWAYS, 0, "QX: ERROR - failed to remove partition %s (rc=%d)\n", id.chars(), r);
            }
        }
        traced_release(lock, kGcFn, "qx_part_manager.lock");
    }
    rm_free_partition_list_p(list);
    dprintfx(D_FULLDEBUG, 0, "QX: Partition cleanup completed, %d partitions removed.\n", removed);
}

CleanQxPartitions::~CleanQxPartitions() = default;

void CleanQxPartitions::IntervalAction()
{
    dprintfx(0, D_PERF_HI, "CleanQxPartitions::IntervalAction: Entered\n");
    KwCluster* c = KwConfig::this_cluster;
    cm* d = cm::thecm;
    if (c != nullptr && c->qxSupported() && c->qxActive() && d != nullptr && d->qxPartitionManager != nullptr)
        d->qxPartitionManager->garbageCollector();
    dprintfx(0, D_PERF_HI, "CleanQxPartitions::IntervalAction: Exiting\n");
}
