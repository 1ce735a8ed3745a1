/*
 * Opens message catalogues, fetches texts from them and falls back to the caller's default text
 * when the catalogue, the message or a matching format is lacking. vorax_catopen() yields a handle
 * or null, and both vorax_catgets() and vorax_catclose() accept that null. Before a catalogue text
 * replaces a default, parse() reduces both to a list of argument types and
 * vorax_formats_compatible() compares them, since the caller's printf arguments were chosen for
 * the default.
 */
#include "foundation/log/kw_catalog.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nl_types.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Argument classes of printf conversions.
enum ArgType { A_NONE = 0, A_INT, A_LONG, A_LLONG, A_DOUBLE, A_LDOUBLE, A_STR, A_WSTR, A_PTR };

struct Conversions {
    std::vector<int> types;   // index 0 is argument 1; A_NONE: not used
    bool ok = true;           // false: %n, mixed or unparseable forms
};

// Records the type of an argument, counted from 1, and grows the list with A_NONE for arguments
// not seen so far. An index above 100 rejects the format, which bounds the list.
void setType(Conversions& c, int index, int type)
{
    if (index < 1 || index > 100) { c.ok = false; return; }
    if ((int)c.types.size() < index) c.types.resize(index, A_NONE);
    int& slot = c.types[index - 1];
    if (slot != A_NONE && slot != type) c.ok = false;   // one argument, two types
    slot = type;
}

// Reads "<digits>$" at p; returns the number and moves p, or 0.
int positional(const char*& p)
{
    const char* q = p;
    int n = 0;
    while (*q >= '0' && *q <= '9') { n = n * 10 + (*q - '0'); if (n > 1000) return 0; ++q; }
    if (q != p && *q == '$' && n > 0) { p = q + 1; return n; }
    return 0;
}

Conversions parse(const char* f)
{
    Conversions c;
    int next = 1;
    int mode = 0;   // 1 sequential, 2 positional
    // Gives the argument number for a value or a *: the explicit one, or else the next in
    // sequence. Mixing the two styles rejects the format.
    auto use = [&](int pos) {
        int m = pos ? 2 : 1;
        if (mode && mode != m) c.ok = false;
        mode = m;
        return pos ? pos : next++;
    };
    for (const char* p = f; *p && c.ok; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (*p == '\0') { c.ok = false; break; }
        int pos = positional(p);
        int argIndex = 0;
        bool deferred = true;   // the argument's own index is taken after width/precision
        if (pos) { argIndex = pos; deferred = false; if (mode == 1) c.ok = false; mode = 2; }
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        if (*p == '*') {
            ++p;
            int wp = positional(p);
            setType(c, use(wp), A_INT);
        } else {
            while (*p >= '0' && *p <= '9') ++p;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                int pp = positional(p);
                setType(c, use(pp), A_INT);
            } else {
                while (*p >= '0' && *p <= '9') ++p;
            }
        }
        int len = 0;   // 1 l, 2 ll, 3 L, 4 j/z/t, -1 h/hh
        for (;;) {
            if (*p == 'h') { len = -1; ++p; }
            else if (*p == 'l') { len = len == 1 ? 2 : 1; ++p; }
            else if (*p == 'L' || *p == 'q') { len = 3; ++p; }
            else if (*p == 'j' || *p == 'z' || *p == 't' || *p == 'Z') { len = 4; ++p; }
            else break;
        }
        int type;
        switch (*p) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
            type = len == 2 || len == 3 ? A_LLONG : len == 1 || len == 4 ? A_LONG : A_INT;
            break;
        case 'c': case 'C': type = A_INT; break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
            type = len == 3 ? A_LDOUBLE : A_DOUBLE;
            break;
        case 's': type = len == 1 ? A_WSTR : A_STR; break;
        case 'S': type = A_WSTR; break;
        case 'p': type = A_PTR; break;
        case 'm': type = A_NONE; break;   // the error text, no argument
        default: c.ok = false; continue;  // %n and anything unknown
        }
        if (type == A_NONE) continue;
        // Taken only now because a * consumes its argument first: in "%*d" the width is argument 1
        // and the value argument 2.
        if (deferred) argIndex = use(0);
        setType(c, argIndex, type);
    }
    return c;
}

bool gpClass(int t) { return t == A_INT || t == A_LONG || t == A_LLONG || t == A_STR || t == A_WSTR || t == A_PTR; }

std::string catalogueDir()
{
#ifdef VORAX_CATALOG_DIR
    return VORAX_CATALOG_DIR;
#else
    return std::string();
#endif
}

}  // namespace

// fmt may use fewer arguments than def but not more, and those it uses must agree in type: "%2$s"
// fits "%d %s", while "%s" does not fit "%d".
int vorax_formats_compatible(const char* fmt, const char* def)
{
    if (!fmt || !def) return 0;
    Conversions a = parse(fmt), b = parse(def);
    if (!a.ok || !b.ok) return 0;
    if (a.types.size() > b.types.size()) return 0;
    for (size_t i = 0; i < a.types.size(); ++i) {
        int t = a.types[i];
        if (t == A_NONE) {
            // a skipped argument is stepped over as an int-sized value
            if (b.types[i] != A_NONE && !gpClass(b.types[i])) return 0;
            continue;
        }
        if (t != b.types[i]) return 0;
    }
    return 1;
}

void* vorax_catopen(const char* name)
{
    if (!name || !*name) return nullptr;
    if (std::strchr(name, '/')) {
        nl_catd d = catopen(name, 0);
        return d == (nl_catd)-1 ? nullptr : d;
    }
    auto tryDir = [&](const std::string& dir) -> void* {
        if (dir.empty()) return nullptr;
        std::string path = dir + "/" + name;
        if (access(path.c_str(), R_OK) != 0) return nullptr;
        nl_catd d = catopen(path.c_str(), 0);
        return d == (nl_catd)-1 ? nullptr : d;
    };
    // A non-empty path list is final: when none of its directories yields the catalogue the result
    // is null, without trying the built-in directory or the locale search. secure_getenv() gives
    // null in set-user-ID programs, which therefore skip the list.
    const char* env = secure_getenv("VORAX_CATALOG_PATH");
    if (env && *env) {
        std::string list(env);
        size_t start = 0;
        // For "a:b" the pieces start at 0 and 2, then start becomes 4 and the loop ends. tryDir()
        // passes over empty pieces.
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            if (void* d = tryDir(list.substr(start, end - start))) return d;
            start = end + 1;
        }
        return nullptr;
    }
    if (void* d = tryDir(catalogueDir())) return d;
    nl_catd d = catopen(name, NL_CAT_LOCALE);
    return d == (nl_catd)-1 ? nullptr : d;
}

void vorax_catclose(void* catd)
{
    if (catd) catclose((nl_catd)catd);
}

const char* vorax_catgets(void* catd, int set, int number, const char* def)
{
    if (!catd || set <= 0 || number <= 0) return def;
    // Passing null as the default makes a missing message recognisable. A text that is found
    // belongs to the catalogue, so it must not be used after vorax_catclose().
    const char* text = catgets((nl_catd)catd, set, number, nullptr);
    if (!text) return def;
    if (def && !vorax_formats_compatible(text, def)) return def;
    return text;
}
