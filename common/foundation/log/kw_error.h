// KwError: a catalogued error with its severity, cause, positional
// arguments and a chain of further errors. Thrown as KwError* by the job
// queue store and the job file writer; adapter checks hand back chains.
#ifndef VORAX_FOUNDATION_LOG_KW_ERROR_H
#define VORAX_FOUNDATION_LOG_KW_ERROR_H

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"

class KwError {
public:
    enum Severity { INFO = 0, WARNING = 1, ERROR = 2, SEVERE = 3 };

    // The text is the default (the catalogue's, when present, replaces it);
    // "%1$s" .. "%9$s" name the arguments in the order added ("%N$d",
    // "%N$ld" and "%N$lld" too, for a number).
    KwError(int flags, int severity, int cause, int set, int number, const char* text);
    ~KwError();   // deletes the chain after it
    KwError(const KwError&) = delete;
    KwError& operator=(const KwError&) = delete;

    KwError& arg(const char* a);
    KwError& arg(long long v);
    // The message with the arguments put in.
    string text() const;
    // Writes the message (and the chain) to the log under the given flags;
    // 1 when written.
    int explain(unsigned int flags);
    // Appends an error at the end of the chain (taken over).
    void append(KwError* e);

    int flags;
    int severity;
    int cause;
    int set;
    int number;
    string format;
    SimpleVector<string> args;
    KwError* next;
};

#endif
