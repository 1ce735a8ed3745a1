/*
 * Reads and writes small kernel files and lists directories, passing each fixed path through
 * KernelRoot::path first. The calls that return names or text clear their output and err before
 * they start, so a failure leaves no old content behind. firstByte is built on bytes and online on
 * firstByte, which keeps open and read failures apart up to online, where they are logged. The
 * lister in force is the only shared state, held in an atomic pointer.
 */
#include "core/kernel_cpu_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "kwapi/process/kernel_root.h"

namespace {

int listDirectory(const std::string& path, std::vector<std::string>& names, int& err)
{
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
        err = errno;
        return 0;
    }
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    return 1;
}

std::atomic<KernelCpuFiles::Lister> g_lister{&listDirectory};

}  // namespace

// Null puts the built-in directory lister back.
void KernelCpuFiles::setLister(Lister l) { g_lister = l != nullptr ? l : &listDirectory; }

int KernelCpuFiles::entries(const std::string& fixed, std::vector<std::string>& names, int& err)
{
    names.clear();
    err = 0;
    return g_lister.load()(KernelRoot::path(fixed), names, err);
}

int KernelCpuFiles::firstLine(const std::string& fixed, size_t max, std::string& line, int& err)
{
    line.clear();
    err = 0;
    FILE* f = fopen(KernelRoot::path(fixed).c_str(), "r");
    if (f == nullptr) {
        err = errno;
        return CANNOT_OPEN;
    }
    // One byte more than max holds the terminator fgets adds: with max 4, the line "0-15,32" gives
    // "0-15".
    std::vector<char> buf(max + 1);
    char* got = fgets(buf.data(), static_cast<int>(buf.size()), f);
    // Saved before fclose, which may change errno.
    if (got == nullptr)
        err = errno;
    fclose(f);
    if (got == nullptr)
        return CANNOT_READ;
    line = got;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return OK;
}

int KernelCpuFiles::bytes(const std::string& fixed, size_t max, std::string& out, int& err)
{
    out.clear();
    err = 0;
    int fd = open(KernelRoot::path(fixed).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return CANNOT_OPEN;
    }
    std::vector<char> buf(max);
    // A single read, so out may be shorter than max. With max 0 nothing is read and the answer is
    // OK with out empty; otherwise reading zero bytes is CANNOT_READ with err left at 0.
    ssize_t n = max > 0 ? read(fd, buf.data(), max) : 0;
    if (n < 0)
        err = errno;
    close(fd);
    if (n <= 0 && max > 0)
        return CANNOT_READ;
    out.assign(buf.data(), static_cast<size_t>(n));
    return OK;
}

int KernelCpuFiles::firstByte(const std::string& fixed, char& c, int& err)
{
    std::string one;
    int rc = bytes(fixed, 1, one, err);
    c = rc == OK ? one[0] : '\0';
    return rc;
}

int KernelCpuFiles::writeByte(const std::string& fixed, char c, int& err)
{
    err = 0;
    int fd = open(KernelRoot::path(fixed).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return CANNOT_OPEN;
    }
    ssize_t n = write(fd, &c, 1);
    // A write that returns 0 sets no errno, so EIO is reported for it.
    if (n != 1)
        err = n < 0 ? errno : EIO;
    close(fd);
    return n == 1 ? OK : CANNOT_READ;
}

int KernelCpuFiles::online(const char* fn, const std::string& fixed)
{
    char c = '\0';
    int err = 0;
    int rc = firstByte(fixed, c, err);
    if (rc == CANNOT_OPEN && err == ENOENT)
        return 1;
    if (rc == CANNOT_OPEN) {
        dprintfx(D_ALWAYS, 0, "%s:Cannot open file %s. errno=%d.\n", fn, KernelRoot::path(fixed).c_str(), err);
        return -1;
    }
    if (rc != OK) {
        dprintfx(D_ALWAYS, 0, "%s:Cannot read file %s. errno=%d.\n", fn, KernelRoot::path(fixed).c_str(), err);
        return -1;
    }
    // Any byte other than '1' counts as offline.
    return c == '1' ? 1 : 0;
}

int KernelCpuFiles::number(const char* text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    long v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Signs, blanks and line ends are refused too: "12" gives 12, but "-1" and "12\n" give -1.
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
        // Tested after each digit, so an overlong number stops early: 2147483647 is accepted,
        // 2147483648 gives -1.
        if (v > 0x7fffffff)
            return -1;
    }
    return static_cast<int>(v);
}
