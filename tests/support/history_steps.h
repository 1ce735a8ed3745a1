// Test helper: the steps of the job records of a history file.
#ifndef VORAX_TESTS_SUPPORT_HISTORY_STEPS_H
#define VORAX_TESTS_SUPPORT_HISTORY_STEPS_H

#include <string>
#include <vector>

struct HistoryStep {
    std::string id;
    int completionCode;
};

// Every step of every job record, in file order; empty when the file
// cannot be opened. A record that does not decode is passed over.
std::vector<HistoryStep> history_steps(const std::string& path);

#endif
