// The negotiator on loopback for the integration tests: a private
// configuration and directories, the master stand-in, the program started
// and stopped, its log read back.
#ifndef VORAX_TESTS_INTEGRATION_NEGOTIATOR_NEGOTIATOR_FIXTURE_H
#define VORAX_TESTS_INTEGRATION_NEGOTIATOR_NEGOTIATOR_FIXTURE_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "free_port.h"
#include "kwapi/trans/machine_queue.h"

namespace negfix {

// Seconds (with milliseconds) of a log line's "YYYY-MM-DD HH:MM:SS.mmm" header.
double stamp_of(const std::string& line)
{
    struct tm tm = {};
    int ms = 0;
    if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec, &ms) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) + ms / 1000.0;
}

// Waits (bounded) for what the daemon does after a transaction. The
// default covers a first connection from an address the daemon does not
// know yet, which waits on a reverse name lookup that may take the
// resolver's two tries of 5 s.
template <class P>
bool wait_for(P pred, int ms = 30000)
{
    for (int i = 0; i < ms / 20; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

int free_tcp_port() { return free_loopback_port(); }

std::string self_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self = n > 0 ? std::string(buf, n) : std::string();
    return self.substr(0, self.rfind('/'));
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Exit status of a child within ms; -1000 when it is still running.
int wait_exit(pid_t pid, int ms)
{
    int st = 0;
    for (int i = 0; i < ms / 10; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1000;
}

class Negotiator {
public:
    Negotiator(int maxDelay, int minDelay)
    {
        dir = make_temp_dir("vorax-neg");
        for (const char* d : {"/log", "/spool", "/comm", "/execute"}) mkdir((dir + d).c_str(), 0755);
        config = dir + "/Vorax_config";
        log = dir + "/log/NegotiatorLog";
        events = dir + "/master.events";
        streamPort = free_tcp_port();
        collectorPort = free_tcp_port();
        while (collectorPort == streamPort) collectorPort = free_tcp_port();
        unixPath = dir + "/comm/negotiator_unix_stream";

        std::string ready = dir + "/master.ready";
        master = spawn({self_dir() + "/helper_negotiator_master", "--events", events, "--ready", ready, "--log",
                        dir + "/log/MasterLog"});
        wait_for([&] { return access(ready.c_str(), F_OK) == 0; });
        masterPort = std::atoi(read_file(ready).c_str());
        writeConfig(maxDelay, minDelay);
    }
    ~Negotiator()
    {
        for (pid_t p : {pid, master})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    void writeConfig(int maxDelay, int minDelay)
    {
        std::ofstream c(config + ".tmp");
        c << "LOG = " << dir << "/log\n"
          << "SPOOL = " << dir << "/spool\n"
          << "EXECUTE = " << dir << "/execute\n"
          << "COMM = " << dir << "/comm\n"
          << "NEGOTIATOR_LOG = $(LOG)/NegotiatorLog\n"
          << "NEGOTIATOR_STREAM_PORT = " << streamPort << "\n"
          << "COLLECTOR_DGRAM_PORT = " << collectorPort << "\n"
          << "MASTER_STREAM_PORT = " << masterPort << "\n"
          << "NEGOTIATOR_INTERVAL = " << maxDelay << "\n"
          << "NEGOTIATOR_CYCLE_DELAY = " << minDelay << "\n"
          << "SCHEDULER_TYPE = " << schedulerType << "\n"
          << extraConfig
          << "CM_DEBUG = " << debugFlags << "\n"
          << "PRINT_BTREE_INFO = true\n";
        c.close();
        rename((config + ".tmp").c_str(), config.c_str());
    }
    bool start()
    {
        std::vector<std::string> env = extraEnv;
        env.push_back("VORAX_CONFIG=" + config);
        pid = spawn({std::string(VORAX_BIN_DIR) + "/Vorax_negotiator"}, env);
        return wait_for([&] { return logText().find("VORAX_NEGOTIATOR STARTING UP") != std::string::npos; });
    }
    std::string logText() const { return read_file(log); }
    int count(const std::string& what) const { return static_cast<int>(lines_with(logText(), what).size()); }

    std::string schedulerType = "API";
    std::string extraConfig;   // more lines of the configuration file
    std::vector<std::string> extraEnv;   // NAME=value entries of the daemon's environment
    std::string debugFlags = "D_FULLDEBUG D_NEGOTIATE";
    std::string dir, config, log, events, unixPath;
    int streamPort = 0, collectorPort = 0, masterPort = 0;
    pid_t pid = -1, master = -1;
};

// Short retries and connect timeouts for the queues a test opens.
inline void use_test_queue_defaults()
{
    MachineQueue::setDefaultRetry(2, 50, 100);
    MachineQueue::setDefaultConnectTimeout(2000);
}

}  // namespace negfix

#endif
