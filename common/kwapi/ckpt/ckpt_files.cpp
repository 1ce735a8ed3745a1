// Checkpoint generations and the error file of a failed restart.
#include "kwapi/ckpt/ckpt_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kwapi/spool/spool_file.h"

namespace {

enum { MAX_MESSAGE = 4096 };

int regularFile(const std::string& path, struct stat& st)
{
    // lstat looks at the name itself, so a symbolic link does not count as a regular file even
    // when it points to one.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int getReplikonCkptTag(const char* base)
{
    if (!base || !*base)
        return -1;
    char target[64];
    // readlink adds no NUL, so one byte is kept for it. A target longer than 63 bytes is cut and
    // then matches neither name below.
    ssize_t n = readlink((std::string(base) + "/ckpt_current").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return -1;
    target[n] = '\0';
    if (strcmp(target, "ckpt_0") == 0)
        return 0;
    if (strcmp(target, "ckpt_1") == 0)
        return 1;
    return -1;
}

int getCkptFileTag(const char* base)
{
    if (!base || !*base)
        return -1;
    struct stat s0, s1;
    int has0 = regularFile(std::string(base) + ".0", s0);
    int has1 = regularFile(std::string(base) + ".1", s1);
    if (!has0 && !has1)
        return -1;
    if (has0 != has1)
        return has0 ? 0 : 1;
    // Both files exist here. Whole seconds decide first and nanoseconds only within the same
    // second: with equal seconds, 500 ns for ".1" against 200 ns for ".0" gives 1.
    if (s1.st_mtim.tv_sec != s0.st_mtim.tv_sec)
        return s1.st_mtim.tv_sec > s0.st_mtim.tv_sec ? 1 : 0;
    return s1.st_mtim.tv_nsec > s0.st_mtim.tv_nsec ? 1 : 0;
}

int readCkptErrorFile(const char* errorFile, int err, const char* operation, const char* ckptFile,
                      CkptErrorInfo& out)
{
    out = CkptErrorInfo();
    std::string text;
    int fd = errorFile ? kw_open_existing(errorFile, O_RDONLY | O_NONBLOCK) : -1;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[MAX_MESSAGE + 128];
        ssize_t n;
        // Each read asks only for the room left, so text never exceeds 4224 bytes (4096 + 128). A
        // read error ends the loop, and what had arrived by then is still parsed.
        while (text.size() < sizeof buf && (n = read(fd, buf, sizeof buf - text.size())) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    if (fd >= 0)
        close(fd);
    int primary = 0, used = 0;
    unsigned int s1 = 0, s2 = 0;
    // %n is not counted in the result, so three codes give 3. For "12 1f 0\nNo space\n" primary is
    // 12, the secondaries are 31 and 0, used is 7, and the message starts at offset 8 as "No
    // space".
    if (!text.empty() && sscanf(text.c_str(), "%d %x %x%n", &primary, &s1, &s2, &used) == 3 && used > 0) {
        size_t start = static_cast<size_t>(used);
        if (start < text.size() && text[start] == '\n')
            ++start;
        out.primary = primary;
        out.secondary[0] = s1;
        out.secondary[1] = s2;
        out.message = text.substr(start, MAX_MESSAGE);
        while (!out.message.empty() && out.message.back() == '\n')
            out.message.pop_back();
        return 0;
    }
    out.primary = err;
    out.message = std::string(operation ? operation : "Operation") + " of " + (ckptFile ? ckptFile : "") +
                  " failed: " + strerror(err);
    return 1;
}
