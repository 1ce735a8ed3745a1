// AttributedList<Object, Attribute>: a routable Context pairing objects
// with per-pairing attribute records. An association holds one reference
// on its object and one on its attribute; the list never deletes either
// itself, the last release does.
//
// Objects are found for received keys through a static Object::locate(
// Element&) (sharedObjects 1; the result carries a reference for the
// caller) or made through a static Object::allocate(Element&)
// (sharedObjects 0; no reference). A type without the hook fails such a
// decode. Attribute must be default-constructible.
//
// Set<T>: a cursor list used as a set of pointers. RoutableContainerBase:
// a standard container that can route itself; the base refuses.
#ifndef VORAX_FOUNDATION_OBJECTS_ATTRIBUTED_LIST_H
#define VORAX_FOUNDATION_OBJECTS_ATTRIBUTED_LIST_H

#include <vector>

#include "foundation/objects/context_list.h"
#include "foundation/objects/record_slot.h"

#define ENDOFATTRIBUTEDLIST ".end of attributed list."

template <class Object, class Attribute>
class AttributedList : public Context {
public:
    class AttributedAssociation {
    public:
        AttributedAssociation(Object& o, Attribute* a) : object(&o), attribute(a) {
            static const char* const l = kwlist::label(
                __PRETTY_FUNCTION__, "AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object&)");
            attribute->get_ref(l);
            object->get_ref(l);
        }
        ~AttributedAssociation() {
            static const char* const l = kwlist::label(__PRETTY_FUNCTION__);
            attribute->rel_ref(l);
            object->rel_ref(l);
        }
        Object* object;
        Attribute* attribute;

    private:
        AttributedAssociation(const AttributedAssociation&) = delete;
        AttributedAssociation& operator=(const AttributedAssociation&) = delete;
    };
    typedef UiLink<AttributedAssociation>* cursor_t;

    AttributedList() : sharedObjects(0) {}
    ~AttributedList() override { clearList(); }

    int route(KwStream& s) override {
        if (!kwlist::decoding(s))
            return Context::route(s);
        int saved = kwlist::updateMode(s);
        int rc = Context::route(s);
        kwlist::updateMode(s) = saved;
        return rc;
    }
    int encode(KwStream& s) override;
    int decode(KW_Specification item, KwStream& s) override;
    Element* fetch(KW_Specification item) override {
        if (item == KWS_ATTRIBUTED_LIST_SHARED_OBJECTS)
            return Element::allocate_int(sharedObjects);
        static const char* const l = kwlist::label(__PRETTY_FUNCTION__);
        dprintfx(0x20082, 0, KW_MSG_UNKNOWN_ITEM, 31, 3, dprintf_command(), l, specification_name(item), (long)item);
        dprintfx(0x20082, 0, KW_MSG_NULL_ITEM, 31, 4, dprintf_command(), l, specification_name(item), (long)item);
        return nullptr;
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(KW_Specification item, Element* value) override {
        if (item == KWS_ATTRIBUTED_LIST_SHARED_OBJECTS && value)
            value->to_int(sharedObjects);
        if (value)
            value->deallocate();
        return 1;
    }
    int routeFastPath(KwStream& s) override {
        if (kwlist::encoding(s))
            return encodeFastPath(s);
        if (kwlist::decoding(s))
            return decodeFastPath(s);
        return 0;
    }
    int encodeFastPath(KwStream& s);
    int decodeFastPath(KwStream& s);

    // Appends a pair (the association takes its references); the new
    // association's cursor is left in cur.
    void add(Object& o, Attribute* a, cursor_t& cur) { associations.insert_last(new AttributedAssociation(o, a), cur); }

    // Circular search from the cursor for the association of exactly this
    // object (by address); 1 with the cursor on it, else 0 (the cursor
    // stays on the starting association).
    int find(Object& o, cursor_t& cur) {
        if (associations.count == 0)
            return 0;
        if (cur == nullptr || cur->elem == nullptr) {
            cur = nullptr;
            associations.next(cur);
        }
        cursor_t start = cur;
        if (cur->elem->object == &o)
            return 1;
        for (;;) {
            if (associations.next(cur) == nullptr) {
                cur = nullptr;
                associations.next(cur);
            }
            if (cur == start)
                return 0;
            if (cur->elem->object == &o)
                return 1;
        }
    }

    void clearList() {
        AttributedAssociation* a;
        while ((a = associations.delete_first()) != nullptr)
            delete a;
    }

    int sharedObjects;
    UiList<AttributedAssociation> associations;

private:
    AttributedAssociation* findMatch(Element* key) {
        cursor_t cur = nullptr;
        AttributedAssociation* a;
        while ((a = associations.next(cur)) != nullptr)
            if (a->object->matches(key))
                return a;
        return nullptr;
    }
    // A new association for an unmatched key, or null.
    AttributedAssociation* obtain(Element* key) {
        Object* o = sharedObjects ? kwlist::locateByKey<Object>(*key) : kwlist::allocateByKey<Object>(*key);
        if (!o)
            return nullptr;
        cursor_t cur = nullptr;
        add(*o, new Attribute(), cur);
        // Released under the decode's name, which both forms share.
        static const char* const l =
            kwlist::label(__PRETTY_FUNCTION__, "int AttributedList<Object, Attribute>::decode(KW_Specification, KwStream&)");
        if (sharedObjects)
            o->rel_ref(l);
        return cur->elem;
    }
    // A new association whose object is the record the stream holds, made
    // as its kind; null when the stream holds no record of the type.
    AttributedAssociation* readOwnKind(KwStream& s) {
        Element* fresh = nullptr;
        if (!kwlist::readElement(s, fresh))
            return nullptr;
        Object* o = dynamic_cast<Object*>(fresh);
        if (!o) {
            kwlist::dispose(fresh);
            return nullptr;
        }
        cursor_t cur = nullptr;
        add(*o, new Attribute(), cur);
        return cur->elem;
    }
    int sharedValue(int sw) const { return sw == 0 ? 0 : sw == 2 ? sharedObjects : 1; }
    int readPairs(KwStream& s);
};

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::encode(KwStream& s) {
    int savedShared = kwlist::sharedObjects(s);
    kwlist::sharedObjects(s) = 2;
    if (!kwlist::peerIsOld(s)) {
        // The outcome of the shared-objects part does not enter the result.
        if (savedShared == 2) {
            static const char* const l = kwlist::label(__PRETTY_FUNCTION__);
            kwlist::logRouted(route_variable(s, KWS_ATTRIBUTED_LIST_SHARED_OBJECTS),
                              KWS_ATTRIBUTED_LIST_SHARED_OBJECTS, l);
        } else {
            int n = KWS_ATTRIBUTED_LIST_SHARED_OBJECTS;
            if (kwlist::routeInt(s, n))
                kwlist::writeIntElement(s, sharedValue(savedShared));
        }
    }
    int n = KWS_ATTRIBUTED_LIST_UPDATE_MODE;
    int ok = kwlist::routeInt(s, n) && kwlist::writeIntElement(s, kwlist::updateMode(s));
    if (ok) {
        n = KWS_ATTRIBUTED_LIST_ELEMENTS;
        ok = kwlist::routeInt(s, n);
    }
    cursor_t cur = nullptr;
    AttributedAssociation* a;
    while (ok && (a = associations.next(cur)) != nullptr) {
        if (a->object->enableRoute() != 1)
            continue;
        Element* key = a->object->key();
        ok = key && key->route(s);
        if (key)
            key->deallocate();
        if (ok)
            ok = a->object->route(s);
        if (ok && a->attribute)
            ok = a->attribute->route(s);
    }
    if (ok)
        ok = kwlist::writeStringElement(s, ENDOFATTRIBUTEDLIST);
    kwlist::sharedObjects(s) = savedShared;
    return ok;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::decode(KW_Specification item, KwStream& s) {
    if (item == KWS_ATTRIBUTED_LIST_UPDATE_MODE) {
        int mode = 0;
        if (!kwlist::readUpdateMode(s, mode))
            return 0;
        if (mode == 0)
            clearList();
        return 1;
    }
    if (item == KWS_ATTRIBUTED_LIST_ELEMENTS)
        return readPairs(s);
    return Context::decode(item, s);
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::readPairs(KwStream& s) {
    Element* key = nullptr;
    if (!kwlist::readElement(s, key))
        return 0;
    int mode = kwlist::updateMode(s);
    for (int count = 0;; count++) {
        if (kwlist::isEndMarker(key, ENDOFATTRIBUTEDLIST)) {
            kwlist::dispose(key);
            return 1;
        }
        if (count >= kwlist::MAX_LIST_COUNT) {
            kwlist::dispose(key);
            return 0;
        }
        AttributedAssociation* a = (mode == 1 || mode == 2) ? findMatch(key) : nullptr;
        int ok;
        if (!a && mode != 2 && !sharedObjects && kwlist::DecodesOwnKind<Object>::value) {
            a = readOwnKind(s);
            ok = a != nullptr && kwlist::readInto(s, a->attribute);
        } else if (!a && mode == 2) {
            Element* o = nullptr;
            Element* at = nullptr;
            ok = kwlist::readElement(s, o);
            if (ok)
                ok = kwlist::readElement(s, at);
            kwlist::dispose(at);
            kwlist::dispose(o);
        } else {
            if (!a)
                a = obtain(key);
            if (!a) {
                kwlist::dispose(key);
                return 0;
            }
            ok = kwlist::readInto(s, a->object) && kwlist::readInto(s, a->attribute);
        }
        kwlist::dispose(key);
        key = nullptr;
        if (!ok)
            return 0;
        if (!kwlist::readElement(s, key))
            return 0;
    }
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::encodeFastPath(KwStream& s) {
    int savedShared = kwlist::sharedObjects(s);
    kwlist::sharedObjects(s) = 2;
    int ok = 1;
    if (!kwlist::peerIsOld(s)) {
        int v = sharedValue(savedShared);
        ok = kwlist::routeInt(s, v);
    }
    if (ok)
        ok = kwlist::routeInt(s, kwlist::updateMode(s));
    std::vector<AttributedAssociation*> routed;
    cursor_t cur = nullptr;
    AttributedAssociation* a;
    while ((a = associations.next(cur)) != nullptr)
        if (a->object->enableRoute() == 1)
            routed.push_back(a);
    if (ok) {
        int n = (int)routed.size();
        ok = kwlist::routeInt(s, n);
    }
    for (size_t i = 0; ok && i < routed.size(); i++) {
        a = routed[i];
        ok = kwlist::writeKeyAndType(s, a->object->key(), a->object->sub_type());
        if (ok)
            ok = a->object->routeFastPath(s);
        if (ok && a->attribute)
            ok = a->attribute->routeFastPath(s);
    }
    kwlist::sharedObjects(s) = savedShared;
    return ok;
}

template <class Object, class Attribute>
int AttributedList<Object, Attribute>::decodeFastPath(KwStream& s) {
    if (!kwlist::peerIsOld(s) && !kwlist::routeInt(s, sharedObjects)) {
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
        AttributedAssociation* a = (mode == 1 || mode == 2) ? findMatch(key) : nullptr;
        if (!a && mode == 2) {
            Object* o = new Object();
            Attribute* at = new Attribute();
            ok = o->routeFastPath(s) && at->routeFastPath(s);
            kwlist::dispose(at);
            kwlist::dispose(o);
        } else {
            if (!a)
                a = obtain(key);
            if (!a) {
                kwlist::dispose(key);
                return 0;
            }
            ok = a->object->routeFastPath(s) && a->attribute->routeFastPath(s);
        }
        kwlist::dispose(key);
    }
    return ok;
}

// The same pairs with objects always shared.
template <class Object, class Attribute>
class AttributedSet : public AttributedList<Object, Attribute> {
public:
    AttributedSet() { this->sharedObjects = 1; }
    ~AttributedSet() override {}
};

// A cursor list used as a set of pointers; the pointed-to objects are
// not touched by the set.
template <class T>
class Set : public UiList<T> {
public:
    ~Set() { this->destroy(); }
};

// A standard container that can route itself on a stream. The base
// refuses; RoutableContainer and RoutablePtrContainer route.
template <class Container, class Item>
class RoutableContainerBase : public Container {
public:
    virtual int route(KwStream&) { return 0; }
};

// A container of ints: count, then the values. A received count is
// bounded and the values are appended as they arrive.
template <class Container, class Item>
class RoutableContainer : public RoutableContainerBase<Container, Item> {
public:
    int route(KwStream& s) override {
        int n = (int)this->size();
        if (!kwlist::routeInt(s, n))
            return 0;
        if (kwlist::encoding(s)) {
            for (Item& v : *this)
                if (!kwlist::routeInt(s, v))
                    return 0;
            return 1;
        }
        if (!kwlist::decoding(s))
            return 1;
        if (n < 0 || n > kwlist::MAX_LIST_COUNT)
            return 0;
        this->clear();
        for (int i = 0; i < n; i++) {
            Item v = 0;
            if (!kwlist::routeInt(s, v))
                return 0;
            this->push_back(v);
        }
        return 1;
    }
};

// A container of record pointers: count, then each record's own route.
// Decoding replaces the contents with new records (default-constructed,
// then routed); the container owns them.
template <class Container, class Item>
class RoutablePtrContainer : public RoutableContainerBase<Container, Item> {
public:
    typedef typename std::remove_pointer<Item>::type Record;
    ~RoutablePtrContainer() { release(); }
    int route(KwStream& s) override {
        int n = (int)this->size();
        if (!kwlist::routeInt(s, n))
            return 0;
        if (kwlist::encoding(s)) {
            for (Item p : *this)
                if (!p || !p->route(s))
                    return 0;
            return 1;
        }
        if (!kwlist::decoding(s))
            return 1;
        if (n < 0 || n > kwlist::MAX_LIST_COUNT)
            return 0;
        release();
        for (int i = 0; i < n; i++) {
            Item p = new Record();
            if (!p->route(s)) {
                delete p;
                return 0;
            }
            this->push_back(p);
        }
        return 1;
    }
    void release() {
        for (Item p : *this)
            delete p;
        this->clear();
    }
};

// What a RecordSlot of an attributed list (record_slot.h) answers while
// empty and makes on first use: a list without associations. A received
// list without any is not kept.
template <class Object, class Attribute>
struct EmptyAttributedList : FreshRecord<AttributedList<Object, Attribute>> {
    static bool isEmpty(const AttributedList<Object, Attribute>& l) { return l.associations.count == 0; }
};

#endif
