/*
 * Keeps six counts behind one mutex. Each method that touches the counts after construction takes
 * the lock, so a thread sees them whole, and kinds outside the table are turned away before it is
 * taken.
 */
#include "records/machine/trans_action_counter.h"

TransActionCounter::TransActionCounter()
{
    for (int& c : counts) c = 0;
}

int TransActionCounter::incrData(int kind)
{
    if (kind < 0 || kind >= NUM_COUNT_TYPES) return 0;
    std::lock_guard<std::mutex> g(lock);
    return ++counts[kind];
}

void TransActionCounter::accumData(TransActionCounter* into) const
{
    if (into == nullptr || into == this) return;
    int copy[NUM_COUNT_TYPES];
    {
        // The counts are copied under this lock and added under the other, never holding both, so
        // two counters accumulating into each other can't deadlock.
        std::lock_guard<std::mutex> g(lock);
        for (int i = 0; i < NUM_COUNT_TYPES; i++) copy[i] = counts[i];
    }
    std::lock_guard<std::mutex> g(into->lock);
    for (int i = 0; i < NUM_COUNT_TYPES; i++) into->counts[i] += copy[i];
}

void TransActionCounter::recordOrder(int out[NUM_COUNT_TYPES]) const
{
    // Out comes before in here, unlike the enum: out[2] takes counts[4].
    static const int order[NUM_COUNT_TYPES] = {TOTAL_CONNECTIONS,      FAILED_CONNECTIONS,    TOTAL_OUT_TRANSACTIONS,
                                               FAILED_OUT_TRANSACTIONS, TOTAL_IN_TRANSACTIONS, FAILED_IN_TRANSACTIONS};
    std::lock_guard<std::mutex> g(lock);
    for (int i = 0; i < NUM_COUNT_TYPES; i++) out[i] = counts[order[i]];
}

int TransActionCounter::getCount(int kind) const
{
    if (kind < 0 || kind >= NUM_COUNT_TYPES) return 0;
    std::lock_guard<std::mutex> g(lock);
    return counts[kind];
}

void TransActionCounter::reset()
{
    std::lock_guard<std::mutex> g(lock);
    for (int& c : counts) c = 0;
}
