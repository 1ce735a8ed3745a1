// The start-up sweep of the spool directory.
#include "queue/spool_sweep.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"

namespace {

int all_digits(const char* p, size_t n)
{
    if (n == 0) return 0;
    for (size_t i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9') return 0;
    return 1;
}

}  // namespace

int SpoolSweep::jobFileKey(const char* name, int& key)
{
    if (name == nullptr || strncmp(name, "job", 3) != 0) return 0;
    const char* p = name + 3;
    size_t nd = strspn(p, "0123456789");
    if (nd < 6 || nd > 10) return 0;
    long long v = 0;
    for (size_t i = 0; i < nd; i++) v = v * 10 + (p[i] - '0');
    if (v > 0x7fffffff) return 0;
    char canon[32];
    snprintf(canon, sizeof canon, "%06lld", v);
    if (strlen(canon) != nd || strncmp(canon, p, nd) != 0) return 0;
    const char* rest = p + nd;
    const char* after = nullptr;
    if (strncmp(rest, ".jcf", 4) == 0) {
        after = rest + 4;
    } else {
        const char* idx = nullptr;
        if (strncmp(rest, ".ickpt.", 7) == 0) idx = rest + 7;
        else if (strncmp(rest, ".ckpt.", 6) == 0) idx = rest + 6;
        if (idx == nullptr) return 0;
        size_t ni = strspn(idx, "0123456789");
        if (!all_digits(idx, ni)) return 0;
        after = idx + ni;
    }
    if (*after != '\0') {
        // The temporary form: ".tmp." and the six characters of the template.
        if (strncmp(after, ".tmp.", 5) != 0 || strlen(after + 5) != 6) return 0;
    }
    key = static_cast<int>(v);
    return 1;
}

std::string SpoolSweep::tempTemplate(const std::string& finalPath) { return finalPath + ".tmp.XXXXXX"; }

int SpoolSweep::sweep(const char* dir, const std::set<int>& keep)
{
    static const char* const fn = "int KvDaemon::removeJobFilesFromSpool()";
    DIR* d = opendir(dir);
    if (d == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot list the spool directory %s. errno = %d [%s]\n", fn, dir, errno,
                 strerror(errno));
        return -1;
    }
    int removed = 0;
    int failed = 0;
    int found = 0;
    while (struct dirent* e = readdir(d)) {
        int key = 0;
        if (!jobFileKey(e->d_name, key)) continue;
        found = 1;
        dprintfx(D_FULLDEBUG, 0, "%s: Processing file %s \n", fn, e->d_name);
        if (keep.count(key)) continue;
        std::string path = std::string(dir) + "/" + e->d_name;
        dprintfx(D_FULLDEBUG, 0, "%s: Found job file that isn't owned by a current job, removing file %s.\n", fn,
                 path.c_str());
        if (::unlink(path.c_str()) == 0) {
            removed++;
        } else if (errno != ENOENT) {
            dprintfx(D_ALWAYS, 0, "Cannot remove spool file %s: %s\n", path.c_str(), strerror(errno));
            failed = 1;
        }
    }
    closedir(d);
    if (!found) dprintfx(D_FULLDEBUG, 0x8, "%s: No job files were found in the %s directory.\n", fn, dir);
    return failed ? -1 : removed;
}
