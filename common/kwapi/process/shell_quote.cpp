// One word for a POSIX shell.
#include "kwapi/process/shell_quote.h"

std::string shell_quote(const std::string& word)
{
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
