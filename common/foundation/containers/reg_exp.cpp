/*
 * Compiles each pattern on its own and tries them in the order added, so a failed addition takes
 * up no index.
 */
#include "foundation/containers/reg_exp.h"

#include <cerrno>
#include <new>

RegExp::RegExp(int f) : flags(f) {}

RegExp::~RegExp()
{
    for (regex_t* r : compiled) {
        regfree(r);
        delete r;
    }
}

int RegExp::addPattern(const char* pattern)
{
    regex_t* r = new (std::nothrow) regex_t;
    if (r == nullptr) return ENOMEM;
    int rc = regcomp(r, pattern ? pattern : "", REG_EXTENDED | REG_NOSUB | flags);
    if (rc != 0) {
        // A failed regcomp leaves the contents of r undefined, so only its memory is released,
        // without regfree.
        delete r;
        return rc == REG_ESPACE ? ENOMEM : EINVAL;
    }
    compiled.push_back(r);
    return 0;
}

int RegExp::match(const char* text) const
{
    for (size_t i = 0; i < compiled.size(); i++) {
        if (regexec(compiled[i], text ? text : "", 0, nullptr, 0) == 0) return (int)i;
    }
    return -1;
}
