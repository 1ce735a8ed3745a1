// kwcheckpriv <dir> <input> <output> <error>
//
// Run by the starter under the job user's identity before the step's tasks:
// opens the input file for reading and the output and error files for
// writing (created with mode 0666 less the umask, never truncated, nothing
// written), each closed again at once. A name not beginning with "/" is
// taken under <dir>. The first failure writes "<path>: <error text> (<errno>)"
// on standard error and ends the program: exit -1 (255) for the input file,
// -2 (254) for the output file, -3 (253) for the error file; 0 when all
// three could be opened. Any argument beginning with "-v" prints the
// version line instead and exits 0.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/process/kw_access.h"

namespace {

enum { PATH_BUFFER = 4096, OPEN_TRIES = 30 };

void priv_perror(const char* path, int err)
{
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s: %s (%d)\n", path, strerror(err), err);
}

// 1 when the file could be opened, 0 otherwise (the failure written).
int open_file(const char* dir, const char* name, int flags, int mode, int tries)
{
    char path[PATH_BUFFER];
    int n = name[0] == '/' ? snprintf(path, sizeof path, "%s", name)
                           : snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || n >= static_cast<int>(sizeof path)) {
        // Refused rather than written past the buffer.
        priv_perror(name, ENAMETOOLONG);
        return 0;
    }
    int err = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (flags & O_WRONLY) {
            err = checkParentDirectory(path, mode);
        } else {
            err = 0;
        }
        if (err == 0) {
            int fd = open(path, flags, mode);
            if (fd >= 0) {
                close(fd);
                return 1;
            }
            err = errno;
        }
        if (err != EINTR && err != EIO && err != ETIMEDOUT)
            break;
        if (attempt + 1 < tries)
            sleep(1);
    }
    priv_perror(path, err);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    dprintf_set_command("kwcheckpriv");
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "-v", 2) == 0) {
            kw_print_version("kwcheckpriv");
            return 0;
        }
    }
    if (argc < 5) {
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "Usage: kwcheckpriv <directory> <input> <output> <error>\n");
        return 2;
    }
    const char* dir = argv[1];
    if (!open_file(dir, argv[2], O_RDONLY, 0, OPEN_TRIES))
        return -1;
    if (!open_file(dir, argv[3], O_WRONLY | O_CREAT, 0666, OPEN_TRIES))
        return -2;
    if (!open_file(dir, argv[4], O_WRONLY | O_CREAT, 0666, OPEN_TRIES))
        return -3;
    return 0;
}
