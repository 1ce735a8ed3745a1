// ScheddMachine: the job queue daemon's machine record, with the steps
// queued on that machine.
#ifndef VORAX_DAEMONS_SCHEDD_STEP_SCHEDD_MACHINE_H
#define VORAX_DAEMONS_SCHEDD_STEP_SCHEDD_MACHINE_H

#include "foundation/containers/ui_list.h"
#include "records/machine/kw_machine.h"

class ScheddStep;

class ScheddMachine : public KwMachine {
public:
    ScheddMachine() {}
    ~ScheddMachine() override {}

    UiList<ScheddStep> queuedSteps;
};

#endif
