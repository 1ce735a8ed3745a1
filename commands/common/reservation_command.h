// What the reservation request commands (kwrmres, kwbind) share: the start
// of the request frame with the library's process object, and the texts
// that report a library result.
#ifndef VORAX_COMMANDS_COMMON_RESERVATION_COMMAND_H
#define VORAX_COMMANDS_COMMON_RESERVATION_COMMAND_H

#include <cstddef>

class CmdFrame;
class KwGetOpt;
struct CmdFragment;

// The help text of the identifier form "[host.]rid[.r[.oid]]" (42/19).
extern const char* const kReservationIdForm;

// The words of the current list option through GetStrings2: null when
// none came (*given 0, the caller's message), else the new list with its
// count in *n (0 when the first word begins with "-").
char** reservation_option_words(KwGetOpt& opt, int* n, int* given);

// The program's frame and its usage and help tables (the help's entries
// after the "-?", "-H" and "-v" lines).
void set_reservation_texts(CmdFrame* f, const CmdFragment* usage, size_t usageCount, const CmdFragment* help,
                           size_t helpCount);
template <size_t U, size_t H>
void set_reservation_texts(CmdFrame* f, const CmdFragment (&usage)[U], const CmdFragment (&help)[H])
{
    set_reservation_texts(f, usage, U, help, H);
}
// Prints the usage text and ends with rc; status 2 returns to the caller.
void reservation_usage(int rc);
[[noreturn]] void reservation_usage1();
// The usage text, the option lines and the help table; status 0.
[[noreturn]] void reservation_help();

// The frame's first steps with the usage and help above, the printers
// (null, then standard output) and the process object; 2512-023 and
// status 1 without a configuration.
void start_reservation_command(CmdFrame& f, int argc, char** argv);
template <size_t U, size_t H>
void start_reservation_command(CmdFrame& f, int argc, char** argv, const CmdFragment (&usage)[U],
                               const CmdFragment (&help)[H])
{
    set_reservation_texts(&f, usage, U, help, H);
    start_reservation_command(f, argc, argv);
}

// 2512-874: the call timed out; the request may still have been granted
// (check with the named command).
void print_reservation_timeout(const char* call, int rc, const char* check);
// 2512-867: the call returned the named result.
void print_reservation_failure(const char* call, int rc);
// 2512-885: an identifier that names no reservation.
void print_reservation_id_fault();

#endif
