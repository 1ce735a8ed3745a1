// The registry of tasks under our checkpoint stand-ins.
#include "tavr_engine.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "kwapi/ckpt/ckpt_task.h"

namespace tavr {

std::string registryDir()
{
    const char* r = getenv("TAVR_REGISTRY_DIR");
    if (r && *r)
        return r;
    return "/tmp/tavr-" + std::to_string(geteuid());
}

int controlDir(const char* jobid, int create, std::string& out)
{
    out.clear();
    if (!CkptTask::validJobId(jobid))
        return EINVAL;
    std::string reg = registryDir();
    int err = CkptTask::privateDir(reg, create);
    if (err)
        return err;
    std::string c = reg + "/" + jobid;
    err = CkptTask::privateDir(c, create);
    if (err)
        return err;
    out = c;
    return 0;
}

int registerTask(const std::string& control, const std::vector<std::string>& argv, const std::string& cwd)
{
    for (const char* f : {CkptTask::READY_FILE, CkptTask::ANSWER_FILE, CkptTask::REQUEST_FILE})
        unlink((control + "/" + f).c_str());
    int err = CkptTask::writeSmallFile(control + "/" + CkptTask::ARGV_FILE, joinArgs(argv));
    if (!err)
        err = CkptTask::writeSmallFile(control + "/" + CkptTask::CWD_FILE, cwd);
    if (!err)
        err = CkptTask::writeSmallFile(control + "/" + CkptTask::PID_FILE, std::to_string(getpid()) + "\n");
    return err;
}

std::string joinArgs(const std::vector<std::string>& argv)
{
    std::string t;
    for (const std::string& a : argv) {
        t += a;
        t += '\0';
    }
    return t;
}

std::vector<std::string> splitArgs(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

int shellSafePath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return 0;
    for (char c : path)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string("/._+-,:=@").find(c) != std::string::npos))
            return 0;
    return 1;
}

}  // namespace tavr
