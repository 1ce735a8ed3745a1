/*
 * Gives out the build's version values as a release string, as a struct and as a printed line made
 * from that struct. Each value is a macro that a definition given at build time replaces.
 */
#include "kwapi/net/kw_version.h"

#include <cstdio>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"

// The build's constants: every program prints the same values.
#ifndef VORAX_BUILD_RELEASE
#define VORAX_BUILD_RELEASE "0.1.0"
#endif
#ifndef VORAX_BUILD_LEVEL
#define VORAX_BUILD_LEVEL "00"
#endif
#ifndef VORAX_BUILD_DATE
#define VORAX_BUILD_DATE "2026/12/27"
#endif
#ifndef VORAX_BUILD_SYSTEM
#define VORAX_BUILD_SYSTEM "Linux"
#endif
#ifndef VORAX_BUILD_NUMBER
#define VORAX_BUILD_NUMBER 1
#endif

const char* kw_release_level()
{
    return VORAX_BUILD_RELEASE;
}

void kw_print_version(const char* program)
{
    // This printer is still the default on return, so the call also affects later output through
    // the default printer.
    Printer* p = new Printer(new PrinterToStdout(), D_ALWAYS);
    Printer::setDefPrinter(p);
    const KwCommandVersion& v = kw_command_version();
    // The name is padded to 16 columns: a 6-letter name gets 10 blanks before the separating one,
    // and a longer name is not cut.
    dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program, v.release,
             v.serviceLevel, v.buildDate, v.system, v.buildNumber);
    fflush(stdout);
}

const KwCommandVersion& kw_command_version()
{
    static const KwCommandVersion v = {VORAX_BUILD_RELEASE, VORAX_BUILD_LEVEL, VORAX_BUILD_DATE, VORAX_BUILD_SYSTEM,
                                       VORAX_BUILD_NUMBER};
    return v;
}
