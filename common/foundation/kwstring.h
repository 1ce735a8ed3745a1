// The system's own string value: a 24-byte inline buffer, a pointer to the
// characters and the capacity. Characters live in a heap buffer owned by
// the string exactly when the capacity is greater than 23.
#ifndef VORAX_KWSTRING_H
#define VORAX_KWSTRING_H

#include <cstddef>

// 0 when the two texts are equal; null pointers compare as empty texts.
int strcmpx(const char* a, const char* b);
// A heap copy (new[]) of the text; null for a null text.
char* strdupx(const char* s);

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

    const char* chars() const { return rep; }
    operator const char*() const { return rep; }
    int length() const;
    int empty() const { return rep[0] == '\0'; }
    char operator[](int i) const { return rep[i]; }

    // printf-style formatting into this string; returns the length.
    int sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Shorten to at most n characters.
    void strtrunc(int n);
    // Remove leading and trailing white space.
    void strip();
    // Lower/upper case in place.
    void strlower();
    void strupper();
    int find(char c, int from = 0) const;          // index or -1
    string substr(int from, int len = -1) const;

    friend string operator+(const string& a, const string& b);
    friend string operator+(const string& a, const char* b);
    friend string operator+(const char* a, const string& b);
    friend int operator==(const string& a, const string& b) { return strcmpx(a.rep, b.rep) == 0; }
    friend int operator==(const string& a, const char* b) { return strcmpx(a.rep, b) == 0; }
    friend int operator!=(const string& a, const string& b) { return strcmpx(a.rep, b.rep) != 0; }
    friend int operator!=(const string& a, const char* b) { return strcmpx(a.rep, b) != 0; }
    friend int operator<(const string& a, const string& b) { return strcmpx(a.rep, b.rep) < 0; }

private:
    void reserve(int needed);   // make room for needed characters (plus NUL)
    void set(const char* s, int len);

    char inlineBuf[24];
    char* rep;
    int capacity;
};

#endif
