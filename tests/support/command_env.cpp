// Test fixture for the command programs.
#include "command_env.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

CommandEnv::CommandEnv()
{
    char tmpl[] = "/tmp/vorax-cmd-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (d == nullptr) {
        // Never fall back on a shared folder: the destructor removes the
        // folder and all it holds.
        std::perror("CommandEnv: mkdtemp");
        std::abort();
    }
    dir = d;
    chmod(dir.c_str(), 0755);   // readable by a program run as another user
    config = dir + "/Vorax_config";
    mkdir((dir + "/log").c_str(), 0755);
    keys["LOG"] = dir + "/log";
    keys["SPOOL"] = dir + "/spool";
    keys["EXECUTE"] = dir + "/execute";
    keys["CENTRAL_MANAGER_LIST"] = "localhost";
}

CommandEnv::~CommandEnv()
{
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!std::system(cmd.c_str());
}

void CommandEnv::writeCmRecord(const std::string& text)
{
    std::ofstream f(dir + "/log/Vorax_CM");
    f << text;
}

CommandResult CommandEnv::run(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input, const std::vector<std::string>& env, int uid)
{
    {
        std::ofstream c(config);
        for (const auto& kv : keys) c << kv.first << " = " << kv.second << "\n";
    }
    std::vector<std::string> all = env;
    all.push_back("VORAX_CONFIG=" + config);
    return run_command(std::string(VORAX_BIN_DIR) + "/" + program, args, all, input, 20000, uid);
}
