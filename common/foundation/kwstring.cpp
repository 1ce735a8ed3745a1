/*
 * Implements the string value: construction, assignment, appending, printf-style formatting and
 * in-place edits. Constructors first point rep at the inline buffer; new content then goes through
 * set(), which replaces the text, while appending goes through reserve(), which keeps it. Both
 * move to the heap when the text outgrows the capacity, and the test for more than 23 decides
 * whether a buffer must be freed. The length is not stored but measured with strlen, so the text
 * ends at its first NUL.
 */
#include "kwstring.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

int strcmpx(const char* a, const char* b)
{
    return std::strcmp(a ? a : "", b ? b : "");
}

char* strdupx(const char* s)
{
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    char* p = new char[n + 1];
    std::memcpy(p, s, n + 1);
    return p;
}

string::string() : rep(inlineBuf), capacity(23) { inlineBuf[0] = '\0'; }

string::string(const char* s) : string() { if (s) set(s, (int)std::strlen(s)); }

string::string(const char* s, int len) : string()
{
    if (s && len > 0) set(s, len);
}

string::string(const string& other) : string() { set(other.rep, other.length()); }

string::string(int value) : string()
{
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
    // At least doubles, so that repeated appends do not reallocate each time: from 23, a need of
    // 24 gives 46 and a need of 100 gives 100.
    int newCap = needed < 2 * capacity ? 2 * capacity : needed;
    char* p = new char[newCap + 1];
    std::memcpy(p, rep, (size_t)length() + 1);
    if (capacity > 23) delete[] rep;
    rep = p;
    capacity = newCap;
}

void string::set(const char* s, int len)
{
    if (s == rep) return;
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
    std::memmove(rep, s, (size_t)len);
    rep[len] = '\0';
}

string& string::operator=(const string& other)
{
    if (this != &other) set(other.rep, other.length());
    return *this;
}

string& string::operator=(const char* s)
{
    if (!s) s = "";
    if (s >= rep && s <= rep + capacity) {   // a piece of ourselves
        string tmp(s);
        return *this = tmp;
    }
    set(s, (int)std::strlen(s));
    return *this;
}

int string::length() const { return (int)std::strlen(rep); }

string& string::operator+=(const char* s)
{
    if (!s || !*s) return *this;
    // A piece of our own text is copied first, because reserve() may free the buffer s points
    // into. tmp.rep lies outside it, so the second call takes the normal path.
    if (s >= rep && s <= rep + capacity) {
        string tmp(s);
        return *this += tmp.rep;
    }
    int n = length(), m = (int)std::strlen(s);
    reserve(n + m);
    std::memcpy(rep + n, s, (size_t)m + 1);
    return *this;
}

string& string::operator+=(const string& other)
{
    if (this == &other) {
        string tmp(other);
        return *this += tmp.rep;
    }
    return *this += other.rep;
}

string& string::operator+=(char c)
{
    char b[2] = {c, '\0'};
    return *this += b;
}

int string::sprintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char small[256];
    // The first vsnprintf uses up ap, so a second pass needs its own copy. Output goes to a
    // separate buffer before the assignment, so arguments may point into this string.
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) { va_end(ap2); *this = ""; return 0; }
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

void string::strtrunc(int n)
{
    if (n >= 0 && n < length()) rep[n] = '\0';
}

void string::strip()
{
    int n = length();
    int b = 0;
    while (b < n && std::isspace((unsigned char)rep[b])) b++;
    int e = n;
    while (e > b && std::isspace((unsigned char)rep[e - 1])) e--;
    // For "  ab " b is 2 and e is 4, so two characters move to the front. All-blank text gives b
    // == e and ends empty.
    std::memmove(rep, rep + b, (size_t)(e - b));
    rep[e - b] = '\0';
}

void string::strlower()
{
    for (char* p = rep; *p; ++p) *p = (char)std::tolower((unsigned char)*p);
}

void string::strupper()
{
    for (char* p = rep; *p; ++p) *p = (char)std::toupper((unsigned char)*p);
}

int string::find(char c, int from) const
{
    int n = length();
    for (int i = from < 0 ? 0 : from; i < n; ++i)
        if (rep[i] == c) return i;
    return -1;
}

string string::substr(int from, int len) const
{
    int n = length();
    if (from < 0) from = 0;
    if (from >= n) return string();
    // A negative or too large len means up to the end: substr(4, 10) of "abcdef" gives "ef".
    if (len < 0 || from + len > n) len = n - from;
    return string(rep + from, len);
}

string operator+(const string& a, const string& b) { string r(a); r += b; return r; }
string operator+(const string& a, const char* b) { string r(a); r += b; return r; }
string operator+(const char* a, const string& b) { string r(a); r += b; return r; }
