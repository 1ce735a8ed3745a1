/*
 * Supplies text helpers that tolerate null pointers, and a string value whose capacity decides
 * where its characters live. Access goes through buf(); assignment ends in set() and appending in
 * reserve(), which replace the storage when it is too small. The length is not stored but found by
 * scanning for the NUL, so each change must leave that byte in place, and cutting the text just
 * writes a new one.
 */
#include "foundation/containers/kw_string.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

int strcmpx(const char* a, const char* b)
{
    return std::strcmp(a ? a : "", b ? b : "");
}

char* strdupx(const char* s)
{
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, s, n + 1);
    return p;
}

int strlenx(const char* s) { return s ? (int)std::strlen(s) : 0; }

int strncmpx(const char* a, const char* b, int n)
{
    if (n <= 0) return 0;
    return std::strncmp(a ? a : "", b ? b : "", (size_t)n);
}

int stricmp(const char* a, const char* b)
{
    return strcasecmp(a ? a : "", b ? b : "");
}

char* strcpyx(char* dst, const char* src)
{
    if (dst && src) std::strcpy(dst, src);
    return dst;
}

char* strcatx(char* dst, const char* src)
{
    if (dst && src) std::strcat(dst, src);
    return dst;
}

int atoi32x(const char* s, int* failed)
{
    int bad = 1;
    long v = 0;
    if (s) {
        while (std::isspace((unsigned char)*s)) ++s;
        if (*s) {
            char* end = nullptr;
            errno = 0;
            v = std::strtol(s, &end, 10);
            while (end && std::isspace((unsigned char)*end)) ++end;
            // White space around the number is accepted, so " 42 " gives 42, but "42x" fails. The
            // explicit range test matters where long has 64 bits: there 2147483648 converts
            // without an error and is refused only here.
            bad = errno != 0 || end == s || (end && *end) || v < INT_MIN || v > INT_MAX;
        }
    }
    if (failed) *failed = bad;
    return bad ? 0 : (int)v;
}

int i64toi32(long long v)
{
    if (v < 0)
        return -1;
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// 23 characters and the NUL fill the 24 inline bytes exactly.
string::string() : rep(inlineBuf), capacity(23) { inlineBuf[0] = '\0'; }

string::string(const char* s) : string() { if (s) set(s, (int)std::strlen(s)); }

string::string(const char* s, int len) : string()
{
    if (s && len > 0) {
        // never read past a terminating NUL inside the first len bytes
        const void* nul = std::memchr(s, '\0', (size_t)len);
        if (nul) len = (int)((const char*)nul - s);
        set(s, len);
    }
}

// The delegated constructor has to run first, because set() reads capacity to choose its target.
string::string(const string& other) : string() { set(other.buf(), other.length()); }

string::string(int value) : string()
{
    // The longest text, -2147483648, takes 11 characters and the NUL.
    char b[16];
    int n = std::snprintf(b, sizeof b, "%d", value);
    set(b, n);
}

string::~string()
{
    if (capacity > 23 && rep) delete[] rep;
}

void string::reserve(int needed)
{
    if (needed <= capacity) return;
    // Growth at least doubles the capacity, so repeated short appends rarely reallocate: from 23,
    // a need of 24 gives 46 and a need of 100 gives 100.
    int newCap = needed < 2 * capacity ? 2 * capacity : needed;
    char* p = new char[newCap + 1];
    // buf() still returns the old characters here, because capacity changes only after the copy.
    std::memcpy(p, buf(), (size_t)length() + 1);
    if (capacity > 23) delete[] rep;
    rep = p;
    capacity = newCap;
}

void string::set(const char* s, int len)
{
    char* b = buf();
    if (len > capacity) {
        // allocate before freeing, and copy before the old buffer goes
        char* p = new char[len + 1];
        std::memcpy(p, s, (size_t)len);
        p[len] = '\0';
        if (capacity > 23) delete[] rep;
        rep = p;
        capacity = len;
        return;
    }
    // The source may be a later part of this same text, so the ranges can overlap and memcpy would
    // not do.
    if (s != b) std::memmove(b, s, (size_t)len);
    b[len] = '\0';
}

string& string::operator=(const string& other)
{
    if (this != &other) set(other.buf(), other.length());
    return *this;
}

string& string::operator=(const char* s)
{
    if (!s) s = "";
    set(s, (int)std::strlen(s));   // set copies overlapping text safely
    return *this;
}

int string::length() const { return (int)std::strlen(buf()); }

string& string::operator+=(const char* s)
{
    if (!s || !*s) return *this;
    const char* b = buf();
    // Such a piece is copied first: reserve() could free the buffer it lies in, and the append
    // overwrites the NUL that ends it.
    if (s >= b && s <= b + capacity) {   // a piece of ourselves
        string tmp(s);
        return *this += tmp.buf();
    }
    int n = length(), m = (int)std::strlen(s);
    reserve(n + m);
    std::memcpy(buf() + n, s, (size_t)m + 1);
    return *this;
}

string& string::operator+=(const string& other)
{
    if (this == &other) {
        string tmp(other);
        return *this += tmp.buf();
    }
    return *this += other.buf();
}

string& string::operator+=(char c)
{
    if (c == '\0') return *this;
    char b[2] = {c, '\0'};
    return *this += b;
}

int string::vsprintf(const char* fmt, va_list ap)
{
    char small[256];
    va_list ap2;
    // The first vsnprintf uses up ap, so a second pass for long output needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) { va_end(ap2); *this = ""; return 0; }
    // n leaves out the NUL: 255 characters still fit the small buffer, 256 take the heap path.
    // Either way this string changes only after formatting, so arguments may point into its old
    // text.
    if (n < (int)sizeof small) {
        va_end(ap2);
        *this = small;
        return n;
    }
    char* big = new char[(size_t)n + 1];
    std::vsnprintf(big, (size_t)n + 1, fmt, ap2);
    va_end(ap2);
    *this = big;
    delete[] big;
    return n;
}

int string::sprintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(fmt, ap);
    va_end(ap);
    return n;
}

string& string::strtrunc(int n)
{
    if (n >= 0 && n < length()) buf()[n] = '\0';
    return *this;
}

string& string::strtrunc(char c)
{
    char* b = buf();
    char* last = c ? std::strrchr(b, c) : nullptr;
    if (last) *last = '\0';
    return *this;
}

// Adjacent delimiters are not merged: "a,,b" split at "," yields "a", then an empty text, then
// "b". Both "a" and "a," leave this string empty, so a caller cannot tell them apart afterwards.
string string::token(const char* delims)
{
    char* b = buf();
    size_t n = std::strcspn(b, delims ? delims : "");
    string head(b, (int)n);
    if (b[n] == '\0') {
        *this = "";
    } else {
        string rest(b + n + 1);
        *this = rest;
    }
    return head;
}

// With "> " as m, "a\nb\n" becomes "> a\n> b\n"; the last newline gets no margin after it.
string& string::margin(const char* m)
{
    if (!m || !*m || empty()) return *this;
    string out(m);
    for (const char* p = buf(); *p; ++p) {
        out += *p;
        if (*p == '\n' && p[1] != '\0') out += m;
    }
    *this = out;
    return *this;
}

string& string::strip()
{
    char* b = buf();
    int n = length();
    int s = 0;
    while (s < n && std::isspace((unsigned char)b[s])) s++;
    int e = n;
    while (e > s && std::isspace((unsigned char)b[e - 1])) e--;
    // For "  ab " s is 2 and e is 4, so two characters move to the front. A text of white space
    // only has e equal to s and becomes empty.
    std::memmove(b, b + s, (size_t)(e - s));
    b[e - s] = '\0';
    return *this;
}

void string::strlower()
{
    // The cast keeps bytes above 127 from reaching tolower as negative values, which it does not
    // accept.
    for (char* p = buf(); *p; ++p) *p = (char)std::tolower((unsigned char)*p);
}

void string::strupper()
{
    for (char* p = buf(); *p; ++p) *p = (char)std::toupper((unsigned char)*p);
}

int string::find(char c, int from) const
{
    const char* b = buf();
    int n = length();
    for (int i = from < 0 ? 0 : from; i < n; ++i)
        if (b[i] == c) return i;
    return -1;
}

string string::substr(int from, int len) const
{
    int n = length();
    // Moving from up to 0 does not shorten len: substr(-2, 3) of "abcdef" gives "abc".
    if (from < 0) from = 0;
    if (from >= n) return string();
    if (len < 0 || from + len > n) len = n - from;
    return string(buf() + from, len);
}

string operator+(const string& a, const string& b) { string r(a); r += b; return r; }
string operator+(const string& a, const char* b) { string r(a); r += b; return r; }
string operator+(const char* a, const string& b) { string r(a); r += b; return r; }
