// A partition's life in the control system's database: boot, free,
// removal, and its users.
#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/qx_bridge_read.h"

namespace {

const char* const kDestroyFn = "QxManager::return_codes cmQxPartition::destroyPartition()";
const char* const kClearFn = "QxManager::return_codes cmQxPartition::ClearUsers()";

// Logs a failure and hands the code back, leaving the consequence to the caller: setUser carries
// on, ClearUsers stops.
int removeUser(const string& partition, const string& user) {
    dprintfx(D_FULLDEBUG, 0, "QX: PT: Removing user %s from partition %s.\n", user.chars(), partition.chars());
    const int rc = rm_remove_part_user_p(partition.chars(), user.chars());
    if (rc != 0)
        dprintfx(D_ALWAYS, 0, "QX: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n", user.chars(),
                 partition.chars(), rc);
    return rc;
}

int addPartUser(const string& partition, const string& user) {
    dprintfx(D_FULLDEBUG, 0, "QX: PT: Adding user %s to partition %s.\n", user.chars(), partition.chars());
    const int rc = rm_add_part_user_p(partition.chars(), user.chars());
    if (rc != 0)
        dprintfx(D_ALWAYS, 0, "QX: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", user.chars(),
                 partition.chars(), rc);
    return rc;
}

}  // namespace

// The result is that of the boot alone; whether the removal after a failed boot worked is not
// reported. The model's state is not changed here.
QxManager::return_codes cmQxPartition::createPartition() {
    dprintfx(D_FULLDEBUG, 0, "QX: PT: Creating partition %s.\n", id.chars());
    const int rc = pm_create_partition_p(id.chars());
    if (rc == 0) return QxManager::QX_SUCCESS;
    dprintfx(D_ALWAYS, 0, "QX: ERROR - pm_create_partition failed for partition %s, rc=%d\n", id.chars(), rc);
    // Only a definition of ours goes with its failed boot; an
    // administrator's partition stays in the database.
    if (ownPartition) (void)rm_remove_partition_p(id.chars());
    return QxManager::QX_FAILURE;
}

QxManager::return_codes cmQxPartition::destroyPartition() {
    // Cleared before anything can fail, so even a partition whose freeing fails is no longer
    // offered for reuse.
    reuseAllowed = false;
    int dbState = 0;
    string unused;
    // A record that cannot be read (logged) is not known to be free: it is
    // freed as a busy one.
    const int read = readDatabaseField(QXB_PARTITION_STATE, dbState, unused, kDestroyFn);
    // The free call is skipped only if the read worked and both sides say free. With the model at
    // free and the database at ready, the partition is still freed, since the model may lag
    // behind.
    if (read == 0 && state == QX_PARTITION_FREE && rm_to_QxPartitionState_t(dbState) == QX_PARTITION_FREE) {
        destroyed = true;
        dprintfx(D_FULLDEBUG, 0, "QX: PT: Partition %s is already free, no need to be destroyed.\n", id.chars());
        return QxManager::QX_SUCCESS;
    }
    const int rc = pm_destroy_partition_p(id.chars());
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - pm_destroy_partition failed for partition %s, rc=%d\n", id.chars(), rc);
        // destroyed is left unset on this path, so it marks only partitions found free or freed by
        // a successful call.
        return QxManager::QX_FAILURE;
    }
    dprintfx(D_FULLDEBUG, 0, "QX: PT: Partition %s has been destroyed.\n", id.chars());
    destroyed = true;
    return QxManager::QX_SUCCESS;
}

// Deletes the database definition only; the object keeps its id, components and users.
QxManager::return_codes cmQxPartition::removePartition() {
    reuseAllowed = false;
    const int rc = rm_remove_partition_p(id.chars());
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - rm_remove_partition failed for partition %s, rc=%d\n", id.chars(), rc);
        return QxManager::QX_FAILURE;
    }
    dprintfx(D_FULLDEBUG, 0, "QX: PT: Partition %s has been removed.\n", id.chars());
    return QxManager::QX_SUCCESS;
}

int cmQxPartition::userExists(const string& user) const {
    // The owner counts as a user without being in the list, so addUser never enters the owner a
    // second time.
    if (owner == user) return 1;
    for (int i = 0; i < users.size(); i++)
        if (users[i] == user) return 1;
    return 0;
}

int cmQxPartition::checkUser(const string& user) const {
    if (owner.empty() && users.size() == 0) return 1;
    // The state outranks the user list: on a free partition listing only "a", user "b" is allowed
    // too, and setUser then returns without changing anything.
    if (state == QX_PARTITION_FREE) return 1;
    return userExists(user);
}

QxManager::return_codes cmQxPartition::addUser(const string& user) {
    if (userExists(user)) return QxManager::QX_SUCCESS;
    // The database goes first, so the local list never gains a user that the database refused.
    if (addPartUser(id, user) != 0) return QxManager::QX_FAILURE;
    users.insert(user);
    return QxManager::QX_SUCCESS;
}

QxManager::return_codes cmQxPartition::setUser(const string& user) {
    if (checkUser(user)) return QxManager::QX_SUCCESS;
    // Failed removals are logged but do not stop the change; only the add below decides the
    // result.
    for (int i = 0; i < users.size(); i++) (void)removeUser(id, users[i]);
    if (addPartUser(id, user) != 0) return QxManager::QX_FAILURE;
    // The local list is replaced only once the new user is in the database.
    users.clear();
    users.insert(user);
    return QxManager::QX_SUCCESS;
}

// Works from the users in the database record rather than the local list, which may differ from
// it.
QxManager::return_codes cmQxPartition::ClearUsers() {
    rm_partition_t* record = nullptr;
    const int rc = rm_get_partition_p(id.chars(), &record);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0,
                 "QX: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n",
                 kClearFn, id.chars(), rc);
        return QxManager::QX_FAILURE;
    }
    int n = 0;
    if (QxBridgeRead::number(record, QXB_PARTITION_USER_COUNT, n) != 0) n = 0;
    for (int i = 0; i < n; i++) {
        string user;
        // The first request starts the record's user list and the later ones move along it. A name
        // that cannot be read ends the walk, and the code after the loop still releases the
        // record.
        if (QxBridgeRead::text(record, i == 0 ? QXB_PARTITION_FIRST_USER : QXB_PARTITION_NEXT_USER, user) != 0) break;
        if (removeUser(id, user) != 0) {
            // The record was handed out by the bridge and has to be given back on every way out
            // after a successful read. The local list stays as it was here, because some users are
            // still on the partition.
            rm_free_partition_p(record);
            return QxManager::QX_FAILURE;
        }
    }
    users.clear();
    rm_free_partition_p(record);
    return QxManager::QX_SUCCESS;
}
