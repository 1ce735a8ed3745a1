// Access checks of files and directories the daemons make before they
// start a program or create a file for a user.
#ifndef VORAX_KWAPI_PROCESS_KW_ACCESS_H
#define VORAX_KWAPI_PROCESS_KW_ACCESS_H

#include <sys/types.h>

// Whose access kw_accessx checks.
enum {
    KW_ACC_SELF = 0,   // the calling process's effective user and groups
    KW_ACC_ALL = 32,   // every user: owner, group and others alike
};

// Checks path for mode, a sum of 4 (read), 2 (write) and 1 (execute or
// search), 0 asking only whether the path exists. 0 when allowed, -1 with
// errno when not (EACCES refused, EROFS writing on a read-only file
// system, ENOENT and the like from the path itself, EINVAL for an unknown
// mode or who).
//
// KW_ACC_SELF asks the kernel with the effective ids (root passes read
// and write, and execute when any execute bit is set). KW_ACC_ALL looks
// at the permission bits alone: every requested bit must be on for the
// owner, the group and others, and every directory above the path (as
// realpath resolves it) must be searchable by all three; access control
// lists are not consulted.
int kw_accessx(const char* path, int mode, int who);

// 0 when the parent directory of path can take the file: it exists, is a
// directory, and the effective user may search it and, when path does not
// exist yet, write into it. Otherwise the error number (ENOENT, ENOTDIR,
// EACCES, EROFS, ENAMETOOLONG, EINVAL for an empty path). mode is the
// creation mode the caller will open with; it does not change the check.
int checkParentDirectory(const char* path, mode_t mode);

#endif
