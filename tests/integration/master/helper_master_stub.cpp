// A stand-in for every daemon the master starts. Its role is its argv[0]
// (Vorax_negotiator, Vorax_schedd, Vorax_startd, Vorax_kbdd). In the
// communication directory given with -c it
//   appends "start <pid>", "hup <pid>" and "term <pid>" lines to
//   <role>.events,
//   writes its argument vector to <role>.<pid>.argv and its environment
//   to <role>.<pid>.env, one entry a line,
// writes 40 numbered lines to its log (the <ROLE>_LOG of the configuration
// named by VORAX_CONFIG), and then does what <role>.action says: "crash"
// (dies of SIGSEGV), "exit <n>" (exits with n), anything else or no file:
// waits for signals, recording SIGHUP and ending with 0 on SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "kwapi/config/config_store.h"

extern char** environ;

namespace {
std::string commDir = ".";
std::string role;

void event(const char* what)
{
    std::ofstream(commDir + "/" + role + ".events", std::ios::app) << what << " " << getpid() << "\n";
}
}  // namespace

int main(int argc, char** argv)
{
    // A SIGSEGV sent by the test must kill the stand-in as it kills a
    // daemon, even where a runtime has put its own handler in place.
    signal(SIGSEGV, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const char* slash = strrchr(argv[0], '/');
    role = slash != nullptr ? slash + 1 : argv[0];
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "-c") == 0) commDir = argv[i + 1];
    // -v: the version line only.
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%s stub\n", role.c_str());
        return 0;
    }

    std::string base = commDir + "/" + role + "." + std::to_string(getpid());
    {
        std::ofstream a(base + ".argv");
        for (int i = 0; i < argc; i++) a << argv[i] << "\n";
        std::ofstream e(base + ".env");
        for (char** p = environ; *p != nullptr; p++) e << *p << "\n";
    }
    std::string key = role == "Vorax_negotiator" ? "NEGOTIATOR" : role == "Vorax_schedd" ? "SCHEDD"
                      : role == "Vorax_startd"   ? "STARTD"     : "KBDD";
    ConfigStore& cfg = ConfigStore::instance();
    if (cfg.load(nullptr, 1)) {
        std::string log = cfg.get_string((key + "_LOG").c_str());
        if (!log.empty()) {
            std::ofstream l(log, std::ios::app);
            for (int i = 1; i <= 40; i++) l << role << " " << getpid() << " log line " << i << "\n";
        }
    }
    event("start");
    std::string action;
    std::getline(std::ifstream(commDir + "/" + role + ".action"), action);
    if (action == "crash") raise(SIGSEGV);
    if (action.compare(0, 5, "exit ") == 0) return atoi(action.c_str() + 5);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP) event("hup");
        if (sig == SIGTERM) {
            event("term");
            return 0;
        }
    }
}
