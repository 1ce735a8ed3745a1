// A partition of the machine line as the negotiator plans with it: the
// library's partition record (names of its components, state, images,
// users) with the model's components it occupies, the step assigned to it,
// its own holder count in the three resource layers, and the marks and
// weights of its reuse. Reference counted: the partition manager, the
// machine's lists, a step, a reservation and a placement each hold one.
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_PARTITION_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_PARTITION_H

#include <vector>

#include "kwapi/qx/qx_bridge_api.h"
#include "kwapi/qx/qx_manager.h"
#include "records/machine/qx_partition.h"
#include "records/machine/resource_amount.h"

class cmQxBP;
class cmQxIONode;
class cmQxMachine;
class cmQxNodeCard;
class cmQxWire;
class cmQxWiring;
class cmStep;

class cmQxPartition : public QxPartition {
public:
    explicit cmQxPartition(cmQxMachine* machine);
    ~cmQxPartition() override;

    // ---- built from the control system (cm_qx_partition_load.cpp) ----
    // From one partition record (the caller's): 0, or 1 with the failure
    // logged. A record whose I/O nodes per base partition is not positive,
    // or a model without c-nodes per base partition, is refused.
    int initResources(rm_partition_t* record);
    // The partition named by id read again from the database; 0 or 1.
    int loadResources();
    // From a partition record of the object model (a reservation's): its
    // components found in the model; true when built.
    bool initializeFromQxPartition(QxPartition* source);

    // ---- defined in the control system (cm_qx_partition_define.cpp) ----
    // The defaults of a partition the scheduler invents (owner "root",
    // the machine's images, the description kw_qx_partition). 0.
    int setDefaultParameters();
    // The base partitions, wires and switch connections of a new partition
    // from one wiring per dimension.
    void setWiring(cmQxWiring& wiringX, cmQxWiring& wiringY, cmQxWiring& wiringZ, bool splitX);
    // The pass-through connection of two consecutive wires on a switch
    // outside the partition's base partitions.
    void updateSwitches(cmQxWire* in, cmQxWire* out);
    // Writes the partition into the database for the step, named by id or,
    // when it has none or the name is taken, a generated one; reread then.
    // 0, or 1 with the failure logged. A failure after the database took the
    // record leaves it there.
    QxManager::return_codes addPartition(cmStep* step);
    QxManager::return_codes addPartitionBPs(rm_partition_t* record);
    QxManager::return_codes addPartitionSwitches(rm_partition_t* record);
    // The HTC mode of a free partition of the database; 0 or 1.
    QxManager::return_codes setPartitionTypeForHTC(qx_partition_type_t type);
    // The boot images of the partition's boot option; 0 or 1.
    QxManager::return_codes SetImageForHTC();
    // The owner in the database and here; 0 or 1.
    QxManager::return_codes setOwner(const string& user);

    // ---- boot, free, removal, users (cm_qx_partition_boot.cpp) ----
    // Boots it; a failed boot removes a definition of ours. 0 or 1.
    QxManager::return_codes createPartition();
    // Frees it unless the model and the database both say free (a record
    // that cannot be read is freed). 0 or 1.
    QxManager::return_codes destroyPartition();
    // Deletes the definition. 0 or 1.
    QxManager::return_codes removePartition();
    QxManager::return_codes addUser(const string& user);
    // The user alone on the partition, unless checkUser allows it already.
    QxManager::return_codes setUser(const string& user);
    // The users the database lists removed; 0, or 1 at the first failure.
    QxManager::return_codes ClearUsers();
    int userExists(const string& user) const;
    // Anybody on a partition without owner and users or on a free one,
    // else the owner and the users.
    int checkUser(const string& user) const;

    // Before the partition is read again: its names, components and
    // switches go, resourcesInitialized is cleared. 0.
    int wipeResources();

    // The partition's own holder count (exclusive) in the three layers.
    void increaseRequirementsOnResources();
    void decreaseRequirementsOnResources();
    void initializeRequirementsOnResources();
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResourcesFromVirtualSpace(const int& space);

    // 0 when the partition's own count leaves it to the step, 1 with a
    // reason.
    int test_schedule_with_requirements(bool have_this_resource);
    // A base partition of it is drained, or (with a step) one its class may
    // not use.
    bool isOnDrain(cmStep* step);
    // Booted (state 2) by the scheduler, held by nothing, reuse allowed, no
    // job of the control system on it, no HTC type: it may be reused.
    bool isReusable() const;

    // ---- reuse and interference (cm_qx_partition_reuse.cpp) ----
    // Its reuseWeight on its node cards (small) or its base partitions and
    // wires.
    void update_reuse_weights();
    // The distinct non-zero weights of what it would occupy, ascending, and
    // the partitions on its components of weight 1 and 2.
    void compute_reuse_weight_vector();
    void reuse_weight_vector_insert(int weight, const string& name);
    // "{1, 3},|W2|=0,|W1|=2".
    string reuse_weight_vector_string() const;
    // Whether this vector ranks above (is worse than) the other's.
    bool compare_reuse_weight_vector(const cmQxPartition* other) const;
    // Appends, without duplicates, the partitions on its weighted
    // components.
    void get_interfering_partitions(std::vector<string>& list);

    // One field of the partition's database record (the state as a number,
    // any other field as text): 0, or the failing result with the read
    // failure of fn logged.
    int readDatabaseField(int field, int& number, string& text, const char* fn);

    cmStep* step = nullptr;
    string externalJobId;
    cmQxMachine* machine;
    std::vector<cmQxBP*> bps;
    std::vector<cmQxWire*> wires;
    std::vector<cmQxNodeCard*> nodeCards;
    std::vector<cmQxIONode*> ionodes;
    bool resourcesInitialized = false;
    bool initializedOnce = false;
    bool ownPartition = false;
    bool reuseAllowed = true;
    bool topDogInterference = false;
    int reuseWeight = 0;
    bool destroyed = false;
    ResourceAmount<int> exclusive;
    std::vector<int> reuse_weight_vector;
    std::vector<string> weight1Partitions;
    std::vector<string> weight2Partitions;
};

// The description of the partitions the scheduler defines.
extern const char* const kw_qx_partition;

// The standard names of the I/O nodes of a base partition with that many
// I/O nodes ("N00-J00", ...), appended; none for other counts.
void qx_standard_ionode_names(int perBP, Vector<string>& out);

// A new partition ID, "KW" and the local time as yymmddHHMMSS and a
// sequence 01 to 99; the caller frees it.
char* generatePartitionID();

#endif
