// The fair-share table's own members.
#include "foundation/objects/fairshare_hashtable.h"

FairShareHashtable::FairShareHashtable(const char* tableName)
    : name(tableName ? tableName : "NewTable"),
      table(19, 0.75f),
      cursor(),
      lock(1, 0, Semaphore::SEM_DEFAULT),
      counter(0),
      flag(0) {
    dprintfx(D_LOCKING, 0, "FAIRSHARE: FairShareHashtable %s has been created.\n", name.chars());
}

FairShareHashtable::~FairShareHashtable() {
    string label(name);
    label += " Destructor";
    clear(label.chars());
}

int FairShareHashtable::encode(KwStream&) {
    return 0;
}

int FairShareHashtable::routeFastPath(KwStream&, const char* caller) {
    dprintfx(D_ALWAYS, 0,
             "FAIRSHARE: %s: fast-path routing of FairShareHashtable %s is not available yet\n",
             caller ? caller : "int FairShareHashtable::routeFastPath(KwStream&, const char*)",
             name.chars());
    return 0;
}

int FairShareHashtable::lockValue() const {
    SemInternal* impl = lock.internal();
    return impl ? impl->value.load() : 0;
}

void FairShareHashtable::clear(const char* caller) {
    const char* label = caller ? caller : "void FairShareHashtable::clear(const char*)";
    lockedChange(label, [&] { do_clear(caller); });
}

void FairShareHashtable::insert(const string& key, FairShareData* record, const char* caller) {
    const char* label =
        caller ? caller : "void FairShareHashtable::insert(const String&, FairShareData*, const char*)";
    lockedChange(label, [&] { do_insert(key, record, caller); });
}

void FairShareHashtable::do_clear(const char*) {
    table.clear();
    cursor = table_type::iterator();
}

void FairShareHashtable::do_insert(const string& key, FairShareData* record, const char*) {
    unsigned int buckets = table.bucketCount();
    table.insert(key, record);
    // Growth redistributes the nodes: a kept position would name the wrong
    // bucket, so the table's own position starts again.
    if (table.bucketCount() != buckets)
        cursor = table_type::iterator();
}

FairShareData* FairShareHashtable::do_find(const string& key) {
    table_type::iterator it = table.find(key);
    return it == table.end() ? nullptr : it.value();
}

void FairShareHashtable::update_all(const char* caller, long now)
{
    // The records' own update belongs to the fair-share records; until they
    // provide it, nothing is brought up to date.
    dprintfx(D_ALWAYS, 0,
             "FAIRSHARE: %s: updating the records of FairShareHashtable %s to %ld is not available yet\n",
             caller ? caller : "void FairShareHashtable::update_all(const char*, long)", name.chars(), now);
}
