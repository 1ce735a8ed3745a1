// Creating job spool files and temporary files safely.
//
// Every file is created with an exclusive create that never follows a
// symbolic link (O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC): a name that
// already exists, whether a file or a link planted there, is never opened
// and written in place. Temporary files get unpredictable names from
// mkostemp in the directory of the caller's choice.
#ifndef VORAX_KWAPI_SPOOL_SPOOL_FILE_H
#define VORAX_KWAPI_SPOOL_SPOOL_FILE_H

#include <sys/types.h>

class string;

// "%s/job%06d.jcf": the user's job command file of job key.
string spoolJcfName(const char* spoolDir, int key);
// "%s/job%06d.ickpt.%d": executable i of job key.
string spoolExecName(const char* spoolDir, int key, int i);
// "%s/job%06d.ckpt.%d": replacement executable i of job key.
string spoolCkptName(const char* spoolDir, int key, int i);

// Creates path exclusively with the access mode in flags (O_WRONLY or
// O_RDWR; other bits are ignored) and the given mode (the umask applies,
// then fchmod sets mode exactly). With replaceOld, an existing entry of
// that name (the entry itself, never what a link points to) is removed
// first. Returns the descriptor, or -1 with errno.
int kw_create_file(const char* path, int flags, mode_t mode, int replaceOld);

// Creates a file from templ, whose name ends in "XXXXXX" (replaced by
// mkostemp), with the given mode; name receives the file's name. Returns
// the descriptor, or -1 with errno.
int kw_make_temp_file(const char* templ, mode_t mode, string& name);

// Syncs the file at tmp, renames it to path and syncs the directory, so
// path is either the old file or the whole new one after a crash. 0 or -1.
int kw_install_file(const char* tmp, const char* path);

// Syncs the directory dir, so the names made or renamed in it so far
// survive a crash (one sync for a batch of kw_install_synced_file calls
// made with syncDir 0). 0 or -1 with errno.
int kw_sync_directory(const char* dir);
// The same for a caller that has just synced the file at tmp itself (it
// wrote it and called fsync on its descriptor): the rename, and the sync
// of the directory unless syncDir is 0, for a caller whose next install
// in the same directory syncs it for both. 0 or -1.
int kw_install_synced_file(const char* tmp, const char* path, int syncDir);

// Opens an existing file without following a symbolic link (O_NOFOLLOW |
// O_CLOEXEC added to flags; O_CREAT is refused). Descriptor or -1.
int kw_open_existing(const char* path, int flags);

// Opens an existing file to read it through, when it is a regular file:
// flags (O_RDONLY, with O_NOFOLLOW where a link must not be followed) get
// O_NONBLOCK | O_CLOEXEC, so that no FIFO or device holds the open up; a
// file that is not regular is refused (EINVAL, which the open itself
// never gives for a path that is not null), and so is one of more than
// maxBytes bytes when maxBytes is not negative (EFBIG). The descriptor,
// read as usual (O_NONBLOCK cleared), or -1 with errno and *why (when
// given): "not a regular file", "more than N bytes", or errno's text.
int kw_open_regular(const char* path, int flags, long long maxBytes, string* why);

// Writes all len bytes to fd (retrying short writes and EINTR). 0 or -1.
int kw_write_all(int fd, const void* buf, size_t len);

#endif
