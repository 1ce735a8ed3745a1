// The last lines of a log file, read in-process for administrator mail
// (no shell command and no temporary file beside the log).
#ifndef VORAX_KWAPI_MAIL_LOG_TAIL_H
#define VORAX_KWAPI_MAIL_LOG_TAIL_H

#include <string>
#include <vector>

// Appends the last `lines` lines of the file to out, each with its "\n"
// (a last line without one gets none). A line longer than 8191 characters
// comes in pieces of at most 8191. Reads at most the last 16 MiB of the
// file. 0, or -1 with errno when the file cannot be opened (out is
// unchanged); lines <= 0 appends nothing.
int kw_log_tail(const char* path, int lines, std::vector<std::string>& out);

#endif
