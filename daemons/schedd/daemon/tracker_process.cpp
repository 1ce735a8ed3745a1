/*
 * Looks up the job owner's ids when the process object is made, hands that identity to the process
 * layer, and words the log line when the child could not take it on or execute its program.
 */
#include "daemon/tracker_process.h"

#include <cstring>

#include "foundation/log/kw_debug.h"
#include "kwapi/process/kw_user.h"

TrackerProcess::TrackerProcess(const string& user) : userName(user), uid(-1), gid(-1)
{
    uid_t u = 0;
    gid_t g = 0;
    if (userName.empty() || kw_getUserID(userName.chars(), u, g) != 0) return;
    // The identity the child switches to: without the owner's group list
    // the child is not started.
    if (setIds(u, g, userName.chars()) != 0) return;
    // Set only after both the lookup and setIds succeed; every earlier return leaves -1, so
    // known() answers 0.
    uid = static_cast<int>(u);
    gid = static_cast<int>(g);
}

TrackerProcess::~TrackerProcess() = default;

void TrackerProcess::exec_failure(int err, const char* step)
{
    if (!strcmp(step, "exec")) {
        char buf[128];
        const char* text = strerror_r(err, buf, sizeof buf);
        dprintfx(D_ALWAYS, 0, "Error: exec of monitor process failed. errno = %d (%s)\n", err, text);
        return;
    }
    // These four steps share one message; any other step name falls through to the base class.
    if (!strcmp(step, "setgroups") || !strcmp(step, "setgid") || !strcmp(step, "setuid") ||
        !strcmp(step, "identity check")) {
        dprintfx(D_ALWAYS, 0, "Error: cannot set user to %s. errno = %d\n", userName.chars(), err);
        return;
    }
    Process::exec_failure(err, step);
}
