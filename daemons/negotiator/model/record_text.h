// Appending a library record's text to a readable dump: every line of the
// text gets the dump's indent, and the text ends its last line.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_RECORD_TEXT_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_RECORD_TEXT_H

#include "foundation/containers/kw_string.h"

// Appends indent + each line of text to out, a newline after the last one
// unless text ends with one; nothing for an empty text. Returns out.
string& append_record_text(string& out, const string& indent, const string& text);

#endif
