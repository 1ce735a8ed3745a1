// Crash writer for the spool store test: draws job numbers, stores, updates
// and terminates jobs and their step records in a loop, and reports each
// operation on standard output only after the store returned success:
//   "N n"        number n was handed out
//   "P n v"      about to write version v of job n (and its step 0)
//   "S n v"      job n version v and its step 0 are stored
//   "X n"        about to terminate job n
//   "D n"        job n is terminated
// The test kills it with SIGKILL at a random moment, or the writer kills
// itself at a fixed point: with a third argument k it sends itself SIGKILL
// just before the k-th write of the store file's header (the write at the
// start of "<store path>.pag" that ends each update growing the file).
// Usage: helper_spool_writer <store path> <seed> [k]
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <fcntl.h>

#include <map>
#include <string>
#include <vector>

#include "kwapi/spool/job_queue.h"
#include "spool_pattern.h"

static std::string g_pag;      // absolute name of the store's data file
static long g_killAtHeader = 0;
static long g_headerWrites = 0;

static bool isStorePag(int fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    return g_pag == target;
}

// gdbm writes through write(2) after a seek; a write at offset 0 of the
// store's file is its header.
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static ssize_t (*real)(int, const void*, size_t) =
        (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (g_killAtHeader > 0 && fd > 2 && lseek(fd, 0, SEEK_CUR) == 0 && isStorePag(fd) &&
        ++g_headerWrites == g_killAtHeader)
        raise(SIGKILL);
    return real(fd, buf, n);
}

static void say(const char* fmt, int a, int b) {
    char line[64];
    int n = snprintf(line, sizeof line, fmt, a, b);
    if (write(1, line, n) != n) _exit(4);
}

static void onError(void*, const char* fn) {
    fprintf(stderr, "store error in %s\n", fn);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    signal(SIGPIPE, SIG_DFL);
    srandom((unsigned)atoi(argv[2]));
    if (argc > 3) {
        std::string base = argv[1];
        size_t slash = base.rfind('/');
        std::string dir = slash == std::string::npos ? "." : base.substr(0, slash ? slash : 1);
        std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
        char full[PATH_MAX];
        if (!realpath(dir.c_str(), full)) return 2;
        g_pag = std::string(full) + "/" + name + ".pag";
        g_killAtHeader = atol(argv[3]);
    }
    JobQueue q(argv[1], O_RDWR | O_CREAT, 0660, onError, nullptr);
    if (q.error()) return 3;
    std::map<int, int> live;   // job -> version
    // Jobs left by earlier runs are updated and terminated too.
    q.scanJobs([](void* a, int key, const datum& job, int, const int*, const datum*) {
        std::string head(job.dptr, job.dsize < 32 ? job.dsize : 32);
        int n = 0, v = 0;
        if (sscanf(head.c_str(), "%d:%d:", &n, &v) == 2 && n == key)
            (*(std::map<int, int>*)a)[key] = v;
    }, &live);
    for (long iter = 0;; iter++) {
        int r = (int)(random() % 10);
        if (r < 6 || live.empty()) {
            int n = q.getCluster();
            if (n < 0) return 5;
            say("N %d %d\n", n, 0);
            say("P %d %d\n", n, 0);
            std::string j = spoolPattern(n, 0, -1), s = spoolPattern(n, 0, 0);
            datum dj = {(char*)j.data(), (int)j.size()}, ds = {(char*)s.data(), (int)s.size()};
            if (q.storeJob(n, dj) != 0 || q.storeStep(n, 0, ds) != 0) return 6;
            live[n] = 0;
            say("S %d %d\n", n, 0);
        } else if (r < 9) {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            int n = it->first, v = it->second + 1;
            say("P %d %d\n", n, v);
            std::string j = spoolPattern(n, v, -1), s = spoolPattern(n, v, 0);
            datum dj = {(char*)j.data(), (int)j.size()}, ds = {(char*)s.data(), (int)s.size()};
            if (q.updateJob(n, dj) != 0 || q.updateStep(n, 0, ds) != 0) return 7;
            it->second = v;
            say("S %d %d\n", n, v);
        } else {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            int n = it->first;
            say("X %d %d\n", n, 0);
            if (q.terminate(n) != 0) return 8;
            live.erase(it);
            say("D %d %d\n", n, 0);
        }
        if (iter % 97 == 96 && q.compress() != 0) return 9;
    }
}
