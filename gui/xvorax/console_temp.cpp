// The console's private folder.
#include "console_temp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "debug_print.h"

// Makes one private folder per run and hands out unused names in it. A failed attempt leaves the
// name empty, so the next call tries again.
const std::string& console_private_dir()
{
    static std::string dir;
    if (!dir.empty()) return dir;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/xvorax.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) {
        // dir is constructed before atexit registers the handler, so it is destroyed only after
        // the handler has used it.
        dir = buf.data();
        // The folder goes with the console when its files have gone.
        std::atexit([] { rmdir(console_private_dir().c_str()); });
    }
    else
        xvorax_dprintf(XD_ALWAYS, 0, "Unable to create a temporary file.\n");
    return dir;
}

std::string console_private_name(const char* prefix, const char* suffix)
{
    const std::string& dir = console_private_dir();
    if (dir.empty()) return "";
    for (int n = 0;; n++) {
        std::string name = dir + "/" + prefix + std::to_string(n) + suffix;
        struct stat st;
        // lstat counts a dangling link as taken. Nothing is reserved: until the file is created,
        // the same name comes back.
        if (lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
    }
}
