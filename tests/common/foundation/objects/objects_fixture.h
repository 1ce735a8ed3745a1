// Shared pieces of the object-model tests: memory-stream helpers and
// small test records (the log capture comes from log_capture.h).
#ifndef VORAX_TESTS_COMMON_FOUNDATION_OBJECTS_OBJECTS_FIXTURE_H
#define VORAX_TESTS_COMMON_FOUNDATION_OBJECTS_OBJECTS_FIXTURE_H

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/objects/attributed_list.h"
#include "foundation/objects/context_list.h"
#include "log_capture.h"
#include "foundation/wire/kw_stream.h"

// The given numbers as bare XDR ints (network order, 4 bytes each).
inline std::vector<unsigned char> ints(std::initializer_list<int> vs) {
    std::vector<unsigned char> out;
    for (int v : vs) {
        uint32_t n = htonl((uint32_t)v);
        unsigned char* p = (unsigned char*)&n;
        out.insert(out.end(), p, p + 4);
    }
    return out;
}

// An encoding memory stream and the decoding stream over what it wrote.
struct MemoryBuffer {
    datum d{nullptr, 0};
    ~MemoryBuffer() { free(d.dptr); }
};

// Test attribute numbers and the test record type.
const KW_Specification REC_NAME = (KW_Specification)9001;
const KW_Specification REC_VALUE = (KW_Specification)9002;
const KW_Type REC_TYPE = (KW_Type)901;
const KW_Type REGREC_TYPE = (KW_Type)902;
const KW_Type ATTR_TYPE = (KW_Type)903;

// A record with a name (its key) and a value.
class Rec : public Context {
public:
    Rec() { live()++; }
    Rec(const char* n, int v) : name(n), value(v) { live()++; }
    ~Rec() override { live()--; }
    static int& live() {
        static int n = 0;
        return n;
    }
    static Context* make() { return new Rec(); }

    KW_Type sub_type() const override { return REC_TYPE; }
    int encode(KwStream& s) override { return route_variable(s, REC_NAME) && route_variable(s, REC_VALUE); }
    Element* fetch(KW_Specification item) override {
        if (item == REC_NAME)
            return Element::allocate_string(name);
        if (item == REC_VALUE)
            return Element::allocate_int(value);
        return Context::fetch(item);
    }
    int insert(KW_Specification item, Element* e) override {
        int rc = do_insert(item, e);
        e->deallocate();
        return rc;
    }
    int do_insert(KW_Specification item, Element* e) override {
        if (item == REC_NAME)
            e->to_string(name);
        else if (item == REC_VALUE)
            e->to_int(value);
        else
            return 0;
        return 1;
    }
    int routeFastPath(KwStream& s) override { return s.route(name) && s.route(value); }
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element* k) {
        string t;
        return k && k->type() == KWT_STRING && k->to_string(t) == name;
    }
    virtual int enableRoute() { return routed; }

    string name;
    int value = 0;
    int routed = 1;
};

// A record kept in a process registry, found by key.
class RegRec : public Rec {
public:
    RegRec() {}
    RegRec(const char* n, int v) : Rec(n, v) {}
    KW_Type sub_type() const override { return REGREC_TYPE; }
    static Context* make() { return new RegRec(); }
    static std::map<std::string, RegRec*>& registry() {
        static std::map<std::string, RegRec*> r;
        return r;
    }
    // Found with a reference for the caller.
    static RegRec* locate(Element& key) {
        string t;
        key.to_string(t);
        auto it = registry().find(t.chars());
        if (it == registry().end())
            return nullptr;
        it->second->get_ref("RegRec::locate");
        return it->second;
    }
};

// A record made from its key when not located.
class MadeRec : public Rec {
public:
    MadeRec() {}
    KW_Type sub_type() const override { return (KW_Type)904; }
    static MadeRec* allocate(Element& key) {
        MadeRec* m = new MadeRec();
        key.to_string(m->name);
        return m;
    }
};

// Attribute records of the attributed-list tests.
class Attr : public Context {
public:
    Attr() { live()++; }
    ~Attr() override { live()--; }
    static int& live() {
        static int n = 0;
        return n;
    }
    KW_Type sub_type() const override { return ATTR_TYPE; }
    int encode(KwStream& s) override { return route_variable(s, REC_VALUE); }
    Element* fetch(KW_Specification item) override {
        return item == REC_VALUE ? Element::allocate_int(value) : Context::fetch(item);
    }
    int insert(KW_Specification item, Element* e) override {
        if (item == REC_VALUE)
            e->to_int(value);
        e->deallocate();
        return 1;
    }
    int routeFastPath(KwStream& s) override { return s.route(value); }
    int value = 0;
};

inline void registerTestTypes() {
    context_factory().add_context_allocator(REC_TYPE, &Rec::make);
    context_factory().add_context_allocator(REGREC_TYPE, &RegRec::make);
    context_factory().add_context_allocator(ATTR_TYPE, []() -> Context* { return new Attr(); });
}

#endif
