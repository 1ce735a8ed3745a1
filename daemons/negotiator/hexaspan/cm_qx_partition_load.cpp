// Partition objects built from the control system's partition records, from
// a reread of one partition, from the whole database (the cycle's reload
// and the machine-line query), and from a partition record of the object
// model (a reservation's).
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_io_node.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_node_card.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/cm_qx_switch.h"
#include "hexaspan/cm_qx_wire.h"
#include "hexaspan/qx_bridge_read.h"

namespace {

const char* const kInitFn = "int cmQxPartition::initResources(rm_partition_t*)";
const char* const kFromFn = "cmQxPartition::initializeFromQxPartition()";

// Returns null for an unknown name, so callers decide whether that is an error or merely logged.
template <class T>
T* lookUp(Hashtable<string, T*, hashfunction<string>, std::equal_to<string> >& table, const string& name) {
    auto it = table.find(name);
    return it == table.end() ? nullptr : it.value();
}

bool listed(const std::vector<cmQxWire*>& wires, const cmQxWire* w) {
    for (const cmQxWire* x : wires)
        if (x == w) return true;
    return false;
}

// With asTo the port is compared with the side where a connection leaves the switch, otherwise
// with the side where it enters. The cast serves the cursor walk; the connections are not changed.
bool connectsPort(const QxSwitch& s, int port, bool asTo) {
    ContextList<QxPortConnection>::cursor_t c = nullptr;
    while (QxPortConnection* pc = const_cast<QxSwitch&>(s).portConnectionList.list.next(c))
        if ((asTo ? pc->toPort : pc->fromPort) == port) return true;
    return false;
}

}  // namespace

// Names the I/O nodes of one base partition when the record lists none. The form, card then node,
// is the one initResources builds from a record. A count other than 4, 8, 16 or 32 adds no names.
void qx_standard_ionode_names(int perBP, Vector<string>& out) {
    char name[16];
    switch (perBP) {
    case 4:
    case 8:
        // With fewer I/O nodes than node cards the names are spread evenly: 4 gives a step of 4
        // and N00, N04, N08 and N12, while 8 gives a step of 2. Each of these cards has just J00.
        for (int n = 0; n < 16; n += 16 / perBP) {
            snprintf(name, sizeof name, "N%02d-J00", n);
            out.insert(string(name));
        }
        break;
    case 16:
    case 32:
        for (int n = 0; n < 16; n++)
            for (int j = 0; j < perBP / 16; j++) {
                snprintf(name, sizeof name, "N%02d-J%02d", n, j);
                out.insert(string(name));
            }
        break;
    default:
        break;
    }
}

// Appends to the object's lists, so a reused object must be wiped first, as loadResources does. A
// return of 1 can leave it partly filled, so callers should not use it then. Without a machine the
// names are still collected, but no sizes are worked out.
int cmQxPartition::initResources(rm_partition_t* record) {
    string pid, owner0, boot, mloader, cnload, ioload, desc;
    int st = 0, conn = 0, smallByte = 0, psets = 0, nBPs = 0, nSwitches = 0, nCards = 0, nUsers = 0;
    // The single values go into locals first, and the chain stops at the first failing read. A
    // record that fails here therefore leaves the object's fields as they were.
    bool failed = QxBridgeRead::text(record, QXB_PARTITION_ID, pid) != 0 ||
                  QxBridgeRead::number(record, QXB_PARTITION_STATE, st) != 0 ||
                  QxBridgeRead::number(record, QXB_PARTITION_CONNECTION, conn) != 0 ||
                  QxBridgeRead::text(record, QXB_PARTITION_OWNER, owner0) != 0 ||
                  QxBridgeRead::byte(record, QXB_PARTITION_SMALL, smallByte) != 0 ||
                  QxBridgeRead::text(record, QXB_PARTITION_MLOADER_IMAGE, mloader) != 0 ||
                  QxBridgeRead::text(record, QXB_PARTITION_BOOT_OPTION, boot) != 0 ||
                  QxBridgeRead::text(record, QXB_PARTITION_CNLOAD_IMAGE, cnload) != 0 ||
                  QxBridgeRead::text(record, QXB_PARTITION_IOLOAD_IMAGE, ioload) != 0 ||
                  QxBridgeRead::number(record, QXB_PARTITION_PSETS_PER_BP, psets) != 0 ||
                  QxBridgeRead::text(record, QXB_PARTITION_DESCRIPTION, desc) != 0 ||
                  QxBridgeRead::number(record, QXB_PARTITION_BP_COUNT, nBPs) != 0 ||
                  QxBridgeRead::number(record, QXB_PARTITION_SWITCH_COUNT, nSwitches) != 0 ||
                  QxBridgeRead::number(record, QXB_PARTITION_NODE_CARD_COUNT, nCards) != 0 ||
                  QxBridgeRead::number(record, QXB_PARTITION_USER_COUNT, nUsers) != 0;
    int ionodeTotal = 0;
    if (!failed) {
        id = pid;
        state = rm_to_QxPartitionState_t(st);
        connection = rm_to_QxConnection_t(conn);
        owner = owner0;
        small = smallByte != 0 ? 1 : 0;
        MloaderImage = mloader;
        CnLoadImage = cnload;
        IoLoadImage = ioload;
        description = desc;
        OstrelImage = LinuxImage = RamDiskImage = "";
        static const char* const options[] = {"s", "d", "v", "l"};
        partitionType = QX_HPC;
        // A boot option outside the table leaves the type at QX_HPC. For "v", k is 2 and the type
        // becomes 3, the reverse of the letter lookup used when a partition is defined.
        for (int k = 0; k < 4; k++)
            if (strcmp(boot.chars(), options[k]) == 0) partitionType = k + 1;
        // Ownership is not stored as such: it is read off the description, so changing that text
        // in the database changes whose partition this is.
        ownPartition = strcmp(description.chars(), kw_qx_partition) == 0;
    }
    string used;
    // Keeps the last base partition found, in which the node cards are looked up. That is
    // unambiguous because a record with node cards is refused further down unless it has exactly
    // one base partition.
    cmQxBP* theBP = nullptr;
    for (int i = 0; !failed && i < nBPs; i++) {
        rm_BP_t* b = nullptr;
        string bpId;
        int second = 0;
        if (QxBridgeRead::handle(record, i == 0 ? QXB_PARTITION_FIRST_BP : QXB_PARTITION_NEXT_BP, b) != 0 ||
            QxBridgeRead::text(b, QXB_BP_ID, bpId) != 0 || QxBridgeRead::number(b, QXB_BP_STATE, second) != 0) {
            failed = true;
            break;
        }
        if (machine != nullptr) {
            // A base partition the machine does not know is logged and skipped, but its name still
            // enters bpIds. So bps can be shorter than bpIds, and the size is computed from bps.
            if (cmQxBP* found = lookUp(machine->bpsByName, bpId)) {
                bps.push_back(found);
                theBP = found;
            } else {
                dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: bp \"%s\" not found in internal structs\n", kInitFn,
                         bpId.chars());
            }
        }
        bpIds.insert(bpId);
        used += bpId + " ";
    }
    ContextList<QxSwitch>::cursor_t sc = nullptr;
    for (int i = 0; !failed && i < nSwitches; i++) {
        rm_switch_t* s = nullptr;
        if (QxBridgeRead::handle(record, i == 0 ? QXB_PARTITION_FIRST_SWITCH : QXB_PARTITION_NEXT_SWITCH, s) != 0) {
            failed = true;
            break;
        }
        cmQxSwitch* sw = new cmQxSwitch;
        // The switch joins the list after both reads have succeeded; until then it belongs to this
        // loop, which deletes it on failure.
        if (sw->initResources(s) != 0 || sw->updateResources(s) != 0) {
            delete sw;
            failed = true;
            break;
        }
        switchList.insert_last(sw, sc);
    }
    if (!failed && machine != nullptr) {
        // After the inserts the cursor stands at the end of the list, so it is reset to walk from
        // the first switch.
        sc = nullptr;
        while (QxSwitch* s = switchList.list.next(sc)) {
            cmQxSwitch* m = lookUp(machine->switchesByName, s->id);
            if (m == nullptr) {
                dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: switch \"%s\" of partition \"%s\" not found in internal structures!\n",
                         kInitFn, s->id.chars(), id.chars());
                continue;
            }
            auto take = [&](cmQxWire* w) {
                // A wire between two switches of the partition turns up twice, as an out wire of
                // one and an in wire of the other. This test keeps it from being recorded twice.
                if (listed(wires, w)) return;
                wires.push_back(w);
                wireIds.insert(w->id);
                dprintfx(0, D_SANDBOX_HI, "QX: PT: wire_id=%s\n", w->id.chars());
            };
            // The wires are worked out from the switch settings. An out wire belongs to the
            // partition if a connection leaves the switch at the port where the wire starts; an in
            // wire, if a connection enters at the port where it ends.
            for (cmQxWire* w : m->outWires)
                if (connectsPort(*s, w->fromPort, true)) take(w);
            for (cmQxWire* w : m->inWires)
                if (connectsPort(*s, w->toPort, false)) take(w);
        }
    }
    const string firstBP = bpIds.size() > 0 ? bpIds[0] : string("");
    for (int i = 0; !failed && i < nCards; i++) {
        rm_nodecard_t* n = nullptr;
        string ncId;
        if (QxBridgeRead::handle(record, i == 0 ? QXB_PARTITION_FIRST_NODE_CARD : QXB_PARTITION_NEXT_NODE_CARD, n) !=
                0 ||
            QxBridgeRead::text(n, QXB_NODE_CARD_ID, ncId) != 0) {
            failed = true;
            break;
        }
        nodeCardIds.insert(ncId);
        used += firstBP + "-" + ncId + " ";
        cmQxNodeCard* card = nullptr;
        // Without a machine or a known base partition card stays null, and the card and its I/O
        // nodes are kept by name alone.
        if (machine != nullptr && theBP != nullptr) {
            card = lookUp(theBP->nodeCardsByName, ncId);
            if (card == nullptr) {
                dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: nodecard %s not found in BP %s\n", kInitFn, ncId.chars(),
                         theBP->id.chars());
                // Unlike an unknown base partition, an unknown node card makes the whole load
                // fail.
                failed = true;
                break;
            }
            nodeCards.push_back(card);
        }
        int shown = 0, listedIONodes = 0;
        if (QxBridgeRead::number(n, QXB_NODE_CARD_IONODES, shown) != 0 ||
            QxBridgeRead::number(n, QXB_NODE_CARD_IONODE_COUNT, listedIONodes) != 0) {
            failed = true;
            break;
        }
        // This counts the I/O nodes listed in the record over all cards. A small partition's size
        // is derived from the total, so it must be complete before the sizes are computed.
        ionodeTotal += listedIONodes;
        for (int k = 0; !failed && k < listedIONodes; k++) {
            rm_ionode_t* io = nullptr;
            string ioId;
            if (QxBridgeRead::handle(n, k == 0 ? QXB_FIRST_IONODE : QXB_NEXT_IONODE, io) != 0 ||
                QxBridgeRead::text(io, QXB_IONODE_ID, ioId) != 0) {
                failed = true;
                break;
            }
            dprintfx(0, D_HEXASPANONE_HI, "QX: PT: ionode_count=%d IONodes=%d IONodeNum=%d NC=%s ION=%s\n",
                     ionodeTotal, shown, listedIONodes, ncId.chars(), ioId.chars());
            // I/O node IDs repeat from card to card, so the card's name is put in front: card N04
            // and node J00 give N04-J00.
            const string name = ncId + "-" + ioId;
            ionodeIds.insert(name);
            used += firstBP + "-" + name + " ";
            if (card == nullptr) continue;
            cmQxIONode* found = nullptr;
            for (cmQxIONode* x : card->ionodes)
                if (x->id == ioId) found = x;
            if (found == nullptr) {
                dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: ION %s not found in NC %s\n", kInitFn, ioId.chars(),
                         card->fullName.chars());
                failed = true;
                break;
            }
            ionodes.push_back(found);
            dprintfx(0, D_HEXASPANONE_HI, "QX: PT: ION: %s added to partition %s\n", found->fullName.chars(),
                     id.chars());
        }
    }
    for (int i = 0; !failed && i < nUsers; i++) {
        string user;
        if (QxBridgeRead::text(record, i == 0 ? QXB_PARTITION_FIRST_USER : QXB_PARTITION_NEXT_USER, user) != 0) {
            failed = true;
            break;
        }
        users.insert(user);
    }
    if (!failed) {
        dprintfx(D_ALWAYS, 0,
                 "KW: QX: PT=%s small=%s KW's=%s ST=%s conn=%s mode=%s owner=%s psets/bp=%d BPNum=%d SwitchNum=%d "
                 "NcNum=%d Use: %s\n",
                 id.chars(), small ? "T" : "F", ownPartition ? "T" : "F",
                 enum_to_string(static_cast<qx_partition_state_t>(state)),
                 enum_to_string(static_cast<qx_connection_t>(connection)),
                 enum_to_string(static_cast<qx_node_mode_t>(nodeMode)), owner.chars(), psets, nBPs, nSwitches, nCards,
                 used.chars());
        // Node cards make sense within a single base partition, and with a machine loaded that one
        // must also have been found.
        if (nCards > 0 && (nBPs != 1 || (machine != nullptr && bps.empty()))) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: Partition %s has BPNum=%d and NodeCardNum=%d\n", kInitFn, id.chars(),
                     nBPs, nCards);
            failed = true;
        }
    }
    // The sizes divide by the I/O nodes and the c-nodes of a base partition:
    // a record or a machine without them is refused.
    const int perBP = machine != nullptr ? machine->bpSize.volume() : 0;
    if (!failed && machine != nullptr && (psets <= 0 || perBP <= 0)) failed = true;
    if (failed) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: failure reading partition data\n", kInitFn);
        return 1;
    }
    // These flags are set after the last check that can fail, so a refused record does not set
    // them.
    resourcesInitialized = true;
    initializedOnce = true;
    if (machine != nullptr) {
        if (!small) {
            size = static_cast<int>(bps.size()) * perBP;
            // The first base partition is the reference corner for the shape, and an empty list
            // gives a shape of zeros.
            const Size3D& a = bps.empty() ? Size3D() : bps[0]->kw_loc;
            int sx = 0, sy = 0, sz = 0;
            for (cmQxBP* b : bps) {
                // Each count takes the base partitions on the line through the first one, which
                // itself counts in all three. A block of 2 by 1 by 2 has four base partitions and
                // gives 2, 1 and 2. This presumes a full rectangular block.
                if (b->kw_loc.y == a.y && b->kw_loc.z == a.z) sx++;
                if (b->kw_loc.x == a.x && b->kw_loc.z == a.z) sy++;
                if (b->kw_loc.x == a.x && b->kw_loc.y == a.y) sz++;
            }
            shape = Size3D(sx, sy, sz);
        } else {
            // Multiplying first keeps the integer division exact where it can be: 512 c-nodes, 1
            // I/O node and 8 psets give 64, whereas 1 / 8 taken first would give 0.
            size = perBP * ionodeTotal / psets;
        }
        if (ionodeTotal == 0) {
            // For a record without I/O nodes the count follows from the size: 8 psets and 1024
            // c-nodes at 512 per base partition give 16. The names added next are those of one
            // base partition, so ionodeIds can be shorter than ionodeCount.
            ionodeTotal = psets * size / perBP;
            qx_standard_ionode_names(psets, ionodeIds);
        }
        ionodeCount = ionodeTotal;
    }
    return 0;
}

// Rereads the partition named by id. The record is fetched before the wipe, so a failed read
// leaves the old contents in place. After the wipe a failure is final, and the object should not
// be used as loaded.
int cmQxPartition::loadResources() {
    rm_partition_t* record = nullptr;
    const int rc = rm_get_partition_p(id.chars(), &record);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0,
                 "QX: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n",
                 "int cmQxPartition::loadResources()", id.chars(), rc);
        return 1;
    }
    wipeResources();
    const int result = initResources(record);
    rm_free_partition_p(record);
    return result;
}

// Translates the names in source into pointers to the machine's own objects. The lists are cleared
// and refilled as it goes, so a false return leaves them incomplete.
bool cmQxPartition::initializeFromQxPartition(QxPartition* source) {
    if (machine == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s ERROR: qx_mach == NULL\n", kFromFn);
        return false;
    }
    wireIds.clear();
    bpIds.clear();
    nodeCardIds.clear();
    ionodeIds.clear();
    wires.clear();
    bps.clear();
    nodeCards.clear();
    ionodes.clear();
    for (int i = 0; i < source->wireIds.size(); i++) {
        cmQxWire* w = lookUp(machine->wiresByName, source->wireIds[i]);
        if (w == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s ERROR: wire \"%s\" not found in qx_mach\n", kFromFn, source->wireIds[i].chars());
            return false;
        }
        wireIds.insert(w->id);
        wires.push_back(w);
    }
    for (int i = 0; i < source->bpIds.size(); i++) {
        cmQxBP* b = lookUp(machine->bpsByName, source->bpIds[i]);
        if (b == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s ERROR: bp \"%s\" not found in qx_mach\n", kFromFn, source->bpIds[i].chars());
            return false;
        }
        bpIds.insert(b->id);
        bps.push_back(b);
        // The node cards are looked up in every base partition of the source, and the I/O nodes in
        // every one of those cards. A name missing from any of them fails the call, so this fits
        // sources whose cards lie in one base partition.
        for (int k = 0; k < source->nodeCardIds.size(); k++) {
            cmQxNodeCard* nc = lookUp(b->nodeCardsByName, source->nodeCardIds[k]);
            if (nc == nullptr) {
                dprintfx(D_ALWAYS, 0, "%s ERROR: nc \"%s\" not found in bp \"%s\" of qx_mach\n", kFromFn,
                         source->nodeCardIds[k].chars(), b->id.chars());
                return false;
            }
            nodeCardIds.insert(nc->id);
            nodeCards.push_back(nc);
            for (int j = 0; j < source->ionodeIds.size(); j++) {
                cmQxIONode* found = nullptr;
                for (cmQxIONode* x : nc->ionodes)
                    if (x->id == source->ionodeIds[j]) found = x;
                if (found == nullptr) {
                    dprintfx(D_ALWAYS, 0, "%s ERROR: IONode \"%s\" not found in NC \"%s\" of qx_mach\n", kFromFn,
                             source->ionodeIds[j].chars(), nc->id.chars());
                    return false;
                }
                ionodeIds.insert(found->id);
                ionodes.push_back(found);
            }
        }
    }
    // The plain values are copied once all names are resolved, so a failed call leaves id, state
    // and the rest as they were.
    id = source->id;
    state = source->state;
    connection = source->connection;
    nodeMode = source->nodeMode;
    owner = source->owner;
    MloaderImage = source->MloaderImage;
    OstrelImage = source->OstrelImage;
    LinuxImage = source->LinuxImage;
    RamDiskImage = source->RamDiskImage;
    small = source->small;
    size = source->size;
    shape = source->shape;
    CnLoadImage = source->CnLoadImage;
    IoLoadImage = source->IoLoadImage;
    partitionType = source->partitionType;
    linuxSmpMloaderImage = source->linuxSmpMloaderImage;
    linuxSmpCnLoadImage = source->linuxSmpCnLoadImage;
    linuxSmpIoLoadImage = source->linuxSmpIoLoadImage;
    resourcesInitialized = true;
    return true;
}

QxManager::return_codes cmQxPartitionManager::loadPartitions() {
    static const char* const fn = "QxManager::return_codes cmQxPartitionManager::loadPartitions()";
    dprintfx(D_NEGOTIATE, 0, "QX: %s begin\n", fn);
    rm_partition_list_t* list = nullptr;
    // The list is read before the old partitions are dropped, so when the bridge fails the manager
    // keeps what it had from the last load.
    const int rc = rm_get_partitions_p(0x76, &list);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
        return QxManager::QX_FAILURE;
    }
    // The map holds a reference to each partition, taken when it was inserted. It has to be given
    // back before clear() forgets the pointers.
    for (auto it = partitions.begin(); it != partitions.end(); ++it) it.value()->rel_ref(nullptr);
    partitions.clear();
    eachRecord(list, [this](cmQxPartition* p) {
        p->get_ref(nullptr);
        partitions.insert(p->id, p);
    }, "QX: ERROR in QxManager::return_codes cmQxPartitionManager::loadPartitions(): Failed to initialize partition. "
       "Skipping current partition.\n");
    rm_free_partition_list_p(list);
    dprintfx(D_NEGOTIATE, 0, "QX: %s end successfully\n", fn);
    return QxManager::QX_SUCCESS;
}

QxManager::return_codes cmQxPartitionManager::loadPartitions(QxMachine* target, Vector<string>& names) const {
    ContextList<QxPartition>::cursor_t cur = nullptr;
    // "all", in any letter case, counts only as the first name; the names after it are then
    // ignored. An empty list of names falls through to the loop below and succeeds without adding
    // anything.
    if (names.size() > 0 && stricmp(names[0].chars(), "all") == 0) {
        rm_partition_list_t* list = nullptr;
        const int rc = rm_get_partitions_p(0xff, &list);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0,
                     "QX: ERROR in %s: failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n",
                     "QxManager::return_codes cmQxPartitionManager::loadPartitions(QxMachine*, Vector<string>&) const",
                     rc);
            return QxManager::QX_FAILURE;
        }
        eachRecord(list, [&](cmQxPartition* p) { target->partitionList.insert_last(p, cur); },
                   "QX: ERROR - Failed to initialize partition\n");
        rm_free_partition_list_p(list);
        return QxManager::QX_SUCCESS;
    }
    for (int i = 0; i < names.size(); i++) {
        cmQxPartition* p = new cmQxPartition(machine);
        p->id = names[i];
        // A name that cannot be loaded is dropped and the others go on. The result is still
        // success, so a caller has to compare the list with the names it asked for.
        if (p->loadResources() == 0)
            target->partitionList.insert_last(p, cur);
        else
            delete p;
    }
    return QxManager::QX_SUCCESS;
}

// Builds one object per record and hands the good ones to keep, which takes them over: nothing
// here deletes them afterwards. Objects that fail to load are deleted here. The list stays with
// the caller, which frees it.
void cmQxPartitionManager::eachRecord(rm_partition_list_t* list, const std::function<void(cmQxPartition*)>& keep,
                                      const char* failure) const {
    int n = 0;
    // If the count cannot be read it is taken as 0, so keep is not called at all.
    if (QxBridgeRead::number(list, QXB_PARTITION_COUNT, n) != 0) n = 0;
    for (int i = 0; i < n; i++) {
        rm_partition_t* record = nullptr;
        // The walk goes from one record to the next, so it ends when a handle cannot be had. A
        // record that is read but does not load costs just that one partition.
        if (QxBridgeRead::handle(list, i == 0 ? QXB_FIRST_PARTITION : QXB_NEXT_PARTITION, record) != 0) break;
        cmQxPartition* p = new cmQxPartition(machine);
        if (p->initResources(record) == 0) {
            keep(p);
        } else {
            dprintfx(D_ALWAYS, 0, "%s", failure);
            delete p;
        }
    }
}
