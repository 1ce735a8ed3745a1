#include "rpd_catalog.h"

#include <cstdarg>

#include "foundation/log/kw_catalog.h"

const char* const RpdCatalog::CmdName = "kwextRPD";

RpdCatalog::RpdCatalog() : catd(vorax_catopen("vorax.cat")) {}

RpdCatalog::~RpdCatalog()
{
    if (catd != nullptr) vorax_catclose(catd);
}

void RpdCatalog::print(FILE* to, int number, const char* def, ...) const
{
    // The catalogued text is used only when it converts the same argument
    // types as def (vorax_catgets checks it), so it can stand as format.
    const char* text = vorax_catgets(catd, kSet, number, def);
    va_list ap;
    va_start(ap, def);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vfprintf(to, text, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    fflush(to);
}
