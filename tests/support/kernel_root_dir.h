// Test fixture: a fresh tree of kernel files (<root>/proc/...) that the
// kernel-file readers use while the test runs; "/" again afterwards. And
// the stat lines such a tree holds.
#ifndef VORAX_TESTS_SUPPORT_KERNEL_ROOT_DIR_H
#define VORAX_TESTS_SUPPORT_KERNEL_ROOT_DIR_H

#include <gtest/gtest.h>

#include <string>

class KernelRootDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes <root>/proc/<name> (made with its folders).
    void put(const std::string& name, const std::string& text);
    // Writes <root><fixed> for an absolute fixed path (its folders made).
    void putFile(const std::string& fixed, const std::string& text);
    // Makes the folder <root><fixed> and its parents.
    void makeDir(const std::string& fixed);
    std::string root;
};

// A /proc/<pid>/stat line with the given name and n fields in all (pid and
// name count): field 14 (utime) is utime, every other field from 5 on holds
// its own number.
std::string stat_line(int pid, const std::string& name, char state, int ppid, int n, long utime = 0);

#endif
