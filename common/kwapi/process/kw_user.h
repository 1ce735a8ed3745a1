// User and group lookups. The buffers are sized from sysconf and grown
// while the library answers ERANGE, so long group lists and long entries
// are read whole. All calls are thread-safe (the _r interfaces).
#ifndef VORAX_KWAPI_PROCESS_KW_USER_H
#define VORAX_KWAPI_PROCESS_KW_USER_H

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

// Fill pw (or gr) with strings kept in *buf, a malloc'ed buffer of *size
// bytes that the call grows as needed (start with null and 0; the caller
// frees it). 0 found; -1 not found (errno 0) or failure (errno set).
int getpwnam_kw(const char* name, struct passwd* pw, char** buf, size_t* size);
int getpwuid_kw(uid_t uid, struct passwd* pw, char** buf, size_t* size);
int getgrnam_kw(const char* name, struct group* gr, char** buf, size_t* size);
int getgrgid_kw(gid_t gid, struct group* gr, char** buf, size_t* size);

// The uid and login gid of a user. 0, or -1 when there is no such user.
int kw_getUserID(const char* name, uid_t& uid, gid_t& gid);

// The supplementary groups of user name together with gid, in a malloc'ed
// array (*groups; the caller frees it). The count, or -1.
int kw_getUserGroups(const char* name, gid_t gid, gid_t** groups);

// The login name of the real user (malloc'ed; the caller frees it), or
// null when the uid has no password entry.
char* get_userid();

// Non-zero when the real user is a Vorlane administrator: the login name
// is one of VORAX_ADMIN of the process's configuration. Commands use it
// to refuse administrator options early; the daemons check the
// requester's authenticated identity themselves.
int user_is_kw_administrator(const char* process);

#endif
