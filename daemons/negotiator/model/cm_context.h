#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_CONTEXT_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_CONTEXT_H

#include "foundation/objects/context.h"

// The negotiator's base for records that are never routed.
class cmContext : public Context {
public:
    int encode(KwStream&) override { return 0; }
    Element* fetch(KW_Specification) override { return nullptr; }
    Element* fetch(const char*) override { return nullptr; }
    // Stores nothing; the value is still consumed.
    int insert(KW_Specification, Element* v) override { if (v) v->deallocate(); return 0; }
};

#endif
