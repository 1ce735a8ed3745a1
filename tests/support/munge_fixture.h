// A private munged for tests: its own key, socket, pid, log and seed files
// in a fresh temporary directory. While it runs, the process's MUNGE socket
// (kw_auth_set_munge_socket and VORAX_MUNGE_SOCKET, which child processes
// inherit) points at it.
#ifndef VORAX_TESTS_SUPPORT_MUNGE_FIXTURE_H
#define VORAX_TESTS_SUPPORT_MUNGE_FIXTURE_H

#include <string>
#include <sys/types.h>

class MungeDaemon {
public:
    MungeDaemon();
    ~MungeDaemon();   // stops the daemon and removes its directory

    // Starts munged and waits until its socket answers. On failure returns
    // false with the reason in error().
    bool start();
    void stop();

    bool running() const { return pid > 0; }
    const std::string& socketPath() const { return socket; }
    const std::string& directory() const { return dir; }
    const std::string& error() const { return why; }

    // One daemon shared by every test of the process, started on first use
    // and stopped at exit. Null (with the reason on stderr) when it cannot
    // start.
    static MungeDaemon* shared();

private:
    pid_t pid;
    std::string dir;
    std::string socket;
    std::string why;
};

#endif
