// Counts of connections and transactions kept per machine record.
#ifndef VORAX_RECORDS_MACHINE_TRANS_ACTION_COUNTER_H
#define VORAX_RECORDS_MACHINE_TRANS_ACTION_COUNTER_H

#include <mutex>

class TransActionCounter {
public:
    enum CountType {
        TOTAL_CONNECTIONS = 0,
        FAILED_CONNECTIONS = 1,
        TOTAL_IN_TRANSACTIONS = 2,
        FAILED_IN_TRANSACTIONS = 3,
        TOTAL_OUT_TRANSACTIONS = 4,
        FAILED_OUT_TRANSACTIONS = 5,
        NUM_COUNT_TYPES = 6
    };

    TransActionCounter();
    TransActionCounter(const TransActionCounter&) = delete;
    TransActionCounter& operator=(const TransActionCounter&) = delete;

    // Adds 1 to the count of the given kind; a kind outside 0..5 is ignored.
    // Returns the new count (0 for an ignored kind).
    int incrData(int kind);
    // Adds every count of this counter into the other one.
    void accumData(TransActionCounter* into) const;
    // The current count of a kind (0 for a kind outside 0..5).
    int getCount(int kind) const;
    // The six counts in the order the daemons' performance records carry
    // them: total and failed connections, total and failed out
    // transactions, total and failed in transactions.
    void recordOrder(int out[NUM_COUNT_TYPES]) const;
    // Sets all counts back to 0.
    void reset();

private:
    mutable std::mutex lock;
    int counts[NUM_COUNT_TYPES];
};

#endif
