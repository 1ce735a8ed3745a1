// Partitions the scheduler invents: their names, their defaults, their
// components from three wirings, their definition in the control system's
// database, and the HTC mode, images and owner of an existing partition.
#include <pwd.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_switch.h"
#include "hexaspan/cm_qx_wire.h"
#include "hexaspan/qx_bridge_read.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"

namespace {

// These signatures fill the %s of the error lines, so that the log shows which method failed.
// Nothing ties them to the methods, so a renamed method needs its string changed by hand.
const char* const kAddFn = "QxManager::return_codes cmQxPartition::addPartition(cmStep*)";
const char* const kBPsFn = "QxManager::return_codes cmQxPartition::addPartitionBPs(rm_partition_t*)";
const char* const kSwitchesFn = "QxManager::return_codes cmQxPartition::addPartitionSwitches(rm_partition_t*)";
const char* const kImageFn = "QxManager::return_codes cmQxPartition::SetImageForHTC()";
const char* const kOwnerFn = "QxManager::return_codes cmQxPartition::setOwner(const String&)";

// The sequence of the IDs of this process; the dispatching thread and the
// start dispatch both name partitions.
std::atomic<int> partitionSequence{0};

// The HTC mode letter of a type, or null.
const char* htcLetter(int type) {
    // The order is a contract: type 1 gives "s", 2 "d", 3 "v" and 4 "l".
    // cmQxPartition::initResources turns the letters back into types with its own copy of this
    // table, so both must change together.
    static const char* const letters[] = {"s", "d", "v", "l"};
    // The range test comes before the indexing, so a type outside the HTC modes gives null and not
    // a read beyond the table.
    return type >= QX_HTC_SMP && type <= QX_HTC_LINUX_SMP ? letters[type - 1] : nullptr;
}

// The positions set in a wiring's base-partition mask, ascending.
std::vector<int> positions(const cmQxWiring& w) {
    // A mask with positions 1 and 3 set gives {1, 3}. setWiring visits base partitions and wire
    // lines in this order.
    std::vector<int> out;
    for (size_t i = 0; i < w.bp_mask.size(); i++)
        if (w.bp_mask[i]) out.push_back(static_cast<int>(i));
    return out;
}

// The user name of the daemon's real user, or empty.
string realUserName() {
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    // A user without an entry gives return code 0 and a null res, so both are tested. The name
    // points into buf and must be copied into a string before the function returns.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_name != nullptr)
        return string(res->pw_name);
    return string("");
}

int setText(rm_element_t* h, int field, const string& value) {
    return rm_set_data_p(h, field, const_cast<char*>(value.chars()));
}

// The bridge gets the address of the by-value parameter, which ends with this call, so the helper
// suits fields whose value is taken over during rm_set_data_p. Callers can pass expressions such
// as a list size.
int setInt(rm_element_t* h, int field, int value) { return rm_set_data_p(h, field, &value); }

}  // namespace

// The ID has 16 characters: "KW", twelve digits of local time and a two-digit sequence number. It
// comes from strdup, so the caller must free it. It can still clash with an ID in the database,
// which addPartition handles by asking for another.
char* generatePartitionID() {
    const string format = string("KW%y%m%d%H") + "%M" + "%S";
    struct timeval now;
    Timer::time_of_day(&now);
    const time_t t = now.tv_sec;
    struct tm local;
    localtime_r(&t, &local);
    char buffer[17];
    // The limit counts the terminator: 14 characters and the null make exactly 15. So n is 14, and
    // the 3 bytes left in buffer hold two digits and their null. With a longer format strftime
    // would return 0 and the ID would shrink to the sequence number.
    const size_t n = strftime(buffer, 15, format.chars(), &local);
    buffer[n] = '\0';
    int seq = partitionSequence.load();
    int next;
    // A failed exchange puts the other thread's value into seq, so next must be derived again. The
    // numbers run from 1 to 99 and start over: 0 gives 1, 98 gives 99, 99 gives 1. They keep IDs
    // made within the same second apart.
    do {
        next = seq == 99 ? 1 : seq + 1;
    } while (!partitionSequence.compare_exchange_weak(seq, next));
    snprintf(buffer + n, sizeof buffer - n, "%02d", next);
    return strdup(buffer);
}

int cmQxPartition::setDefaultParameters() {
    // addPartition does not write this owner to the database. It records the daemon's real user,
    // and its closing loadResources call replaces the field with the owner in the record.
    owner = "root";
    state = QX_PARTITION_FREE;
    if (machine != nullptr) {
        MloaderImage = machine->defaultMloaderImage;
        OstrelImage = machine->defaultOstrelImage;
        LinuxImage = machine->defaultLinuxImage;
        RamDiskImage = machine->defaultRamDiskImage;
        CnLoadImage = machine->defaultCnLoadImage;
        IoLoadImage = machine->defaultIoLoadImage;
    }
    // This text marks a partition as the scheduler's own. garbageCollector passes over partitions
    // without it, and initResources derives ownPartition from it, so it must stay the text that
    // addPartition writes.
    description = kw_qx_partition;
    partitionType = QX_HPC;
    if (machine != nullptr) {
        linuxSmpMloaderImage = machine->linuxSmpMloaderImage;
        linuxSmpCnLoadImage = machine->linuxSmpCnLoadImage;
        linuxSmpIoLoadImage = machine->linuxSmpIoLoadImage;
    }
    ownPartition = true;
    return 0;
}

// The partition covers the product of the three masks: 2 positions in X, 1 in Y and 2 in Z give 4
// base partitions. The lists are appended to and not cleared, so they should be empty on entry,
// and machine must be set.
void cmQxPartition::setWiring(cmQxWiring& wiringX, cmQxWiring& wiringY, cmQxWiring& wiringZ, bool splitX) {
    const std::vector<int> px = positions(wiringX), py = positions(wiringY), pz = positions(wiringZ);
    dprintfx(D_FULLDEBUG, 0, "QX: cmQxPartition::setWiring() wiringX = %s\n", wiringX.toString(false).chars());
    dprintfx(D_FULLDEBUG, 0, "QX: cmQxPartition::setWiring() wiringY = %s\n", wiringY.toString(false).chars());
    dprintfx(D_FULLDEBUG, 0, "QX: cmQxPartition::setWiring() wiringZ = %s\n", wiringZ.toString(false).chars());
    const int nx = machine->machineSize.x, ny = machine->machineSize.y;
    for (int x : px)
        for (int y : py)
            for (int z : pz) {
                // BPs is a flat array in which X runs fastest. With a machine size of 4 in X and 2
                // in Y, position (1, 1, 1) is at 1 + 4 + 8 = 13.
                cmQxBP* b = machine->BPs[x + nx * y + nx * ny * z];
                bps.push_back(b);
                bpIds.insert(b->id);
            }
    // This is a copy, so the caller's wiring keeps its own order when the split case builds
    // another one.
    std::vector<int> orderX = wiringX.wireIndices;
    if (splitX) {
        orderX.clear();
        machine->wireOrderWithExtraSplitWires(wiringX, px, orderX);
    }
    // The order is a path in which neighbours meet: {3, 5, 7} hands the pairs 3-5 and 5-7 to
    // updateSwitches and then records three wires. A changed order would therefore join other
    // switch ports, even with the same set of wires.
    auto walk = [this](cmQxMachine::WireLine& line, const std::vector<int>& order) {
        for (size_t k = 1; k < order.size(); k++) updateSwitches(line[order[k - 1]], line[order[k]]);
        for (int o : order) {
            wires.push_back(line[o]);
            wireIds.insert(line[o]->id);
        }
    };
    // A line is picked by its two fixed coordinates, so 2 positions in X and 3 in Y mean six Z
    // lines, all walked in the same wire order.
    for (int x : px)
        for (int y : py) walk(machine->wireLine(QX_DIM_Z, x, y), wiringZ.wireIndices);
    for (int x : px)
        for (int z : pz) walk(machine->wireLine(QX_DIM_Y, x, z), wiringY.wireIndices);
    for (int y : py)
        for (int z : pz) walk(machine->wireLine(QX_DIM_X, y, z), orderX);
    ContextList<QxSwitch>::cursor_t c = nullptr;
    while (QxSwitch* s = switchList.list.next(c)) {
        dprintfx(D_NEGOTIATE, 0, "QX: cmQxPartition::setWiring() Switch id = %s bp_id = %s dim = %s\n", s->id.chars(),
                 s->bpId.chars(), enum_to_string(static_cast<qx_switch_dimension_t>(s->dimension)));
        ContextList<QxPortConnection>::cursor_t pc = nullptr;
        while (QxPortConnection* k = s->portConnectionList.list.next(pc))
            dprintfx(D_FULLDEBUG, 0, "QX: cmQxPartition::setWiring()   connection: from=%s to=%s\n",
                     enum_to_string(static_cast<qx_port_t>(k->fromPort)),
                     enum_to_string(static_cast<qx_port_t>(k->toPort)));
    }
}

void cmQxPartition::updateSwitches(cmQxWire* in, cmQxWire* out) {
    // Where the two wires meet at a base partition there is no switch to set, so the pair adds
    // nothing.
    if (in == nullptr || out == nullptr || qx_is_bp(in->toComponent) || qx_is_bp(out->fromComponent)) return;
    QxSwitch* sw = nullptr;
    ContextList<QxSwitch>::cursor_t c = nullptr;
    while (QxSwitch* s = switchList.list.next(c))
        if (s->id == in->toComponentId) sw = s;
    // A switch has one entry however many pairs run through it: the first pair creates it and
    // later ones add their connections. Without a component object the ID comes from the wire, and
    // bpId and dimension keep their initial values.
    if (sw == nullptr) {
        const QxSwitch* model = static_cast<const QxSwitch*>(in->toComponent);
        cmQxSwitch* fresh = new cmQxSwitch;
        fresh->id = model != nullptr ? model->id : in->toComponentId;
        if (model != nullptr) {
            fresh->bpId = model->bpId;
            fresh->dimension = model->dimension;
        }
        ContextList<QxSwitch>::cursor_t last = nullptr;
        switchList.insert_last(fresh, last);
        sw = fresh;
    }
    QxPortConnection* pc = new QxPortConnection;
    // Seen from inside the switch, the path enters at the port where one wire ends and leaves at
    // the port where the next one starts. initResources uses the same direction to find the wires
    // again.
    pc->fromPort = in->toPort;
    pc->toPort = out->fromPort;
    ContextList<QxPortConnection>::cursor_t last = nullptr;
    sw->portConnectionList.insert_last(pc, last);
}

// On failure the record stays with the caller, which frees it. The elements made here are freed
// here on the failing paths too.
QxManager::return_codes cmQxPartition::addPartitionBPs(rm_partition_t* record) {
    // The later codes are added to this one, so the check inside the loop also catches a count
    // that could not be set.
    int rc = setInt(record, QXB_PARTITION_BP_COUNT, bpIds.size());
    for (int i = 0; i < bpIds.size(); i++) {
        rm_BP_t* b = nullptr;
        const int r = rm_new_BP_p(&b);
        if (r != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to allocate new rm_bp, rc=%d\n", r);
            return QxManager::QX_FAILURE;
        }
        rc += setText(b, QXB_BP_ID, bpIds[i]);
        dprintfx(D_FULLDEBUG, 0, "QX: PT: BP: Adding BP=%s to partition\n", bpIds[i].chars());
        rc += rm_set_data_p(record, i == 0 ? QXB_PARTITION_FIRST_BP : QXB_PARTITION_NEXT_BP, b);
        rm_free_BP_p(b);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: failure setting BP data\n", kBPsFn);
            return QxManager::QX_FAILURE;
        }
    }
    // A partition of whole base partitions is complete at this point. A small one must also name
    // its node cards.
    if (small != 1) return QxManager::QX_SUCCESS;
    char one = 1;
    rc = rm_set_data_p(record, QXB_PARTITION_SMALL, &one);
    rc += setInt(record, QXB_PARTITION_NODE_CARD_COUNT, nodeCardIds.size());
    for (int i = 0; i < nodeCardIds.size(); i++) {
        rm_nodecard_t* nc = nullptr;
        int r = rm_new_nodecard_p(&nc);
        if (r != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to allocate new rm_nodecard, rc=%d\n", r);
            return QxManager::QX_FAILURE;
        }
        // Size 16 on a single node card means half a card, and the I/O node tells which half. It
        // is attached to the card before the card is attached to the record.
        if (size == 16 && nodeCardIds.size() == 1) {
            rm_ionode_t* io = nullptr;
            r = rm_new_ionode_p(&io);
            if (r != 0) {
                dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to allocate new rm_ionode, rc=%d\n", r);
                rm_free_nodecard_p(nc);
                return QxManager::QX_FAILURE;
            }
            // A half node card without its I/O node would define the whole
            // card: every setting counts.
            const string ion = i < ionodeIds.size() ? ionodeIds[i] : string("");
            int ionRc = setText(io, QXB_IONODE_ID, ion);
            dprintfx(D_FULLDEBUG, 0, "QX: PT: ION: Adding ION=%s to partition\n", ion.chars());
            ionRc += setInt(nc, QXB_NODE_CARD_IONODE_COUNT, 1);
            ionRc += rm_set_data_p(nc, QXB_FIRST_IONODE, io);
            rm_free_ionode_p(io);
            // The name is empty when ionodeIds has no entry for this card. That is refused even if
            // the bridge accepted the settings.
            if (rc != 0 || ionRc != 0 || ion.empty()) {
                dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: failure setting I/O node data for 16way partition\n", kBPsFn);
                rm_free_nodecard_p(nc);
                return QxManager::QX_FAILURE;
            }
        }
        rc += setText(nc, QXB_NODE_CARD_ID, nodeCardIds[i]);
        rc += rm_set_data_p(record, i == 0 ? QXB_PARTITION_FIRST_NODE_CARD : QXB_PARTITION_NEXT_NODE_CARD, nc);
        rm_free_nodecard_p(nc);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: failure setting nodecard data\n", kBPsFn);
            return QxManager::QX_FAILURE;
        }
    }
    return QxManager::QX_SUCCESS;
}

QxManager::return_codes cmQxPartition::addPartitionSwitches(rm_partition_t* record) {
    int rc = setInt(record, QXB_PARTITION_SWITCH_COUNT, switchList.list.count);
    ContextList<QxSwitch>::cursor_t c = nullptr;
    bool first = true;
    while (QxSwitch* s = switchList.list.next(c)) {
        rm_switch_t* h = nullptr;
        const int r = rm_new_switch_p(&h);
        if (r != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to allocate new rm_switch, rc=%d\n", r);
            return QxManager::QX_FAILURE;
        }
        rc += setText(h, QXB_SWITCH_ID, s->id);
        rc += setInt(h, QXB_SWITCH_CONNECTION_COUNT, s->portConnectionList.list.count);
        ContextList<QxPortConnection>::cursor_t pc = nullptr;
        bool firstConnection = true;
        while (QxPortConnection* k = s->portConnectionList.list.next(pc)) {
            qxb_connection conn = {QxPort_t_to_rm(static_cast<qx_port_t>(k->toPort)),
                                   QxPort_t_to_rm(static_cast<qx_port_t>(k->fromPort)), nullptr, 0};
            rc += rm_set_data_p(h, firstConnection ? QXB_FIRST_CONNECTION : QXB_NEXT_CONNECTION, &conn);
            firstConnection = false;
        }
        // The switch is attached after its connections are in place, because the handle is freed
        // right afterwards.
        rc += rm_set_data_p(record, first ? QXB_PARTITION_FIRST_SWITCH : QXB_PARTITION_NEXT_SWITCH, h);
        first = false;
        rm_free_switch_p(h);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: failure setting switch data\n", kSwitchesFn);
            return QxManager::QX_FAILURE;
        }
    }
    return QxManager::QX_SUCCESS;
}

// Fills a new record, adds it to the database under an unused ID and then reloads this object from
// what the database holds. Up to the reload, failures go through fail(), which frees the record.
QxManager::return_codes cmQxPartition::addPartition(cmStep* forStep) {
    rm_partition_t* record = nullptr;
    int rc = rm_new_partition_p(&record);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to allocate new rm_partition, rc=%d\n", rc);
        return QxManager::QX_FAILURE;
    }
    auto fail = [&]() {
        rm_free_partition_p(record);
        return QxManager::QX_FAILURE;
    };
    const string user = realUserName();
    if (user.empty()) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: the user name of uid %d is unknown\n", kAddFn, static_cast<int>(getuid()));
        return fail();
    }
    const int type = forStep != nullptr && forStep->stepVars() != nullptr ? forStep->stepVars()->qxPartitionType : 0;
    rc = setText(record, QXB_PARTITION_OWNER, user);
    rc += setInt(record, QXB_PARTITION_CONNECTION, QxConnection_t_to_rm(static_cast<qx_connection_t>(connection)));
    if (type == QX_HTC_LINUX_SMP) {
        // The Linux images have no fallback: if one is missing, the partition is refused before
        // anything reaches the database.
        if (linuxSmpMloaderImage.empty() || linuxSmpCnLoadImage.empty() || linuxSmpIoLoadImage.empty()) {
            dprintfx(D_ALWAYS, 0, "QX: %s: The bridge configuration file does not contain all required parameter.\n",
                     kAddFn);
            return fail();
        }
        rc += setText(record, QXB_PARTITION_MLOADER_IMAGE, linuxSmpMloaderImage);
        rc += setText(record, QXB_PARTITION_CNLOAD_IMAGE, linuxSmpCnLoadImage);
        rc += setText(record, QXB_PARTITION_IOLOAD_IMAGE, linuxSmpIoLoadImage);
    } else {
        rc += setText(record, QXB_PARTITION_MLOADER_IMAGE, MloaderImage);
        rc += setText(record, QXB_PARTITION_CNLOAD_IMAGE, CnLoadImage);
        rc += setText(record, QXB_PARTITION_IOLOAD_IMAGE, IoLoadImage);
    }
    rc += setText(record, QXB_PARTITION_DESCRIPTION, string(kw_qx_partition));
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: failure setting partition data\n", kAddFn);
        return fail();
    }
    // Switches are written for whole base partitions alone. Both parts must be in the record
    // before rm_add_partition_p is called.
    if (addPartitionBPs(record) != 0 || (small == 0 && addPartitionSwitches(record) != 0)) return fail();

    // Both branches return memory from strdup, so the same free() fits a generated and a given ID.
    char* pid = id.empty() ? generatePartitionID() : strdup(id.chars());
    // At most ten adds are tried, with left going from 9 to 0. A duplicate leads to a new
    // generated ID, even if the caller had set one; other errors end the attempt at once.
    for (int left = 9;; left--) {
        rc = rm_set_data_p(record, QXB_PARTITION_ID, pid);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to set partition ID to %s, rc=%d\n", pid, rc);
            free(pid);
            return fail();
        }
        rc = rm_add_partition_p(record);
        if (rc == 0) break;
        if (rc == QXB_PARTITION_EXISTS) {
            dprintfx(0, D_HEXASPANONE_HI, "QX: PT: partition ID %s is a duplicate, num_retries=%d\n", pid, left);
            free(pid);
            if (left == 0) return fail();
            pid = generatePartitionID();
            continue;
        }
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
        free(pid);
        return fail();
    }
    free(pid);
    string readId, readOwner;
    QxBridgeRead::text(record, QXB_PARTITION_ID, readId);
    QxBridgeRead::text(record, QXB_PARTITION_OWNER, readOwner);
    // The ID may have been generated or replaced in the loop. It must be stored before the calls
    // below, which address the partition by id.
    if (!(readId == id)) {
        dprintfx(D_ALWAYS, 0, "KW: QX: Step %s: partition ID: new=%s old=%s\n",
                 forStep != nullptr ? forStep->id().chars() : "", readId.chars(), id.chars());
        id = readId;
    }
    dprintfx(D_FULLDEBUG, 0, "QX: PT: Partition %s owned by %s added to the database\n", id.chars(), readOwner.chars());
    // The mode is changed by partition ID, so this has to follow the successful add.
    if (const char* letter = htcLetter(type)) {
        rc = rm_modify_partition_p(id.chars(), QXB_MODIFY_NODE_MODE, letter);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to set HTC boot mode to partition %s, rc=%d\n", id.chars(), rc);
            return fail();
        }
        partitionType = type;
    } else if (type != QX_HPC && type != QX_NO_MODE) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - The partition type %s is invalid.\n",
                 enum_to_string(static_cast<qx_partition_type_t>(type)));
    }
    // From here on fail() must not be used, as it would free the record a second time.
    rm_free_partition_p(record);
    if (loadResources() != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to load resources for new partition\n");
        return QxManager::QX_FAILURE;
    }
    return QxManager::QX_SUCCESS;
}

int cmQxPartition::readDatabaseField(int field, int& number, string& text, const char* fn) {
    rm_partition_t* record = nullptr;
    const int rc = rm_get_partition_p(id.chars(), &record);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0,
                 "QX: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n", fn,
                 id.chars(), rc);
        return rc;
    }
    // The state is the one field read as a number; any other goes to text, and the output not
    // chosen stays as it was. Another numeric field would need its own case here.
    const int r = field == QXB_PARTITION_STATE ? QxBridgeRead::number(record, field, number)
                                               : QxBridgeRead::text(record, field, text);
    rm_free_partition_p(record);
    return r;
}

QxManager::return_codes cmQxPartition::setPartitionTypeForHTC(qx_partition_type_t type) {
    int dbState = 0;
    string unused;
    // A partition whose record cannot be read is not known to be free.
    const int rc = readDatabaseField(QXB_PARTITION_STATE, dbState, unused,
                                     "QxManager::return_codes cmQxPartition::setPartitionTypeForHTC(qx_partition_type_t)");
    // The state in the object dates from its last load and may be stale, so the database must
    // agree that the partition is free.
    if (rc != 0 || state != QX_PARTITION_FREE || rm_to_QxPartitionState_t(dbState) != QX_PARTITION_FREE) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Partition %s is not in FREE state\n", id.chars());
        return QxManager::QX_FAILURE;
    }
    const char* letter = htcLetter(type);
    if (letter == nullptr) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - The partition type value is invalid\n");
        return QxManager::QX_FAILURE;
    }
    const int m = rm_modify_partition_p(id.chars(), QXB_MODIFY_NODE_MODE, letter);
    partitionType = type;
    if (m != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to set partition type for partition %s\n", id.chars());
        return QxManager::QX_FAILURE;
    }
    dprintfx(D_ALWAYS, 0, "QX: Set partition type for partition %s successfully\n", id.chars());
    return QxManager::QX_SUCCESS;
}

QxManager::return_codes cmQxPartition::SetImageForHTC() {
    int unused = 0;
    string option;
    if (readDatabaseField(QXB_PARTITION_BOOT_OPTION, unused, option, kImageFn) != 0) {
        dprintfx(D_ALWAYS, 0, "QX: %s: The rm_get_data_p can not get the partition boot option.\n", kImageFn);
        return QxManager::QX_FAILURE;
    }
    // The mode comes from the database and not from partitionType, so the images follow the boot
    // option in force there.
    const bool linuxSmp = strcasecmp(option.chars(), "l") == 0;
    const string m0 = linuxSmp ? machine->linuxSmpMloaderImage : machine->defaultMloaderImage;
    const string c0 = linuxSmp ? machine->linuxSmpCnLoadImage : machine->defaultCnLoadImage;
    const string i0 = linuxSmp ? machine->linuxSmpIoLoadImage : machine->defaultIoLoadImage;
    if (linuxSmp && (m0.empty() || c0.empty() || i0.empty())) {
        dprintfx(D_ALWAYS, 0, "QX: %s: The bridge configuration file does not contain all required parameter.\n",
                 kImageFn);
        return QxManager::QX_FAILURE;
    }
    // The calls run in this order and stop at the first failure. The object's own image names
    // change after all three have succeeded.
    if (rm_modify_partition_p(id.chars(), QXB_MODIFY_MLOADER_IMAGE, m0.chars()) != 0 ||
        rm_modify_partition_p(id.chars(), QXB_MODIFY_CNLOAD_IMAGE, c0.chars()) != 0 ||
        rm_modify_partition_p(id.chars(), QXB_MODIFY_IOLOAD_IMAGE, i0.chars()) != 0) {
        dprintfx(D_ALWAYS, 0,
                 linuxSmp ? "QX: ERROR in %s: failure setting partition boot images for LINUX_SMP mode.\n"
                          : "QX: ERROR in %s: failure setting partition boot images for HTC mode\n",
                 kImageFn);
        return QxManager::QX_FAILURE;
    }
    MloaderImage = m0;
    CnLoadImage = c0;
    IoLoadImage = i0;
    return QxManager::QX_SUCCESS;
}

QxManager::return_codes cmQxPartition::setOwner(const string& user) {
    // The database comes first, so a refused change leaves the old owner in the object.
    if (rm_modify_partition_p(id.chars(), QXB_MODIFY_OWNER, user.chars()) != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: failure setting partition owner\n", kOwnerFn);
        return QxManager::QX_FAILURE;
    }
    owner = user;
    return QxManager::QX_SUCCESS;
}
