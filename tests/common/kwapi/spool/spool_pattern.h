// Record contents shared by the crash writer and the test that checks what
// it left: the bytes of job n at version v are fully determined by (n, v),
// so a record that comes back can be compared byte for byte.
#ifndef VORAX_TESTS_COMMON_KWAPI_SPOOL_SPOOL_PATTERN_H
#define VORAX_TESTS_COMMON_KWAPI_SPOOL_SPOOL_PATTERN_H

#include <string>

inline std::string spoolPattern(int n, int v, int step) {
    unsigned size = 24 + (unsigned)((n * 7919u + v * 104729u + step * 13u) % 6000u);
    std::string s(size, '\0');
    unsigned x = (unsigned)n * 2654435761u ^ (unsigned)v * 40503u ^ (unsigned)step;
    for (unsigned i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    // A readable head: job, version and step.
    std::string head = std::to_string(n) + ":" + std::to_string(v) + ":" + std::to_string(step) + ";";
    s.replace(0, head.size(), head);
    return s;
}

#endif
