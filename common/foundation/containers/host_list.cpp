/*
 * Splits the text at blanks, tabs and commas and compiles each term into one shared pattern set,
 * keeping the plain term beside it.
 */
#include "foundation/containers/host_list.h"

#include <cerrno>
#include <cstring>

HostList::HostList(const char* text, int len, int flags) : regexp(REG_ICASE)
{
    if (text == nullptr) throw EINVAL;
    int n = len < 0 ? (int)strlen(text) : len;
    int i = 0;
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) i++;
        int start = i;
        while (i < n && text[i] != ' ' && text[i] != '\t' && text[i] != ',') i++;
        if (i == start) continue;
        string t(text + start, i - start);
        // The group makes the anchors hold for the whole term: a|b becomes ^(a|b)$, whereas ^a|b$
        // would also match abc.
        string p = (flags & WHOLE_NAME) ? string("^(") + t + ")$" : t;
        int rc = regexp.addPattern(p.chars());
        if (rc != 0) throw rc;
        terms.push_back(t);
    }
    if (terms.empty()) throw EINVAL;
}
