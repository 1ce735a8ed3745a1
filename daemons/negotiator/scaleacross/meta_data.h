// The messages that the negotiators of a scale-across set exchange: orders
// from the main cluster, responses from the local clusters. The class is
// the message's only discriminator: its type code travels before it in a
// list and selects the class the reader creates (the daemon registers the
// creators with the context factory, register_meta_allocators). They
// travel only in their fast form: encode writes nothing, their keys never
// match (received lists always append) and they are always sent.
// Messages are reference counted; a wrapper holds its nested message, an
// assignment its allocation, a received message the cluster it came from.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_DATA_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_DATA_H

#include <string>

#include "foundation/objects/context.h"
#include "foundation/objects/context_list.h"
#include "foundation/objects/kw_specification.h"
#include "foundation/objects/kw_type.h"
#include "foundation/wire/vector.h"
#include "scaleacross/meta_resource_allocation.h"

class KwMCluster;

class MetaData : public Context {
public:
    MetaData();
    ~MetaData() override;
    KW_Type sub_type() const override { return KWT_META_DATA; }
    const char* type_name() const override { return "MetaData"; }
    int encode(KwStream&) override { return 0; }
    // The step id.
    int routeFastPath(KwStream& s) override;
    Element* fetch(KW_Specification) override { return nullptr; }
    Element* fetch(const char* n) override { return Context::fetch(n); }
    virtual Element* key() { return Element::allocate_int(0); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }
    static Context* createNew() { return new MetaData(); }

    // The cluster the message came from: the previous one released, a
    // reference taken on the new one (which may be null).
    void setSourceCluster(KwMCluster* c);
    // The step id, or "[dispatch cycle]" for a message about the cycle.
    const char* stepText() const;

    string _step_id;
    KwMCluster* _source_cluster;
};

// The classes without fields of their own.
#define VORAX_META_PLAIN_CLASS(Cls, Base, Type)                 \
    class Cls : public Base {                                   \
    public:                                                     \
        KW_Type sub_type() const override { return Type; }      \
        const char* type_name() const override { return #Cls; } \
        static Context* createNew() { return new Cls(); }       \
    };

VORAX_META_PLAIN_CLASS(MetaOrder, MetaData, KWT_META_ORDER)
VORAX_META_PLAIN_CLASS(MetaResponse, MetaData, KWT_META_RESPONSE)
VORAX_META_PLAIN_CLASS(MetaOrderUnassignResources, MetaOrder, KWT_META_ORDER_UNASSIGN_RESOURCES)
VORAX_META_PLAIN_CLASS(MetaOrderSynchronize, MetaOrder, KWT_META_ORDER_SYNCHRONIZE)
VORAX_META_PLAIN_CLASS(MetaOrderUnSynchronize, MetaOrder, KWT_META_ORDER_UNSYNCHRONIZE)
VORAX_META_PLAIN_CLASS(MetaResponseStepArrived, MetaResponse, KWT_META_RESPONSE_STEP_ARRIVED)
VORAX_META_PLAIN_CLASS(MetaResponseSynchronize, MetaResponse, KWT_META_RESPONSE_SYNCHRONIZE)

#undef VORAX_META_PLAIN_CLASS

// A wrapper's nested message on the wire: its type code (0 for none), then
// its fields. A code that names no message class, or names a wrapper, is
// refused (the rest of the stream could not be read).
int routeNestedMetaData(KwStream& s, MetaData*& nested, const char* logName, KW_Specification spec,
                        const char* fn);

// The two wrappers: an order or a response of Base's kind that carries
// one nested message, the one for scheduling. Cls is the wrapper class
// (its kName goes in the log lines), Spec the nested message's wire item.
template <class Cls, class Base, KW_Type Type, KW_Specification Spec>
class MetaForScheduling : public Base {
public:
    MetaForScheduling() : _meta_data(nullptr) {}
    ~MetaForScheduling() override { setMetaData(nullptr); }
    KW_Type sub_type() const override { return Type; }
    const char* type_name() const override { return Cls::kName; }
    int routeFastPath(KwStream& s) override
    {
        static const std::string fn = std::string("virtual int ") + Cls::kName + "::routeFastPath(KwStream&)";
        if (!Base::routeFastPath(s))
            return 0;
        return routeNestedMetaData(s, _meta_data, "(*_meta_data)", Spec, fn.c_str());
    }
    static Context* createNew() { return new Cls(); }
    // The nested message: the previous one released, a reference taken.
    void setMetaData(MetaData* m)
    {
        static const std::string label = std::string("void ") + Cls::kName + "::setMetaData(MetaData*)";
        holdReference(_meta_data, m, label.c_str());
    }

    MetaData* _meta_data;
};

class MetaOrderForScheduling
    : public MetaForScheduling<MetaOrderForScheduling, MetaOrder, KWT_META_ORDER_FOR_SCHEDULING,
                               KWS_METAORDERFORSCHEDULING_META_DATA> {
public:
    static constexpr const char* kName = "MetaOrderForScheduling";
};

class MetaResponseForScheduling
    : public MetaForScheduling<MetaResponseForScheduling, MetaResponse, KWT_META_RESPONSE_FOR_SCHEDULING,
                               KWS_METARESPONSEFORSCHEDULING_META_DATA> {
public:
    static constexpr const char* kName = "MetaResponseForScheduling";
};

class MetaOrderAssignResources : public MetaOrder {
public:
    MetaOrderAssignResources() : _meta_resource_allocation(nullptr) {}
    ~MetaOrderAssignResources() override;
    KW_Type sub_type() const override { return KWT_META_ORDER_ASSIGN_RESOURCES; }
    const char* type_name() const override { return "MetaOrderAssignResources"; }
    int encode(KwStream&) override { return 0; }
    // Always carries an allocation: an empty one when none is attached.
    int routeFastPath(KwStream& s) override;
    static Context* createNew() { return new MetaOrderAssignResources(); }
    void setAllocation(MetaResourceAllocation* a);

    MetaResourceAllocation* _meta_resource_allocation;
};

class MetaOrderStartStep : public MetaOrder {
public:
    MetaOrderStartStep() : _dispatch_time(0) {}
    ~MetaOrderStartStep() override {}
    KW_Type sub_type() const override { return KWT_META_ORDER_START_STEP; }
    const char* type_name() const override { return "MetaOrderStartStep"; }
    int encode(KwStream&) override { return 0; }
    int routeFastPath(KwStream& s) override;
    static Context* createNew() { return new MetaOrderStartStep(); }

    int _dispatch_time;
};

class MetaOrderScheduleMaxSubStep : public MetaOrder {
public:
    MetaOrderScheduleMaxSubStep() : _proposed_start_time_deltas(0, 5) {}
    ~MetaOrderScheduleMaxSubStep() override {}
    KW_Type sub_type() const override { return KWT_META_ORDER_SCHEDULE_MAX_SUB_STEP; }
    const char* type_name() const override { return "MetaOrderScheduleMaxSubStep"; }
    int encode(KwStream&) override { return 0; }
    // A received delta outside 0..999999999 is refused.
    int routeFastPath(KwStream& s) override;
    static Context* createNew() { return new MetaOrderScheduleMaxSubStep(); }

    Vector<int> _proposed_start_time_deltas;
};

class MetaOrderSchedulingAid : public MetaOrder {
public:
    MetaOrderSchedulingAid() : _time_delta_to_prior_T_NOW(0) {}
    ~MetaOrderSchedulingAid() override {}
    KW_Type sub_type() const override { return KWT_META_ORDER_SCHEDULING_AID; }
    const char* type_name() const override { return "MetaOrderSchedulingAid"; }
    int encode(KwStream&) override { return 0; }
    int routeFastPath(KwStream& s) override;
    static Context* createNew() { return new MetaOrderSchedulingAid(); }

    int _time_delta_to_prior_T_NOW;
};

class MetaResponseMaxSubStep : public MetaResponse {
public:
    KW_Type sub_type() const override { return KWT_META_RESPONSE_MAX_SUB_STEP; }
    const char* type_name() const override { return "MetaResponseMaxSubStep"; }
    int encode(KwStream&) override { return 0; }
    int routeFastPath(KwStream& s) override;
    static Context* createNew() { return new MetaResponseMaxSubStep(); }

    // The offers; the list counts references and owns nothing.
    ContextList<MetaResourceAllocation> _max_sub_steps;
};

class MetaResponseSchedulingAid : public MetaResponse {
public:
    enum { TOP_DOG_LIMIT_REACHED = 0x1 };
    MetaResponseSchedulingAid() : _resource_consume_time_deltas(0, 5), _resource_release_time_deltas(0, 5), _flags(0) {}
    ~MetaResponseSchedulingAid() override {}
    KW_Type sub_type() const override { return KWT_META_RESPONSE_SCHEDULING_AID; }
    const char* type_name() const override { return "MetaResponseSchedulingAid"; }
    int encode(KwStream&) override { return 0; }
    // The flags travel only with peers of protocol version 181 or later.
    int routeFastPath(KwStream& s) override;
    static Context* createNew() { return new MetaResponseSchedulingAid(); }

    Vector<int> _resource_consume_time_deltas;
    Vector<int> _resource_release_time_deltas;
    int _flags;
};

// Registers the creators with the context factory, in their fixed order.
void register_meta_allocators();

#endif
