#include "x_display.h"

#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "child_wait.h"
#include "net_namespace.h"

namespace {

// The first IPv4 address the host's name resolves to ("" when none).
std::string host_address()
{
    char h[256] = {0};
    if (gethostname(h, sizeof h - 1) != 0) return "";
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(h, nullptr, &hints, &res) != 0 || !res) return "";
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

int run_quiet(const std::string& command)
{
    int st = std::system((command + " >/dev/null 2>&1").c_str());
    return st == -1 ? -1 : WEXITSTATUS(st);
}

}  // namespace

bool XDisplay::have(const char* program) { return run_quiet(std::string("command -v ") + program) == 0; }

XDisplay::XDisplay()
{
    if (geteuid() != 0) {
        why = "the display's namespaces need root";
        return;
    }
    if (!have("Xvfb") || !have("xauth")) {
        why = "Xvfb or xauth is not installed";
        return;
    }
    // Outside /tmp: the namespace gets a /tmp of its own.
    char tmpl[] = "/var/tmp/vorax-display-XXXXXX";
    if (!mkdtemp(tmpl)) {
        why = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    dir = tmpl;
    chmod(dir.c_str(), 0755);
    net.reset(new NetNamespace());
    if (!net->unavailable().empty()) {
        why = net->unavailable();
        return;
    }
    formerMounts = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (formerMounts < 0 || unshare(CLONE_NEWNS) != 0) {
        why = std::string("cannot make a mount namespace: ") + strerror(errno);
        return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("cannot make the mounts private: ") + strerror(errno);
        return;
    }
    // A build under /tmp would be hidden by the private /tmp: it is bound
    // aside first and back in its place on the new /tmp.
    char real[PATH_MAX];
    std::string build = realpath((std::string(VORAX_BIN_DIR) + "/..").c_str(), real) ? real : "";
    const bool underTmp = build.compare(0, 5, "/tmp/") == 0;
    if (underTmp) {
        mkdir((dir + "/build").c_str(), 0755);
        if (mount(build.c_str(), (dir + "/build").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            why = "cannot bind the build aside";
            return;
        }
    }
    if (mount("vorax-tmp", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        why = std::string("cannot mount a private /tmp: ") + strerror(errno);
        return;
    }
    if (underTmp && (run_quiet("mkdir -p '" + build + "'") != 0 ||
                     mount((dir + "/build").c_str(), build.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)) {
        why = "cannot bind the build back";
        return;
    }
    // The server compiles its keymap into the host's /var/lib/xkb under a
    // name made of its display number alone ("server-0.xkm"), reads it back
    // and removes it: servers of tests running side by side, all on :0,
    // would take or remove each other's. The namespace has a folder of its
    // own there.
    struct stat xkb;
    if (stat("/var/lib/xkb", &xkb) == 0 && S_ISDIR(xkb.st_mode) &&
        mount("vorax-xkb", "/var/lib/xkb", "tmpfs", 0, "mode=0755") != 0) {
        why = std::string("cannot mount a private /var/lib/xkb: ") + strerror(errno);
        return;
    }
    std::string address = host_address();
    if (!address.empty() && address.compare(0, 4, "127.") != 0 && !net->addLink("vxhost0", address + "/32"))
        why = "cannot give the namespace the host's address " + address;
}

XDisplay::~XDisplay()
{
    stop();
    if (formerMounts >= 0) {
        if (setns(formerMounts, CLONE_NEWNS) != 0) std::abort();   // the thread must not stay behind
        close(formerMounts);
    }
    net.reset();
    if (!dir.empty()) run_quiet("rm -rf '" + dir + "'");
}

bool XDisplay::start(int ms)
{
    if (!why.empty()) return false;
    if (run_quiet("xauth -f " + cookie() + " add :0 . $(od -An -N16 -tx1 /dev/urandom | tr -d ' \\n')") != 0) return false;
    chmod(cookie().c_str(), 0644);
    server = fork();
    if (server == 0) {
        setpgid(0, 0);
        // The server ends with the test process, even one that crashed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int out = open((dir + "/xvfb.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execlp("Xvfb", "Xvfb", ":0", "-nolisten", "tcp", "-nolisten", "unix", "-screen", "0", "1280x1024x24", "-auth",
               cookie().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (server < 0) return false;
    std::string probe = "DISPLAY=:0 XAUTHORITY=" + cookie() + " xdpyinfo";
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (run_quiet(probe) == 0) return true;
        if (waitpid(server, nullptr, WNOHANG) == server) {
            server = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void XDisplay::stop()
{
    if (server <= 0) return;
    kill(server, SIGTERM);
    if (wait_exit(server, 5000) == -1000) {
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
    }
    server = -1;
}

std::vector<std::string> XDisplay::environment() const { return {"DISPLAY=:0", "XAUTHORITY=" + cookie()}; }

bool XDisplay::screenshot(const std::string& file) const
{
    return run_quiet("DISPLAY=:0 XAUTHORITY=" + cookie() + " import -window root '" + file + "'") == 0;
}
