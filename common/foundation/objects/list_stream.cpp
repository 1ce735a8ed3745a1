// Stream helpers of the list templates.
#include "foundation/objects/list_stream.h"

#include <mutex>
#include <set>
#include <string>

#include "foundation/objects/context.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

namespace kwlist {

int encoding(KwStream& s) { return s.encoding(); }
int decoding(KwStream& s) { return s.decoding(); }

int peerIsOld(KwStream& s) {
    int v = s.peerVersion();
    return v > 0 && v < 100;
}

int& updateMode(KwStream& s) { return s.listUpdateMode; }
int& locateOverride(KwStream& s) { return s.locateOverride; }
int& ownsOverride(KwStream& s) { return s.ownsOverride; }
int& sharedObjects(KwStream& s) { return s.sharedObjects; }

int routeInt(KwStream& s, int& v) { return s.route(v); }

int writeIntElement(KwStream& s, int v) {
    IntElement e(v);
    return e.route(s);
}

int writeStringElement(KwStream& s, const char* text) {
    StringElement e{string(text)};
    return e.route(s);
}

int readElement(KwStream& s, Element*& e) {
    e = nullptr;
    return Element::route_decode(s, e);
}

int readInto(KwStream& s, Element* e) {
    Element* slot = e;
    return e ? Element::route_decode(s, slot) : 0;
}

void dispose(Element* e) {
    if (!e)
        return;
    if (e->type() == KWT_CONTEXT) {
        Context* c = static_cast<Context*>(e);
        if (c->display_ref() == 0)
            delete c;
        return;
    }
    e->deallocate();
}

int isEndMarker(Element* e, const char* text) {
    if (!e || e->type() != KWT_STRING)
        return 0;
    string t;
    e->to_string(t);
    return strcmpx(t.chars(), text) == 0;
}

int readUpdateMode(KwStream& s, int& mode) {
    Element* e = nullptr;
    if (!readElement(s, e))
        return 0;
    mode = 0;
    int isInt = e && e->type() != KWT_CONTEXT && e->to_int(mode);
    dispose(e);
    if (!isInt)
        return 0;
    updateMode(s) = mode;
    return 1;
}

int writeKeyAndType(KwStream& s, Element* key, int type) {
    int ok = key && key->route(s);
    if (key)
        key->deallocate();
    if (ok)
        ok = routeInt(s, type);
    return ok;
}

int readKeyAndType(KwStream& s, Element*& key, int& type) {
    key = nullptr;
    type = 0;
    if (readElement(s, key) && routeInt(s, type))
        return 1;
    dispose(key);
    key = nullptr;
    return 0;
}

int readListCount(KwStream& s, int& count) {
    count = 0;
    return routeInt(s, count) && count <= MAX_LIST_COUNT;
}

const char* label(const char* pretty, const char* head) {
    static std::mutex m;
    static std::set<std::string> kept;
    std::string text = pretty ? pretty : "";
    size_t with = text.find(" [with ");
    if (head)
        text = std::string(head) + (with == std::string::npos ? "" : text.substr(with));
    with = text.find(" [with ");
    for (size_t at = with; with != std::string::npos && (at = text.find("; ", at)) != std::string::npos;)
        text.replace(at, 2, ", ");
    std::lock_guard<std::mutex> g(m);
    return kept.insert(text).first->c_str();
}

void logRouted(int ok, KW_Specification item, const char* where) {
    if (ok)
        dprintfx(D_XDR, 0, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(item),
                 (long)item, where);
    else
        dprintfx(0x83, 0, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", 31, 2, dprintf_command(),
                 specification_name(item), (long)item, where);
}

}  // namespace kwlist
