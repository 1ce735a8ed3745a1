// Bucket counts of the hash tables.
#include "foundation/containers/hashtable.h"

// The entries must stay in ascending order, because hashPrimeAtLeast stops at the first one that
// is large enough.
const unsigned int HASH_PRIMES[28] = {
    19u,        53u,        151u,        383u,        743u,        1583u,       3191u,
    6113u,      12281u,     24499u,      49019u,      98507u,      190063u,     394981u,
    787333u,    1574393u,   3148697u,    6291469u,    12582917u,   25165843u,   50331653u,
    100663319u, 201326611u, 402653189u,  805306457u,  1610612741u, 3221225473u, 4294967291u,
};

unsigned int hashPrimeAtLeast(unsigned long long n) {
    for (int i = 0; i < HASH_PRIMES_COUNT; i++) {
        // The first match settles the result, since later primes are larger still: 805306458 finds
        // 1610612741, which exceeds the limit, so 0 comes back.
        if (HASH_PRIMES[i] >= n)
            return HASH_PRIMES[i] > HASH_MAX_BUCKETS ? 0u : HASH_PRIMES[i];
    }
    return 0u;
}
