/*
 * Formats one event as a line and writes it to syslog or to a chosen file, with one mutex guarding
 * both the file name and the writing.
 */
#include "kwapi/process/darvo_error_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {
std::mutex errorLogMtx;
std::string errorLogFile;
}  // namespace

void kw_error_log_set_file(const char* path)
{
    std::lock_guard<std::mutex> g(errorLogMtx);
    errorLogFile = path != nullptr ? path : "";
}

void DarvoErrorLog(unsigned int identifier, const char* source, int line, const char* revision, const char* text)
{
    std::string t = text != nullptr ? text : "";
    // A line break in the text would split the record in two. The cast matters where char is
    // signed: bytes from 0x80 up would be negative and be blanked, which would spoil UTF-8 text.
    for (char& c : t)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    while (!t.empty() && t.back() == ' ') t.pop_back();
    std::lock_guard<std::mutex> g(errorLogMtx);
    if (errorLogFile.empty()) {
        syslog(LOG_DAEMON | LOG_ERR, "%08X %s:%d %s %s", identifier, source ? source : "", line,
               revision ? revision : "", t.c_str());
        return;
    }
    char head[512];
    int n = snprintf(head, sizeof head, "%08X %s:%d %s ", identifier, source ? source : "", line,
                     revision ? revision : "");
    // snprintf returns the length it needed, so 512 or more means the head was cut; it is then
    // left out whole and the text stands alone.
    std::string rec = std::string(head, n > 0 && n < (int)sizeof head ? n : 0) + t + "\n";
    // O_APPEND puts the write at the current end of the file even with several writers, and
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    int fd = open(errorLogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ssize_t w = write(fd, rec.data(), rec.size());
    (void)w;
    close(fd);
}
