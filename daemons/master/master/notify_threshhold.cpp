/*
 * Words the two crossings that Threshhold::check finds and passes the same text first to the log
 * and then to the administrators; nothing else in the master is changed.
 */
#include "master/notify_threshhold.h"

#include "foundation/log/kw_debug.h"

void NotifyThreshhold::lowAction(const std::string& d)
{
    std::string body = d + "\n" + name + " has fallen below the specified lower Notify threshhold of " +
                       amount(lowMark) + "\nit is currently at " + amount(current);
    dprintfx(D_ALWAYS, 0, "%s\n", body.c_str());
    // The threshold's name makes the subject, for example "Available Inodes Low".
    tellAdministrator(name + " Low", body);
}

void NotifyThreshhold::highAction(const std::string& d)
{
    std::string body = d + "\n" + name + " has recovered and is now above specified upper Notify threshhold of " +
                       amount(highMark) + "\nit is currently at " + amount(current);
    dprintfx(D_ALWAYS, 0, "%s\n", body.c_str());
    tellAdministrator("Filesystem Space recovered", body);
}
