// One word for a POSIX shell: the text between single quotes, each single
// quote inside written as '\'' , so that the shell takes it as one word
// and expands nothing in it. Every word a program adds to a command line
// that a shell runs goes through this one routine.
#ifndef VORAX_KWAPI_PROCESS_SHELL_QUOTE_H
#define VORAX_KWAPI_PROCESS_SHELL_QUOTE_H

#include <string>

std::string shell_quote(const std::string& word);

#endif
