/*
 * Starts a program as a child process and collects its output, standard error and wait status
 * under one deadline. Constructing a VoraxProcess looks up the administrative account and
 * registers its ids for the switch; initialize refuses to go on when none was found. exitRun first
 * lets a MusterVoraxProcess build its shell line, then opens the child, reads standard output,
 * then standard error, and reaps it, leaving the outcome in the caller's ExitRun.
 */
#include "multicluster/vorax_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/concurrency/event.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/kw_access.h"
#include "kwapi/process/kw_user.h"

VoraxProcess::VoraxProcess() : uid(-1), gid(-1)
{
    std::string admin = ConfigStore::instance().get_string("VORAX_USER");
    uid_t u = 0;
    gid_t g = 0;
    if (!admin.empty() && kw_getUserID(admin.c_str(), u, g) >= 0) {
        uid = static_cast<int>(u);
        gid = static_cast<int>(g);
        // The switch is the process manager's, checked and verified in
        // the child; a failure is reported back as the spawn's errno, on
        // no file of the machine.
        setIds(u, g, admin.c_str());
    }
}

int VoraxProcess::initialize()
{
    // No administrative account: the child must not run as root.
    return uid < 0 ? EPERM : 0;
}

// Single quotes make the shell take the word literally. An embedded quote closes the string, adds
// an escaped quote and reopens it: it's becomes 'it'\''s'. An empty word becomes '' and so still
// counts as an argument.
std::string MusterVoraxProcess::quote(const char* word)
{
    std::string q = "'";
    for (const char* c = word; *c; ++c) {
        if (*c == '\'') q += "'\\''";
        else q += *c;
    }
    return q + "'";
}

void MusterVoraxProcess::prepare(const char* path, char* const argv[])
{
    line = path ? path : "";
    for (int i = 1; argv && argv[i]; i++) line += " " + quote(argv[i]);
}

// Runs the line built by prepare and ignores the path and arguments passed in, so prepare must
// come first. It returns only if the exec failed.
int MusterVoraxProcess::execIt(const char*, char* const[], char* const envp[])
{
    const char* sh = "/bin/sh";
    char* const args[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()), nullptr};
    if (envp) execve(sh, args, envp);
    else execv(sh, args);
    return -1;
}

int exitAccessCheck(const char* path)
{
    int rc = kw_accessx(path, 0, KW_ACC_ALL);
    if (rc == 0) rc = kw_accessx(path, 4, KW_ACC_ALL);
    if (rc == 0) rc = kw_accessx(path, 1, KW_ACC_ALL);
    return rc;
}

// Takes bits 8 to 15 of the wait status and maps values above 128 to negatives: 0xff00 gives 255,
// hence -1, while 128 stays 128.
int exitCodeOf(int waitStatus)
{
    int code = (waitStatus >> 8) & 0xff;
    return code > 128 ? code - 256 : code;
}

namespace {

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A deadline already passed gives 1, so the timeout is never zero or negative.
int left_ms(long long until)
{
    long long l = until - now_ms();
    return l > 0 ? static_cast<int>(l) : 1;
}

}  // namespace

void exitRun(Process& p, const char* path, char* const argv[], int wholeOutput, const char* label, int timeoutMs,
             ExitRun& r)
{
    if (MusterVoraxProcess* m = dynamic_cast<MusterVoraxProcess*>(&p)) m->prepare(path, argv);
    Event done;
    FileDesc* pipes[3] = {nullptr, nullptr, nullptr};
    if (p.open(&done, pipes, path, argv) != 0) {
        // Saved before the deletes below, which could change errno.
        r.spawnErrno = errno;
        for (FileDesc* f : pipes) delete f;
        return;
    }
    r.started = 1;
    long long until = now_ms() + (timeoutMs > 0 ? timeoutMs : 300000);
    // Nothing is read from the program's standard input.
    delete pipes[0];
    pipes[0] = nullptr;
    // One byte more than a read may fill, so the zeroed buffer stays terminated.
    char buf[8193];
    for (;;) {
        std::memset(buf, 0, sizeof buf);
        pipes[1]->setTimeout(left_ms(until));
        int n = pipes[1]->read(buf, 8192);
        if (n < 0 && errno == ETIMEDOUT) {
            r.timedOut = 1;
            break;
        }
        // Without wholeOutput only the first read counts, and its result is kept even when it is 0
        // or negative.
        if (r.output.empty() && !wholeOutput) r.readResult = n;
        if (n <= 0) break;
        r.output.append(buf, static_cast<size_t>(n));
        if (!wholeOutput) break;
    }
    if (!r.timedOut) {
        pipes[2]->setTimeout(left_ms(until));
        p.reportStdErr(pipes[2], label && *label ? label : "kwq", label && *label ? 1 : 0, r.stderrText);
        if (errno == ETIMEDOUT && now_ms() >= until) r.timedOut = 1;
    }
    if (!r.timedOut && p.wait_for_child(left_ms(until)) == 0) r.timedOut = 1;
    if (r.timedOut) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s did not end within %d seconds and is killed.\n", path, timeoutMs / 1000);
        p.kill(SIGKILL);
        p.wait_for_child(-1);
        // Partial output of a killed run is dropped; standard error text already gathered stays.
        r.output.clear();
        r.readResult = 0;
    }
    r.waitStatus = p.waitStatus();
    delete pipes[1];
    delete pipes[2];
}
