/*
 * Logs and mails the reason before it asks the master to shut down, so that both are done before
 * the shutdown is requested.
 */
#include "master/terminate_threshhold.h"

#include "foundation/log/kw_debug.h"
#include "master/master.h"

void TerminateThreshhold::lowAction(const std::string& d)
{
    std::string body = "Vorlane is being terminated because " + d + "\n" + name +
                       " has fallen below the specified lower Terminate threshhold of " + amount(lowMark) +
                       "\nit is currently at " + amount(current);
    // Turns printing on for this message and keeps the former setting, which is put back right
    // after it.
    int was = master != nullptr ? master->enableLogs(1) : 1;
    dprintfx(D_ALWAYS, 0, "%s\n", body.c_str());
    if (master != nullptr) master->enableLogs(was);
    tellAdministrator("Vorlane terminated", body);
    if (master != nullptr) master->sigShutdown();
}
