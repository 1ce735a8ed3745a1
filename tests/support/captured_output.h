// Test helper: what a call writes to standard output, then what it writes
// to standard error, both captured while it runs.
#ifndef VORAX_TESTS_SUPPORT_CAPTURED_OUTPUT_H
#define VORAX_TESTS_SUPPORT_CAPTURED_OUTPUT_H

#include <gtest/gtest.h>

#include <string>

template <class F>
std::string captured_output(F&& run)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run();
    std::string err = testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout() + err;
}

#endif
