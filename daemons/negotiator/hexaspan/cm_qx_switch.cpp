/*
 * Builds a switch record from the bridge in two steps and can drop its connections again.
 * initResources takes the fixed part (id, base partition, dimension); updateResources, which logs
 * by that id, then replaces the state and the connection list. A nonzero result from either means
 * a bridge read failed.
 */
#include "hexaspan/cm_qx_switch.h"

#include "foundation/log/kw_debug.h"
#include "hexaspan/qx_bridge_read.h"

cmQxSwitch::~cmQxSwitch() {
    // The lists hold plain pointers; clearing them deletes no wire.
    outWires.clear();
    inWires.clear();
}

int cmQxSwitch::initResources(rm_switch_t* sw) {
    string swId, bpName;
    int dim = 0;
    int rc = QxBridgeRead::text(sw, QXB_SWITCH_ID, swId);
    rc += QxBridgeRead::text(sw, QXB_SWITCH_BP_ID, bpName);
    rc += QxBridgeRead::number(sw, QXB_SWITCH_DIMENSION, dim);
    // The members are set together after the three reads, so a failed read leaves the old id, base
    // partition and dimension in place.
    if (rc == 0) {
        id = swId;
        bpId = bpName;
        qxSwitchDimension(dim);
        dprintfx(0, D_SANDBOX_HI, "QX: switch_id=%s bp_id=%s dim=%s (in init)\n", id.chars(), bpId.chars(),
                 enum_to_string(static_cast<qx_switch_dimension_t>(dimension)));
    } else {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get Switch info from DB\n");
    }
    return rc;
}

int cmQxSwitch::updateResources(rm_switch_t* sw) {
    int st = 0, count = 0;
    int rc = QxBridgeRead::number(sw, QXB_SWITCH_STATE, st);
    rc += QxBridgeRead::number(sw, QXB_SWITCH_CONNECTION_COUNT, count);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - could not get switch state from the Bridge API.\n");
        return rc;
    }
    qxSwitchState(st);
    // The old connections go once state and count are known. A failure in the loop returns with
    // the new state and the connections read so far.
    portConnectionList.clearList();
    const bool detail = dprintf_flag_is_set(D_FULLDEBUG, 0);
    if (detail)
        dprintfx(0, D_SANDBOX_HI, "QX: switch_id=%s state=%s (in update)\n", id.chars(),
                 enum_to_string(static_cast<qx_switch_state_t>(state)));
    ContextList<QxPortConnection>::cursor_t cur = nullptr;
    for (int k = 0; k < count; k++) {
        qxb_connection c = {0, 0, nullptr, 0};
        // The bridge steps through the connections by key: a count of 3 asks once for the first
        // and twice for the next.
        int r = rm_get_data_p(sw, k == 0 ? QXB_FIRST_CONNECTION : QXB_NEXT_CONNECTION, &c);
        if (r != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get the next Switch Connection from DB\n");
            return r;
        }
        QxPortConnection* pc = new QxPortConnection;
        pc->fromSwitchPort(c.fromPort);
        pc->toSwitchPort(c.toPort);
        pc->partitionId = c.partitionId != nullptr ? c.partitionId : "";
        pc->currentPartitionState(c.partitionState);
        portConnectionList.insert_last(pc, cur);
        if (detail)
            dprintfx(0, D_SANDBOX_HI, "QX:   conn: from=%s to=%s partId=%s partState=%s\n",
                     enum_to_string(static_cast<qx_port_t>(pc->fromPort)),
                     enum_to_string(static_cast<qx_port_t>(pc->toPort)), pc->partitionId.chars(),
                     enum_to_string(static_cast<qx_partition_state_t>(pc->partitionState)));
    }
    return 0;
}

void cmQxSwitch::cleanPartitionData() { portConnectionList.clearList(); }
