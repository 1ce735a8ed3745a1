// The system error log: one record per event the administrators must be
// able to find without the daemon's own log (a daemon that cannot be
// started, a daemon's start and death, a refused start).
//
// A record goes to syslog (facility LOG_DAEMON, priority LOG_ERR) unless a
// file is set, in which case one line is appended to that file:
//   <identifier as 8 hex digits> <source>:<line> <revision> <text>
// with control characters of the text shown as blanks.
#ifndef VORAX_KWAPI_PROCESS_DARVO_ERROR_LOG_H
#define VORAX_KWAPI_PROCESS_DARVO_ERROR_LOG_H

// Writes one record; nothing is reported back.
void DarvoErrorLog(unsigned int identifier, const char* source, int line, const char* revision, const char* text);
// The file records go to; null or "" gives syslog again.
void kw_error_log_set_file(const char* path);

#endif
