// RareTexts: a list of texts (a SimpleVector<string>) that most records
// leave empty, held only while it is set, so that an empty one costs a
// pointer instead of a whole vector. It reads as the list it holds (the
// shared empty list while unset) through the members its callers use:
// size(), indexing (the growing form makes the list, as SimpleVector's
// grows it), insert() and clear(), which gives the storage back. A caller
// that must fill the list through a function gets the field's own,
// made on that use, from list(); a reader gets it as a const reference.
//
// A RareTexts travels as the text list it reads as: the bytes on the wire
// and in files are those of a SimpleVector<string> field.
//
// Like a SimpleVector it is not safe to change from one thread while
// another reads it: its owner's lock guards it as before.
#ifndef VORAX_FOUNDATION_CONTAINERS_RARE_TEXTS_H
#define VORAX_FOUNDATION_CONTAINERS_RARE_TEXTS_H

#include <memory>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"

class RareTexts {
public:
    typedef SimpleVector<string> list_type;

    RareTexts() {}
    RareTexts(const RareTexts& other) { *this = other; }
    RareTexts& operator=(const RareTexts& other) {
        if (this != &other) *this = other.get();
        return *this;
    }
    RareTexts& operator=(const list_type& v) {
        if (v.size() == 0) held.reset();
        else if (&v != held.get()) list() = v;
        return *this;
    }

    int size() const { return held ? held->size() : 0; }
    // Whether the field holds a list of its own.
    bool isSet() const { return held != nullptr; }

    // Growing access, as SimpleVector's: makes the list.
    string& operator[](int i) { return list()[i]; }
    const string& operator[](int i) const { return get()[i]; }

    int insert(const string& text) { return list().insert(text); }
    void clear() { held.reset(); }

    // Takes over the texts of from (its array moves here; from is left
    // empty); an empty from leaves this list unset.
    void take(list_type& from) {
        if (from.size() == 0) {
            held.reset();
            from.clear();
            return;
        }
        from.assign(&list());
    }

    // The field's own list, made on this use.
    list_type& list() {
        if (!held) held.reset(new list_type(0, 5));
        return *held;
    }
    // The list to read (an empty one while unset).
    const list_type& get() const { return held ? *held : none(); }
    operator const list_type&() const { return get(); }

private:
    // Never holds a text: only read.
    static const list_type& none() {
        static const list_type empty(0, 5);
        return empty;
    }

    std::unique_ptr<list_type> held;
};

#endif
