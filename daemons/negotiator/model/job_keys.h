// The pool of job keys: the numbers 1 to 65519, each held by at most one
// step at a time, except that keys recorded from steps that the job queue
// daemons send back after a restart may turn up on several steps; every
// holder beyond the first has a duplicate record.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_JOB_KEYS_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_JOB_KEYS_H

#include "foundation/wire/bit_array.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/ui_list.h"

class cmStep;

class JobKeyPool {
public:
    enum { MAX_KEY = 65519 };

    struct DuplicateKey {
        int key;
        cmStep* step;      // no reference held
        int count;         // holders of the key, the first one included
    };

    // Source of the time of day (seconds) for the first key.
    typedef long (*Clock)();

    JobKeyPool();
    ~JobKeyPool();
    JobKeyPool(const JobKeyPool&) = delete;
    JobKeyPool& operator=(const JobKeyPool&) = delete;

    // A free key, marked taken; -1 when every key is taken.
    int createJobKey();
    // Gives the step's hold on a key back. Keys outside 1..65519 are
    // refused with a log line.
    void returnJobKey(cmStep* step, int key);
    // Marks a key that a step already carries as taken. Keys outside
    // 1..65519 (they come from received data) are refused with a log line.
    void recordJobKey(cmStep* step, int key);

    static int validKey(int key) { return key >= 1 && key <= MAX_KEY; }

    // For the daemon's tests and its queue listing.
    int isTaken(int key);
    int lastKey();
    int duplicateCount(int key, cmStep* step);   // 0 when the step has no record
    int duplicates();

    void setClock(Clock c) { clock = c; }

    // The pool the steps of this process use (the daemon object's).
    static JobKeyPool* active;

private:
    UiList<DuplicateKey> duplicateKeys;
    BitVector bitMap;
    int lastJobKey;
    Semaphore lock;      // "job key lock"
    Clock clock;
};

#endif
