/*
 * Runs a program under a chosen uid and returns what it printed, passing its errors on to stderr.
 */
#include "peer_as.h"

#include <cstdio>

#include "run_program.h"

std::string output_as(uid_t uid, const std::vector<std::string>& args, const std::vector<std::string>& env,
                      int timeoutMs)
{
    if (args.empty())
        return "";
    // Uid 0 becomes -1, for keeping this process's identity; another uid, say 1000, also serves as
    // the gid.
    const uid_t as = uid != 0 ? uid : (uid_t)-1;
    ProgramResult r = run_program(args[0], args, env, as, (gid_t)as, timeoutMs);
    if (!r.err.empty())
        fputs(r.err.c_str(), stderr);
    return r.out;
}

std::string line_as(uid_t uid, const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::string out = output_as(uid, args, env);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}
