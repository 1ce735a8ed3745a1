// Test helper: a local account for the steps a test runs as another user.
#ifndef VORAX_TESTS_SUPPORT_STEP_USER_H
#define VORAX_TESTS_SUPPORT_STEP_USER_H

#include <sys/types.h>

#include <string>

// Makes the account name afresh (a leftover account and group of the name
// go first) with home as its home directory, made here 0755 and owned by
// the account; uid and gid get its ids. False when the account could not
// be made or its home not given to it.
bool make_step_user(const std::string& name, const std::string& home, uid_t& uid, gid_t& gid);

// Removes the account and its group (a missing one is no fault).
void remove_step_user(const std::string& name);

#endif
