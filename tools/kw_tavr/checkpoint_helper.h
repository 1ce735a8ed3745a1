// kw_tavr-checkpoint <job id> <directory> [-k]: takes one checkpoint with
// the checkpoint library into an emptied directory, then points the link
// "ckpt_current" beside it at that directory. Exit 0 done, 1 the library's
// error, 2 wrong arguments, 3 any other error.
#ifndef VORAX_TOOLS_KW_TAVR_CHECKPOINT_HELPER_H
#define VORAX_TOOLS_KW_TAVR_CHECKPOINT_HELPER_H

int checkpointMain(int argc, char** argv);
// Makes path an empty directory of mode 0700 (created, or emptied).
void verifyPath(const char* path);
// Removes everything inside the directory, never following a link.
void cleanDir(const char* path);
// Points "ckpt_current" in the parent of path at path's last component.
void setCurrentLink(const char* path);

#endif
