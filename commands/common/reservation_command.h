// What the reservation commands (kwmkres, kwchres, kwrmres, kwbind,
// kwqres) share: the start of the request frame with the library's
// process object, the reading of their name lists and options, and the
// texts that report a refused option or list or a library result.
#ifndef VORAX_COMMANDS_COMMON_RESERVATION_COMMAND_H
#define VORAX_COMMANDS_COMMON_RESERVATION_COMMAND_H

#include <cstddef>

class CmdFrame;
class KwGetOpt;
class string;
struct CmdFragment;

// The help text of the identifier form "[host.]rid[.r[.oid]]" (42/19).
extern const char* const kReservationIdForm;
// The help texts kwmkres and kwchres share: the job-step form (42/7,
// 42/8), the c-node count (44/14), the expiration (44/19) and the closing
// note on time-outs (44/13).
extern const char* const kJobStepForm;
extern const char* const kJobStepRequired;
extern const char* const kCnodeCountHelp;
extern const char* const kExpirationHelp;
extern const char* const kTimeOutNote;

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

// The words of the list option just returned, read through GetStrings2
// (*count of them); *given 0 and null when the option had none.
char** reservation_names(KwGetOpt& opt, int* count, int* given);

// The words of the time option just returned ("[mm/dd[/[cc]yy] ]HH:MM":
// one word or two), the first two joined by a blank in text; the number of
// words given.
int reservation_time_words(KwGetOpt& opt, string& text);

// A node-selection method chosen: letters names the methods' option
// letters in method order (method 1 first), others the options each cannot
// stand with. A second method prints 2512-039 with its letter and its
// others, then the usage, status 1.
void reservation_method(int& method, char letter, const char* letters, const char* const* others);
// 1 for an integer word with an optional sign.
int isint(const char* word);
// "yes" 1 or "no" 0 (any case) for the value of the option just returned;
// without a word 2512-872, with another word the usage, status 1.
int reservation_yes_no(KwGetOpt& opt, const char* option);
// 2512-872: the option's argument is missing; the usage, status 1.
[[noreturn]] void reservation_missing_argument(const char* option);
// 2512-846: no start time or one of no valid form; the usage, status 1.
[[noreturn]] void reservation_start_time_fault();
// 2512-848 with the article ("No jobstep was specified. A jobstep is
// required with the -j option."); then the usage, status 1.
[[noreturn]] void reservation_no_argument_a(const char* name, const char* option);
// 2512-848 in the form without the article ("No grouplist was specified.
// grouplist is required with the -g option."); then the usage, status 1.
[[noreturn]] void reservation_no_argument(const char* name, const char* option);
// 2512-263 (users) or 2512-849 (groups): a name list with errors.
void print_name_list_fault(int groups);
// 2512-895: a binding method other than soft or firm.
void print_binding_method_fault();

// 2512-874: the call timed out; the request may still have been granted
// (check with the named command).
void print_reservation_timeout(const char* call, int rc, const char* check);
// 2512-867: the call returned the named result.
void print_reservation_failure(const char* call, int rc);
// The report of a call that did not return 0: the library's messages in
// error (a KwError chain, may be null), then 2512-874 for a call that
// timed out (-5) or 2512-867 for any other result. 1 for the latter (the
// request was not carried out), 0 for a time-out.
int print_reservation_call_fault(void* error, const char* call, int rc, const char* check);
// 2512-885: an identifier that names no reservation.
void print_reservation_id_fault();

#endif
