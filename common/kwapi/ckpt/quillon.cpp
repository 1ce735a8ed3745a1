/*
 * Decides whether a step is checkpointed through the product, finds and checks the product's
 * program, and builds the argument list that runs it. initialize takes the job id from the step
 * and has checkReplikon pass the configured values to findReplikon, which leaves a path or a
 * reason in the object. setupCkpt then combines that path, the job id and the mode last set, so
 * initialize comes first and the mode must be set before the arguments are built.
 */
#include "kwapi/ckpt/quillon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "kwapi/ckpt/ckpt_task.h"
#include "kwapi/config/config_store.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

Quillon::Quillon() : ckptMode(CKPT_START), terminateAfter(0) {}

int Quillon::ReplikonProcessingNeeded(Step* step)
{
    if (step == nullptr || step->stepVars() == nullptr) return 0;
    if (step->stepVars()->checkpoint == StepVars::CHECKPOINT_NO) return 0;
    return ConfigStore::instance().get_bool("REPLIKON_ENABLEMENT", 0) ? 1 : 0;
}

int Quillon::findReplikon(const std::string& configured, const std::string& binDir, std::string& path,
                          std::string& reason)
{
    reason.clear();
    if (!configured.empty()) {
        path = configured;
    } else if (!binDir.empty()) {
        path = binDir;
        // Both "/opt/bin" and "/opt/bin/" give "/opt/bin/replikon".
        if (path.back() != '/') path += '/';
        path += "replikon";
    } else {
        path.clear();
        reason = "neither REPLIKON_PROGRAM nor BIN is set";
        return -1;
    }
    // path is not empty here, as both branches that reach this line fill it.
    if (path[0] != '/') {
        reason = path + " is not an absolute path";
        return -1;
    }
    struct stat st;
    // stat follows symbolic links, so the tests below apply to the file a link leads to, not to
    // the link.
    if (::stat(path.c_str(), &st) != 0) {
        reason = path + ": " + strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = path + " is not a regular file";
        return -1;
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        reason = path + " is not executable";
        return -1;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        reason = path + " is owned by another user";
        return -1;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = path + " is writable by others";
        return -1;
    }
    return 0;
}

int Quillon::checkReplikon()
{
    const ConfigStore& c = ConfigStore::instance();
    int rc = findReplikon(c.get_string("REPLIKON_PROGRAM"), c.get_string("BIN"), programPath, why);
    if (rc != 0)
        dprintfx(D_ALWAYS, 0, "Replikon program not usable: %s.\n", why.c_str());
    else
        dprintfx(D_FULLDEBUG, 0, "Replikon program is %s.\n", programPath.c_str());
    return rc;
}

int Quillon::initialize(Step* step)
{
    ckptJobId = step != nullptr ? step->replikonId.chars() : "";
    if (checkReplikon() != 0) return -1;
    if (!CkptTask::validJobId(ckptJobId.c_str())) {
        why = ckptJobId.empty() ? "the step has no checkpoint job id" : "the step's checkpoint job id is no plain name";
        // Without a path setupCkpt returns -1, so no program is run with an unusable job id.
        programPath.clear();
        return -1;
    }
    return 0;
}

int Quillon::setupCkpt(char* argv[6], const std::string& generationDir)
{
    // Cleared first, so a failed call leaves only nulls, and argv[5] stays null as the end mark.
    for (int i = 0; i < 6; i++) argv[i] = nullptr;
    if (programPath.empty() || generationDir.empty()) return -1;
    args[0] = programPath;
    args[1] = "--checkpoint";
    args[2] = generationDir;
    args[3] = ckptJobId;
    // Modes other than terminate and hold, the start and restart modes included, give "continue".
    args[4] = ckptMode == CKPT_TERMINATE ? "terminate" : ckptMode == CKPT_HOLD ? "hold" : "continue";
    // argv points into args, so it is valid only while this object lives and until args is filled
    // again.
    for (int i = 0; i < 5; i++) argv[i] = &args[i][0];
    return 0;
}
