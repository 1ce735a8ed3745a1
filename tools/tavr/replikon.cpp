// replikon: the program of our stand-in for the checkpoint product.
//
//   replikon --jobid ID -- program [args...]
//   replikon --jobid ID --directory DIR
//   replikon --checkpoint DIR ID MODE        MODE: continue, terminate or hold
//
// The first two forms are the runner's (tavr::runTask): start a task
// registered under the job id, or start it again from the checkpoint
// directory DIR (usually the "ckpt_current" link). The checkpoint form asks
// the task registered under ID to save itself into the generation
// directory DIR (<base>/ckpt_0 or <base>/ckpt_1, made when missing), then
// points <base>/ckpt_current at it; with terminate or hold the task is
// stopped (SIGSTOP) once saved and stays so until it is ended. Its answer
// on standard output: four 32-bit ints in this machine's byte order (return
// code 0 or -1, the primary error, two secondary errors), then the message
// (empty on success, else one line). Exit status 0 on a good checkpoint, 2
// when no task is registered under ID or it is not running, 1 on any other
// failure, 3 on wrong arguments (docs/formats.md, "Cooperative checkpoint").
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kwapi/ckpt/ckpt_task.h"
#include "tavr_engine.h"

namespace {

// The primary errors beyond the engine's outcomes (tavr::CkptOutcome).
enum { CKPT_NOLINK = 7, CKPT_NOSTOP = 8 };

int usage()
{
    fprintf(stderr, "usage: replikon --jobid ID -- program [args...]\n"
                    "       replikon --jobid ID --directory DIR\n"
                    "       replikon --checkpoint DIR ID continue|terminate|hold\n");
    return 3;
}

// Writes the header and the message; the exit status of the outcome.
int answer(int primary, int secondary, const std::string& text)
{
    int32_t head[4] = {primary ? -1 : 0, primary, secondary, 0};
    std::string out(reinterpret_cast<const char*>(head), sizeof head);
    if (primary) {
        for (char c : text)
            out.push_back(c == '\n' ? ' ' : c);
        out.push_back('\n');
    }
    for (size_t done = 0; done < out.size();) {
        ssize_t n = write(1, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return primary == 0 ? 0 : primary == tavr::CKPT_NOTASK ? 2 : 1;
}

int checkpoint(std::string dir, const char* jobid, const std::string& mode)
{
    if (!CkptTask::validJobId(jobid) || (mode != "continue" && mode != "terminate" && mode != "hold"))
        return usage();
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    size_t slash = dir.rfind('/');
    std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    if (dir.empty() || dir[0] != '/' || (name != "ckpt_0" && name != "ckpt_1"))
        return answer(tavr::CKPT_BADDIR, 0,
                      "Checkpoint directory " + dir + " is not an absolute path ending in ckpt_0 or ckpt_1.");
    std::string base = slash == 0 ? std::string("/") : dir.substr(0, slash);
    int made = mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;

    std::string errName, errText;
    int outcome = tavr::checkpointTask(jobid, dir, 0, errName, errText);
    if (outcome == tavr::CKPT_BADDIR && made)
        return answer(outcome, made, errText + " " + tavr::errnoText(made));
    if (outcome)
        return answer(outcome, 0, errText);

    // The new generation becomes the current one at once.
    std::string current = base + "/ckpt_current";
    std::string temporary = base + "/.ckpt_current." + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(name.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), current.c_str()) != 0) {
        int err = errno;
        unlink(temporary.c_str());
        return answer(CKPT_NOLINK, err, "Unable to point " + current + " at " + name + ": " + tavr::errnoText(err));
    }
    if (mode != "continue") {
        std::string control;
        int pid = -1;
        // A task that ended since it saved needs no stop.
        if (tavr::findTask(jobid, control, pid) == 0 && pid > 0 && kill(pid, SIGSTOP) != 0 && errno != ESRCH) {
            int err = errno;
            return answer(CKPT_NOSTOP, err,
                          std::string("Unable to stop the task of job ") + jobid + ": " + tavr::errnoText(err));
        }
    }
    return answer(0, 0, std::string());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "--checkpoint") == 0)
        return argc == 5 ? checkpoint(argv[2], argv[3], argv[4]) : usage();
    int rc = tavr::runTask(argc, argv, "replikon");
    return rc == tavr::RUN_USAGE ? usage() : rc;
}
