// Test helper: a program started in the background with its standard
// output in a file, and a bounded wait for a text to appear there.
#ifndef VORAX_TESTS_SUPPORT_TASK_OUTPUT_H
#define VORAX_TESTS_SUPPORT_TASK_OUTPUT_H

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_text.h"
#include "wait_for.h"

// Runs argv[0] with argv, standard output to out (created or emptied);
// the child's pid (the caller reaps it).
inline pid_t start_with_output(std::vector<std::string> argv, const std::string& out)
{
    std::vector<char*> av;
    for (std::string& a : argv)
        av.push_back(&a[0]);
    av.push_back(nullptr);
    pid_t p = fork();
    if (p == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        execv(av[0], av.data());
        _exit(127);
    }
    return p;
}

// Whether the file holds the text within timeoutMs (checked every 20 ms).
inline bool wait_for_text(const std::string& path, const std::string& text, int timeoutMs = 10000)
{
    return wait_for([&] { return read_file(path).find(text) != std::string::npos; }, timeoutMs, 20);
}

#endif
