// SharedText: a text field that most records set, and set alike (a job's
// host names, a step's class, shell and directories): records with the
// same text hold one copy between them, so a field costs a pointer instead
// of a whole string. The copies live in a process-wide table of texts,
// each counted by the fields that hold it and freed with the last of them.
// An empty field holds nothing. It reads as a const string (the shared
// empty text while empty) and is set by assignment; a change gives the
// field another copy and never changes the one it held, so a text another
// field shares is never changed under it.
//
// A text built in parts (appended to, as the negotiator builds a step's
// map reasons) is held privately while it grows, so that every part does
// not go through the table; share() then exchanges the private copy for
// the table's one. Appending to a shared text first makes a private copy.
//
// A SharedText travels as the string it reads as: the bytes on the wire
// and in files are those of a string field.
//
// Like a string it is not safe to set from one thread while another reads
// the same field: its owner's lock guards it as before. Fields that share
// a copy may be set and read on any threads.
#ifndef VORAX_FOUNDATION_CONTAINERS_SHARED_TEXT_H
#define VORAX_FOUNDATION_CONTAINERS_SHARED_TEXT_H

#include <atomic>

#include "foundation/containers/kw_string.h"

class SharedText {
public:
    SharedText() {}
    // A copy of a shared text is one more holder of its copy; of a private
    // one, the table's copy of the same characters.
    SharedText(const SharedText& other) : held(other.held) {
        if (held != nullptr && !held->listed)
            held = share(held->text.chars());
        else
            keep(held);
    }
    ~SharedText() { drop(held); }
    SharedText& operator=(const SharedText& other) {
        if (other.held != nullptr && !other.held->listed)
            return set(other.held->text.chars());
        keep(other.held);
        drop(held);
        held = other.held;
        return *this;
    }
    SharedText& operator=(const string& text) { return set(text.chars()); }
    SharedText& operator=(const char* text) { return set(text); }
    SharedText& operator+=(const string& text) { return append(text.chars()); }
    SharedText& operator+=(const char* text) { return append(text); }

    // The text (the shared empty one while empty).
    const string& get() const { return held != nullptr ? held->text : none(); }
    operator const string&() const { return get(); }
    const char* chars() const { return get().chars(); }
    int length() const { return get().length(); }
    int empty() const { return held == nullptr; }
    char operator[](int i) const { return get()[i]; }

    friend string operator+(const SharedText& a, const string& b) { return a.get() + b; }
    friend string operator+(const SharedText& a, const char* b) { return a.get() + b; }
    friend string operator+(const string& a, const SharedText& b) { return a + b.get(); }
    friend string operator+(const char* a, const SharedText& b) { return a + b.get(); }
    friend int operator==(const SharedText& a, const string& b) { return a.get() == b; }
    friend int operator==(const SharedText& a, const char* b) { return a.get() == b; }
    friend int operator==(const string& a, const SharedText& b) { return a == b.get(); }
    friend int operator==(const SharedText& a, const SharedText& b) { return a.get() == b.get(); }
    friend int operator!=(const SharedText& a, const string& b) { return a.get() != b; }
    friend int operator!=(const SharedText& a, const char* b) { return a.get() != b; }
    friend int operator!=(const string& a, const SharedText& b) { return a != b.get(); }
    friend int operator!=(const SharedText& a, const SharedText& b) { return a.get() != b.get(); }

    // How many fields hold this field's copy (0 while empty, 1 while private).
    int sharers() const { return held != nullptr ? held->sharers.load(std::memory_order_relaxed) : 0; }

    // Exchanges a private copy for the table's copy of the same characters;
    // nothing for an empty or an already shared text.
    void share() {
        if (held == nullptr || held->listed)
            return;
        Copy* c = share(held->text.chars());
        delete held;
        held = c;
    }
    // Whether the text is the table's copy.
    bool isShared() const { return held != nullptr && held->listed; }
    // The distinct texts the table holds.
    static int tableSize();

private:
    // One text of the table, in its hash chain.
    // A private copy (not listed) is its one field's alone, in no chain.
    struct Copy {
        string text;
        std::atomic<int> sharers{1};
        unsigned int hash = 0;
        bool listed = true;
        Copy* next = nullptr;
    };
    friend struct SharedTextTable;

    SharedText& set(const char* text) {
        Copy* c = share(text);
        drop(held);
        held = c;
        return *this;
    }
    SharedText& append(const char* text);
    // The table's copy of the text, counted once more; null for an empty
    // or null text.
    static Copy* share(const char* text);
    static void keep(Copy* c);
    static void drop(Copy* c);
    static const string& none();

    Copy* held = nullptr;
};

#endif
