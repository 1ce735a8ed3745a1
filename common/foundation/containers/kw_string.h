// The system's own string value: a 24-byte inline buffer, a pointer to the
// characters and the capacity. Characters live in a heap buffer owned by
// the string exactly when the capacity is greater than 23.
#ifndef VORAX_FOUNDATION_CONTAINERS_KW_STRING_H
#define VORAX_FOUNDATION_CONTAINERS_KW_STRING_H

#include <cstdarg>
#include <cstddef>

// 0 when the two texts are equal; null pointers compare as empty texts.
int strcmpx(const char* a, const char* b);
// A copy of the text from the C allocator (the owner frees it with free);
// null for a null text.
char* strdupx(const char* s);
// Length of the text; 0 for a null text.
int strlenx(const char* s);
// strncmp with null pointers taken as empty texts.
int strncmpx(const char* a, const char* b, int n);
// Compare without letter case; null pointers are empty texts.
int stricmp(const char* a, const char* b);
// strcpy/strcat that do nothing for a null source; they return dst.
char* strcpyx(char* dst, const char* src);
char* strcatx(char* dst, const char* src);
// A signed 32-bit value of a decimal text; *failed (when given) becomes 1
// for an empty text, trailing characters or a value out of range, else 0.
int atoi32x(const char* s, int* failed);
// A 64-bit count narrowed to 32 bits: a negative value gives -1 (the
// "not specified" of the limits), a value above 2147483647 gives
// 2147483647.
int i64toi32(long long v);

class string {
public:
    string();
    string(const char* s);
    string(const char* s, int len);
    string(const string& other);
    explicit string(int value);   // decimal text of the number
    virtual ~string();

    string& operator=(const string& other);
    string& operator=(const char* s);
    string& operator+=(const string& other);
    string& operator+=(const char* s);
    string& operator+=(char c);

    // The characters are read through buf(), which relies on capacity
    // alone, so a string whose bytes were moved as a block (the C library
    // qsort over a vector of strings) still reads its own inline buffer.
    const char* chars() const { return buf(); }
    operator const char*() const { return buf(); }
    int length() const;
    int empty() const { return buf()[0] == '\0'; }
    char operator[](int i) const { return buf()[i]; }

    // printf-style formatting into this string; returns the length.
    int sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int vsprintf(const char* fmt, va_list ap);
    // Shorten to at most n characters.
    string& strtrunc(int n);
    // Cut the text at the last occurrence of c ("a.b.c" at '.' gives
    // "a.b"); unchanged when c does not occur.
    string& strtrunc(char c);
    // Splits off the text before the first character of delims and
    // removes it and that delimiter from this string; with no delimiter
    // left the whole text is returned and this string becomes empty.
    string token(const char* delims);
    // Puts text m before every line (at the start and after each newline
    // that more text follows).
    string& margin(const char* m);
    // Remove leading and trailing white space.
    string& strip();
    // Lower/upper case in place.
    void strlower();
    void strupper();
    int find(char c, int from = 0) const;          // index or -1
    string substr(int from, int len = -1) const;

    friend string operator+(const string& a, const string& b);
    friend string operator+(const string& a, const char* b);
    friend string operator+(const char* a, const string& b);
    friend int operator==(const string& a, const string& b) { return strcmpx(a.buf(), b.buf()) == 0; }
    friend int operator==(const string& a, const char* b) { return strcmpx(a.buf(), b) == 0; }
    friend int operator!=(const string& a, const string& b) { return strcmpx(a.buf(), b.buf()) != 0; }
    friend int operator!=(const string& a, const char* b) { return strcmpx(a.buf(), b) != 0; }
    friend int operator<(const string& a, const string& b) { return strcmpx(a.buf(), b.buf()) < 0; }

private:
    const char* buf() const { return capacity > 23 ? rep : inlineBuf; }
    char* buf() { return capacity > 23 ? rep : (rep = inlineBuf); }
    void reserve(int needed);   // make room for needed characters (plus NUL)
    void set(const char* s, int len);

    char inlineBuf[24];
    char* rep;
    int capacity;
};

#endif
