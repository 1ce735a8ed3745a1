// A switch of the negotiator's machine-line model: the record with its base
// partition and the wires that leave and enter it (set when the topology is
// built, cmQxMachine::wireBPsAndSwitches).
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_SWITCH_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_SWITCH_H

#include <vector>

#include "kwapi/qx/qx_bridge_api.h"
#include "records/machine/qx_partition.h"

class cmQxBP;
class cmQxWire;

class cmQxSwitch : public QxSwitch {
public:
    ~cmQxSwitch() override;

    // First build (id, base partition, dimension): 0 or the sum of the
    // bridge's failing results. Update (state and the connections, which
    // are replaced): 0 or the failing result.
    int initResources(rm_switch_t* sw);
    int updateResources(rm_switch_t* sw);
    // Its port connections go.
    void cleanPartitionData();

    cmQxBP* bp = nullptr;
    std::vector<cmQxWire*> outWires;
    std::vector<cmQxWire*> inWires;
};

#endif
