// Context members that need no stream: reference counts and their trace
// lines, named attributes, the record factory, the record lock, and the
// configuration base's out-of-line member. The routed forms live in
// element_route.cpp.
#include "foundation/objects/context.h"

#include <cstdlib>
#include <strings.h>

#include "foundation/concurrency/first_use.h"
#include "foundation/log/kw_debug.h"

// ---------------------------------------------------------------------
// Context

Context::Context() : referenceCount(0) {}

Context::~Context() {
    if (attributes) {
        SimpleVector<Element*>& values = attributes->attributeValues;
        for (int i = 0; i < values.size(); i++)
            if (values[i])
                values[i]->deallocate();
        delete attributes;
    }
    delete recordLock.load(std::memory_order_acquire);
}

Semaphore& Context::contextSemaphore() {
    return first_use(recordLock, [] { return new Semaphore(1, 0, Semaphore::SEM_DEFAULT); });
}

int Context::change_ref(int delta) {
    // Only the change that brings the count to 0 sees 0: that one deletes.
    int n = referenceCount.fetch_add(delta, std::memory_order_acq_rel) + delta;
    if (n < 0)
        abort();   // more references given back than taken
    if (n == 0 && delta < 0)
        delete this;
    return n;
}

int Context::get_ref(const char*) { return change_ref(1); }

int Context::rel_ref(const char*) { return change_ref(-1); }

int Context::traced_ref(int delta, const char* line, const string& name, const char* label, int machineTrace)
{
    // The name is copied only for a trace line: the record may be gone
    // after the change.
    const bool traced = dprintf_flag_is_set(0, D_REFCOUNT_HI) != 0;
    string traceName;
    if (traced)
        traceName = name;
    int n = change_ref(delta);
    if (!traced)
        return n;
    if (machineTrace) {
        if (dprintf_flag_is_set(D_MACHINE, 0))
            dprintfx(D_ALWAYS, 0, line, traceName.chars(), n, label ? label : "NULL");
    } else {
        dprintfx(0, D_REFCOUNT_HI, line, traceName.chars(), n, label ? label : "NULL");
    }
    return n;
}

int Context::insert(KW_Specification item, Element* value) {
    int rc = Context::do_insert(item, value);
    if (value)
        value->deallocate();
    return rc;
}

int Context::addAttribute(const char* name, Element* value) {
    if (!name || !value) {
        if (value)
            value->deallocate();
        return 0;
    }
    if (!attributes)
        attributes = new NamedAttributes();
    SimpleVector<string>& names = attributes->attributeNames;
    SimpleVector<Element*>& values = attributes->attributeValues;
    for (int i = 0; i < names.size(); i++) {
        if (strcasecmp(names[i].chars(), name) == 0) {
            if (values[i] && values[i] != value)
                values[i]->deallocate();
            values[i] = value;
            return 1;
        }
    }
    int n = names.size();
    names[n] = string(name);
    values[n] = value;
    return 1;
}

Element* Context::fetch(const char* name) {
    if (!name || !attributes)
        return nullptr;
    const SimpleVector<string>& names = attributes->attributeNames;
    SimpleVector<Element*>& values = attributes->attributeValues;
    for (int i = 0; i < names.size(); i++)
        if (strcasecmp(names[i].chars(), name) == 0)
            return values[i] ? values[i]->copy() : nullptr;
    return nullptr;
}

// ---------------------------------------------------------------------
// Record factory

int ContextFactory::add_context_allocator(KW_Type type, ContextAllocator fn) {
    if (!fn || (int)type < 0 || (int)type >= MAX_TYPE)
        return 0;
    table[type] = fn;
    return 1;
}

ContextAllocator ContextFactory::allocator(KW_Type type) {
    if ((int)type < 0 || (int)type >= MAX_TYPE)
        return nullptr;
    return table[type];
}

Context* ContextFactory::allocate(KW_Type type) {
    ContextAllocator fn = allocator(type);
    return fn ? fn() : nullptr;
}

ContextFactory& context_factory() {
    static ContextFactory factory;
    return factory;
}

Context* Context::allocate_context(KW_Type type) { return context_factory().allocate(type); }

// ---------------------------------------------------------------------
// Configuration bases

void ConfigContext::init_default() {
    // A class without defaults of its own must not be asked for them.
    abort();
}

// ---------------------------------------------------------------------
// Attribute lookup and store of a plain Context: it has no numbered
// attributes of its own.

Element* Context::fetch(KW_Specification item) {
    dprintfx(0x20082, 0, KW_MSG_UNKNOWN_ITEM, 31, 3,
             dprintf_command(), "virtual Element* Context::fetch(KW_Specification)", specification_name(item),
             (long)item);
    return nullptr;
}

int Context::do_insert(KW_Specification, Element*) { return 0; }

namespace {
thread_local RouteFilter* threadRouteFilter = nullptr;
}  // namespace

RouteFilter* RouteFilter::current() { return threadRouteFilter; }

RouteFilter::Scope::Scope(RouteFilter* f) : previous(threadRouteFilter) { threadRouteFilter = f; }

RouteFilter::Scope::~Scope() { threadRouteFilter = previous; }

int Context::enableRoute()
{
    RouteFilter* f = threadRouteFilter;
    return f ? f->enableRoute(this) : 1;
}
