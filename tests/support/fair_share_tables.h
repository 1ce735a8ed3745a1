// Test helper: the fair-share table of the tests, a user's and a group's
// record as one job queue daemon reports them or one step adds them.
#ifndef VORAX_TESTS_SUPPORT_FAIR_SHARE_TABLES_H
#define VORAX_TESTS_SUPPORT_FAIR_SHARE_TABLES_H

class FairShareHashtable;

// A new table (the caller's) named name, holding the user's record with
// userCpu CPU seconds and the group's with groupCpu, both stamped stamp
// and without machine-line usage.
FairShareHashtable* user_and_group_table(const char* name, const char* user, double userCpu, const char* group,
                                         double groupCpu, long stamp);
// The CPU seconds of the record under key ("USER_alice"); -1 without one.
double fair_share_cpu(FairShareHashtable& table, const char* key);

#endif
