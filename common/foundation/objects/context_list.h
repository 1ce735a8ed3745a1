// ContextList<Object>: the object model's list of records, itself a
// routable Context. Object derives from Context and declares, directly
// after Context's slots, key() (a new element the caller releases),
// matches(Element*) and enableRoute().
//
// Registries: an element type with a static Object* Object::locate(Element&
// key) (returning the object with a reference for the caller) is looked up
// by key when a received element has no match and locateElements is set;
// one with a static Object* Object::allocate(Element& key) (returning a new
// object without a reference) creates unmatched elements from their keys
// when locateElements is 0 (regular form only).
//
// Disposal: an element the list removes is deleted only when nobody else
// can hold it. With ownsElements set and references counted, the list
// gives back its reference (the last one deletes the element); without
// counting, an owned element is deleted only while its count is 0. A
// located (registry) element is therefore never deleted by a list.
#ifndef VORAX_FOUNDATION_OBJECTS_CONTEXT_LIST_H
#define VORAX_FOUNDATION_OBJECTS_CONTEXT_LIST_H

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "foundation/objects/context.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/list_stream.h"
#include "foundation/containers/ui_list.h"

// Keeps an ordered list of records that can be sent and received on a stream in two forms: a
// tagged one ended by a marker and a compact one led by a count. Both write the list's flags
// first, then the update mode, then key and element pairs. On reading, each key is compared with
// the held elements, then offered to the type's registry, and only then is a new object made. The
// mode steers this: 0 replaces the contents, 1 merges, 2 updates held elements and discards the
// rest. Elements enter through insert_last() and leave through clearList() or destroy(), which
// keep hooks and reference counts paired.
#define ENDOFCONTEXTLIST ".end of context list."

namespace kwlist {
template <class T, class = void>
struct HasLocate : std::false_type {};
// Chosen only when T::locate(Element&) is a valid, accessible call. A function with another
// signature still compiles but counts as absent, so the registry is then silently not used.
template <class T>
struct HasLocate<T, std::void_t<decltype(T::locate(std::declval<Element&>()))>> : std::true_type {};
template <class T, class = void>
struct HasAllocate : std::false_type {};
template <class T>
struct HasAllocate<T, std::void_t<decltype(T::allocate(std::declval<Element&>()))>> : std::true_type {};

// A record type whose unshared members of an attributed list are made as
// the stream names their kind (a subclass too), not by key: it declares a
// static constexpr bool decodeOwnKind = true.
template <class T, class = void>
struct DecodesOwnKind : std::false_type {};
// Takes the declared value, not just its presence: a type with decodeOwnKind = false behaves like
// one without the member.
template <class T>
struct DecodesOwnKind<T, std::void_t<decltype(T::decodeOwnKind)>> : std::integral_constant<bool, T::decodeOwnKind> {};

template <class T>
T* locateByKey(Element& key) {
    // The branch must be if constexpr: with a plain if, types that have no locate() would fail to
    // compile.
    if constexpr (HasLocate<T>::value)
        return T::locate(key);
    else
        return (void)key, nullptr;
}
template <class T>
T* allocateByKey(Element& key) {
    if constexpr (HasAllocate<T>::value)
        return T::allocate(key);
    else
        return (void)key, nullptr;
}
}  // namespace kwlist

template <class Object>
class ContextList : public Context {
public:
    typedef typename UiList<Object>::cursor_t cursor_t;

    ContextList() : ownsElements(0), locateElements(0), countsReferences(true) {}
    // By the time this runs, a subclass part is already gone, so clearList() reaches this class's
    // empty actionOnDelete(). A subclass that needs its hook for the remaining elements has to
    // empty the list in its own destructor.
    ~ContextList() override { clearList(); }

    int route(KwStream& s) override {
        if (!kwlist::decoding(s))
            return Context::route(s);
        // The update mode is kept on the stream, not in the list. The value found on entry is put
        // back after success and failure alike, so a list nested inside an element does not leave
        // its mode behind for the enclosing one.
        int saved = kwlist::updateMode(s);
        int rc = Context::route(s);
        kwlist::updateMode(s) = saved;
        return rc;
    }
    int encode(KwStream& s) override;
    int decode(KW_Specification item, KwStream& s) override;
    Element* fetch(KW_Specification item) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(KW_Specification item, Element* value) override;
    int routeFastPath(KwStream& s) override {
        if (kwlist::encoding(s))
            return encodeFastPath(s);
        if (kwlist::decoding(s))
            return decodeFastPath(s);
        return 0;
    }

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}
    int encodeFastPath(KwStream& s);
    int decodeFastPath(KwStream& s);

    // The hook runs once the element is linked but before the list takes its reference.
    void insert_last(Object* e, cursor_t& cur) {
        list.insert_last(e, cur);
        actionOnInsert(e);
        if (countsReferences)
            e->get_ref(__PRETTY_FUNCTION__);
    }
    // Each element is unlinked before its hook runs and disposed of after it, so actionOnDelete()
    // gets a live object that is no longer in the list.
    void clearList() {
        Object* e;
        while ((e = list.delete_first()) != nullptr) {
            actionOnDelete(e);
            disposeElement(e, __PRETTY_FUNCTION__);
        }
    }
    // Differs from clearList() when counting is off: elements are then only unlinked and stay
    // alive, even if ownsElements is set. The caller's cursor is reset along with the list.
    void destroy(cursor_t& cur) {
        Object* e;
        while ((e = list.delete_first()) != nullptr) {
            actionOnDelete(e);
            if (countsReferences)
                e->rel_ref(__PRETTY_FUNCTION__);
        }
        list.destroy(cur);
    }

    int ownsElements;
    int locateElements;
    // Set this before the first insertion. Changing it while elements are held would unbalance
    // get_ref() in insert_last() against rel_ref() on removal.
    bool countsReferences;
    UiList<Object> list;

private:
    // With counting on, ownsElements plays no part here: the reference is given back either way.
    // The flag matters only for uncounted elements.
    void disposeElement(Object* e, const char* label) {
        if (countsReferences)
            e->rel_ref(label);
        else if (ownsElements && e->display_ref() == 0)
            delete e;
    }
    // Searches from the front and returns the first match, so of two elements with equal keys only
    // the earlier is updated. Merging 1000 received keys into 1000 held elements can take
    // 1,000,000 matches() calls.
    Object* findMatch(Element* key) {
        cursor_t cur = nullptr;
        Object* e;
        while ((e = list.next(cur)) != nullptr)
            if (e->matches(key))
                return e;
        return nullptr;
    }
    // Registry step for an unmatched key; the object found is appended.
    Object* locateOrAllocate(Element* key, int mode, int regularForm) {
        // Mode 2 adds nothing to the list, so neither registry is asked.
        if (mode == 2)
            return nullptr;
        cursor_t cur = nullptr;
        if (locateElements) {
            Object* o = kwlist::locateByKey<Object>(*key);
            if (o) {
                // insert_last() comes before rel_ref() so that the list's own reference is in
                // place when the one from locate() is dropped. With counting on, an object
                // returned at count 2 goes to 3 and back to 2.
                insert_last(o, cur);
                o->rel_ref(__PRETTY_FUNCTION__);
            }
            // A failed lookup ends here with null; allocate() is not tried as a second choice
            // while locateElements is set.
            return o;
        }
        if (regularForm) {
            Object* o = kwlist::allocateByKey<Object>(*key);
            if (o)
                insert_last(o, cur);
            return o;
        }
        return nullptr;
    }
    // An override of 2 sends the list's own flag through route_variable(). Otherwise the override
    // replaces the flag: 0 is written as 0, and other values as 1.
    int writeFlag(KwStream& s, KW_Specification item, int override_, const char* where) {
        if (override_ == 2) {
            int ok = route_variable(s, item);
            kwlist::logRouted(ok, item, where);
            return ok;
        }
        int n = item;
        return kwlist::routeInt(s, n) && kwlist::writeIntElement(s, override_ ? 1 : 0);
    }
    int readElements(KwStream& s);
};

template <class Object>
Element* ContextList<Object>::fetch(KW_Specification item) {
    switch (item) {
    case KWS_CONTEXT_LIST_OWNS: return Element::allocate_int(ownsElements);
    case KWS_CONTEXT_LIST_LOCATE: return Element::allocate_int(locateElements);
    default:
        dprintfx(0x81, 0, "%s: 2539-591 %s (%d) not recognized by fetch()\n", 32, 8, dprintf_command(),
                 specification_name(item), (int)item);
        return nullptr;
    }
}

template <class Object>
int ContextList<Object>::insert(KW_Specification item, Element* value) {
    switch (item) {
    case KWS_CONTEXT_LIST_ELEMENTS:
        // Reaching this case is a programming error: decode() hands the element sequence to
        // readElements(), so it does not arrive as a single value.
        abort();   // the element sequence is read by the stream reader only
    case KWS_CONTEXT_LIST_OWNS:
        if (value)
            value->to_int(ownsElements);
        break;
    case KWS_CONTEXT_LIST_LOCATE:
        if (value)
            value->to_int(locateElements);
        break;
    default:
        fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(item), (int)item,
                __PRETTY_FUNCTION__);
        dprintfx(0x81, 0, "%s: 2539-592 %s (%d) not recognized by insert()\n", 32, 9, dprintf_command(),
                 specification_name(item), (int)item);
        break;
    }
    // The value is consumed in every case that returns, also for an unknown number, which is
    // logged but still answered with 1. A null value leaves the flags as they were.
    if (value)
        value->deallocate();
    return 1;
}

template <class Object>
int ContextList<Object>::encode(KwStream& s) {
    const char* where = __PRETTY_FUNCTION__;
    int savedLocate = kwlist::locateOverride(s);
    // Lists nested in the elements see 2 and so write their own locate flag, while this list uses
    // the saved override. The old value is restored at the single exit, so do not return early in
    // between.
    kwlist::locateOverride(s) = 2;
    int ok = 1;
    if (!kwlist::peerIsOld(s))
        ok = writeFlag(s, KWS_CONTEXT_LIST_LOCATE, savedLocate, where);
    if (ok)
        ok = writeFlag(s, KWS_CONTEXT_LIST_OWNS, kwlist::ownsOverride(s), where);
    // The mode has to go out before the elements: a receiver clears its list on reading mode 0,
    // which would otherwise throw away what it had just read.
    if (ok) {
        int n = KWS_CONTEXT_LIST_UPDATE_MODE;
        ok = kwlist::routeInt(s, n) && kwlist::writeIntElement(s, kwlist::updateMode(s));
    }
    if (ok) {
        int n = KWS_CONTEXT_LIST_ELEMENTS;
        ok = kwlist::routeInt(s, n);
    }
    cursor_t cur = nullptr;
    Object* e;
    while (ok && (e = list.next(cur)) != nullptr) {
        if (!e->enableRoute())
            continue;
        Element* key = e->key();
        // An element without a key stops the encoding with 0, because the reader expects strict
        // pairs of key and element.
        ok = key && key->route(s);
        if (key)
            key->deallocate();
        if (!ok)
            break;
        // The read lock covers only the routing of this element and is released before the result
        // is looked at, so a failed write does not leave it held.
        e->contextReadLock(&s);
        ok = e->route(s);
        e->contextUnLock(&s);
    }
    // The marker stands where the next key would be, so no element may have a key that reads as
    // this text.
    if (ok)
        ok = kwlist::writeStringElement(s, ENDOFCONTEXTLIST);
    kwlist::locateOverride(s) = savedLocate;
    return ok;
}

template <class Object>
int ContextList<Object>::decode(KW_Specification item, KwStream& s) {
    if (item == KWS_CONTEXT_LIST_UPDATE_MODE) {
        int mode = 0;
        if (!kwlist::readUpdateMode(s, mode))
            return 0;
        // Clearing happens at once, before any element arrives, which is why readElements() need
        // not search for matches in mode 0.
        if (mode == 0)
            clearList();
        return 1;
    }
    if (item == KWS_CONTEXT_LIST_ELEMENTS)
        return readElements(s);
    return Context::decode(item, s);
}

// Reads key and element in turn until the end marker. A failure returns 0 without undoing
// anything: elements already appended or updated stay in the list.
template <class Object>
int ContextList<Object>::readElements(KwStream& s) {
    int mode = kwlist::updateMode(s);
    Element* key = nullptr;
    if (!kwlist::readElement(s, key))
        return 0;
    for (int count = 0; key; count++) {
        if (kwlist::isEndMarker(key, ENDOFCONTEXTLIST)) {
            kwlist::dispose(key);
            return 1;
        }
        Object* match = nullptr;
        // Tested after the end marker, so a list of exactly MAX_LIST_COUNT elements is accepted
        // and one more is refused.
        if (count >= kwlist::MAX_LIST_COUNT) {
            kwlist::dispose(key);
            return 0;
        }
        if (mode == 1 || mode == 2)
            match = findMatch(key);
        // An object supplied here is already in the list when readInto() fills it, unlike a
        // freshly read one, which is inserted only once it is complete.
        if (!match)
            match = locateOrAllocate(key, mode, 1);
        int ok;
        if (match) {
            ok = kwlist::readInto(s, match);
        } else {
            Element* fresh = nullptr;
            ok = kwlist::readElement(s, fresh);
            Object* obj = ok ? dynamic_cast<Object*>(fresh) : nullptr;
            if (ok && !obj) {
                // Not a record of this list's type.
                kwlist::dispose(fresh);
                ok = 0;
            } else if (ok && mode == 2) {
                // The unmatched element had to be read in full to bring the stream to the next
                // key; only then can it be discarded.
                kwlist::dispose(obj);
            } else if (ok) {
                cursor_t cur = nullptr;
                insert_last(obj, cur);
            }
        }
        kwlist::dispose(key);
        key = nullptr;
        if (!ok)
            return 0;
        if (!kwlist::readElement(s, key))
            return 0;
    }
    return 1;
}

template <class Object>
int ContextList<Object>::encodeFastPath(KwStream& s) {
    int savedLocate = kwlist::locateOverride(s);
    kwlist::locateOverride(s) = 2;
    int ok = 1;
    if (!kwlist::peerIsOld(s)) {
        int v = savedLocate == 0 ? 0 : savedLocate == 2 ? locateElements : 1;
        ok = kwlist::routeInt(s, v);
    }
    if (ok) {
        int ov = kwlist::ownsOverride(s);
        int v = ov == 2 ? ownsElements : ov ? 1 : 0;
        ok = kwlist::routeInt(s, v);
    }
    if (ok)
        ok = kwlist::routeInt(s, kwlist::updateMode(s));
    // The compact form needs its count up front, so the routable elements are gathered first: 5
    // elements with 2 disabled give a count of 3. This helper list bypasses the hooks and
    // reference counts. Asking enableRoute() just once per element keeps the count and the
    // elements written in agreement.
    UiList<Object> routed;
    cursor_t cur = nullptr, rcur = nullptr;
    Object* e;
    while ((e = list.next(cur)) != nullptr)
        if (e->enableRoute())
            routed.insert_last(e, rcur);
    if (ok) {
        int n = routed.count;
        ok = kwlist::routeInt(s, n);
    }
    rcur = nullptr;
    while (ok && (e = routed.next(rcur)) != nullptr) {
        ok = kwlist::writeKeyAndType(s, e->key(), e->sub_type());
        if (ok) {
            e->contextReadLock(&s);
            ok = e->routeFastPath(s);
            e->contextUnLock(&s);
        }
    }
    routed.destroy();
    kwlist::locateOverride(s) = savedLocate;
    return ok;
}

template <class Object>
int ContextList<Object>::decodeFastPath(KwStream& s) {
    // The order of reads mirrors encodeFastPath(): locate flag (not for an old peer), owns flag,
    // mode, count. Changing one side alone would shift every later value. Failing on either flag
    // leaves the stream's mode at 1.
    if (!kwlist::peerIsOld(s) && !kwlist::routeInt(s, locateElements)) {
        kwlist::updateMode(s) = 1;
        return 0;
    }
    if (!kwlist::routeInt(s, ownsElements)) {
        kwlist::updateMode(s) = 1;
        return 0;
    }
    int mode = 1, count = 0;
    if (!kwlist::readFastModeAndCount(s, mode, count, [this] { clearList(); }))
        return 0;
    int ok = 1;
    for (int i = 0; ok && i < count; i++) {
        Element* key = nullptr;
        int t = 0;
        ok = kwlist::readKeyAndType(s, key, t);
        if (!ok)
            break;
        Object* match = nullptr;
        if (mode == 1 || mode == 2)
            match = findMatch(key);
        if (!match)
            match = locateOrAllocate(key, mode, 0);
        if (match) {
            // Decode into a held element only when the stream names its kind.
            ok = (int)match->sub_type() == t && match->routeFastPath(s);
        } else {
            // No key-based allocation takes place in this form; the type number from the stream
            // selects the class. A negative number, or a class that is not an Object, ends the
            // decoding with 0.
            Context* c = (t >= 0) ? Context::allocate_context((KW_Type)t) : nullptr;
            Object* obj = dynamic_cast<Object*>(c);
            if (!obj) {
                kwlist::dispose(c);
                ok = 0;
            } else {
                // The object is decoded even in mode 2, to consume its bytes, and joins the list
                // only if that succeeded and the mode allows additions.
                ok = obj->routeFastPath(s);
                if (!ok || mode == 2) {
                    kwlist::dispose(obj);
                } else {
                    cursor_t cur = nullptr;
                    insert_last(obj, cur);
                }
            }
        }
        kwlist::dispose(key);
    }
    return ok;
}

#endif
