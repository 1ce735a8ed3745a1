// Sanitizer reports of the programs a test starts: a daemon started by the
// master writes its standard error to /dev/null once its log is open, so
// its sanitizers are told to write their reports to files of a folder the
// test looks at when it ends.
#ifndef VORAX_TESTS_SUPPORT_SANITIZER_REPORTS_H
#define VORAX_TESTS_SUPPORT_SANITIZER_REPORTS_H

#include <string>
#include <vector>

// The sanitizers' option variables of this test process (the test launcher
// of a sanitized build sets them), as "NAME=value" entries to hand on. With
// a folder, each of ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS and
// TSAN_OPTIONS is there and also sends the reports to
// "<folder>/report.<program>.<pid>"; the options already given stay.
std::vector<std::string> sanitizer_options(const std::string& folder = "");

// Makes the folder of the reports: open to every process of the cluster,
// whichever user it runs as, and sticky. False when it cannot be made.
bool make_sanitizer_folder(const std::string& folder);

// The reports in folder, each "<file>:\n<text>" (a long one cut, the file
// named); empty when there are none.
std::vector<std::string> sanitizer_reports(const std::string& folder);

#endif
