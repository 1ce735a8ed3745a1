// Logging under the 64-bit debug mask. The mask is passed as two 32-bit
// words, low word first; a flag is 1 shifted left by its bit number.
//
// A call is written by the default printer (see log/kwprinter.h) when one
// of its category bits is on in that printer's mask. D_NOHEADER and
// D_CATALOG are not categories: D_NOHEADER leaves out the time header,
// D_CATALOG makes the call catalogued. A catalogued call without any
// category bit counts as D_ALWAYS. D_ALWAYS is a category like the others;
// every printer set up from configured debug flags has it on.
#ifndef VORAX_FOUNDATION_LOG_KW_DEBUG_H
#define VORAX_FOUNDATION_LOG_KW_DEBUG_H

class string;

// Low word (bits 0-31).
enum : unsigned int {
    D_ALWAYS       = 1u << 0,
    D_NOHEADER     = 1u << 1,   // no time header before the text
    D_TERMLOG      = 1u << 2,
    D_DAEMON       = 1u << 3,
    D_THREAD       = 1u << 4,
    D_LOCKING      = 1u << 5,
    D_STREAM       = 1u << 6,
    D_CATALOG      = 1u << 7,   // next two arguments: message set and number
    D_NLS          = 1u << 7,   // the same bit under its configuration name
    D_CKPT         = 1u << 9,
    D_XDR          = 1u << 10,
    D_MALLOC       = 1u << 11,
    D_LOAD         = 1u << 12,
    D_PROC         = 1u << 14,
    D_MACHINE      = 1u << 16,
    D_FULLDEBUG    = 1u << 17,
    D_FILES        = 1u << 18,
    D_STANZAS      = 1u << 19,
    D_NEGOTIATE    = 1u << 20,  // the daemon's own category: also D_SCHEDD,
    D_SCHEDD       = 1u << 20,  // D_STARTD and D_GUI_DEBUG in the daemons
    D_STARTD       = 1u << 20,  // and the console that use them
    D_GUI_DEBUG    = 1u << 20,
    D_HIERARCHICAL = 1u << 21,
    D_SWITCH       = 1u << 23,
    D_ADAPTER      = 1u << 25,
    D_QUEUE        = 1u << 26,
    D_ACCOUNT      = 1u << 29,
};
// High word (bits 32-63), given as their bit within the high word.
enum : unsigned int {
    D_RESERVATION_HI    = 1u << (32 - 32),
    D_REFCOUNT_HI       = 1u << (33 - 32),
    D_RESOURCE_HI       = 1u << (34 - 32),
    D_MUSTER_HI         = 1u << (35 - 32),
    D_PCRED_HI          = 1u << (36 - 32),
    D_FAIRSHARE_HI      = 1u << (37 - 32),
    D_AFFINITY_HI       = 1u << (38 - 32),   // the CPU affinity table
    D_ACCOUNT_DETAIL_HI = 1u << (39 - 32),
    D_HEXASPANONE_HI    = 1u << (40 - 32),
    D_PERF_HI           = 1u << (41 - 32),
    D_PERF_DETAIL_HI    = 1u << (42 - 32),
    D_SANDBOX_HI        = 1u << (61 - 32),
};

// Writes through the default printer when a category bit of (low, high) is
// on in its mask.
//
// Catalogued calls (D_CATALOG in low) name the message set and number
// right after the two words, then the default text and the arguments:
//     dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 0, 1, 15,
//              "%1$s: Cannot connect to host %2$s.\n", name, host);
// The text of (set, number) in the catalogue is used when there is one and
// it takes the same arguments, else the default text; both may use
// positional arguments ("%1$s"). The older form, with set and number as
// the first two variable arguments after the default text, is accepted
// too: dprintfx(low | D_CATALOG, high, "default", set, number, args...).
void dprintfx(unsigned int low, unsigned int high, const char* fmt, ...);
void dprintfx(unsigned int low, unsigned int high, int set, int number, const char* fmt, ...);
// Non-zero when a bit of (low, high) is on in the default printer's mask;
// 0 when there is no default printer.
int dprintf_flag_is_set(unsigned int low, unsigned int high);
// The program's name, as catalogued messages show it for "%1$s".
const char* dprintf_command();
// Sets the program name (at start-up, before threads start).
void dprintf_set_command(const char* name);
// Replaces the default printer's debug mask (no effect without one).
void dprintf_set_flags(unsigned int low, unsigned int high);
// Formats into buf instead of printing (no header, no category test);
// flags is the whole 64-bit word. The two call forms are those of dprintfx.
// Returns the length.
int dprintfToBuf(string& buf, long long flags, const char* fmt, ...);
int dprintfToBuf(string& buf, long long flags, int set, int number, const char* fmt, ...);

// Parses configured debug flag names ("D_LOCKING D_FULLDEBUG"; blanks,
// tabs or commas between them, letter case ignored) into the two words.
// Returns the number of names not known (they are skipped); when unknown
// is given, the first unknown name is copied there (at most size - 1
// characters).
int dprintf_parse_flags(const char* text, unsigned int* low, unsigned int* high,
                        char* unknown = nullptr, int size = 0);

// Fatal errors: the caller stores its source name, line and exit flag,
// then calls kwexcept with the message; the message is logged and the
// process ends: with exit status 1 when the exit flag is non-zero, by
// abort() (for a core file) when it is 0.
extern const char* _kwexcept_File;
extern int _kwexcept_Line;
extern int _kwexcept_Exit;
[[noreturn]] void kwexcept(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define KWEXCEPT(...)                                   \
    do {                                                \
        _kwexcept_File = __FILE__;                      \
        _kwexcept_Line = __LINE__;                      \
        _kwexcept_Exit = 1;                             \
        kwexcept(__VA_ARGS__);                          \
    } while (0)

#endif
