// One visitor over a record's fields serves its four attribute operations:
// fetch (make an element of the field), insert (store an element into the
// field), encode (write the selected fields as (number, element) items)
// and decode (read the item of one number into the field). A record lists
// its fields once, in visit(FieldIO&):
//
//     io.item(JS_STEP_NUMBER, number);
//     io.item(JS_STEP_MESSAGES, messagesText, jobcodec::S_NO_STORE);
//     io.record(JS_STEP_VARS, stepVarsPtr, &StepVars::createNew);
//
// The selection bits say where a field does not travel: the route word of
// the stream picks the bits to leave out (selectionFor). Decoding bounds
// every count and checks the kind of every record before keeping it; a
// failure leaves the field as it was and fails the record.
#ifndef VORAX_FOUNDATION_OBJECTS_FIELD_IO_H
#define VORAX_FOUNDATION_OBJECTS_FIELD_IO_H

#include <cerrno>
#include <cstdlib>

#include "foundation/objects/context.h"
#include "foundation/objects/element.h"
#include "foundation/wire/vector.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/objects/field_io_fwd.h"

namespace jobcodec {

enum Selection : unsigned int {
    S_ALL = 0,
    S_NO_HISTORY = 0x1,   // not written to the job history file
    S_NO_STORE = 0x2,     // run-time only: not in the job queue file nor the history
    S_NO_CLIENT = 0x4,    // not sent to commands and API processes (query replies)
};

// Most records a list item may hold; a larger count fails the decode.
enum { MAX_CHILDREN = 1 << 16 };

// The selection bits that a route word leaves out.
inline unsigned int selectionFor(unsigned int word) {
    unsigned int receiver = (word >> 24) & 0xf;
    unsigned int out = 0;
    if (receiver == 7)
        out |= S_NO_HISTORY | S_NO_STORE;
    if (receiver == 6)
        out |= S_NO_STORE;
    if (receiver == 1 || receiver == 8)
        out |= S_NO_CLIENT;
    return out;
}

// Releases a record that nobody keeps (a fresh one is deleted, a held one
// keeps its holders); other elements are deallocated.
inline void drop(Element* e) {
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

class FieldIO {
public:
    enum Mode { FETCH, INSERT, ENCODE, DECODE };

    FieldIO(Mode m, int sp, Element* v, KwStream* st)
        : mode(m), spec(sp), value(v), s(st), exclude(st ? selectionFor(st->routeFlag()) : 0) {}

    Mode mode;
    int spec;          // FETCH, INSERT, DECODE: the number asked for
    Element* value;    // INSERT: the element to store (not consumed here)
    KwStream* s;       // ENCODE, DECODE
    unsigned int exclude;
    Element* out = nullptr;   // FETCH result
    int found = 0;            // the number named a field
    int rc = 1;               // 0 after a failure

    // 1 when the field takes part in this call.
    int wants(int sp, unsigned int sel) {
        if (!rc)
            return 0;
        if (mode == ENCODE)
            return (sel & exclude) == 0;
        if (sp != spec || found)
            return 0;
        found = 1;
        return 1;
    }

    // ---- plain values ----
    void item(int sp, int& v, unsigned int sel = S_ALL) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: out = Element::allocate_int(v); break;
        case INSERT: { int t; if (value && value->type() != KWT_STRING && value->to_int(t)) v = t; else rc = 0; } break;
        case ENCODE: writeItem(sp, Element::allocate_int(v)); break;
        case DECODE: { Element* e = readPlain(); int t; if (e && e->type() != KWT_STRING && e->to_int(t)) v = t; else rc = 0; drop(e); } break;
        }
    }
    void item(int sp, unsigned int& v, unsigned int sel = S_ALL) {
        int t = (int)v;
        item(sp, t, sel);
        if (mode == INSERT || mode == DECODE)
            v = (unsigned int)t;
    }
    void item(int sp, long long& v, unsigned int sel = S_ALL) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: out = Element::allocate_int64(v); break;
        case INSERT: { long long t; if (value && value->type() != KWT_STRING && value->to_int64(t)) v = t; else rc = 0; } break;
        case ENCODE: writeItem(sp, Element::allocate_int64(v)); break;
        case DECODE: { Element* e = readPlain(); long long t; if (e && e->type() != KWT_STRING && e->to_int64(t)) v = t; else rc = 0; drop(e); } break;
        }
    }
    void item(int sp, unsigned long long& v, unsigned int sel = S_ALL) {
        long long t = (long long)v;
        item(sp, t, sel);
        if (mode == INSERT || mode == DECODE)
            v = (unsigned long long)t;
    }
    void item(int sp, string& v, unsigned int sel = S_ALL) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: out = Element::allocate_string(v); break;
        case INSERT: if (value && value->type() == KWT_STRING) value->to_string(v); else rc = 0; break;
        case ENCODE: writeItem(sp, Element::allocate_string(v)); break;
        case DECODE: { Element* e = readPlain(); if (e && e->type() == KWT_STRING) e->to_string(v); else rc = 0; drop(e); } break;
        }
    }
    // A list of texts travels as a string array.
    void item(int sp, SimpleVector<string>& v, unsigned int sel = S_ALL) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: out = textArray(v); break;
        case INSERT: if (!takeTexts(value, v)) rc = 0; break;
        case ENCODE: writeItem(sp, textArray(v)); break;
        case DECODE: { Element* e = readPlain(); if (!takeTexts(e, v)) rc = 0; drop(e); } break;
        }
    }
    // A list of integers travels as an int array.
    void item(int sp, SimpleVector<int>& v, unsigned int sel = S_ALL) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: out = intArray(v); break;
        case INSERT: if (!takeInts(value, v)) rc = 0; break;
        case ENCODE: writeItem(sp, intArray(v)); break;
        case DECODE: { Element* e = readPlain(); if (!takeInts(e, v)) rc = 0; drop(e); } break;
        }
    }

    // A list of unsigned 64-bit values travels as a string array of
    // decimals; a text that is not a plain decimal fails the item.
    void item(int sp, SimpleVector<unsigned long long>& v, unsigned int sel = S_ALL) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: out = u64Array(v); break;
        case INSERT: if (!takeU64s(value, v)) rc = 0; break;
        case ENCODE: writeItem(sp, u64Array(v)); break;
        case DECODE: { Element* e = readPlain(); if (!takeU64s(e, v)) rc = 0; drop(e); } break;
        }
    }
    // Lists of texts, one per index (an empty slot is a null list): a
    // count, then one string array per list (an empty array for a null
    // one, which comes back as a null list). A received set replaces the old one whole; the holder owns
    // the lists.
    void textLists(int sp, SimpleVector<Vector<string>*>& v, unsigned int sel = S_ALL) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: out = Element::allocate_int(v.size()); break;
        case INSERT: found = 0; break;
        case ENCODE: {
            int n = sp;
            if (!s->route(n)) { rc = 0; break; }
            Element* c = Element::allocate_int(v.size());
            int ok = c->route(*s);
            c->deallocate();
            if (!ok) { rc = 0; break; }
            for (int i = 0; i < v.size() && rc; i++) {
                Element* a = Element::allocate_array(KWT_STRING, v[i]);
                ok = a && a->route(*s);
                if (a) a->deallocate();
                if (!ok) rc = 0;
            }
        } break;
        case DECODE: {
            int n = 0;
            if (!readCount(n)) { rc = 0; break; }
            SimpleVector<Vector<string>*> fresh(0, 5);
            for (int i = 0; i < n; i++) {
                Element* e = readPlain();
                SimpleVector<string> texts(0, 5);
                int ok = e && e->type() == KWT_ARRAY && takeTexts(e, texts);
                drop(e);
                if (!ok) { rc = 0; break; }
                if (texts.size() == 0) { fresh.insert(nullptr); continue; }
                Vector<string>* list = new Vector<string>(0, 5);
                for (int k = 0; k < texts.size(); k++) list->insert(texts[k]);
                fresh.insert(list);
            }
            if (!rc) {
                for (int i = 0; i < fresh.size(); i++) delete fresh[i];
                break;
            }
            for (int i = 0; i < v.size(); i++) delete v[i];
            v.clear();
            for (int i = 0; i < fresh.size(); i++) v.insert(fresh[i]);
        } break;
        }
    }

    // ---- records held by value: decoded in place ----
    template <class R>
    void record(int sp, R& r, unsigned int sel = S_ALL) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: case INSERT: found = 0; break;   // not an attribute value
        case ENCODE: { int n = sp; Element* const e = &r; if (!s->route(n) || !s->route(e)) rc = 0; } break;
        case DECODE: { Element* slot = &r; if (!Element::route_decode(*s, slot)) rc = 0; } break;
        }
    }

    // ---- an owned record pointer (null = none; the item is left out). The
    // holder keeps one reference on the record. ----
    template <class R>
    void record(int sp, R*& r, R* (*make)(), unsigned int sel = S_ALL) {
        if (mode == ENCODE && !r) return;
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: case INSERT: found = 0; break;
        case ENCODE: { int n = sp; Element* const e = r; if (!s->route(n) || !s->route(e)) rc = 0; } break;
        case DECODE: {
            if (r) {
                Element* slot = r;
                if (!Element::route_decode(*s, slot)) rc = 0;
                break;
            }
            R* fresh = readRecord<R>();
            if (!fresh) { rc = 0; break; }
            r = fresh;
            r->get_ref(nullptr);   // the holder's reference
            (void)make;
        } break;
        }
    }

    // ---- a list of owned records: count, then the records ----
    template <class R>
    void records(int sp, UiList<R>& list, unsigned int sel = S_ALL) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: out = Element::allocate_int(count(list)); break;
        case INSERT: found = 0; break;
        case ENCODE: {
            int n = sp;
            if (!s->route(n)) { rc = 0; break; }
            Element* c = Element::allocate_int(count(list));
            int ok = c->route(*s);
            c->deallocate();
            if (!ok) { rc = 0; break; }
            typename UiList<R>::cursor_t cur = nullptr;
            for (R* x = list.next(cur); x; x = list.next(cur)) {
                // Each record is routed under its own read lock hook (a
                // step's lock; nothing for most records).
                Element* const e = x;
                x->contextReadLock(s);
                int ok = s->route(e);
                x->contextUnLock(s);
                if (!ok) { rc = 0; break; }
            }
        } break;
        case DECODE: {
            int n = 0;
            if (!readCount(n)) { rc = 0; break; }
            UiList<R> fresh;
            for (int i = 0; i < n; i++) {
                R* x = readRecord<R>();
                if (!x) { rc = 0; break; }
                fresh.insert_last(x);
            }
            if (!rc) {
                while (R* x = fresh.delete_first()) drop(x);
                break;
            }
            // The received list replaces the old one; the holder keeps one
            // reference on each record of its list.
            while (R* x = list.delete_first()) x->rel_ref(nullptr);
            while (R* x = fresh.delete_first()) {
                x->get_ref(nullptr);
                list.insert_last(x);
            }
        } break;
        }
    }

    // The elements of a text array, or of one text.
    static int takeTexts(Element* e, SimpleVector<string>& v) {
        if (!e) return 0;
        if (e->type() == KWT_ARRAY) {
            ArrayElement* a = static_cast<ArrayElement*>(e);
            if (a->elementType() != KWT_STRING && a->count() > 0) return 0;
            v.clear();
            for (int i = 0; i < a->count(); i++) {
                string t;
                a->item(i)->to_string(t);
                v.insert(t);
            }
            return 1;
        }
        if (e->type() != KWT_STRING) return 0;
        string t;
        e->to_string(t);
        v.clear();
        v.insert(t);
        return 1;
    }
    static int takeInts(Element* e, SimpleVector<int>& v) {
        if (!e) return 0;
        if (e->type() == KWT_ARRAY) {
            ArrayElement* a = static_cast<ArrayElement*>(e);
            if (a->elementType() != KWT_INTEGER && a->count() > 0) return 0;
            v.clear();
            for (int i = 0; i < a->count(); i++) {
                int t = 0;
                a->item(i)->to_int(t);
                v.insert(t);
            }
            return 1;
        }
        int t;
        if (e->type() == KWT_STRING || !e->to_int(t)) return 0;
        v.clear();
        v.insert(t);
        return 1;
    }
    static Element* u64Array(SimpleVector<unsigned long long>& v) {
        Vector<string> copy;
        for (int i = 0; i < v.size(); i++) {
            string t;
            t.sprintf("%llu", v[i]);
            copy.insert(t);
        }
        return Element::allocate_array(KWT_STRING, &copy);
    }
    static int takeU64s(Element* e, SimpleVector<unsigned long long>& v) {
        SimpleVector<string> texts(0, 5);
        if (!takeTexts(e, texts)) return 0;
        SimpleVector<unsigned long long> fresh(0, 5);
        for (int i = 0; i < texts.size(); i++) {
            const char* p = texts[i].chars();
            if (!p || *p < '0' || *p > '9') return 0;
            char* end = nullptr;
            errno = 0;
            unsigned long long x = strtoull(p, &end, 10);
            if (!end || *end || errno == ERANGE) return 0;
            fresh.insert(x);
        }
        v.clear();
        for (int i = 0; i < fresh.size(); i++) v.insert(fresh[i]);
        return 1;
    }
    static Element* textArray(SimpleVector<string>& v) {
        Vector<string> copy;
        for (int i = 0; i < v.size(); i++) copy.insert(v[i]);
        return Element::allocate_array(KWT_STRING, &copy);
    }
    static Element* intArray(SimpleVector<int>& v) {
        Vector<int> copy;
        for (int i = 0; i < v.size(); i++) copy.insert(v[i]);
        return Element::allocate_array(KWT_INTEGER, &copy);
    }
    template <class R>
    static int count(UiList<R>& list) {
        int n = 0;
        typename UiList<R>::cursor_t cur = nullptr;
        while (list.next(cur)) n++;
        return n;
    }

private:
    void writeItem(int sp, Element* e) {
        int n = sp;
        if (!e || !s->route(n) || !e->route(*s)) rc = 0;
        if (e) e->deallocate();
    }
    // The next element, which must not be a record.
    Element* readPlain() {
        Element* e = nullptr;
        if (!Element::route_decode(*s, e)) return nullptr;
        if (e && e->type() == KWT_CONTEXT) {
            drop(e);
            return nullptr;
        }
        return e;
    }
    int readCount(int& n) {
        Element* e = readPlain();
        int ok = e && e->type() == KWT_INTEGER && e->to_int(n) && n >= 0 && n <= MAX_CHILDREN;
        drop(e);
        return ok;
    }
    // The next record, which must be an R (created through the factories,
    // so it is the daemon's own subclass); null otherwise, nothing kept.
    template <class R>
    R* readRecord() {
        Element* e = nullptr;
        if (!Element::route_decode(*s, e) || !e) return nullptr;
        R* r = e->type() == KWT_CONTEXT ? dynamic_cast<R*>(e) : nullptr;
        if (!r) drop(e);
        return r;
    }
};

}  // namespace jobcodec

// Defines them (in the record's .cpp). Numbers the record does not know:
// fetch logs as Context does, insert refuses, decode reads and skips the
// element.
#define JOBCODEC_DEFINE(Cls)                                                        \
    Element* Cls::fetch(KW_Specification spec) {                                    \
        jobcodec::FieldIO io(jobcodec::FieldIO::FETCH, spec, nullptr, nullptr);     \
        visit(io);                                                                  \
        if (io.found) return io.out;                                                \
        return Context::fetch(spec);                                                \
    }                                                                               \
    int Cls::do_insert(KW_Specification spec, Element* value) {                     \
        jobcodec::FieldIO io(jobcodec::FieldIO::INSERT, spec, value, nullptr);      \
        visit(io);                                                                  \
        return io.found && io.rc;                                                   \
    }                                                                               \
    int Cls::insert(KW_Specification spec, Element* value) {                        \
        int rc = do_insert(spec, value);                                            \
        jobcodec::drop(value);                                                      \
        return rc;                                                                  \
    }                                                                               \
    int Cls::encode(KwStream& s) {                                                  \
        jobcodec::FieldIO io(jobcodec::FieldIO::ENCODE, 0, nullptr, &s);            \
        visit(io);                                                                  \
        return io.rc;                                                               \
    }                                                                               \
    int Cls::decode(KW_Specification spec, KwStream& s) {                           \
        jobcodec::FieldIO io(jobcodec::FieldIO::DECODE, spec, nullptr, &s);         \
        visit(io);                                                                  \
        if (io.found) return io.rc;                                                 \
        return Context::decode(spec, s);                                            \
    }

#endif
