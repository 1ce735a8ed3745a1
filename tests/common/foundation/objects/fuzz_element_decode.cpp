// Fuzz target of the element decoder: arbitrary bytes are decoded through
// a memory stream with route_decode, and whatever comes back is freed.
// A small record type with a nested context list, a fast-form list and an
// attributed list is registered so that record framing and both list
// readers are reached too. The first byte chooses the peer version (old
// or ours), the stream's update mode, and a prefix put before the other
// bytes: none, a record header, or a record header and a list item.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/objects/attributed_list.h"
#include "foundation/objects/context_list.h"
#include "foundation/wire/kw_stream.h"

// The decoder's own sources are compiled into the target as well, so that
// they carry the fuzzer's coverage instrumentation (the library is built
// without it); the target's definitions take the place of the library's.
#include "foundation/objects/element_route.cpp"
#include "foundation/objects/list_stream.cpp"

// Those sources' tables of virtual operations now exist twice (here and in
// the library) by design; only that check is turned off.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }

namespace {

const KW_Type FUZZ_REC = (KW_Type)901;
const KW_Type FUZZ_ATTR = (KW_Type)903;

class FuzzAttr : public Context {
public:
    KW_Type sub_type() const override { return FUZZ_ATTR; }
    int insert(KW_Specification, Element* e) override {
        if (e)
            e->to_int(value);
        if (e)
            e->deallocate();
        return 1;
    }
    int routeFastPath(KwStream& s) override { return s.route(value); }
    int value = 0;
};

class FuzzRec : public Context {
public:
    FuzzRec() { list.ownsElements = 1; }
    KW_Type sub_type() const override { return FUZZ_REC; }
    int decode(KW_Specification item, KwStream& s) override {
        switch ((int)item) {
        case 9101: {
            Element* slot = &list;
            return Element::route_decode(s, slot);
        }
        case 9102: return list.routeFastPath(s);
        case 9103: {
            Element* slot = &pairs;
            return Element::route_decode(s, slot);
        }
        case 9104: return pairs.routeFastPath(s);
        default: return Context::decode(item, s);
        }
    }
    int insert(KW_Specification item, Element* e) override {
        if (e) {
            if ((int)item == 9001)
                e->to_string(name);
            else
                e->to_int(value);
            e->deallocate();
        }
        return 1;
    }
    int routeFastPath(KwStream& s) override { return s.route(name) && s.route(value); }
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element* k) {
        string t;
        return k && k->type() == KWT_STRING && k->to_string(t) == name;
    }
    int enableRoute() override { return 1; }
    static FuzzRec* allocate(Element& key) {
        FuzzRec* r = new FuzzRec();
        key.to_string(r->name);
        return r;
    }

    string name;
    int value = 0;
    ContextList<FuzzRec> list;
    AttributedList<FuzzRec, FuzzAttr> pairs;
};

void release(Element* e) {
    if (!e)
        return;
    if (e->type() == KWT_CONTEXT) {
        Context* c = static_cast<Context*>(e);
        c->get_ref(nullptr);
        c->rel_ref(nullptr);
        return;
    }
    e->deallocate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int registered = [] {
        context_factory().add_context_allocator(FUZZ_REC, []() -> Context* { return new FuzzRec(); });
        context_factory().add_context_allocator(FUZZ_ATTR, []() -> Context* { return new FuzzAttr(); });
        return 1;
    }();
    (void)registered;
    if (size < 1 || size > (1 << 20))
        return 0;
    static const uint8_t prefixes[4][16] = {
        {},
        {0, 0, 0, 17, 0, 0, 3, 133},                               // record 901
        {0, 0, 0, 17, 0, 0, 3, 133, 0, 0, 35, 141, 0, 0, 0, 17},   // item 9101: a list
        {0, 0, 0, 17, 0, 0, 3, 133, 0, 0, 35, 143, 0, 0, 0, 17},   // item 9103: pairs
    };
    static const size_t prefixLength[4] = {0, 8, 16, 16};
    int which = (data[0] >> 3) & 3;
    std::vector<uint8_t> bytes(prefixes[which], prefixes[which] + prefixLength[which]);
    if (which >= 2) {
        bytes.push_back(0);   // the list's sub-type, 17
        bytes.push_back(0);
        bytes.push_back(0);
        bytes.push_back(17);
    }
    bytes.insert(bytes.end(), data + 1, data + size);
    datum d{(char*)bytes.data(), (int)bytes.size()};
    KwStream s(&d, XDR_DECODE);
    s.setPeerVersion((data[0] & 1) ? 99 : KW_PROTOCOL_VERSION);
    s.listUpdateMode = (data[0] >> 1) & 3;
    Element* e = nullptr;
    if (Element::route_decode(s, e))
        release(e);
    return 0;
}
