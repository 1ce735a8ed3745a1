// The job queue daemon's drain and resume of itself.
#include "trans/local_schedd_commands.h"

#include "daemon/kv_daemon.h"
#include "foundation/wire/all_commands.h"

// Keeps d as a plain pointer and takes no reference, so the daemon must outlive the queued
// command.
DrainLocalScheddCommand::DrainLocalScheddCommand(KvDaemon* d) : OutboundTransAction(CMD_DrainSchedd, KW_SOCK_STREAM), daemon(d)
{
}

void DrainLocalScheddCommand::do_command()
{
    static const char* const fn = "virtual void DrainLocalScheddCommand::do_command()";
    // Set before the shutdown check, so a command skipped by a stop still ends with status 1.
    status = 1;
    // The stop holds the configuration lock to the end.
    if (daemon->shuttingDownFlag.load()) return;
    daemon->configWriteLock(fn);
    daemon->drainCommand(true);
    daemon->configUnlock(fn);
}

ResumeLocalScheddCommand::ResumeLocalScheddCommand(KvDaemon* d)
    : OutboundTransAction(CMD_ResumeSchedd, KW_SOCK_STREAM), daemon(d)
{
}

void ResumeLocalScheddCommand::do_command()
{
    static const char* const fn = "virtual void ResumeLocalScheddCommand::do_command()";
    status = 1;
    // Tested before the lock is requested: a stop keeps that lock to its end, and this thread
    // would wait behind it.
    if (daemon->shuttingDownFlag.load()) return;
    daemon->configWriteLock(fn);
    daemon->resumeCommand();
    daemon->configUnlock(fn);
}
