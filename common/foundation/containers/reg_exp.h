// A set of POSIX extended regular expressions matched together: match
// reports which pattern, if any, matches a text.
#ifndef VORAX_FOUNDATION_CONTAINERS_REG_EXP_H
#define VORAX_FOUNDATION_CONTAINERS_REG_EXP_H

#include <regex.h>

#include <vector>

class RegExp {
public:
    // flags: regcomp flags added to REG_EXTENDED | REG_NOSUB (REG_ICASE).
    explicit RegExp(int flags = 0);
    ~RegExp();
    RegExp(const RegExp&) = delete;
    RegExp& operator=(const RegExp&) = delete;

    // 0 when the pattern compiled and was added; otherwise the errno value
    // that stands for the failure (ENOMEM when out of space, EINVAL for a
    // malformed pattern) and the set is unchanged.
    int addPattern(const char* pattern);
    // Index of the first pattern that matches somewhere in text; -1 when
    // none does (a null text is the empty text).
    int match(const char* text) const;
    int count() const { return (int)compiled.size(); }

private:
    int flags;
    std::vector<regex_t*> compiled;
};

#endif
