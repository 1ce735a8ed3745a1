// Test fixture: a scratch directory for configuration files, and readings
// of a store from texts written there.
#ifndef VORAX_TESTS_SUPPORT_CONFIG_DIR_H
#define VORAX_TESTS_SUPPORT_CONFIG_DIR_H

#include <gtest/gtest.h>

#include <string>

class ConfigStore;

class ConfigDir : public ::testing::Test {
protected:
    // A new directory /tmp/vorax-cfg-XXXXXX; removed with its files.
    void SetUp() override;
    void TearDown() override;

    // Writes a file of the directory; its path.
    std::string write(const std::string& name, const std::string& text);
    // The text of a file of the directory; empty when it cannot be read.
    std::string slurp(const std::string& name) const;
    // Reads a global file of the given text into s, with hostName as the
    // host of the $(host) macros; load's result.
    int load(ConfigStore& s, const std::string& global);
    // The same with an administration file, which the global file names
    // in a last ADMIN_FILE line.
    int load(ConfigStore& s, const std::string& global, const std::string& admin);

    std::string dir;
    // False in a death test's child that works in its parent's directory.
    bool ownsDir = false;
    std::string hostName = "node7.example.com";
};

#endif
