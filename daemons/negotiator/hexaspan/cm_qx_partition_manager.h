// The partitions the negotiator knows, by name, each held with one
// reference, and the names of the partitions on their way to becoming free
// that waiting steps may then take (the terminating-and-available list).
// The index is changed under the manager's lock ("qx_part_manager.lock",
// held for write) and walked under it held for read; the list under the
// scheduling model's lock ("qx_machine.lock"). No operation here takes a
// lock.
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_PARTITION_MANAGER_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_PARTITION_MANAGER_H

#include <functional>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/hashtable.h"
#include "foundation/wire/vector.h"
#include "kwapi/qx/qx_bridge_api.h"
#include "kwapi/qx/qx_manager.h"

class cmQxMachine;
class cmQxManager;
class cmQxPartition;
class QxMachine;
class QxPartition;
class cmStep;

class cmQxPartitionManager {
public:
    typedef Hashtable<string, cmQxPartition*, hashfunction<string>, std::equal_to<string> > PartitionTable;

    // Bound to the model whose partitions it holds.
    explicit cmQxPartitionManager(cmQxMachine* machine);
    ~cmQxPartitionManager();
    cmQxPartitionManager(const cmQxPartitionManager&) = delete;
    cmQxPartitionManager& operator=(const cmQxPartitionManager&) = delete;

    cmQxPartition* findPartition(const string& name);
    // The indexed partition; a new, empty one is made and indexed when the
    // name is not.
    cmQxPartition* getPartition(const string& name);
    // 1 when an entry was removed (the manager's reference released), 0.
    int removePartition(const string& name);

    bool isOnTerminatingAndAvailablePartitions(const string& name) const;
    void addTerminatingAndAvailablePartition(const string& name);
    // Keeps, in order, the names whose partition is indexed, not reusable
    // and not free.
    void reinitTerminatingAndAvailablePartitions();
    static void insert_unique(const string& value, std::vector<string>& list);
    // Whether two partition records hold a common component: they are one
    // partition (the same id), share a wire, or share a base partition
    // that one of them holds whole, a node card that one holds whole, or
    // the I/O node of a half card. False when either is null.
    static bool partitionsOverlap(const QxPartition* a, const QxPartition* b);

    // The database's partitions (the states of mask 0x76) replace the
    // indexed ones: 0, or 1 with the index left as it was.
    QxManager::return_codes loadPartitions();
    // Appends to the machine record's partition list every partition of the
    // database when the first name is "all" (any case), else the named ones
    // it holds; 0, or 1 when the list cannot be read.
    QxManager::return_codes loadPartitions(QxMachine* target, Vector<string>& names) const;

    // Deletes from the database the partitions the scheduler defined that
    // are free or in error and that this manager does not index. Each is
    // read again under the manager's lock (read) before it is deleted: one
    // the start dispatch defined and booted meanwhile stays.
    void garbageCollector();

    // The busy partitions counted in the model's real layer, and each
    // partition's job of the control system. 0.
    QxManager::return_codes setupPartitionData(cmQxManager* manager);

    // The reusable indexed partitions, the torus ones first (a two-ended
    // exchange, so neither group keeps the index order).
    void getReusablePartitions(std::vector<cmQxPartition*>& list);
    // Marks the partitions the top dog interferes with, clearing the others.
    void setReusablePartitionTopDogInterference(cmStep* step);
    // The reusable partitions' components given back to (taken from) the
    // planning layer of the current range; in split mode those that
    // interfere with the top dog in the first space only. The caller holds
    // "qx_machine.lock" (write) and the manager's lock (read).
    void increaseVirtualByReusablePartitions();
    void decreaseVirtualByReusablePartitions();

private:
    void changeVirtualByReusablePartitions(bool increase);
    // Builds a partition of each record of the list and hands the built ones
    // to keep; a failure is logged with the text and deleted.
    void eachRecord(rm_partition_list_t* list, const std::function<void(cmQxPartition*)>& keep,
                    const char* failure) const;

public:
    Semaphore lock;
    cmQxMachine* machine;
    PartitionTable partitions;
    std::vector<string> terminatingAndAvailablePartitions;
};

#endif
