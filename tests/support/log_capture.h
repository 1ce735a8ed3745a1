// Test helper: the default printer replaced, for the helper's lifetime, by
// one that keeps every written line in memory (time header removed).
#ifndef VORAX_TESTS_SUPPORT_LOG_CAPTURE_H
#define VORAX_TESTS_SUPPORT_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"

class Printer;

class LogCapture {
public:
    explicit LogCapture(unsigned int low, unsigned int high = 0);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // New debug flags for the capturing printer (D_ALWAYS stays on).
    void set_flags(unsigned int low, unsigned int high = 0);
    // The lines written so far.
    std::vector<std::string> lines();
    void clear();
    // How many lines contain the given text.
    int count(const std::string& part);
    // Called by the sink for every written line.
    void add(const std::string& line);

private:
    std::mutex m_;
    std::vector<std::string> lines_;
    Printer* printer;
};

#endif
