// A list of host match terms given on a command line ("-h node1,node[2-4]
// other"): terms are separated by blanks or commas, each is a POSIX
// extended regular expression, and host names match without letter case.
#ifndef VORAX_FOUNDATION_CONTAINERS_HOST_LIST_H
#define VORAX_FOUNDATION_CONTAINERS_HOST_LIST_H

#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/reg_exp.h"

class HostList {
public:
    // Each term must match the whole host name, not only a part of it.
    static const int WHOLE_NAME = 0x2000;

    // Reads the first len characters of text (len -1: all of it). Throws
    // an errno value (int): EINVAL for a list without terms or a term that
    // is not a valid expression, ENOMEM when out of space.
    HostList(const char* text, int len, int flags);

    int count() const { return (int)terms.size(); }
    const string& term(int i) const { return terms[i]; }
    // The terms as one pattern set: pattern().match(name) >= 0 when a
    // term matches the name.
    const RegExp& pattern() const { return regexp; }

private:
    std::vector<string> terms;
    RegExp regexp;
};

#endif
