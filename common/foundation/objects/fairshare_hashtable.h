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

class FairShareData;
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
    // Fast-path routing of the table (not available yet: logs and fails).
    virtual int routeFastPath(KwStream& stream, const char* caller);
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
    // hold the lock). The records themselves are never freed here: their
    // lifetime belongs to the fair-share records' holders.
    void do_clear(const char* caller);
    void do_insert(const string& key, FairShareData* record, const char* caller);
    FairShareData* do_find(const string& key);
    // Brings every record up to the given time. Not available yet: the
    // records' update comes with the fair-share records; logs and does
    // nothing.
    void update_all(const char* caller, long now);

    const string& getName() const { return name; }
    Semaphore& getLock() { return lock; }

protected:
    // Runs work under the write lock with the three lock-trace lines.
    template <class Work>
    void lockedChange(const char* label, Work work);
    int lockValue() const;

    string name;
    table_type table;
    table_type::iterator cursor;
    Semaphore lock;
    int counter;
    char flag;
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
