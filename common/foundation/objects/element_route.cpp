// Stream forms of elements and records.
//
//   integer  : 29, XDR int
//   int64    : 180, XDR hyper
//   float    : 181, XDR double
//   string   : 55, XDR string (bounded by the stream)
//   array    : 182, element type (29 or 55), count, the bare values
//   record   : 17, sub_type(), (number, element) pairs, 4001
//
// route_decode reads the tag to learn what to create; the element's own
// route() then finds the tag already read (a per-thread hand-over) and
// goes on with the payload. An element routed on its own reads its tag
// itself, so route() is symmetric for callers that hold the object.
#include <rpc/xdr.h>

#include "foundation/objects/context.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/list_stream.h"
#include "foundation/wire/kw_stream.h"

namespace {
struct PendingTag {
    KwStream* stream = nullptr;
    int type = 0;
    int subType = 0;
};
thread_local PendingTag pending;
thread_local int nesting = 0;

// Items of one record; a record with more is refused.
const int MAX_RECORD_ITEMS = 1 << 20;

// A record somebody holds is theirs; an unheld new one is ours.
using kwlist::dispose;

Element* create(int type, int subType) {
    switch (type) {
    case KWT_INTEGER: return new IntElement();
    case KWT_INT64: return new Int64Element();
    case KWT_FLOAT: return new FloatElement();
    case KWT_STRING: return new StringElement();
    case KWT_ARRAY: return new ArrayElement(KWT_INTEGER);
    case KWT_CONTEXT: return Context::allocate_context((KW_Type)subType);
    default: return nullptr;
    }
}
}  // namespace

int Element::route_tag(KwStream& s, KW_Type type, int subType) {
    if (s.encoding()) {
        int t = type;
        if (!s.route(t))
            return 0;
        if (type == KWT_CONTEXT) {
            int st = subType;
            if (!s.route(st))
                return 0;
        }
        return 1;
    }
    if (!s.decoding())
        return 1;
    int t = 0, st = 0;
    if (pending.stream == &s) {
        t = pending.type;
        st = pending.subType;
        pending.stream = nullptr;
    } else {
        if (!s.route(t))
            return 0;
        if (t == KWT_CONTEXT && !s.route(st))
            return 0;
    }
    if (t != (int)type || (t == KWT_CONTEXT && st != subType)) {
        dprintfx(D_XDR, 0, "Element::route_tag: element %s(%d/%d) where %s(%d/%d) was expected\n",
                 type_to_string(t), t, st, type_to_string(type), (int)type, subType);
        return 0;
    }
    return 1;
}

int Element::route_decode(KwStream& s, Element*& slot) {
    if (s.encoding())
        return slot ? slot->route(s) : 0;
    if (!s.decoding())
        return 1;
    if (nesting >= MAX_NESTING) {
        dprintfx(D_XDR, 0, "Element::route_decode: elements nested deeper than %d\n", (int)MAX_NESTING);
        return 0;
    }
    int t = 0, st = 0;
    if (!s.route(t))
        return 0;
    if (t == KWT_CONTEXT && !s.route(st))
        return 0;

    Element* target = slot;
    int created = 0;
    if (target) {
        // Decode into the given element only when the stream names its kind.
        if ((int)target->type() != t || (t == KWT_CONTEXT && (int)target->sub_type() != st)) {
            dprintfx(D_XDR, 0, "Element::route_decode: stream holds %s(%d/%d), element is %s(%d/%d)\n",
                     type_to_string(t), t, st, type_to_string(target->type()), (int)target->type(),
                     (int)target->sub_type());
            return 0;
        }
    } else {
        target = create(t, st);
        if (!target) {
            dprintfx(D_XDR, 0, "Element::route_decode: no element of type %s(%d/%d)\n", type_to_string(t), t,
                     st);
            return 0;
        }
        created = 1;
    }

    pending.stream = &s;
    pending.type = t;
    pending.subType = st;
    nesting++;
    int ok = target->route(s);
    nesting--;
    pending.stream = nullptr;

    if (!ok) {
        if (created)
            dispose(target);
        return 0;
    }
    slot = target;
    return 1;
}

int IntElement::route(KwStream& s) {
    if (!route_tag(s, KWT_INTEGER, 0))
        return 0;
    return s.route(value);
}

int Int64Element::route(KwStream& s) {
    if (!route_tag(s, KWT_INT64, 0))
        return 0;
    return s.route(value);
}

int FloatElement::route(KwStream& s) {
    if (!route_tag(s, KWT_FLOAT, 0))
        return 0;
    return xdr_double(s.xdr(), &value) ? 1 : 0;
}

int StringElement::route(KwStream& s) {
    if (!route_tag(s, KWT_STRING, 0))
        return 0;
    return s.route(value);
}

int ArrayElement::route(KwStream& s) {
    if (!route_tag(s, KWT_ARRAY, 0))
        return 0;
    if (s.encoding()) {
        int et = elemType, n = itemCount;
        if (!s.route(et) || !s.route(n))
            return 0;
        for (int i = 0; i < itemCount; i++) {
            if (elemType == KWT_INTEGER) {
                int v = static_cast<IntElement*>(items[i])->value;
                if (!s.route(v))
                    return 0;
            } else if (!s.route(static_cast<StringElement*>(items[i])->value)) {
                return 0;
            }
        }
        return 1;
    }
    if (!s.decoding())
        return 1;
    int et = 0, n = 0;
    if (!s.route(et) || (et != KWT_INTEGER && et != KWT_STRING))
        return 0;
    if (!s.route(n) || n < 0 || n > MAX_ARRAY_COUNT)
        return 0;
    clear();
    elemType = (KW_Type)et;
    // Items are added as they arrive, so memory follows the bytes read.
    for (int i = 0; i < n; i++) {
        if (et == KWT_INTEGER) {
            int v = 0;
            if (!s.route(v))
                return 0;
            append(new IntElement(v));
        } else {
            StringElement* e = new StringElement();
            if (!s.route(e->value)) {
                delete e;
                return 0;
            }
            append(e);
        }
    }
    return 1;
}

// ---------------------------------------------------------------------
// Records

int Context::route(KwStream& s) {
    if (!route_tag(s, KWT_CONTEXT, sub_type()))
        return 0;
    return routeItems(s);
}

int Context::routeItems(KwStream& s) {
    if (s.encoding()) {
        if (!encode(s))
            return 0;
        int end = KWS_END_OF_PAIRS;
        return s.route(end);
    }
    if (!s.decoding())
        return 1;
    for (int items = 0;; items++) {
        int item = 0;
        if (!s.route(item))
            return 0;
        if (item == KWS_END_OF_PAIRS)
            break;
        if (items >= MAX_RECORD_ITEMS)
            return 0;
        if (!decode((KW_Specification)item, s))
            return 0;
    }
    return verify_content();
}

int Context::encode(KwStream&) { return 1; }

int Context::decode(KW_Specification item, KwStream& s) {
    Element* e = nullptr;
    if (!route_decode(s, e))
        return 0;
    if (!e)
        return 1;
    if (e->type() == KWT_CONTEXT) {
        // A record value is kept only by a holder that takes a reference.
        Context* c = static_cast<Context*>(e);
        c->get_ref(nullptr);
        insert(item, e);
        c->rel_ref(nullptr);
    } else {
        insert(item, e);
    }
    // An attribute this record does not know is skipped: its element has
    // been read whole.
    return 1;
}

int Context::route_variable(KwStream& s, KW_Specification item) {
    Element* e = fetch(item);
    if (!e) {
        dprintfx(0x20082, 0,
                 KW_MSG_NULL_ITEM, 31, 4,
                 dprintf_command(), type_name(), specification_name(item), (long)item);
        return 0;
    }
    int n = item;
    if (Element::trace_sdo && s.encoding())
        dprintfx(D_XDR, 0, "SDO encode var: %s(%d)\n", specification_name(item), n);
    int ok = s.route(n) && e->route(s);
    e->deallocate();
    return ok;
}

// ---------------------------------------------------------------------
// Element routing entry points of the stream

int KwStream::route(Element*& e) {
    if (encoding())
        return e ? e->route(*this) : 0;
    if (decoding())
        return Element::route_decode(*this, e);
    return 1;
}

int KwStream::route(Element* const& e) {
    if (!e)
        return 0;
    if (encoding())
        return e->route(*this);
    if (decoding()) {
        Element* slot = e;
        return Element::route_decode(*this, slot);
    }
    return 1;
}
