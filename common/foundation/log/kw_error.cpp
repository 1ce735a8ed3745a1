// Catalogued errors.
#include "foundation/log/kw_error.h"

#include <cctype>
#include <string>

#include "foundation/log/kw_debug.h"

KwError::KwError(int f, int sev, int c, int s, int n, const char* t)
    : flags(f), severity(sev), cause(c), set(s), number(n), format(t ? t : ""), args(0, 5), next(nullptr) {}

KwError::~KwError() {
    // Iteratively, so a long chain cannot exhaust the stack.
    KwError* e = next;
    next = nullptr;
    while (e) {
        KwError* n = e->next;
        e->next = nullptr;
        delete e;
        e = n;
    }
}

KwError& KwError::arg(const char* a) {
    args.insert(string(a ? a : ""));
    return *this;
}

KwError& KwError::arg(long long v) {
    string t;
    t.sprintf("%lld", v);
    args.insert(t);
    return *this;
}

string KwError::text() const {
    // Only "%N$s" / "%N$d" references (a number also as "%N$ld" or
    // "%N$lld") are replaced; the arguments are texts, so nothing in them
    // is read as a format.
    std::string out;
    const char* p = format.chars();
    while (*p) {
        if (p[0] == '%' && isdigit((unsigned char)p[1]) && p[2] == '$') {
            const char* c = p + 3;
            int longs = 0;
            while (*c == 'l' && longs < 2) {
                ++c;
                ++longs;
            }
            if (*c == 'd' || (*c == 's' && longs == 0)) {
                int i = p[1] - '1';
                if (i >= 0 && i < args.size())
                    out += args[i].chars();
                p = c + 1;
                continue;
            }
        }
        out += *p++;
    }
    return string(out.c_str());
}

int KwError::explain(unsigned int f) {
    for (KwError* e = this; e; e = e->next) {
        string t = e->text();
        dprintfx(f ? f : D_ALWAYS, 0, "%s", t.chars());
    }
    return 1;
}

void KwError::append(KwError* e) {
    KwError* tail = this;
    while (tail->next)
        tail = tail->next;
    tail->next = e;
}
