/*
 * Builds a table with one user record and one group record, and reads a record's CPU figure back.
 * Each record is filed under its own table_key, so a lookup has to spell the key the same way.
 */
#include "fair_share_tables.h"

#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"

FairShareHashtable* user_and_group_table(const char* name, const char* user, double userCpu, const char* group,
                                         double groupCpu, long stamp)
{
    FairShareHashtable* t = new FairShareHashtable(name);
    FairShareData* u = new FairShareData(string(user), userCpu, stamp, FairShareData::FS_USER, 0.0);
    FairShareData* g = new FairShareData(string(group), groupCpu, stamp, FairShareData::FS_GROUP, 0.0);
    t->insert(u->table_key, u, "test");
    t->insert(g->table_key, g, "test");
    return t;
}

double fair_share_cpu(FairShareHashtable& table, const char* key)
{
    FairShareData* r = table.do_find(string(key));
    // -1.0 tells a missing record from one with no usage.
    return r ? r->fs_cpu : -1.0;
}
