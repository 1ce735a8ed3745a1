// The fair-share table's own members.
#include "foundation/objects/fairshare_hashtable.h"

#include <rpc/xdr.h>

#include <ctime>

#include "foundation/objects/fair_share_data.h"
#include "foundation/wire/kw_stream.h"

FairShareHashtable::FairShareHashtable(const char* tableName)
    : name(tableName ? tableName : "NewTable"),
      table(19, 0.75f),
      cursor(),
      lock(1, 0, Semaphore::SEM_DEFAULT),
      counter(0),
      flag(0),
      store(nullptr) {
    wait_to_be_sent = false;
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

// Encoding takes no lock itself: the caller must keep the table unchanged from the count to the
// last record, or the two disagree. Decoding takes the write lock afresh for each record through
// insert, so other threads can see a partly loaded table.
int FairShareHashtable::routeFastPath(KwStream& stream, const char* caller) {
    const char* label = caller ? caller : "int FairShareHashtable::routeFastPath(KwStream&, const char*)";
    if (stream.direction() == XDR_ENCODE) {
        int count = static_cast<int>(table.size());
        if (!xdr_int(stream.xdr(), &count))
            return 0;
        for (table_type::iterator it = table.begin(); it != table.end(); ++it) {
            FairShareData* r = it.value();
            if (!r) {
                // Keeps the announced count: an empty user record.
                FairShareData blank;
                if (!blank.route(stream))
                    return 0;
                continue;
            }
            if (!r->route(stream))
                return 0;
        }
        return 1;
    }
    int count = 0;
    if (!xdr_int(stream.xdr(), &count))
        return 0;
    if (count < 0 || count > MAX_RECORDS) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: %d records announced for %s, at most %d are taken.\n", label,
                 count, name.chars(), MAX_RECORDS);
        return 0;
    }
    for (int i = 0; i < count; i++) {
        FairShareData* r = new FairShareData();
        if (!r->route(stream)) {
            // Deleted directly, since no reference has been taken on it yet.
            delete r;
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: record %d of %d of %s cannot be read.\n", label, i + 1, count,
                     name.chars());
            return 0;
        }
        // Nameless records are the blanks sent for null entries: a table of 3 entries, one of them
        // null, sends 3 records and 2 are filed here.
        if (r->entry_name.length() == 0) {
            delete r;
            continue;
        }
        insert(r->table_key, r, label);
    }
    return 1;
}

// A snapshot for the trace lines, which another thread may change at once. 0 is also the answer
// when the lock has no internal part.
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

void FairShareHashtable::do_clear(const char* caller) {
    // References are released while the table still has the pointers; a record held elsewhere
    // lives on. The cursor is reset because its node is gone.
    for (table_type::iterator it = table.begin(); it != table.end(); ++it)
        if (it.value())
            it.value()->rel_ref(caller);
    table.clear();
    cursor = table_type::iterator();
}

void FairShareHashtable::do_insert(const string& key, FairShareData* record, const char* caller) {
    unsigned int buckets = table.bucketCount();
    // Taken before the old record is released: filing again a record held only by this table goes
    // from 1 to 2 and back to 1, where the reverse order would reach 0 and deallocate it.
    if (record)
        record->get_ref(caller);
    // Looked up first, because the insert below overwrites the pointer that must be released.
    table_type::iterator old = table.find(key);
    FairShareData* replaced = old == table.end() ? nullptr : old.value();
    table.insert(key, record);
    if (replaced)
        replaced->rel_ref(caller);   // the same record filed again keeps the reference just taken
    // Growth redistributes the nodes: a kept position would name the wrong
    // bucket, so the table's own position starts again.
    if (table.bucketCount() != buckets)
        cursor = table_type::iterator();
}

// Null means either no entry or a null entry. No reference is taken, so the pointer is good only
// under the lock unless the caller takes its own.
FairShareData* FairShareHashtable::do_find(const string& key) {
    table_type::iterator it = table.find(key);
    return it == table.end() ? nullptr : it.value();
}

void FairShareHashtable::update_all(const char*, long now) {
    // The clock is read once so that the records brought forward share one stamp; passing 0 on
    // would make each update read it again.
    if (now == 0)
        now = static_cast<long>(time(nullptr));
    for (table_type::iterator it = table.begin(); it != table.end(); ++it)
        if (it.value()) {
            it.value()->update(now);
            storeRecord(it.value());
        }
}

void FairShareHashtable::refresh(const char* caller) {
    const char* label = caller ? caller : "void FairShareHashtable::refresh(const char*)";
    lockedChange(label, [&] { update_all(caller, 0); });
}

void FairShareHashtable::clear_db(const char* caller) {
    const char* label = caller ? caller : "void FairShareHashtable::clear_db(const char*)";
    lockedChange(label, [&] { do_clear_db(caller); });
}

void FairShareHashtable::add(FairShareHashtable* other, const char* caller) {
    const char* label = caller ? caller : "void FairShareHashtable::add(FairShareHashtable*, const char*)";
    lockedChange(label, [&] { do_add(other, caller); });
}

void FairShareHashtable::clear_db_and_add(FairShareHashtable* other, const char* caller) {
    const char* label = caller ? caller : "void FairShareHashtable::clear_db_and_add(FairShareHashtable*, const char*)";
    // One hold covers both steps, so threads that take the lock never see the emptied table in
    // between.
    lockedChange(label, [&] {
        do_clear_db(caller);
        do_add(other, caller);
    });
}

// The wrappers lock only this table, so the caller must keep the other one unchanged meanwhile. A
// table is not added to itself, which would double its usage.
void FairShareHashtable::do_add(FairShareHashtable* other, const char* caller) {
    if (!other || other == this)
        return;
    for (table_type::iterator it = other->table.begin(); it != other->table.end(); ++it) {
        FairShareData* in = it.value();
        if (!in || in->entry_name.length() == 0)
            continue;
        FairShareData* mine = do_find(in->table_key);
        if (mine) {
            mine->plus(*in);
        } else {
            // A copy, so that a later plus here leaves the other table's record alone. It is filed
            // with do_insert, not insert, because the write lock is already held.
            mine = static_cast<FairShareData*>(in->copy());
            do_insert(mine->table_key, mine, caller);
        }
        storeRecord(mine);
    }
}


void FairShareHashtable::readLock(const char* label) {
    dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n", label,
             name.chars(), lockValue());
    lock.pr();
    dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n", label, lockValue());
}

// Ends a read hold; lockedChange ends its write hold with the same v(). The value is traced first,
// while the lock is still held.
void FairShareHashtable::unlock(const char* label) {
    dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", label, name.chars(),
             lockValue());
    lock.v();
}
