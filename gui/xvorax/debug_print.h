// The console's one printer for messages and debug lines, and the small
// routines its list, window and builder code share.
//
// A call names debug flags (two 32-bit words; the line is printed when a
// bit of either word is on in DebugFlags) and a plain format, or, with
// D_NLS in the first word, a catalogue handle, set, number and default
// format. Until the command layer routes the output (cmd_init) each piece
// goes to DebugFP; afterwards to ExternDprintfRoutine through
// ExternDprintfBuffer (xmsg_dprintf: the message pane, or standard error
// while the pane does not exist).
//
// Console lists are heap arrays of fixed-size elements with a separately
// kept capacity: the allocation holds one element more than the capacity
// and every element not yet used is zero, so a list always ends with a
// null element.
#ifndef VORAX_GUI_XVORAX_DEBUG_PRINT_H
#define VORAX_GUI_XVORAX_DEBUG_PRINT_H

#include <cstddef>
#include <cstdio>

// The console's flag bits of the first word (the library's numbering).
enum : unsigned int {
    XD_ALWAYS = 0x1,
    XD_NOHEADER = 0x2,
    XD_TERMLOG = 0x4,
    XD_NLS = 0x80,
    XD_XDR = 0x400,
    XD_MALLOC = 0x800,
    XD_LOAD = 0x1000,
    XD_PROC = 0x4000,
    XD_FULLDEBUG = 0x20000,
    XD_FILES = 0x40000,
    XD_STANZAS = 0x80000,
    XD_GUI_DEBUG = 0x100000
};

// Size of the formatting buffers; a formatted piece is cut one below.
enum { DPRINTF_BUFFER_SIZE = 24832 };

extern unsigned int DebugFlags[2];
extern FILE* DebugFP;
extern char* ExternDprintfBuffer;
extern void (*ExternDprintfRoutine)(char*);
extern char DprintfBuffer[DPRINTF_BUFFER_SIZE];

// A plain line: xvorax_dprintf(flags, flags2, format, ...). A catalogued
// one: xvorax_dprintf(flags | XD_NLS, flags2, catd, set, number, format,
// ...), catd being a catalogue handle (void*, null for none).
void xvorax_dprintf(unsigned int flags, unsigned int flags2, ...);
// Appends a piece to the message pane, or writes it to standard error
// while the pane does not exist.
void xmsg_dprintf(char* text);

// The C library's contract, in a routine of the console's own (its name
// kept apart from the C library's by the namespace).
namespace xv {
void* bsearch(const void* key, const void* base, size_t count, size_t size,
              int (*compare)(const void*, const void*));
}
// A copy of the unit of a value ("100 kb" gives "kb"); " " for a value
// without unit; null for a text that is no value.
char* get_unit_value(const char* text);
// A copy of the leading number: the text cut at its first blank or letter.
char* get_int_value(const char* text);

struct StatusLine;
void free_gui_status_line(StatusLine* line);
void free_strings(char** list);
// A list of ProcEntry records (three words: job, step, host); the hosts up
// to the first entry without one, then the list.
struct PROC_ID;
void free_procs(PROC_ID* list);
void gsub(char* text, char from, char to);
// Makes room for grow more elements of size bytes in a list that holds
// index elements in capacity (see above); a null list is made with room
// for capacity (at least 1). The list, or null when memory ran out.
void* gui_list_realloc(void* list, int index, int* capacity, int grow, size_t size);

#endif
