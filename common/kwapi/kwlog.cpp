// Interim logging: writes to standard error. Replaced by the Printer.
#include "kwdebug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

const char* _kwexcept_File = nullptr;
int _kwexcept_Line = 0;
int _kwexcept_Exit = 0;

static unsigned int g_low = D_ALWAYS, g_high = 0;

int dprintf_flag_is_set(unsigned int low, unsigned int high)
{
    return ((low & g_low) | (high & g_high)) != 0;
}

const char* dprintf_command() { return "vorax"; }

void dprintfx(unsigned int low, unsigned int high, const char* fmt, ...)
{
    // D_CATALOG only says how the arguments are laid out, so it must not select a message:
    // D_FULLDEBUG | D_CATALOG stays silent under the starting mask.
    unsigned int sel = low & ~D_CATALOG;
    if (!(sel & D_ALWAYS) && !dprintf_flag_is_set(sel, high)) return;
    va_list ap;
    va_start(ap, fmt);
    // The set and number are stepped over here; otherwise vfprintf would take them for the values
    // of fmt's first two conversions.
    if (low & D_CATALOG) { (void)va_arg(ap, int); (void)va_arg(ap, int); }
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void kwexcept(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "%s:%d: ", _kwexcept_File ? _kwexcept_File : "?", _kwexcept_Line);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    // An exit flag of 0 still ends the process with 1.
    std::exit(_kwexcept_Exit ? _kwexcept_Exit : 1);
}
