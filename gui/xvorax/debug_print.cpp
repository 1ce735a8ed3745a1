// The console's printer and shared routines.
#include "debug_print.h"

#include <csignal>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/log/kw_catalog.h"
#include "kwapi/client/api_process.h"
#include "machine_list.h"
#include "main_window.h"

// Prints the console's messages and debug lines to a stream or to a routine chosen at run time,
// and holds the small list, search and value-parsing helpers. xvorax_dprintf tests the flags,
// holds signals back, then hands an optional time stamp and the text to emit as two separate
// pieces. Both pieces are built in one static buffer, so each must be emitted before the next is
// formatted. The list helpers rely on a null element at the end of each list.
unsigned int DebugFlags[2] = {XD_ALWAYS, 0};
FILE* DebugFP = stderr;
char* ExternDprintfBuffer = nullptr;
void (*ExternDprintfRoutine)(char*) = nullptr;
char DprintfBuffer[DPRINTF_BUFFER_SIZE];

namespace {

char dprintf_buffer[DPRINTF_BUFFER_SIZE];

void emit(const char* piece)
{
    if (ExternDprintfBuffer) {
        std::snprintf(ExternDprintfBuffer, DPRINTF_BUFFER_SIZE, "%s", piece);
        if (ExternDprintfRoutine) ExternDprintfRoutine(ExternDprintfBuffer);
    } else {
        std::fputs(piece, DebugFP ? DebugFP : stderr);
        std::fflush(DebugFP ? DebugFP : stderr);
    }
}

// Signals other than SIGHUP and SIGQUIT wait while a line is printed.
class SignalsHeld {
public:
    // The handler of a held signal cannot print halfway and overwrite the static buffer. The old
    // mask is kept so that the destructor restores it on every way out.
    SignalsHeld()
    {
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGHUP);
        sigdelset(&all, SIGQUIT);
        sigprocmask(SIG_BLOCK, &all, &before);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before, nullptr); }

private:
    sigset_t before;
};

}  // namespace

void xvorax_dprintf(unsigned int flags, unsigned int flags2, ...)
{
    if (!(flags & DebugFlags[0]) && !(flags2 & DebugFlags[1])) return;
    SignalsHeld held;
    va_list ap;
    va_start(ap, flags2);
    const char* header = "%m/%d %02H:%02M:%02S";
    const char* format = nullptr;
    // The arguments are read in the order handle, set, number, default format; what is left in ap
    // belongs to the format. Reading one more or one fewer would shift every later value.
    if (flags & XD_NLS) {
        void* catd = va_arg(ap, void*);
        int set = va_arg(ap, int);
        int number = va_arg(ap, int);
        const char* def = va_arg(ap, const char*);
        format = vorax_catgets(catd, set, number, def);
        header = vorax_catgets(catd, 32, 1, header);
    } else {
        format = va_arg(ap, const char*);
    }
    if (!(flags & XD_NOHEADER) && !(DebugFlags[0] & XD_NOHEADER)) {
        // A stamp such as "05/14 09:07:03" has 14 characters, so 15 bytes just hold it. If a
        // catalogue header gives more, strftime returns 0 and the stamp is left empty.
        char stamp[15];
        std::time_t now = std::time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        if (std::strftime(stamp, sizeof stamp, header, &local) == 0) stamp[0] = '\0';
        std::snprintf(dprintf_buffer, sizeof dprintf_buffer, "%s ", stamp);
        emit(dprintf_buffer);
    }
    std::vsnprintf(dprintf_buffer, sizeof dprintf_buffer, format ? format : "", ap);
    va_end(ap);
    emit(dprintf_buffer);
}

void xmsg_dprintf(char* text)
{
    if (message_area.text) tkAddText(&message_area, text, -1);
    else std::fputs(text, stderr);
}

void* xv::bsearch(const void* key, const void* base, size_t count, size_t size,
                  int (*compare)(const void*, const void*))
{
    if (count == 0) return nullptr;
    const char* low = static_cast<const char*>(base);
    const char* high = low + (count - 1) * size;
    while (low <= high) {
        // Counts the elements from low to high: with 5 left, mid is low + 2.
        size_t between = static_cast<size_t>(high - low) / size + 1;
        const char* mid = low + (between / 2) * size;
        int c = compare(key, mid);
        if (c == 0) return const_cast<char*>(mid);
        if (c < 0) {
            // The key lies below the lowest element left; stepping high back from here could put
            // it in front of the array.
            if (mid == low) return nullptr;
            high = mid - size;
        } else {
            low = mid + size;
        }
    }
    return nullptr;
}

// The result is a heap copy for the caller to free. "100" gives " ", "100 kb" gives "kb", and "100
// kx" or "100 kbs" gives null.
char* get_unit_value(const char* text)
{
    const char* p = text ? text : "";
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    if (!*p) return strdup(" ");
    while (std::isdigit(static_cast<unsigned char>(*p))) p++;
    if (!*p) return strdup(" ");
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    if (!*p) return strdup(" ");
    const char* unit = p;
    if (*p == 'b' || *p == 'w') p++;
    else if (std::strchr("egkmpt", *p) && *p && (p[1] == 'b' || p[1] == 'w')) p += 2;
    else return nullptr;
    if (*p && !std::isspace(static_cast<unsigned char>(*p))) return nullptr;
    return strndup(unit, static_cast<size_t>(p - unit));
}

char* get_int_value(const char* text)
{
    const char* p = text ? text : "";
    size_t n = 0;
    while (p[n] && p[n] != ' ' && !std::isalpha(static_cast<unsigned char>(p[n]))) n++;
    return strndup(p, n);
}

void free_gui_status_line(StatusLine* line)
{
    if (!line) return;
    std::free(line->machine_name);
    std::free(line->schedd_state);
    std::free(line->startd_state);
    std::free(line->arch);
    std::free(line->opsys);
    std::free(line->cluster_name);
    std::free(line);
}

void free_strings(char** list)
{
    if (!list) return;
    for (char** p = list; *p; p++) std::free(*p);
    std::free(list);
}

void free_procs(PROC_ID* list)
{
    if (!list) return;
    for (PROC_ID* p = list; p->host; p++) std::free(p->host);
    std::free(list);
}

void gsub(char* text, char from, char to)
{
    for (char* p = text; p && *p; p++)
        if (*p == from) *p = to;
}

// The caller must store the returned pointer, as realloc may move the list; on null the old list
// and capacity still stand. With capacity 4, index 4 and grow 8, 13 elements are allocated and
// elements 4 to 12 zeroed.
void* gui_list_realloc(void* list, int index, int* capacity, int grow, size_t size)
{
    if (list) {
        if (index > *capacity) index = *capacity;
        void* n = std::realloc(list, size * static_cast<size_t>(*capacity + grow + 1));
        if (!n) return nullptr;
        *capacity += grow;
        std::memset(static_cast<char*>(n) + size * static_cast<size_t>(index), 0,
                    size * static_cast<size_t>(grow + 1));
        return n;
    }
    if (*capacity == 0) *capacity = 1;
    return std::calloc(static_cast<size_t>(*capacity + 1), size);
}
