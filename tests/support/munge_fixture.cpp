/*
 * Runs a private munged for tests, with its own key, socket and logs in a fresh temporary
 * directory. start() finds the program, writes the key, forks and polls the socket until it
 * answers, then points this process and its later children at that socket. stop() ends the daemon,
 * withdraws those settings and deletes the directory. On failure start() returns false and leaves
 * the reason in why.
 */
#include "munge_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "kwapi/auth/kw_auth.h"

namespace {

// VORAX_MUNGED wins and is returned without a check; a wrong path shows up later, when execv fails
// and the child exits with 127. Otherwise the sbin folders are tried before those of PATH, whose
// empty entries are skipped: "/a::/b" adds /a and /b.
std::string findMunged()
{
    const char* env = getenv("VORAX_MUNGED");
    if (env && env[0]) return env;
    std::vector<std::string> dirs = {"/usr/sbin", "/usr/local/sbin", "/sbin"};
    const char* path = getenv("PATH");
    if (path) {
        std::string p(path);
        size_t start = 0;
        while (start <= p.size()) {
            size_t colon = p.find(':', start);
            if (colon == std::string::npos) colon = p.size();
            if (colon > start) dirs.push_back(p.substr(start, colon - start));
            start = colon + 1;
        }
    }
    for (const std::string& d : dirs) {
        std::string f = d + "/munged";
        if (access(f.c_str(), X_OK) == 0) return f;
    }
    return "";
}

bool writeKey(const std::string& file, std::string& why)
{
    unsigned char key[1024];
    int in = open("/dev/urandom", O_RDONLY);
    if (in < 0) { why = "cannot open /dev/urandom"; return false; }
    size_t got = 0;
    // read may return fewer bytes than asked, so the loop goes on until the whole key is filled.
    while (got < sizeof key) {
        ssize_t r = read(in, key + got, sizeof key - got);
        if (r <= 0) { close(in); why = "cannot read /dev/urandom"; return false; }
        got += (size_t)r;
    }
    close(in);
    // O_EXCL refuses a file that already exists, and 0600 keeps the key readable by its owner
    // alone.
    int out = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) { why = "cannot create the key file"; return false; }
    bool ok = write(out, key, sizeof key) == (ssize_t)sizeof key;
    close(out);
    if (!ok) why = "cannot write the key file";
    return ok;
}

// Connecting proves that a process is listening, which the mere presence of the socket file would
// not.
bool socketAnswers(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// Deletes only the entries directly inside dir; a subfolder would make the final rmdir fail,
// silently.
void removeTree(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (d) {
        while (struct dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            std::string f = dir + "/" + e->d_name;
            unlink(f.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

void sleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace

MungeDaemon::MungeDaemon() : pid(-1) {}

MungeDaemon::~MungeDaemon() { stop(); }

bool MungeDaemon::start()
{
    if (pid > 0) return true;
    std::string munged = findMunged();
    if (munged.empty()) {
        why = "munged not found (install the munge package)";
        return false;
    }
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vorax-munge-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        why = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    dir = buf.data();
    // munged wants every directory on the socket's path searchable by all.
    chmod(dir.c_str(), 0711);
    socket = dir + "/munge.socket";
    std::string key = dir + "/munge.key";
    if (!writeKey(key, why)) {
        removeTree(dir);
        return false;
    }
    std::vector<std::string> args = {
        munged, "--foreground", "--force",
        "--socket=" + socket,
        "--key-file=" + key,
        "--pid-file=" + dir + "/munged.pid",
        "--log-file=" + dir + "/munged.log",
        "--seed-file=" + dir + "/munged.seed",
        "--num-threads=2",
    };
    // These pointers refer to the strings in args, which must stay unchanged until execv has run.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::string out = dir + "/munged.out";
    // fork and exec (rather than posix_spawn) so the daemon can be told to
    // end with this process even when a test dies without cleaning up.
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        why = std::string("cannot start munged: ") + std::strerror(errno);
        removeTree(dir);
        return false;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come; the
        // changed parent id reveals that case.
        if (getppid() != parent) _exit(127);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            // A descriptor of 1 or 2 is already one of the output streams and must stay open.
            if (fd > 2) close(fd);
        }
        execv(munged.c_str(), argv.data());
        _exit(127);
    }
    pid = child;
    for (int i = 0; i < 200; i++) {   // up to 10 seconds
        if (socketAnswers(socket)) {
            kw_auth_set_munge_socket(socket.c_str());
            // The environment variable carries the socket to programs the test starts afterwards.
            setenv("VORAX_MUNGE_SOCKET", socket.c_str(), 1);
            return true;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has reaped the child, so its id must not be signalled by a later stop().
            pid = -1;
            why = "munged exited at start; see " + out;
            return false;
        }
        sleepMs(50);
    }
    why = "munged did not open its socket in time";
    stop();
    return false;
}

void MungeDaemon::stop()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        bool gone = false;
        // Allows about 2 seconds (100 waits of 20 ms) for a normal end before SIGKILL, whose wait
        // may block.
        for (int i = 0; i < 100 && !gone; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) gone = true;
            else sleepMs(20);
        }
        if (!gone) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
        // Leave the process's setting alone when it names another daemon.
        if (socket == kw_auth_munge_socket().chars()) kw_auth_set_munge_socket(nullptr);
        const char* env = getenv("VORAX_MUNGE_SOCKET");
        if (env && socket == env) unsetenv("VORAX_MUNGE_SOCKET");
    }
    // Outside the pid check, so the directory also goes when munged had already exited during
    // start().
    if (!dir.empty()) {
        removeTree(dir);
        dir.clear();
    }
}

// Starts one daemon on first use and hands it to every later caller. The attempt is made once:
// after a failure, further calls return null without trying again.
MungeDaemon* MungeDaemon::shared()
{
    static MungeDaemon* daemon = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        MungeDaemon* d = new MungeDaemon;
        if (d->start()) {
            daemon = d;
            // The shared object is not deleted, so this handler does the cleanup its destructor
            // would otherwise do.
            std::atexit([] { if (daemon) daemon->stop(); });
        } else {
            std::fprintf(stderr, "MungeDaemon: %s\n", d->error().c_str());
            delete d;
        }
    }
    return daemon;
}
