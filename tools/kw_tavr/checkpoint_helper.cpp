// The checkpoint helper.
#include "checkpoint_helper.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/log/kw_error.h"
#include "glue.h"
#include "kwapi/ckpt/ckpt_task.h"

namespace {

// Makes a checkpoint directory ready, has the loaded library checkpoint a job into it and then
// points the link "ckpt_current" beside it at the new directory. checkpointMain() runs these steps
// in that order and moves the link last, so a failure before that leaves it as it was. The helpers
// report failures by throwing KwError pointers, which checkpointMain() explains and turns into
// exit status 3. Wrong arguments give 2 and an error returned by the library gives 1.
std::string parentOf(const std::string& p)
{
    size_t s = p.find_last_of('/');
    if (s == std::string::npos)
        return ".";
    // With the only slash in front, as in "/ckpt", the parent is the root; cutting at the slash
    // would leave an empty string.
    return s == 0 ? "/" : p.substr(0, s);
}

// A path that ends in a slash has an empty last component: "/ckpt/" gives "".
std::string lastOf(const std::string& p)
{
    size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// An absolute path without control characters whose last component is a
// name ("." and ".." are not).
int usableDirectory(const char* p)
{
    if (!p || !CkptTask::plainAbsolute(p))
        return 0;
    // This component becomes the target of "ckpt_current" and the name that is created, so it has
    // to name the directory itself: "/ckpt/.." and "/ckpt/" are refused.
    std::string last = lastOf(p);
    return !last.empty() && last != "." && last != "..";
}

// Empties the open directory fd (taken over and closed); name for messages.
void cleanDirAt(int fd, const std::string& name)
{
    // On success the stream owns fd and closedir() closes it. On failure fd is still ours, and
    // errno is saved before close() can change it.
    DIR* d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        throw tavrError("cleanDir: Unable to open directory %s. errno=%d(%s).\n", name.c_str(), err, strerror(err));
    }
    // The first failure is kept here and ends the loop instead of being thrown at once, so that
    // the directory stream is still closed.
    KwError* first = nullptr;
    while (!first) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e)
            break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        progress("cleanDir: readdir returns %s.\n", e->d_name);
        std::string sub = name + "/" + e->d_name;
        struct stat st;
        // Symbolic links are not followed: a link to a directory counts as a plain entry and is
        // unlinked, and what it points to stays.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            first = tavrError("cleanDir: Unable to stat file %s. errno=%d(%s).\n", sub.c_str(), err, strerror(err));
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            progress("cleanDir: %s is a directory.\n", sub.c_str());
            // Opened relative to the directory already held, and without following a link, so the
            // descent stays in this tree even if the entry was replaced after the fstatat().
            int sfd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sfd < 0) {
                int err = errno;
                first = tavrError("cleanDir: Unable to open directory %s. errno=%d(%s).\n", sub.c_str(), err,
                                  strerror(err));
                break;
            }
            // Caught at each level so that each closes its own stream before the error goes
            // further up.
            try {
                cleanDirAt(sfd, sub);
            } catch (KwError* nested) {
                first = nested;
                break;
            }
            progress("cleanDir: remove directory %s.\n", sub.c_str());
            // Works only on an empty directory, so it has to come after the recursive call.
            if (unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0) {
                int err = errno;
                first = tavrError("cleanDir: Unable to remove directory %s. errno=%d(%s).\n", sub.c_str(), err,
                                  strerror(err));
            }
        } else {
            progress("cleanDir: remove file %s.\n", sub.c_str());
            if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
                int err = errno;
                first = tavrError("cleanDir: Unable to remove file %s. errno=%d(%s).\n", sub.c_str(), err,
                                  strerror(err));
            }
        }
    }
    progress("cleanDir: close directory %s.\n", name.c_str());
    // A close error is reported only when nothing failed before it; otherwise the earlier error is
    // the one thrown.
    if (closedir(d) != 0 && !first) {
        int err = errno;
        first = tavrError("cleanDir: Unable to close directory %s. errno=%d(%s).\n", name.c_str(), err, strerror(err));
    }
    if (first)
        throw first;
}

}  // namespace

void cleanDir(const char* path)
{
    if (!path || !*path)
        throw tavrError("cleanDir: NULL or empty string passed in.\n");
    progress("cleanDir: Open directory %s.\n", path);
    // A path whose last component is a symbolic link is refused, not followed.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        throw tavrError("cleanDir: Unable to open directory %s. errno=%d(%s).\n", path, err, strerror(err));
    }
    cleanDirAt(fd, path);
}

// On return the path is an empty directory: an existing one is emptied but keeps its mode, a
// missing one is created. access() judges by the real user and group, not the effective ones.
void verifyPath(const char* path)
{
    if (access(path, W_OK) == 0) {
        cleanDir(path);
        return;
    }
    int err = errno;
    // Only a missing path leads on to creation; any other reason, such as a denied permission,
    // ends the checkpoint here.
    if (err != ENOENT)
        throw tavrError("Unable to access %s for write. errno=%d(%s).\n", path, err, strerror(err));
    std::string parent = parentOf(path);
    if (access(parent.c_str(), W_OK) != 0) {
        err = errno;
        throw tavrError("Unable to access %s for write. errno=%d(%s).\n", parent.c_str(), err, strerror(err));
    }
    // One level only: the parent must already exist and be writable. Mode 0700 leaves the
    // directory to its owner.
    if (mkdir(path, 0700) != 0) {
        err = errno;
        throw tavrError("Unable to create checkpoint directory %s.  errno=%d(%s).\n", path, err, strerror(err));
    }
}

// For "/ckpt/job7" the link "/ckpt/ckpt_current" gets the target "job7". The target is relative,
// so it stays right if the parent directory is moved.
void setCurrentLink(const char* path)
{
    std::string parent = parentOf(path);
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        throw tavrError("Unable to chdir to %s. errno=%d(%s).\n", parent.c_str(), err, strerror(err));
    }
    // The new link is made under a private name and renamed over the old
    // one, so "ckpt_current" never goes missing between the two.
    std::string temp = std::string(".ckpt_current.") + std::to_string(getpid());
    // A link left by an earlier process with the same id would make symlinkat() fail. Usually
    // there is none, so the result is not looked at.
    unlinkat(fd, temp.c_str(), 0);
    if (symlinkat(lastOf(path).c_str(), fd, temp.c_str()) != 0) {
        int err = errno;
        close(fd);
        throw tavrError("Unable to create ckpt_current symbolic link in %s. errno=%d(%s).\n", parent.c_str(), err,
                        strerror(err));
    }
    struct stat st;
    // A rename would silently replace a plain file, so whatever is there and is not a link is
    // refused. No call has failed at this point, so EISDIR is given as the error. A missing
    // "ckpt_current" is fine.
    if (fstatat(fd, "ckpt_current", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
        unlinkat(fd, temp.c_str(), 0);
        close(fd);
        throw tavrError("Unable to remove ckpt_current link in %s. errno=%d(%s).\n", parent.c_str(), EISDIR,
                        strerror(EISDIR));
    }
    if (renameat(fd, temp.c_str(), fd, "ckpt_current") != 0) {
        int err = errno;
        // The temporary link is removed on failure, so no stray link stays beside the checkpoints.
        unlinkat(fd, temp.c_str(), 0);
        close(fd);
        throw tavrError("Unable to create ckpt_current symbolic link in %s. errno=%d(%s).\n", parent.c_str(), err,
                        strerror(err));
    }
    close(fd);
}

int checkpointMain(int argc, char** argv)
{
    cmdName = "kw_tavr-checkpoint";
    setupPrinters();
    // argc counts the program name too, so this allows two or three arguments.
    if (argc < 3 || argc > 4) {
        failure("Incorrect parameters passed (received %d args).\n", argc);
        return 2;
    }
    if (!argv[1] || !*argv[1]) {
        failure("First argument must be the jobid.\n");
        return 2;
    }
    if (!usableDirectory(argv[2])) {
        failure("Second argument must be the checkpoint directory .\n");
        return 2;
    }
    const char* jobid = argv[1];
    const char* dir = argv[2];
    progress("jobid is %s.\n", jobid);
    progress("checkpoint directory is %s.\n", dir);
    // Stays null, and is passed on as null, unless the third argument is exactly "-k".
    const char* option = nullptr;
    if (argc == 4 && strcmp(argv[3], "-k") == 0) {
        option = "-k";
        progress("option is %s.\n", option);
    }
    try {
        verifyPath(dir);
        loadTavrLibrary();
        tavr_error_t* e = tavr_func.tavr_checkpoint(jobid, dir, option, nullptr, nullptr);
        if (e) {
            // The error's texts come from the library, so they are printed before it is closed.
            failure("tavr_checkpoint returns \"%s\" (%s)\n", e->name ? e->name : "", e->message ? e->message : "");
            closeTavrLibrary();
            return 1;
        }
        setCurrentLink(dir);
    } catch (KwError* e) {
        explainError(e);
        closeTavrLibrary();
        return 3;
    }
    closeTavrLibrary();
    return 0;
}
