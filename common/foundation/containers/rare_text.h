// RareText: a text field that most records leave empty, held only while it
// has characters, so that an empty one costs a pointer instead of a whole
// string. It reads as a const string (the shared empty text while unset)
// and is set by assignment; setting it empty gives its storage back.
//
// A RareText travels as the string it reads as: the bytes on the wire and
// in files are those of a string field.
#ifndef VORAX_FOUNDATION_CONTAINERS_RARE_TEXT_H
#define VORAX_FOUNDATION_CONTAINERS_RARE_TEXT_H

#include "foundation/containers/kw_string.h"

class RareText {
public:
    RareText() {}
    RareText(const RareText& other) { set(other.get()); }
    ~RareText() { delete held; }
    RareText& operator=(const RareText& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    RareText& operator=(const string& text) {
        set(text);
        return *this;
    }
    RareText& operator=(const char* text) {
        if (text == nullptr || *text == '\0') clear();
        else if (held) *held = text;
        else held = new string(text);
        return *this;
    }

    RareText& operator+=(const string& text) { return append(text.chars()); }
    RareText& operator+=(const char* text) { return append(text); }

    // The text (the shared empty one while unset).
    const string& get() const { return held ? *held : none(); }
    operator const string&() const { return get(); }
    const char* chars() const { return get().chars(); }
    int length() const { return held ? held->length() : 0; }
    int empty() const { return held == nullptr || held->empty(); }
    // Whether the field holds a text of its own.
    bool isSet() const { return held != nullptr; }
    void clear() {
        delete held;
        held = nullptr;
    }

    char operator[](int i) const { return get()[i]; }

    friend string operator+(const RareText& a, const string& b) { return a.get() + b; }
    friend string operator+(const RareText& a, const char* b) { return a.get() + b; }
    friend string operator+(const string& a, const RareText& b) { return a + b.get(); }
    friend string operator+(const char* a, const RareText& b) { return a + b.get(); }
    friend int operator==(const RareText& a, const string& b) { return a.get() == b; }
    friend int operator==(const RareText& a, const char* b) { return a.get() == b; }
    friend int operator!=(const RareText& a, const string& b) { return a.get() != b; }
    friend int operator!=(const RareText& a, const char* b) { return a.get() != b; }

private:
    RareText& append(const char* text) {
        if (text == nullptr || *text == '\0') return *this;
        if (held) *held += text;
        else held = new string(text);
        return *this;
    }
    void set(const string& text) {
        if (text.empty()) clear();
        else if (held) *held = text;
        else held = new string(text);
    }
    static const string& none() {
        static const string empty;
        return empty;
    }

    string* held = nullptr;
};

#endif
