// kwextRPD's messages: looked up in "vorax.cat" by number and printed with
// the command name as the first argument.
#ifndef VORAX_TOOLS_KWEXTRPD_RPD_CATALOG_H
#define VORAX_TOOLS_KWEXTRPD_RPD_CATALOG_H

#include <cstdio>

class RpdCatalog {
public:
    // The command's own message set. Set 40, where these numbers belong,
    // already holds the negotiator's texts under the same numbers.
    static const int kSet = 60;
    // The command's name (%1$s of its messages) and its catalogue
    // ("vorax.cat", opened by the constructor).
    static const char* const CmdName;
    static const char* const CatName;

    RpdCatalog();
    ~RpdCatalog();
    RpdCatalog(const RpdCatalog&) = delete;
    RpdCatalog& operator=(const RpdCatalog&) = delete;

    // Prints message number of the command's set (default text def, which
    // takes the command name as %1$s and then the arguments given).
    void print(FILE* to, int number, const char* def, ...) const __attribute__((format(printf, 4, 5)));

private:
    void* catd;
};

#endif
