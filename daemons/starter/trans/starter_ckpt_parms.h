// The parameters of a checkpoint order (94) as the starter decodes them
// from the execution daemon: the starter reads only the order type (1
// until decoded); who asked and the order's limits are the execution
// daemon's business.
#ifndef VORAX_DAEMONS_STARTER_TRANS_STARTER_CKPT_PARMS_H
#define VORAX_DAEMONS_STARTER_TRANS_STARTER_CKPT_PARMS_H

#include "records/command/cmd_parms.h"

class StarterCkptParms : public CkptParms {
public:
    StarterCkptParms() { orderType = CKPT_DEFAULT; }
};

#endif
