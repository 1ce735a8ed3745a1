// Runs a program as the user with the user's login environment.
#ifndef VORAX_KWAPI_PROCESS_KW_SETPENV_H
#define VORAX_KWAPI_PROCESS_KW_SETPENV_H

#include <string>
#include <vector>

// Builds the login environment of user from env and the password entry:
// HOME, USER, LOGNAME and SHELL take the entry's values (replacing entries
// of env with those names), PATH keeps a non-empty value of env and is
// otherwise "/usr/bin:/bin"; every other entry of env stays, in order.
// Calls initgroups when the process is still root, then execs argv[0] with
// argv and that environment. Returns only on failure, -1 with errno set
// (ENOENT for an unknown user). flags is kept for callers.
int kwsetpenv(const char* user, int flags, char* const env[], char* const argv[]);

// The environment kwsetpenv would build (without running anything); false
// for an unknown user.
bool kw_login_environment(const char* user, char* const env[], std::vector<std::string>& out);

#endif
