// Logging under the 64-bit debug mask. The mask is passed as two 32-bit
// words, low word first; a flag is 1 shifted left by its bit number.
#ifndef VORAX_KWDEBUG_H
#define VORAX_KWDEBUG_H

// Low word (bits 0-31).
enum : unsigned int {
    D_ALWAYS     = 1u << 0,
    D_THREAD     = 1u << 4,
    D_LOCKING    = 1u << 5,
    D_STREAM     = 1u << 6,
    D_CATALOG    = 1u << 7,   // next two arguments: message set and number
    D_XDR        = 1u << 10,
    D_MACHINE    = 1u << 16,
    D_FULLDEBUG  = 1u << 17,
    D_NEGOTIATE  = 1u << 20,
    D_QUEUE      = 1u << 26,
    D_ACCOUNT    = 1u << 29,
};
// High word (bits 32-63), given as their bit within the high word.
enum : unsigned int {
    D_REFCOUNT_HI  = 1u << (33 - 32),
    D_FAIRSHARE_HI = 1u << (37 - 32),
    D_PERF_HI      = 1u << (41 - 32),
};

// Writes when any bit of (low, high) is on in the program's mask (D_ALWAYS
// always writes). With D_CATALOG in low, the first two variable arguments
// are the catalogue set and number and fmt is the default text; the
// catalogued text may use positional arguments ("%1$s").
void dprintfx(unsigned int low, unsigned int high, const char* fmt, ...);
// Non-zero when a bit of (low, high) is on in the program's mask.
int dprintf_flag_is_set(unsigned int low, unsigned int high);
// The program's name, as catalogued messages show it for "%1$s".
const char* dprintf_command();

// Fatal errors: the caller stores its source name, line and exit flag,
// then calls kwexcept with the message; the process ends.
extern const char* _kwexcept_File;
extern int _kwexcept_Line;
extern int _kwexcept_Exit;
[[noreturn]] void kwexcept(const char* fmt, ...);

#define KWEXCEPT(...)                                   \
    do {                                                \
        _kwexcept_File = __FILE__;                      \
        _kwexcept_Line = __LINE__;                      \
        _kwexcept_Exit = 1;                             \
        kwexcept(__VA_ARGS__);                          \
    } while (0)

#endif
