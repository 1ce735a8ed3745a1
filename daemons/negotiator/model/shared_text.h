// SharedText: a text that many steps carry with the same characters (the
// map's reasons of steps of one shape, which name the same machines and
// counts), held once. A holder builds its text privately (assignment and
// appending); share() then exchanges the private copy for the one copy of
// those characters in a table, counted by its holders, and the copy leaves
// the table with its last holder. Appending to a shared text first makes a
// private copy again, so a holder never changes what another one reads.
//
// It reads as a const string (the shared empty text while unset); setting
// it empty gives its storage back, as a RareText does.
//
// Locking: the table and the counts of its copies are guarded by the
// table's own mutex, innermost (nothing is taken under it). A private copy
// is the holder's alone; the holder's owner guards it as it would a
// string field.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_SHARED_TEXT_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_SHARED_TEXT_H

#include "foundation/containers/kw_string.h"

class SharedText {
public:
    SharedText() {}
    // A copy of a shared text is one more holder of the table's copy; of a
    // private one, a private copy.
    SharedText(const SharedText& other);
    ~SharedText() { release(); }
    SharedText& operator=(const SharedText& other);
    SharedText& operator=(const string& text) { return assign(text.chars()); }
    SharedText& operator=(const char* text) { return assign(text); }

    SharedText& operator+=(const string& text) { return append(text.chars()); }
    SharedText& operator+=(const char* text) { return append(text); }

    // The text (the shared empty one while unset).
    const string& get() const;
    operator const string&() const { return get(); }
    const char* chars() const { return get().chars(); }
    int length() const { return get().length(); }
    int empty() const { return held == nullptr; }

    // Exchanges a private copy for the table's copy of the same characters
    // (made now when the table has none); nothing for an unset or an
    // already shared text.
    void share();
    // Whether the text is the table's copy.
    bool isShared() const;

    // The distinct texts the table holds.
    static int tableSize();

    // A copy of the characters (defined with the table).
    struct Held;

private:
    SharedText& assign(const char* text);
    SharedText& append(const char* text);
    void release();

    Held* held = nullptr;
};

#endif
