// The fair-share table's binding to the job queue daemon's fair-share
// store: one entry per record under the record's key, holding the text
// "<type> <cpu> <qxu> <time stamp> <name>".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"
#include "kwapi/spool/job_queue.h"

namespace {

struct LoadArg {
    FairShareHashtable* table;
    int count;
};

void load_entry(void* a, const char* key, const datum& bytes)
{
    LoadArg* arg = static_cast<LoadArg*>(a);
    int type = -1;
    double cpu = -1, qxu = -1;
    long stamp = 0;
    int used = 0;
    // The stored bytes carry no terminating NUL, so the text is built from their size.
    std::string text(bytes.dptr ? bytes.dptr : "", bytes.dptr ? static_cast<size_t>(bytes.dsize) : 0);
    // sscanf does not count %n, so 4 means that all the numbers were read; used is then the offset
    // of the name, 12 in "1 2.5 0 100 bob", which leaves 3 characters. The form !(cpu >= 0) turns
    // away a NaN as well as a negative value.
    if (sscanf(text.c_str(), "%d %lf %lf %ld %n", &type, &cpu, &qxu, &stamp, &used) < 4 || used <= 0 ||
        (type != FairShareData::FS_USER && type != FairShareData::FS_GROUP) || !(cpu >= 0) || !(qxu >= 0) ||
        text.size() - static_cast<size_t>(used) > static_cast<size_t>(FairShareData::MAX_NAME)) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: the fair-share store's entry %s cannot be read; it is left out.\n",
                 key ? key : "");
        return;
    }
    FairShareData* r = new FairShareData(string(text.c_str() + used), cpu, stamp, type, qxu);
    arg->table->do_insert(r->table_key, r, "FairShareHashtable::readFairShareQueue");
    arg->count++;
}

}  // namespace

int FairShareHashtable::readFairShareQueue(FairShareQueue* q)
{
    LoadArg arg = {this, 0};
    // The store pointer and the records change within one lockedChange call. A null q detaches the
    // table, and storeRecord then writes nothing.
    lockedChange("int FairShareHashtable::readFairShareQueue(FairShareQueue*)", [&] {
        store = q;
        if (q)
            q->scanEntries(&load_entry, &arg);
    });
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %d records of %s have been read from the fair-share store.\n", arg.count,
             name.chars());
    return arg.count;
}

void FairShareHashtable::storeRecord(FairShareData* r)
{
    if (!store || !r)
        return;
    char buf[96];
    // 17 significant digits bring a double back exactly. The numbers and their spaces take at most
    // 83 characters, so buf holds them whole; the name goes last, where load_entry takes the rest
    // of the text.
    snprintf(buf, sizeof buf, "%d %.17g %.17g %ld ", r->fs_type, r->fs_cpu, r->fs_qxu, r->time_stamp);
    std::string text(buf);
    text += r->entry_name.chars();
    datum d;
    d.dptr = const_cast<char*>(text.c_str());
    d.dsize = static_cast<int>(text.size());
    if (store->storeEntry(r->table_key.chars(), d) != 0)
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: the fair-share record %s cannot be written to the store.\n",
                 r->table_key.chars());
}

// Empties the table, then the store; entries the store fails to remove are read again by the next
// readFairShareQueue.
void FairShareHashtable::do_clear_db(const char* caller)
{
    do_clear(caller);
    if (store && store->clearAll() != 0)
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: the fair-share store of %s cannot be emptied.\n", name.chars());
}
