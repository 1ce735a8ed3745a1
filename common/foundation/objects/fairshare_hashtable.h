// The fair-share table: a named table of fair-share usage records keyed by
// the name of a user or group, with its own read/write lock. Every change to
// the records' table is made under the lock held exclusively, with three
// lock-trace lines (D_LOCKING) around it showing the lock's value before the
// request, after the grant and before the release.
#ifndef VORAX_FOUNDATION_OBJECTS_FAIRSHARE_HASHTABLE_H
#define VORAX_FOUNDATION_OBJECTS_FAIRSHARE_HASHTABLE_H

#include "foundation/containers/hashtable.h"
#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "foundation/concurrency/semaphore.h"

#include <atomic>

class FairShareData;
class FairShareQueue;
class KwStream;

class FairShareHashtable {
public:
    typedef Hashtable<string, FairShareData*> table_type;

    // A null name gives "NewTable".
    explicit FairShareHashtable(const char* name);
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;

    // Writes nothing; 0.
    virtual int encode(KwStream& stream);
    // The table's stream form: the record count, then each record's fields
    // (FairShareData::route). Decoding files every record read into this
    // table, at most MAX_RECORDS of them, and fails (0) on a count above
    // that or on a record that cannot be read; the records read before the
    // failure stay. 1 when the whole table went through.
    virtual int routeFastPath(KwStream& stream, const char* caller);
    static const int MAX_RECORDS = 100000;
    // Empties the table with the locked sequence of clear(), labelled with
    // the table's name followed by " Destructor".
    virtual ~FairShareHashtable();

    // Empties the table under the write lock; caller names the calling
    // function in the log lines (null: this member's own signature) and is
    // passed on unchanged to do_clear.
    void clear(const char* caller);
    // Adds or replaces the record of key under the write lock.
    void insert(const string& key, FairShareData* record, const char* caller);

    // The work on the table, run by the locked wrappers above (callers
    // hold the lock). The table holds one reference on every record filed
    // in it: do_insert takes one (and releases a record it replaces),
    // do_clear releases them all.
    void do_clear(const char* caller);
    void do_insert(const string& key, FairShareData* record, const char* caller);
    FairShareData* do_find(const string& key);
    // Brings every record up to the given time (0: now); the caller holds
    // whatever lock guards the records.
    void update_all(const char* caller, long now);
    // update_all to now under the write lock.
    void refresh(const char* caller);
    // Takes the lock for reading (callers that only look).
    void readLock(const char* label);
    void unlock(const char* label);
    table_type& records() { return table; }
    int size() const { return static_cast<int>(table.size()); }

    // The job queue daemon's maintenance, each under the write lock with
    // the three lock-trace lines: clear_db forgets every record (and the
    // bound store's copy), add adds the records of another table to this
    // one (a user or group already here has the other's usage added, a new
    // one is copied in), clear_db_and_add does both in one hold.
    void clear_db(const char* caller);
    void add(FairShareHashtable* other, const char* caller);
    void clear_db_and_add(FairShareHashtable* other, const char* caller);
    void do_clear_db(const char* caller);
    void do_add(FairShareHashtable* other, const char* caller);

    // Binds the table to a fair-share store and loads the store's records
    // into it (a record that cannot be read is logged and left out). Every
    // later change of a record rewrites its entry in the store, under the
    // record's key. Returns the number of records read.
    int readFairShareQueue(FairShareQueue* store);
    FairShareQueue* boundStore() const { return store; }
    // Rewrites one record's entry in the bound store (nothing unbound).
    void storeRecord(FairShareData* record);

    // Set while the table's records have not reached the central manager.
    std::atomic<bool> wait_to_be_sent;

    const string& getName() const { return name; }
    Semaphore& getLock() { return lock; }

    // Runs work under the write lock with the three lock-trace lines
    // (work calls the do_* members).
    template <class Work>
    void lockedChange(const char* label, Work work);

protected:
    int lockValue() const;

    string name;
    table_type table;
    table_type::iterator cursor;
    Semaphore lock;
    int counter;
    char flag;
    FairShareQueue* store;
};

template <class Work>
void FairShareHashtable::lockedChange(const char* label, Work work) {
    dprintfx(D_LOCKING, 0,
             "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n",
             label, name.chars(), lockValue());
    lock.p();
    dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n",
             label, lockValue());
    try {
        work();
    } catch (...) {
        lock.v();
        throw;
    }
    dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n",
             label, name.chars(), lockValue());
    lock.v();
}

#endif
