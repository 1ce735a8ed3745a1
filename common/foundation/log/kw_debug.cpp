// The logging calls of kwdebug.h over the default printer, the debug flag
// names, and fatal errors.
#include "foundation/log/kw_debug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_printer.h"

const char* _kwexcept_File = nullptr;
int _kwexcept_Line = 0;
int _kwexcept_Exit = 0;

namespace {

// Empty until dprintf_set_command fills it; meanwhile dprintf_command falls back to the C
// library's short program name.
char g_command[256];

struct FlagName {
    const char* name;
    int bit;
};

// Every name an administrator may configure, with its bit of the 64-bit mask.
const FlagName kFlagNames[] = {
    {"D_ALWAYS", 0},        {"D_NOHEADER", 1},     {"D_TERMLOG", 2},
    {"D_DAEMON", 3},        {"D_THREAD", 4},       {"D_LOCKING", 5},
    {"D_STREAM", 6},        {"D_NLS", 7},          {"D_CATALOG", 7},
    {"D_CKPT", 9},          {"D_XDR", 10},         {"D_MALLOC", 11},
    {"D_LOAD", 12},         {"D_PROC", 14},        {"D_MACHINE", 16},
    {"D_FULLDEBUG", 17},    {"D_FILES", 18},       {"D_STANZAS", 19},
    {"D_NEGOTIATE", 20},    {"D_SCHEDD", 20},      {"D_STARTD", 20},
    {"D_GUI_DEBUG", 20},    {"D_HIERARCHICAL", 21}, {"D_SWITCH", 23},
    {"D_ADAPTER", 25},      {"D_QUEUE", 26},       {"D_ACCOUNT", 29},
    {"D_RESERVATION", 32},  {"D_REFCOUNT", 33},    {"D_RESOURCE", 34},
    {"D_MUSTER", 35},       {"D_PCRED", 36},       {"D_FAIRSHARE", 37},
    {"D_AFFINITY", 38},     {"D_ACCOUNT_DETAIL", 39}, {"D_HEXASPANONE", 40}, {"D_PERF", 41},
    {"D_PERF_DETAIL", 42},  {"D_SANDBOX", 61},
};

bool isSep(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r'; }

}  // namespace

// Bits are ORed into *low and *high, so the caller must initialise both words. That also lets
// calls accumulate: Printer::setDebugFlags passes the same two words once for each name.
int dprintf_parse_flags(const char* text, unsigned int* low, unsigned int* high,
                        char* unknown, int size)
{
    unsigned int lo = 0, hi = 0;
    int bad = 0;
    const char* p = text ? text : "";
    while (*p) {
        while (isSep(*p)) ++p;
        if (!*p) break;
        const char* e = p;
        while (*e && !isSep(*e)) ++e;
        size_t n = (size_t)(e - p);
        int bit = -1;
        for (const FlagName& f : kFlagNames) {
            // The length must agree first, because p is not terminated at the end of the name:
            // strncasecmp alone would take "D_F" for D_FULLDEBUG.
            if (std::strlen(f.name) == n && strncasecmp(f.name, p, n) == 0) { bit = f.bit; break; }
        }
        if (bit < 0) {
            if (bad == 0 && unknown && size > 0) {
                // A long name is cut to leave room for the terminator: with size 64, at most 63
                // characters are copied.
                size_t m = n < (size_t)size - 1 ? n : (size_t)size - 1;
                std::memcpy(unknown, p, m);
                unknown[m] = '\0';
            }
            ++bad;
        } else if (bit < 32) {
            lo |= 1u << bit;
        } else {
            // The high word counts from bit 32, so D_RESERVATION (32) becomes bit 0 and D_SANDBOX
            // (61) bit 29.
            hi |= 1u << (bit - 32);
        }
        p = e;
    }
    if (low) *low |= lo;
    if (high) *high |= hi;
    return bad;
}

int dprintf_flag_is_set(unsigned int low, unsigned int high)
{
    // Both modifiers are removed first, because defMayWrite would count a lone D_CATALOG as
    // D_ALWAYS.
    if (!Printer::defMayWrite(low & ~(D_CATALOG | D_NOHEADER), high)) return 0;
    Printer* p = Printer::acquireDefPrinter();
    if (!p) return 0;
    int r = p->flagIsSet(low, high);
    p->rel_ref();
    return r;
}

const char* dprintf_command()
{
    if (g_command[0]) return g_command;
    return program_invocation_short_name ? program_invocation_short_name : "vorax";
}

void dprintf_set_command(const char* name)
{
    if (!name) name = "";
    const char* slash = std::strrchr(name, '/');
    // "/usr/bin/prog" becomes "prog"; a name that ends in a slash is kept whole.
    if (slash && slash[1]) name = slash + 1;
    std::snprintf(g_command, sizeof g_command, "%s", name);
}

void dprintf_set_flags(unsigned int low, unsigned int high)
{
    Printer* p = Printer::acquireDefPrinter();
    if (!p) return;
    p->setDebugFlags(low, high);
    p->rel_ref();
}

void dprintfx(unsigned int low, unsigned int high, const char* fmt, ...)
{
    // This test reads only two atomics, so a call that is switched off costs no lock and no
    // formatting. The reference acquired next keeps the printer alive until rel_ref, even if
    // another thread replaces the default meanwhile.
    if (!Printer::defMayWrite(low, high)) return;
    Printer* p = Printer::acquireDefPrinter();
    if (!p) return;
    va_list ap;
    va_start(ap, fmt);
    p->vdprintfx(low, high, fmt, ap);
    va_end(ap);
    p->rel_ref();
}

void dprintfx(unsigned int low, unsigned int high, int set, int number, const char* fmt, ...)
{
    // D_CATALOG is added here as vcatprintf does later, so that a call with no category bit passes
    // as D_ALWAYS in both tests.
    if (!Printer::defMayWrite(low | D_CATALOG, high)) return;
    Printer* p = Printer::acquireDefPrinter();
    if (!p) return;
    va_list ap;
    va_start(ap, fmt);
    p->vcatprintf(low, high, set, number, fmt, ap);
    va_end(ap);
    p->rel_ref();
}

int dprintfToBuf(string& buf, long long flags, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    unsigned int low = (unsigned int)(flags & 0xffffffffLL);
    int set = 0, number = 0;
    // The set and number must be taken off ap before formatting, so that %1$ refers to the first
    // real message argument.
    if (low & D_CATALOG) {
        set = va_arg(ap, int);
        number = va_arg(ap, int);
    }
    vorax_format_message(buf, low, set, number, fmt, ap);
    va_end(ap);
    return buf.length();
}

int dprintfToBuf(string& buf, long long flags, int set, int number, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vorax_format_message(buf, (unsigned int)(flags & 0xffffffffLL) | D_CATALOG, set, number, fmt, ap);
    va_end(ap);
    return buf.length();
}

void kwexcept(const char* fmt, ...)
{
    string msg;
    va_list ap;
    va_start(ap, fmt);
    // The message is formatted once, here, and passed on below through "%s", so a percent sign in
    // its text is not read as a conversion.
    msg.vsprintf(fmt ? fmt : "", ap);
    va_end(ap);
    const char* file = _kwexcept_File ? _kwexcept_File : "?";
    Printer* p = Printer::acquireDefPrinter();
    if (p) {
        p->dprintfx(D_ALWAYS, 0, "%s:%d: %s\n", file, _kwexcept_Line, msg.chars());
        // The copy to stderr is left out only when the printer's own output is stderr and printing
        // is on; otherwise the line would appear there twice.
        PrinterObj* o = p->printerObj();
        // a daemon's log is not read by whoever watches the terminal
        if (!o || o->get_fp() != stderr || !p->printing())
            std::fprintf(stderr, "%s:%d: %s\n", file, _kwexcept_Line, msg.chars());
        p->rel_ref();
    } else {
        std::fprintf(stderr, "%s:%d: %s\n", file, _kwexcept_Line, msg.chars());
    }
    // abort() need not flush stdio streams, so buffered output is written out before either way of
    // ending.
    std::fflush(nullptr);
    if (_kwexcept_Exit) std::exit(1);
    std::abort();
}
