// The operating system's checkpoint/restart groups and its restart entry,
// as the starter calls them for a step checkpointed by the plain
// mechanism. This platform has neither: these stand in for the absent
// platform library and do nothing. A process belongs to no group (mkcrid
// 0, getcrid its own pid) and a restart "succeeds" at once (0) without
// restoring anything, so a step sent to the plain mechanism's restart
// ends as soon as its task has waited (docs/starter.md). Steps
// checkpointed through the checkpoint product or library never come here.
#ifndef VORAX_KWAPI_CKPT_CKPT_RESTART_H
#define VORAX_KWAPI_CKPT_CKPT_RESTART_H

// Makes the calling process the head of a new checkpoint/restart group:
// 0 (nothing is made).
int mkcrid(void* attributes);
// The checkpoint/restart group of a process: its pid.
int getcrid(int pid);
// Restarts the group crid from ckptFile with the restart environment
// record (record, length counting its NUL); a failure is described in
// errorFile. 0: nothing is read, nothing written.
int restart(const char* ckptFile, int crid, unsigned int flags, const char* record, int length,
            const char* errorFile);
// In a process that is to be replaced by the restarted one: waits for the
// restart. 0 at once.
int restart_wait(void* id, void* info);

#endif
