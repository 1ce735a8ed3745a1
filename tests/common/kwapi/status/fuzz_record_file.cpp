// Reads arbitrary bytes as a status file. Nothing may crash or allocate
// beyond the bounds, and a file that reads must write and read back to the
// same records.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kwapi/status/record_file.h"

namespace {
std::string scratchDir()
{
    static std::string dir = [] {
        char t[] = "/tmp/fuzz-recordfile-XXXXXX";
        const char* d = mkdtemp(t);
        if (!d) std::abort();
        static std::string made = d;
        std::atexit([] { rmdir(made.c_str()); });
        return made;
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path = scratchDir() + "/job_status.h.1.0";
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return 0;
    if (fchmod(fd, 0600) != 0 || (size && write(fd, data, size) != (ssize_t)size)) {
        close(fd);
        return 0;
    }
    close(fd);
    RecordFile f(path.c_str(), "VXST");
    RecordFile::Records recs;
    std::string why;
    if (f.load(recs, why) == 0) {
        if (f.store(recs, 0, why) != 0) std::abort();
        RecordFile::Records back;
        if (f.load(back, why) != 0 || back.size() != recs.size()) std::abort();
        for (auto& r : recs) {
            auto it = back.find(r.first);
            if (it == back.end() || it->second.type != r.second.type || it->second.bytes != r.second.bytes)
                std::abort();
        }
    }
    unlink(path.c_str());
    return 0;
}
