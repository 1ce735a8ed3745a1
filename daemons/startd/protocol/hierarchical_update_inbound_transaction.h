// The base of the reports a child in a step's tree sends up to this node
// (158, the statuses; 160, the accounting): the step id, the statuses
// received with their machines, and the step they are for once found.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_UPDATE_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_UPDATE_INBOUND_TRANSACTION_H

#include <string>

#include "foundation/containers/kw_string.h"
#include "foundation/objects/attributed_list.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"

class StartdStep;

class HierarchicalUpdateInboundTransaction : public InboundTransAction {
public:
    typedef AttributedList<KwMachine, Status> StatusList;
    // name: the one the received list's reference is held under.
    HierarchicalUpdateInboundTransaction(KwStream& s, Machine* m, const char* name);
    ~HierarchicalUpdateInboundTransaction() override;

    // The name, in the step's tree, of the direct child (positions 1 to
    // _child_count of _children) whose address peer is; empty for none.
    static string childAt(StartdStep* s, const std::string& peer);
    // The step id's step, with a reference: from the daemon's table, else
    // from the steps rebuilt from "terminated"; null for none (or no
    // daemon). Each lookup is logged with its own line of texts.
    // The lines of a lookup: the step found in the starter table, not found
    // there (both with the step id, then when), found or not in the Hic
    // table (the step id).
    struct LookupTexts {
        const char* found;
        const char* notFound;
        const char* foundRebuilt;
        const char* notFoundRebuilt;
    };
    static StartdStep* findStep(const string& stepId, const LookupTexts& texts, const char* when);

    string stepId;
    StatusList* received;   // one reference
    StartdStep* step;

private:
    const char* refName;
};

#endif
