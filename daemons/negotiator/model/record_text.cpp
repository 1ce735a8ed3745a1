/*
 * Cuts the text at each newline and appends the pieces to the dump one by one.
 */
#include "model/record_text.h"

#include <cstring>

string& append_record_text(string& out, const string& indent, const string& text)
{
    const char* p = text.chars();
    while (p != nullptr && *p != '\0') {
        const char* nl = strchr(p, '\n');
        int len = nl != nullptr ? static_cast<int>(nl - p) : static_cast<int>(strlen(p));
        out += indent;
        out += string(p, len);
        out += "\n";
        // For "a\nb\n" p ends on the terminator, so two lines come out, not three.
        p = nl != nullptr ? nl + 1 : nullptr;
    }
    return out;
}
