// The negotiator's fair-share table. Its merge, save, restore and update
// operations come with fair-share scheduling; until then it is the named
// table of the library.
#ifndef VORAX_CM_FAIR_SHARE_H
#define VORAX_CM_FAIR_SHARE_H

#include "fairshare_hashtable.h"

class cmFairShareHashtable : public FairShareHashtable {
public:
    explicit cmFairShareHashtable(const char* name) : FairShareHashtable(name) {}
};

#endif
