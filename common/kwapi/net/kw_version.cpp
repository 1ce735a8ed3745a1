#include "kwapi/net/kw_version.h"

#include <cstdio>
#include <sys/utsname.h>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"

#ifndef VORAX_BUILD_RELEASE
#define VORAX_BUILD_RELEASE "0.1.0.0"
#endif
#ifndef VORAX_BUILD_LEVEL
#define VORAX_BUILD_LEVEL "base"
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
    Printer* p = new Printer(new PrinterToStdout(), D_ALWAYS);
    Printer::setDefPrinter(p);
    struct utsname u;
    const char* os = uname(&u) == 0 ? u.sysname : "Linux";
    dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program,
             VORAX_BUILD_RELEASE, VORAX_BUILD_LEVEL, __DATE__, os, VORAX_BUILD_NUMBER);
    fflush(stdout);
}

const KwCommandVersion& kw_command_version()
{
    static const KwCommandVersion v = {"0.1.0", "00", "2026/12/27", "Linux", 1};
    return v;
}
