// One visitor over a record's fields serves its four attribute operations:
// fetch (make an element of the field), insert (store an element into the
// field), encode (write the selected fields as (number, element) items)
// and decode (read the item of one number into the field), and a fifth,
// print (one log line per named field). A record lists its fields once, in
// visit(FieldIO&):
//
//     io.item(JS_STEP_NUMBER, number);
//     io.item(JS_STEP_SCHEDULE_RESULT_TEXT, scheduleResultText, jobcodec::S_NO_STORE);
//     io.record(JS_STEP_VARS, stepVarsPtr, &StepVars::createNew);
//     io.item(JS_MKRES_START, "start_time", start_time);   // printed too
//
// The selection bits say where a field does not travel: the route word of
// the stream picks the bits to leave out (selectionFor). Decoding bounds
// every count and checks the kind of every record before keeping it; a
// failure leaves the field as it was and fails the record.
//
// A tolerant record (the machine side: JOBCODEC_DEFINE_TOLERANT) keeps the
// older rules of those records: a decoded item whose element does not fit
// its field, or is a record where a plain value belongs, is skipped rather
// than failing the record; a list field takes the values of any array (or
// one value) as texts or integers; fetch of a number it does not know
// answers null without a log line.
//
// A field whose value goes through the record's own code (a lock, a
// setter, a check) is visited through a copy: item() answers 1 when it
// stored into the copy (insert or decode), reads(number) says when the
// copy must hold the current value first, and refuse() turns down a
// stored value the record will not take.
#ifndef VORAX_FOUNDATION_OBJECTS_FIELD_IO_H
#define VORAX_FOUNDATION_OBJECTS_FIELD_IO_H

#include <cerrno>
#include <cstdlib>

#include "foundation/objects/context.h"
#include "foundation/objects/element.h"
#include "foundation/wire/vector.h"
#include "foundation/containers/rare_text.h"
#include "foundation/containers/rare_texts.h"
#include "foundation/containers/shared_text.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/objects/kw_specification.h"
#include "foundation/objects/record_slot.h"
#include "foundation/log/kw_debug.h"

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

// The values of a list element as texts (an array's items, or the one
// value); values of any kind are taken.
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

// The values of a list element as integers; values without an integer
// form are left out.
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

class FieldIO {
public:
    enum Mode { FETCH, INSERT, ENCODE, DECODE, PRINT };
    // PRINT: called once per named field with the print label, the
    // field's name and its value as text.
    typedef void (*Printer)(const char* label, const char* name, const string& value);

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
    int tolerant = 0;         // the older rules of the machine-side records
    Printer printer = nullptr;    // PRINT
    const char* label = nullptr;  // PRINT

    // 1 when the field takes part in this call.
    int wants(int sp, unsigned int sel) {
        if (!rc || mode == PRINT)
            return 0;
        if (mode == ENCODE)
            return (sel & exclude) == 0;
        if (sp != spec || found)
            return 0;
        found = 1;
        return 1;
    }

    // 1 when this call reads the field of that number (encode, or the
    // fetch of it): a field visited through a copy fills the copy first.
    int reads(int sp) const { return rc && (mode == ENCODE || (mode == FETCH && sp == spec && !found)); }

    // The value item() just stored into a copy is turned down: an insert
    // fails; a decode fails the record unless the record is tolerant.
    void refuse() {
        if (mode == INSERT || (mode == DECODE && !tolerant))
            rc = 0;
    }

    // ---- plain values; each answers 1 when it stored a value ----
    int item(int sp, int& v, unsigned int sel = S_ALL) {
        return number(sp, v, sel, [&] { return Element::allocate_int(v); },
                      [](Element* e, int& t) { return e->to_int(t); });
    }
    int item(int sp, unsigned int& v, unsigned int sel = S_ALL) {
        int t = (int)v;
        int got = item(sp, t, sel);
        if (got) v = (unsigned int)t;
        return got;
    }
    int item(int sp, long long& v, unsigned int sel = S_ALL) {
        return number(sp, v, sel, [&] { return Element::allocate_int64(v); },
                      [](Element* e, long long& t) { return e->to_int64(t); });
    }
    int item(int sp, unsigned long long& v, unsigned int sel = S_ALL) {
        long long t = (long long)v;
        int got = item(sp, t, sel);
        if (got) v = (unsigned long long)t;
        return got;
    }
    int item(int sp, double& v, unsigned int sel = S_ALL) {
        return number(sp, v, sel, [&] { return Element::allocate_float(v); },
                      [](Element* e, double& t) { return e->to_float(t); });
    }
    int item(int sp, string& v, unsigned int sel = S_ALL) {
        if (!wanted(sp, sel, [&] { return Element::allocate_string(v); })) return 0;
        Element* e = taking();
        int ok = e && e->type() == KWT_STRING;
        if (ok) e->to_string(v);
        return taken(e, ok);
    }
    // A text held only while set, or shared, travels as the string it
    // reads as.
    int item(int sp, RareText& v, unsigned int sel = S_ALL) { return heldText(sp, v, sel); }
    int item(int sp, SharedText& v, unsigned int sel = S_ALL) { return heldText(sp, v, sel); }
    template <class Text>
    int heldText(int sp, Text& v, unsigned int sel) {
        if (!wanted(sp, sel, [&] { return Element::allocate_string(v.get()); })) return 0;
        Element* e = taking();
        int ok = e && e->type() == KWT_STRING;
        if (ok) {
            string t;
            e->to_string(t);
            v = t;
        }
        return taken(e, ok);
    }
    // A list of texts travels as a string array.
    int item(int sp, SimpleVector<string>& v, unsigned int sel = S_ALL) {
        if (!wanted(sp, sel, [&] { return textArray(v); })) return 0;
        Element* e = taking();
        return taken(e, tolerant ? anyTexts(e, v) : takeTexts(e, v));
    }
    // A list of texts held only while set travels as the same string
    // array; a decoded empty array leaves it unset.
    int item(int sp, RareTexts& v, unsigned int sel = S_ALL) {
        if (!wanted(sp, sel, [&] { return textArray(v.get()); })) return 0;
        Element* e = taking();
        SimpleVector<string> fresh(0, 5);
        int ok = tolerant ? anyTexts(e, fresh) : takeTexts(e, fresh);
        if (ok) v.take(fresh);
        return taken(e, ok);
    }
    // A list of integers travels as an int array.
    int item(int sp, SimpleVector<int>& v, unsigned int sel = S_ALL) {
        if (!wanted(sp, sel, [&] { return intArray(v); })) return 0;
        Element* e = taking();
        return taken(e, tolerant ? anyInts(e, v) : takeInts(e, v));
    }

    // A list of unsigned 64-bit values travels as a string array of
    // decimals; a text that is not a plain decimal fails the item.
    int item(int sp, SimpleVector<unsigned long long>& v, unsigned int sel = S_ALL) {
        if (!wanted(sp, sel, [&] { return u64Array(v); })) return 0;
        Element* e = taking();
        return taken(e, takeU64s(e, v, tolerant));
    }

    // ---- a named field: printed in PRINT mode, otherwise as above ----
    template <class T>
    int item(int sp, const char* name, T& v, unsigned int sel = S_ALL) {
        if (mode == PRINT) {
            string t;
            if (printer) printer(label, name, printText(t, v));
            return 0;
        }
        return item(sp, v, sel);
    }
    // Lists of texts, one per index (an empty slot is a null list): a
    // count, then one string array per list (an empty array for a null
    // one, which comes back as a null list). A received set replaces the old one whole; the holder owns
    // the lists.
    void textLists(int sp, SimpleVector<Vector<string>*>& v, unsigned int sel = S_ALL) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: out = Element::allocate_int(v.size()); break;
        case INSERT: case PRINT: found = 0; break;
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
        case FETCH: case INSERT: case PRINT: found = 0; break;   // not an attribute value
        case ENCODE: { int n = sp; Element* const e = &r; if (!s->route(n) || !s->route(e)) rc = 0; } break;
        case DECODE: { Element* slot = &r; if (!Element::route_decode(*s, slot)) rc = 0; } break;
        }
    }

    // ---- a record held in a slot: written as the empty record while the
    // slot has none; decoded into the slot's own record when it has one,
    // else into a fresh record that the slot keeps only when it holds more
    // than a fresh one (so a received record that sets nothing makes
    // nothing). init(record) prepares a fresh record as the slot's make()
    // would. ----
    template <class R, class D>
    void record(int sp, RecordSlot<R, D>& slot, unsigned int sel = S_ALL) {
        record(sp, slot, sel, [](R&) {});
    }
    template <class R, class D, class Init>
    void record(int sp, RecordSlot<R, D>& slot, unsigned int sel, Init init) {
        slotRecord<R, D>(sp, slot, sel, init);
    }
    // A slot of a slot table: as a slot of its own.
    template <class R, class D, class B>
    void record(int sp, TableSlot<R, D, B>& slot, unsigned int sel = S_ALL) {
        slotRecord<R, D>(sp, slot, sel, [](R&) {});
    }
    template <class R, class D, class Slot, class Init>
    void slotRecord(int sp, Slot& slot, unsigned int sel, Init init) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: case INSERT: case PRINT: found = 0; break;   // not an attribute value
        case ENCODE: {
            // The empty record is only read here, as every encode reads.
            int n = sp;
            Element* const e = const_cast<R*>(&slot.get());
            if (!s->route(n) || !s->route(e)) rc = 0;
        } break;
        case DECODE: {
            if (slot.isSet()) {
                Element* held = &slot.make();
                if (!Element::route_decode(*s, held)) rc = 0;
                break;
            }
            R* fresh = D::fresh();
            init(*fresh);
            fresh->get_ref(nullptr);
            Element* into = fresh;
            if (!Element::route_decode(*s, into))
                rc = 0;
            else if (!D::isEmpty(*fresh) && slot.adopt(fresh))
                fresh = nullptr;   // the slot's now, with our reference
            if (fresh) fresh->rel_ref(nullptr);
        } break;
        }
    }

    // ---- an owned record pointer (null = none; the item is left out). The
    // holder keeps one reference on the record. ----
    template <class R>
    void record(int sp, R*& r, R* (*make)(), unsigned int sel = S_ALL) {
        if (mode == ENCODE && !r) return;
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: case INSERT: case PRINT: found = 0; break;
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
    // A received count above max fails the decode.
    template <class R>
    void records(int sp, UiList<R>& list, unsigned int sel = S_ALL, int max = MAX_CHILDREN) {
        if (!wants(sp, sel)) return;
        switch (mode) {
        case FETCH: out = Element::allocate_int(count(list)); break;
        case INSERT: case PRINT: found = 0; break;
        case ENCODE: {
            // A record that declines to travel on this stream (its
            // enableRoute answers 0) is neither counted nor sent.
            writeItem(sp, Element::allocate_int(countRouted(list)));
            if (!rc) break;
            typename UiList<R>::cursor_t cur = nullptr;
            for (R* x = list.next(cur); x; x = list.next(cur)) {
                if (!routes(x)) continue;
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
            if (!readCount(n, max)) { rc = 0; break; }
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
            v.reserveExactly(a->count());   // decoded whole: no growth slots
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
        v.reserveExactly(1);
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
    // The tolerant forms: any array (or one value), always taken.
    static int anyTexts(Element* e, SimpleVector<string>& v) {
        if (!e) return 0;
        v.clear();
        texts(e, v);
        return 1;
    }
    static int anyInts(Element* e, SimpleVector<int>& v) {
        if (!e) return 0;
        v.clear();
        ints(e, v);
        return 1;
    }
    static int takeU64s(Element* e, SimpleVector<unsigned long long>& v, int anyKind = 0) {
        SimpleVector<string> words(0, 5);
        if (!(anyKind ? anyTexts(e, words) : takeTexts(e, words))) return 0;
        SimpleVector<unsigned long long> fresh(0, 5);
        for (int i = 0; i < words.size(); i++) {
            const char* p = words[i].chars();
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
    static Element* textArray(const SimpleVector<string>& v) {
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
    // A record's own enableRoute, where its class has one; 1 otherwise.
    template <class R>
    static auto routesImpl(R* x, int) -> decltype(x->enableRoute(), int()) { return x->enableRoute() ? 1 : 0; }
    template <class R>
    static int routesImpl(R*, long) { return 1; }
    template <class R>
    static int routes(R* x) { return routesImpl(x, 0); }
    template <class R>
    static int countRouted(UiList<R>& list) {
        int n = 0;
        typename UiList<R>::cursor_t cur = nullptr;
        for (R* x = list.next(cur); x; x = list.next(cur))
            if (routes(x)) n++;
        return n;
    }

    // Writes one (number, element) item and releases the element.
    void writeItem(int sp, Element* e) {
        int n = sp;
        if (Element::trace_sdo && e)
            dprintfx(D_XDR, 0, "SDO encode var: %s(%d)\n", specification_name((KW_Specification)sp), n);
        if (!e || !s->route(n) || !e->route(*s)) rc = 0;
        if (e) e->deallocate();
    }
    // Writes one element without a number and releases it.
    void writeValue(Element* e) {
        if (!e || !e->route(*s)) rc = 0;
        if (e) e->deallocate();
    }
    // The next element, which must not be a record; null otherwise.
    Element* readPlain() {
        Element* e = nullptr;
        if (!Element::route_decode(*s, e)) return nullptr;
        if (e && e->type() == KWT_CONTEXT) {
            drop(e);
            return nullptr;
        }
        return e;
    }
    // A count element from 0 to max.
    int readCount(int& n, int max = MAX_CHILDREN) {
        Element* e = readPlain();
        int ok = e && e->type() == KWT_INTEGER && e->to_int(n) && n >= 0 && n <= max;
        drop(e);
        return ok;
    }

private:
    // FETCH and ENCODE of a plain field done here (make gives its
    // element); 1 when the call is an INSERT or DECODE of the field.
    template <class Make>
    int wanted(int sp, unsigned int sel, Make make) {
        if (!wants(sp, sel)) return 0;
        if (mode == FETCH) { out = make(); return 0; }
        if (mode == ENCODE) { writeItem(sp, make()); return 0; }
        return 1;
    }
    // A number field: any element but a text with a value of the kind.
    template <class T, class Make, class Take>
    int number(int sp, T& v, unsigned int sel, Make make, Take take) {
        if (!wanted(sp, sel, make)) return 0;
        Element* e = taking();
        T t = 0;
        int ok = e && e->type() != KWT_STRING && take(e, t);
        if (ok) v = t;
        return taken(e, ok);
    }
    // INSERT: the value handed in. DECODE: the next element, which must
    // not be a record (a tolerant record skips one). Null when there is
    // nothing to store; rc is 0 where that fails the call.
    Element* taking() {
        if (mode == INSERT) {
            if (!value) rc = 0;
            return value;
        }
        if (!tolerant) {
            Element* e = readPlain();
            if (!e) rc = 0;
            return e;
        }
        Element* e = nullptr;
        if (!Element::route_decode(*s, e) || !e) {
            drop(e);
            rc = 0;
            return nullptr;
        }
        if (e->type() == KWT_CONTEXT) {
            drop(e);
            return nullptr;
        }
        return e;
    }
    // After a value was offered: a decoded element is released; a value
    // not taken fails an insert, and a decode unless tolerant. 1 when the
    // value was stored.
    int taken(Element* e, int ok) {
        if (mode == DECODE) drop(e);
        if (!ok && e) refuse();
        return ok;
    }
    static string& printText(string& t, int v) { t.sprintf("%d", v); return t; }
    static string& printText(string& t, long long v) { t.sprintf("%lld", v); return t; }
    static string& printText(string& t, const string& v) { t = v; return t; }
    static string& printText(string& t, const SimpleVector<string>& v) {
        t = "";
        for (int i = 0; i < v.size(); i++) {
            if (i) t += " ";
            t += v[i];
        }
        return t;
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

// Reads and drops the element of an item no field takes; 0 when the
// stream fails or holds no element.
inline int skipItem(KwStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) {
        drop(e);
        return 0;
    }
    drop(e);
    return 1;
}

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

// The tolerant form, for the machine-side records (see above); insert
// stays the record's own (insert_own).
#define JOBCODEC_DEFINE_TOLERANT(Cls)                                               \
    Element* Cls::fetch(KW_Specification spec) {                                    \
        jobcodec::FieldIO io(jobcodec::FieldIO::FETCH, spec, nullptr, nullptr);     \
        io.tolerant = 1;                                                            \
        visit(io);                                                                  \
        return io.found ? io.out : nullptr;                                         \
    }                                                                               \
    int Cls::do_insert(KW_Specification spec, Element* value) {                     \
        jobcodec::FieldIO io(jobcodec::FieldIO::INSERT, spec, value, nullptr);      \
        io.tolerant = 1;                                                            \
        visit(io);                                                                  \
        return io.found && io.rc;                                                   \
    }                                                                               \
    int Cls::encode(KwStream& s) {                                                  \
        jobcodec::FieldIO io(jobcodec::FieldIO::ENCODE, 0, nullptr, &s);            \
        io.tolerant = 1;                                                            \
        visit(io);                                                                  \
        return io.rc;                                                               \
    }                                                                               \
    int Cls::decode(KW_Specification spec, KwStream& s) {                           \
        jobcodec::FieldIO io(jobcodec::FieldIO::DECODE, spec, nullptr, &s);         \
        io.tolerant = 1;                                                            \
        visit(io);                                                                  \
        if (io.found) return io.rc;                                                 \
        return jobcodec::skipItem(s);                                               \
    }

#endif
