/*
 * Reads the end of a regular file into memory, cuts it into lines and appends the last ones to the
 * caller's vector.
 */
#include "kwapi/mail/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int kw_log_tail(const char* path, int lines, std::vector<std::string>& out)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // test then refuses it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno ? errno : EINVAL;
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : err;
        return -1;
    }
    if (lines <= 0) {
        close(fd);
        return 0;
    }
    // A 20 MiB file is read from offset 4 MiB, so the first line found may be the tail of a longer
    // one.
    const off_t maxRead = 16 << 20;
    off_t start = st.st_size > maxRead ? st.st_size - maxRead : 0;
    std::string text;
    text.resize(static_cast<size_t>(st.st_size - start));
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = pread(fd, &text[got], text.size() - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // End of file before the expected size means the file shrank; what was read is still used.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);
    // Cut into lines, then take the last ones.
    std::vector<std::string> all;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        all.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    size_t first = all.size() > static_cast<size_t>(lines) ? all.size() - lines : 0;
    for (size_t i = first; i < all.size(); i++) {
        const std::string& l = all[i];
        // A line of 20000 characters becomes pieces of 8191, 8191 and 3618.
        for (size_t p = 0; p < l.size(); p += 8191) out.push_back(l.substr(p, 8191));
    }
    return 0;
}
