// Context: the element that holds attributes. Every routable record
// derives from it. A Context answers attribute requests by KW_Specification
// number, is shared through a reference count, and offers per-record lock
// hooks for routing and a lock of its own, made on first use.
//
// Routed form of a record (after the element tag 17 and its sub_type()):
// the (number, element) pairs its encode() writes, then the number 4001.
// The reader hands each number to decode() until it meets 4001, then asks
// verify_content() whether the record is acceptable.
#ifndef VORAX_FOUNDATION_OBJECTS_CONTEXT_H
#define VORAX_FOUNDATION_OBJECTS_CONTEXT_H

#include <atomic>

#include "foundation/objects/element.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/simple_vector.h"

class KwStream;
class NameRef;

// A filter over the records an encode writes: while one is set on a
// thread, every record that keeps Context's own enableRoute asks it
// whether to travel (a start order handed on to one node leaves out the
// other nodes' machines). Set around one encode by the one who owns it.
class RouteFilter {
public:
    virtual ~RouteFilter() {}
    virtual int enableRoute(Element* e) = 0;
    // The thread's filter (null: everything travels).
    static RouteFilter* current();
    // Sets the thread's filter for its lifetime; the previous one comes back.
    class Scope {
    public:
        explicit Scope(RouteFilter* f);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RouteFilter* previous;
    };
};

class Context : public Element {
public:
    Context();
    ~Context() override;

    // Element slots.
    KW_Type type() const override { return KWT_CONTEXT; }
    KW_Type sub_type() const override { return KWT_CONTEXT; }
    // Released through rel_ref, never through deallocate.
    void deallocate() override {}
    // Tag, sub-type, the pairs of encode() and the end number 4001; on a
    // decoding stream the pairs go to decode() one by one.
    int route(KwStream& s) override;
    // What route() does after the tag and sub-type: the pairs and the end
    // number, or on decoding the pairs up to the end number and then
    // verify_content() (a record of over 2^20 items is refused).
    int routeItems(KwStream& s);
    void clear() override {}
    // Element's slot answers the record's own name (the slot below).
    const char* type_name() override { return static_cast<const Context*>(this)->type_name(); }

    // Added slots, in order.
    virtual const char* type_name() const { return "Context"; }
    virtual int encode(KwStream& s);
    virtual int decode(KW_Specification item, KwStream& s);
    virtual Element* fetch(KW_Specification item);
    virtual Element* fetch(const char* name);
    // Stores through Context's own do_insert (not the virtual one), then
    // releases the value; do_insert's result. A record with attributes
    // overrides insert (decode hands every received item to insert).
    virtual int insert(KW_Specification item, Element* value);
    virtual int do_insert(KW_Specification item, Element* value);
    // For records whose insert stores through their own do_insert: the
    // virtual do_insert, then the value released; do_insert's result.
    int insert_own(KW_Specification item, Element* value) {
        int rc = do_insert(item, value);
        if (value) value->deallocate();
        return rc;
    }
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    virtual int routeFastPath(KwStream&) { return 1; }
    virtual int fetch_reference(NameRef*) { return 0; }
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() { return referenceCount; }
    virtual void contextLock(KwStream*) {}
    virtual void contextReadLock(KwStream*) {}
    virtual void contextUnLock(KwStream*) {}

    // Writes the number, then the element that fetch(item) gives (released
    // afterwards). A null element writes nothing and gives 0.
    int route_variable(KwStream& s, KW_Specification item);
    // Adds or replaces a named attribute (the value is consumed). Names
    // compare without case. 1, or 0 for a null name or value.
    int addAttribute(const char* name, Element* value);
    // How many named attributes the record holds.
    int attributeCount() const { return attributes ? attributes->attributeNames.size() : 0; }

    // Resource walks; records with consumable resources override this.
    virtual Element* getResource(const char*, int) { return nullptr; }
    // Drops the usage entries of its resources that hold nothing.
    virtual void scrubResourceList() {}
    // Consumable-resource resolution: a record that keeps scratch state for
    // a resolution clears it here before a new placement (initResolveResources)
    // or a new look into the future (initFuture).
    virtual void initResolveResources() {}
    virtual void initFuture() {}

    // Record factory: a new record of the given sub-type, made by the
    // allocator registered for it; null for an unregistered type.
    static Context* allocate_context(KW_Type type);

    // Shared form of the reference trace lines of the records that trace
    // their counts: the record's own line (its "+REF(<kind>): %s: count
    // incremented to %d, label %s.\n" or "-REF" form, with the name, the
    // new count and the label), which must outlive the record (a literal:
    // it is written after the count may have deleted the record). Counts
    // as get_ref/rel_ref do; the name is taken before the count changes. With machineTrace the line is
    // written only when the machine trace flag is also on, and then under
    // the first flag word.
    int traced_ref(int delta, const char* line, const string& name, const char* label, int machineTrace = 0);

    // 1 when the record travels on the encode under way: the thread's
    // route filter decides, everything travels without one.
    virtual int enableRoute();

    // The record's own lock (a read/write lock). It is made the first time
    // it is asked for, since most records are never locked, without a lock
    // or a wait (a thread racing another for the first use gets the same
    // lock), and freed with the record.
    Semaphore& contextSemaphore();
    // Whether the record's lock has been made.
    bool hasContextSemaphore() const { return recordLock.load(std::memory_order_acquire) != nullptr; }

protected:
    // Counts without tracing; returns the new count (deletes at 0). The
    // count is atomic: a change takes no lock and never waits, so it may be
    // made under any lock, with or without the thread control.
    int change_ref(int delta);

public:
    std::atomic<int> referenceCount;
    // The named attributes, paired by index: made by the first addAttribute,
    // since almost no record has any (every step, job, task and limit is a
    // Context, so two empty vectors each would be kept for nothing).
    struct NamedAttributes {
        SimpleVector<string> attributeNames;
        SimpleVector<Element*> attributeValues;
        NamedAttributes() : attributeNames(0, 5), attributeValues(0, 5) {}
    };
    NamedAttributes* attributes = nullptr;   // owned

private:
    std::atomic<Semaphore*> recordLock{nullptr};   // contextSemaphore(), null until first use

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// Replaces the record a slot holds: a reference is taken on the new one
// (null allowed) before the old one's is given back, so the same record
// stays held. Fits any record counting references with get_ref/rel_ref.
template <class T>
void holdReference(T*& slot, T* value, const char* label)
{
    if (value != nullptr)
        value->get_ref(label);
    if (slot != nullptr)
        slot->rel_ref(label);
    slot = value;
}

typedef Context* (*ContextAllocator)();

// Registry of record allocators by sub-type. Daemons register their own
// subclasses so that decoded records are theirs.
class ContextFactory {
public:
    // Registers (or replaces) the allocator of a type; 1, or 0 for a null
    // allocator or a type out of range.
    int add_context_allocator(KW_Type type, ContextAllocator fn);
    ContextAllocator allocator(KW_Type type);
    Context* allocate(KW_Type type);
    enum { MAX_TYPE = 1024 };

private:
    ContextAllocator table[MAX_TYPE] = {};
};

// The process's context factory.
ContextFactory& context_factory();

// Base of configuration records.
class ConfigContext : public Context {
public:
    ConfigContext() {}
    int encode(KwStream&) override { return 0; }
    Element* fetch(KW_Specification) override { return nullptr; }
    Element* fetch(const char* n) override { return Context::fetch(n); }
    // Stores nothing; the value is still consumed.
    int insert(KW_Specification, Element* v) override { if (v) v->deallocate(); return 0; }
    int do_insert(KW_Specification, Element*) override { return 1; }
    void do_init() override {}
    int fetch_reference(NameRef*) override { return 0; }

    virtual int append(KW_Specification, Element*) { return 0; }
    virtual void init(const string& n) { name = n; }
    virtual int verify() { return 0; }
    // A class that has defaults overrides this; the base stops the process.
    virtual void init_default();
    virtual int default_is_initialized() { return 0; }
    virtual string getMyName() { return name; }
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element*) { return 0; }

    string name;
};

#endif
