/*
 * Holds one process-wide root directory under a mutex and builds and reads file paths below it.
 */
#include "kwapi/process/kernel_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex& root_mutex()
{
    // A static inside a function is built at first use, so the root can be used even while other
    // globals are being initialised.
    static std::mutex m;
    return m;
}

std::string& root_text()
{
    static std::string r = "/";
    return r;
}

}  // namespace

std::string KernelRoot::get()
{
    std::lock_guard<std::mutex> g(root_mutex());
    return root_text();
}

void KernelRoot::set(const std::string& root)
{
    std::string r = root.empty() ? std::string("/") : root;
    // "/t//" becomes "/t", so that path can join without doubling the slash; the size test keeps
    // "/" itself.
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    std::lock_guard<std::mutex> g(root_mutex());
    root_text() = r;
}

std::string KernelRoot::path(const std::string& fixed)
{
    std::string r = get();
    if (r == "/")
        return fixed;
    if (!fixed.empty() && fixed[0] == '/')
        return r + fixed;
    return r + "/" + fixed;
}

int KernelRoot::read(const std::string& fixed, std::string& out, size_t maxBytes)
{
    out.clear();
    int fd = ::open(path(fixed).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[8192];
    for (;;) {
        // The file is read to its end because files under /proc commonly report a size of 0.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            out.clear();
            return 0;
        }
        if (n == 0)
            break;
        size_t take = static_cast<size_t>(n);
        // With maxBytes 10000, the first 8192 bytes go in whole and 1808 of the next block. A file
        // cut this way still counts as read.
        if (out.size() + take > maxBytes)
            take = maxBytes - out.size();
        out.append(buf, take);
        if (out.size() >= maxBytes)
            break;
    }
    ::close(fd);
    return 1;
}
