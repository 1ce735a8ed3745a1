#include "model/job_keys.h"

#include <ctime>

#include "model/cm_step.h"
#include "foundation/log/kw_debug.h"

JobKeyPool* JobKeyPool::active = nullptr;

namespace {
long system_clock_seconds() { return static_cast<long>(time(nullptr)); }
const char* const LOCK_NAME = "job key lock";
}

JobKeyPool::JobKeyPool()
    : bitMap(MAX_KEY), lastJobKey(-1), lock(1, 0), clock(system_clock_seconds)
{
}

JobKeyPool::~JobKeyPool()
{
    while (DuplicateKey* d = duplicateKeys.delete_first())
        delete d;
    if (active == this)
        active = nullptr;
}

int JobKeyPool::createJobKey()
{
    traced_write_lock(lock, "int cm::createJobKey()", LOCK_NAME);
    int candidate;
    if (lastJobKey == -1)
        candidate = static_cast<int>(clock() & 0xffef);
    else
        candidate = lastJobKey + 1;
    // One full turn over the pool at most: when every key is taken there
    // is none to give.
    int found = 0;
    for (int tries = 0; tries < MAX_KEY; tries++) {
        if (static_cast<unsigned int>(candidate - 1) > static_cast<unsigned int>(MAX_KEY - 1))
            candidate = 1;
        if (!bitMap.test(candidate - 1)) {
            found = 1;
            break;
        }
        candidate++;
    }
    int result = -1;
    if (found) {
        bitMap.set(candidate - 1);
        lastJobKey = candidate;
        result = candidate;
    }
    traced_release(lock, "int cm::createJobKey()", LOCK_NAME);
    if (!found)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 1,
                 "%1$s: All %2$d job keys are in use; no job key can be given out.\n",
                 dprintf_command(), static_cast<int>(MAX_KEY));
    return result;
}

void JobKeyPool::returnJobKey(cmStep* step, int key)
{
    if (!validKey(key)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 2,
                 "%1$s: Job key %2$x of step %3$s is outside the key range 1 to %4$d; it is ignored.\n",
                 dprintf_command(), key, step ? step->id().chars() : "", static_cast<int>(MAX_KEY));
        return;
    }
    traced_write_lock(lock, "void cm::returnJobKey(cmStep*, int)", LOCK_NAME);
    int remembered = 0;
    UiList<DuplicateKey>::cursor_t cur = nullptr;
    while (DuplicateKey* d = duplicateKeys.next(cur)) {
        if (d->key != key)
            continue;
        d->count--;
        remembered = d->count;
        if (d->step == step) {
            duplicateKeys.delete_next(cur);
            delete d;
        }
    }
    if (remembered != 0) {
        traced_release(lock, "void cm::returnJobKey(cmStep*, int)", LOCK_NAME);
        dprintfx(D_FULLDEBUG, 0, "Duplicate count for job key %x is reduced to %d.\n", key, remembered);
        return;
    }
    bitMap.clear(key - 1);
    traced_release(lock, "void cm::returnJobKey(cmStep*, int)", LOCK_NAME);
    dprintfx(D_FULLDEBUG, 0, "Job key %x is now available to be reassigned .\n", key);
}

void JobKeyPool::recordJobKey(cmStep* step, int key)
{
    if (!validKey(key)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 2,
                 "%1$s: Job key %2$x of step %3$s is outside the key range 1 to %4$d; it is ignored.\n",
                 dprintf_command(), key, step ? step->id().chars() : "", static_cast<int>(MAX_KEY));
        return;
    }
    traced_write_lock(lock, "void cm::recordJobKey(cmStep*, int)", LOCK_NAME);
    if (!bitMap.test(key - 1)) {
        bitMap.set(key - 1);
        lastJobKey = key;
        traced_release(lock, "void cm::recordJobKey(cmStep*, int)", LOCK_NAME);
        return;
    }
    DuplicateKey* fresh = new DuplicateKey{key, step, 2};
    int last = 0;
    UiList<DuplicateKey>::cursor_t cur = nullptr;
    while (DuplicateKey* d = duplicateKeys.next(cur)) {
        if (d->key == key) {
            d->count++;
            last = d->count;
        }
    }
    if (last != 0)
        fresh->count = last;
    duplicateKeys.insert_last(fresh);
    int count = fresh->count;
    traced_release(lock, "void cm::recordJobKey(cmStep*, int)", LOCK_NAME);
    dprintfx(D_ALWAYS, 0, "Job key %x is assigned to more than one step.\n", key);
    dprintfx(D_FULLDEBUG, 0, "Duplicate count for job key %x is %d.\n", key, count);
}

int JobKeyPool::isTaken(int key)
{
    if (!validKey(key))
        return 0;
    traced_read_lock(lock, "int JobKeyPool::isTaken(int)", LOCK_NAME);
    int t = bitMap.test(key - 1);
    traced_release(lock, "int JobKeyPool::isTaken(int)", LOCK_NAME);
    return t;
}

int JobKeyPool::lastKey()
{
    traced_read_lock(lock, "int JobKeyPool::lastKey()", LOCK_NAME);
    int k = lastJobKey;
    traced_release(lock, "int JobKeyPool::lastKey()", LOCK_NAME);
    return k;
}

int JobKeyPool::duplicateCount(int key, cmStep* step)
{
    traced_read_lock(lock, "int JobKeyPool::duplicateCount(int, cmStep*)", LOCK_NAME);
    int count = 0;
    UiList<DuplicateKey>::cursor_t cur = nullptr;
    while (DuplicateKey* d = duplicateKeys.next(cur))
        if (d->key == key && d->step == step)
            count = d->count;
    traced_release(lock, "int JobKeyPool::duplicateCount(int, cmStep*)", LOCK_NAME);
    return count;
}

int JobKeyPool::duplicates()
{
    traced_read_lock(lock, "int JobKeyPool::duplicates()", LOCK_NAME);
    int n = 0;
    UiList<DuplicateKey>::cursor_t cur = nullptr;
    while (duplicateKeys.next(cur))
        n++;
    traced_release(lock, "int JobKeyPool::duplicates()", LOCK_NAME);
    return n;
}
