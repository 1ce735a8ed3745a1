// The step counters' lock held for one scope: exclusive to change a
// count, a share to read them, each step traced under the caller's name.
#ifndef VORAX_DAEMONS_SCHEDD_DAEMON_COUNT_LOCK_H
#define VORAX_DAEMONS_SCHEDD_DAEMON_COUNT_LOCK_H

#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"

struct CountLock {
    enum Mode { CHANGE, READ };
    explicit CountLock(Semaphore& s, const char* who, Mode mode = CHANGE) : l(s), name(who)
    {
        if (mode == READ) {
            dprintfx(D_LOCKING, 0, "%s: Attempting to get share of count_lock, value = %d\n", name,
                     l.internal()->value.load());
            l.pr();
            dprintfx(D_LOCKING, 0, "%s: Got share of count_lock, value = %d\n", name, l.internal()->value.load());
            return;
        }
        dprintfx(D_LOCKING, 0, "%s: Attempting to get count_lock, value = %d\n", name, l.internal()->value.load());
        l.p();
        dprintfx(D_LOCKING, 0, "%s: Got count_lock, value = %d\n", name, l.internal()->value.load());
    }
    ~CountLock()
    {
        dprintfx(D_LOCKING, 0, "%s: Releasing count_lock, value = %d\n", name, l.internal()->value.load());
        l.v();
    }
    CountLock(const CountLock&) = delete;
    CountLock& operator=(const CountLock&) = delete;
    Semaphore& l;
    const char* name;
};

#endif
