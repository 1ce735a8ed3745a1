/*
 * Turns a step's nodes, tasks and task instances into a short text file listing which task ids
 * shared a machine. The path is fixed at construction; create opens the file and writes the
 * header, writeTaskGeometry appends the step's part, and close reports the outcome. These calls
 * share the descriptor and a failure flag, so writeTaskGeometry needs an earlier create that
 * returned CREATED, and a failed geometry write makes the next close return -1.
 */
#include "kwapi/ckpt/ckpt_cntl_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_debug.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"

CkptCntlFile::CkptCntlFile(const std::string& ckptDir, const std::string& ckptFile) : fd(-1), failed(0)
{
    // An empty name leaves the path empty too, and create later answers that with NO_FILE.
    if (ckptFile.empty())
        return;
    file = ckptFile[0] == '/' ? ckptFile : ckptDir + "/" + ckptFile;
    file += ".cntl";
}

CkptCntlFile::~CkptCntlFile()
{
    close();
}

int CkptCntlFile::create(const char* program, std::string& msg)
{
    msg.clear();
    if (file.empty())
        return NO_FILE;
    // A second create on the same object starts over: the old descriptor is released and an
    // earlier write failure forgotten.
    close();
    failed = 0;
    // Never through a link planted at the name; the file is replaced whole.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "%s: Cannot create the checkpoint control file %s: errno=%d [%s]\n", program,
                 file.c_str(), e, strerror(e));
        string text;
        dprintfToBuf(text, 0x82, 1, 11, "%1$s: 2512-016 Unable to write file %2$s.\n", program, file.c_str());
        msg = text.chars();
        return FAILED;
    }
    if (put(std::string("CKPT_CNTL 1\nprogram ") + (program ? program : "") + "\n") != 0) {
        close();
        string text;
        dprintfToBuf(text, 0x82, 1, 11, "%1$s: 2512-016 Unable to write file %2$s.\n", program, file.c_str());
        msg = text.chars();
        return FAILED;
    }
    return CREATED;
}

std::string CkptCntlFile::taskGeometry(Step* step, int& count)
{
    count = 0;
    std::vector<std::pair<std::string, std::vector<int>>> machines;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = step ? step->nodes.next(nc) : nullptr; n; n = step->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            UiList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* ti = t->instances.next(ic); ti; ti = t->instances.next(ic)) {
                // A negative id keeps the instance out of both the count and the groups, so a
                // machine with only such instances gets no parentheses.
                if (ti->taskId < 0)
                    continue;
                std::string m = ti->machineName.chars();
                // The linear search keeps machines in first-seen order. Ids 0 on a, 2 on b and 1
                // on a give a:{0,1} and b:{2}, hence "{(0,1) (2)}" with count 3.
                size_t i = 0;
                while (i < machines.size() && machines[i].first != m)
                    ++i;
                if (i == machines.size())
                    machines.push_back({m, {}});
                machines[i].second.push_back(ti->taskId);
                ++count;
            }
        }
    }
    std::string out = "{";
    for (size_t i = 0; i < machines.size(); ++i) {
        out += i ? " (" : "(";
        for (size_t k = 0; k < machines[i].second.size(); ++k)
            out += (k ? "," : "") + std::to_string(machines[i].second[k]);
        out += ")";
    }
    return out + "}";
}

int CkptCntlFile::writeTaskGeometry(Step* step)
{
    if (fd < 0 || !step)
        return -1;
    int count = 0;
    std::string geometry = taskGeometry(step, count);
    std::string text = std::string("step ") + step->id().chars() + "\ntasks " + std::to_string(count) +
                       "\ntask_geometry " + geometry + "\n";
    return put(text);
}

int CkptCntlFile::put(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried from the same offset, while a partial one advances done
        // and the loop sends the rest.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int e = errno;
            dprintfx(D_ALWAYS, 0, "Cannot write the checkpoint control file %s: errno=%d [%s]\n", file.c_str(), e,
                     strerror(e));
            failed = 1;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int CkptCntlFile::close()
{
    if (fd < 0)
        return 0;
    int rc = ::close(fd);
    // Reset even when closing failed, so that the destructor cannot close a number that may by
    // then belong to another file.
    fd = -1;
    return rc == 0 && !failed ? 0 : -1;
}
