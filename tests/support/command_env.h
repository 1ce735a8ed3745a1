// Test fixture for the command programs: a scratch directory with a
// configuration file (log directory, central manager, ports and whatever
// the test adds) that the programs read through VORAX_CONFIG.
#ifndef VORAX_TESTS_SUPPORT_COMMAND_ENV_H
#define VORAX_TESTS_SUPPORT_COMMAND_ENV_H

#include <map>
#include <string>
#include <vector>

#include "command_run.h"

class CommandEnv {
public:
    CommandEnv();
    ~CommandEnv();   // removes the directory
    CommandEnv(const CommandEnv&) = delete;
    CommandEnv& operator=(const CommandEnv&) = delete;

    // Sets a keyword of the configuration (written by the next run).
    void set(const std::string& key, const std::string& value) { keys[key] = value; }
    // Writes the central manager record of the log directory.
    void writeCmRecord(const std::string& text);
    // Runs a program of the build's bin directory under this configuration.
    CommandResult run(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "", const std::vector<std::string>& env = {}, int uid = -1);

    std::string dir;
    std::string config;
    std::map<std::string, std::string> keys;
};

#endif
