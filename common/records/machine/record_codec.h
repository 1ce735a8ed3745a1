// Small helpers shared by the stream forms of the machine, adapter,
// cluster, resource and partition records: (number, element) items, list
// values, and record sequences with a bounded count.
#ifndef VORAX_RECORDS_MACHINE_RECORD_CODEC_H
#define VORAX_RECORDS_MACHINE_RECORD_CODEC_H

#include "foundation/objects/context.h"
#include "foundation/objects/element.h"
#include "foundation/wire/vector.h"
#include "foundation/wire/kw_stream.h"

namespace reccodec {

// The values of a list element (an array, or a single value).
inline void texts(Element* e, SimpleVector<string>& out) {
    if (!e) return;
    if (ArrayElement* a = dynamic_cast<ArrayElement*>(e)) {
        for (int i = 0; i < a->count(); ++i) {
            string t;
            if (a->item(i)) out.insert(a->item(i)->to_string(t));
        }
        return;
    }
    string t;
    e->to_string(t);
    out.insert(t);
}

inline void ints(Element* e, SimpleVector<int>& out) {
    if (!e) return;
    if (ArrayElement* a = dynamic_cast<ArrayElement*>(e)) {
        for (int i = 0; i < a->count(); ++i) {
            int v;
            if (a->item(i) && a->item(i)->to_int(v)) out.insert(v);
        }
        return;
    }
    int v;
    if (e->to_int(v)) out.insert(v);
}

inline int setText(Element* e, string& out) {
    if (e->type() != KWT_STRING) return 0;
    e->to_string(out);
    return 1;
}
inline int setInt(Element* e, int& out) { return e->to_int(out); }
inline int setInt64(Element* e, long long& out) { return e->to_int64(out); }
inline int setUInt64(Element* e, unsigned long long& out) {
    long long v;
    if (!e->to_int64(v)) return 0;
    out = static_cast<unsigned long long>(v);
    return 1;
}
inline int setFloat(Element* e, double& out) { return e->to_float(out); }
template <class V>
inline int setTexts(Element* e, V& out) {
    out.clear();
    texts(e, out);
    return 1;
}
template <class V>
inline int setInts(Element* e, V& out) {
    out.clear();
    ints(e, out);
    return 1;
}

inline Element* u64(unsigned long long v) { return Element::allocate_int64(static_cast<long long>(v)); }

// Releases an element that a decode will not keep: records through their
// reference count, other elements through deallocate.
inline void drop(Element* e) {
    if (!e) return;
    if (Context* c = dynamic_cast<Context*>(e)) {
        c->get_ref(nullptr);
        c->rel_ref(nullptr);
    } else {
        e->deallocate();
    }
}

// Reads the element of one item and hands it to the record's insert; an
// element the record does not take is dropped (numbers unknown to this
// program are skipped). 0 only when the stream fails.
inline int decodeItem(Context& rec, KW_Specification spec, KwStream& s) {
    Element* e = nullptr;
    if (!s.route(e)) {
        drop(e);
        return 0;
    }
    if (!e) return 0;
    if (dynamic_cast<Context*>(e)) {
        drop(e);   // no plain item of these records is a record
        return 1;
    }
    rec.insert(spec, e);
    return 1;
}

// A count item: an integer element from 0 to max.
inline int decodeCount(KwStream& s, int max, int& n) {
    Element* e = nullptr;
    if (!s.route(e) || !e) {
        drop(e);
        return 0;
    }
    int ok = e->type() == KWT_INTEGER && e->to_int(n);
    drop(e);
    return ok && n >= 0 && n <= max;
}

// The next record, which must be a C; null (nothing kept) otherwise.
template <class C>
inline C* decodeRecord(KwStream& s) {
    Element* e = nullptr;
    if (!s.route(e) || !e) {
        drop(e);
        return nullptr;
    }
    C* c = dynamic_cast<C*>(e);
    if (!c) drop(e);
    return c;
}

// Writes one record element.
inline int encodeRecord(KwStream& s, Element* rec) {
    Element* const e = rec;
    return s.route(e);
}

}  // namespace reccodec

#endif
