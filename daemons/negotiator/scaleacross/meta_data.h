// Message objects that negotiators of a scale-across set exchange. The
// daemon registers their creators with the context factory, so that a
// received record of one of these types is built as the right object.
// They travel only in their fast form: encode writes nothing, their keys
// never match (received lists of them always append) and they are always
// sent. Their contents and handling come with scale-across scheduling.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_DATA_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_DATA_H

#include "foundation/objects/context.h"
#include "foundation/objects/context_list.h"
#include "foundation/objects/kw_type.h"
#include "scaleacross/meta_resource_allocation.h"

class MetaData : public Context {
public:
    KW_Type sub_type() const override { return KWT_META_DATA; }
    const char* type_name() const override { return "MetaData"; }
    int encode(KwStream&) override { return 0; }
    Element* fetch(KW_Specification) override { return nullptr; }
    Element* fetch(const char* n) override { return Context::fetch(n); }
    virtual Element* key() { return Element::allocate_int(0); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }
    static Context* createNew() { return new MetaData(); }
};

#define VORAX_META_CLASS(Cls, Base, Type)                                  \
    class Cls : public Base {                                              \
    public:                                                                \
        KW_Type sub_type() const override { return Type; }                 \
        const char* type_name() const override { return #Cls; }            \
        static Context* createNew() { return new Cls(); }                  \
    };

VORAX_META_CLASS(MetaOrder, MetaData, KWT_META_ORDER)
VORAX_META_CLASS(MetaResponse, MetaData, KWT_META_RESPONSE)
VORAX_META_CLASS(MetaOrderForScheduling, MetaOrder, KWT_META_ORDER_FOR_SCHEDULING)
VORAX_META_CLASS(MetaResponseForScheduling, MetaResponse, KWT_META_RESPONSE_FOR_SCHEDULING)
VORAX_META_CLASS(MetaOrderAssignResources, MetaOrder, KWT_META_ORDER_ASSIGN_RESOURCES)
VORAX_META_CLASS(MetaOrderUnassignResources, MetaOrder, KWT_META_ORDER_UNASSIGN_RESOURCES)
VORAX_META_CLASS(MetaOrderStartStep, MetaOrder, KWT_META_ORDER_START_STEP)
VORAX_META_CLASS(MetaOrderScheduleMaxSubStep, MetaOrder, KWT_META_ORDER_SCHEDULE_MAX_SUB_STEP)
VORAX_META_CLASS(MetaOrderSynchronize, MetaOrder, KWT_META_ORDER_SYNCHRONIZE)
VORAX_META_CLASS(MetaOrderUnSynchronize, MetaOrder, KWT_META_ORDER_UNSYNCHRONIZE)
VORAX_META_CLASS(MetaOrderSchedulingAid, MetaOrder, KWT_META_ORDER_SCHEDULING_AID)
VORAX_META_CLASS(MetaResponseStepArrived, MetaResponse, KWT_META_RESPONSE_STEP_ARRIVED)
VORAX_META_CLASS(MetaResponseSchedulingAid, MetaResponse, KWT_META_RESPONSE_SCHEDULING_AID)
VORAX_META_CLASS(MetaResponseSynchronize, MetaResponse, KWT_META_RESPONSE_SYNCHRONIZE)

#undef VORAX_META_CLASS

class MetaResponseMaxSubStep : public MetaResponse {
public:
    KW_Type sub_type() const override { return KWT_META_RESPONSE_MAX_SUB_STEP; }
    const char* type_name() const override { return "MetaResponseMaxSubStep"; }
    static Context* createNew() { return new MetaResponseMaxSubStep(); }
    ContextList<MetaResourceAllocation> allocations;
};

// Registers the creators with the context factory, in their fixed order.
void register_meta_allocators();

#endif
