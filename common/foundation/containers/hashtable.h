// Chained hash tables keyed by string, integer or adapter pointer.
//
// Bucket counts come from one fixed table of primes; a table grows one prime
// at a time once the number of entries reaches bucket count x load factor.
// Every node keeps the full hash of its key, so growth moves nodes without
// rehashing or copying keys and values. A table has no lock of its own; its
// holder guards it. When the value is a pointer, the pointed-to object
// belongs to the holder and is never freed by the table.
#ifndef VORAX_FOUNDATION_CONTAINERS_HASHTABLE_H
#define VORAX_FOUNDATION_CONTAINERS_HASHTABLE_H

#include <functional>
#include <list>
#include <new>
#include <utility>
#include <vector>

#include "foundation/containers/kw_string.h"

class KwAdapter;

// Bucket counts, ascending.
extern const unsigned int HASH_PRIMES[28];
enum { HASH_PRIMES_COUNT = 28 };
// The largest bucket count the bucket array allows (2^30 - 1).
enum : unsigned int { HASH_MAX_BUCKETS = 1073741823u };

// First entry of HASH_PRIMES not below n, or 0 when none qualifies or it is
// above HASH_MAX_BUCKETS.
unsigned int hashPrimeAtLeast(unsigned long long n);

// The string hash: h = h * 5 + byte over the text's bytes (unsigned, 32-bit
// wrapping); the empty text and a null pointer hash to 0.
inline unsigned int kwStringHash(const char* s) {
    unsigned int h = 0;
    if (s)
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++)
            h = h * 5u + *p;
    return h;
}

template <class K>
struct hashfunction;

template <>
struct hashfunction<string> {
    unsigned int operator()(const string& key) const { return kwStringHash(key.chars()); }
};

template <>
struct hashfunction<int> {
    unsigned int operator()(const int& key) const { return static_cast<unsigned int>(key); }
};

// Adapters hash by name and compare by identity, so two adapters with the
// same name share a bucket but stay separate entries. The name is read when
// the table is used, where the adapter class is complete.
template <>
struct hashfunction<KwAdapter*> {
    template <class A>
    unsigned int operator()(A* const& adapter) const {
        return adapter ? kwStringHash(adapter->adapterName()) : 0u;
    }
};

template <class K, class V>
struct HashNode {
    K key;
    V value;
    unsigned int hash;
};

// A bucket: a doubly linked list of nodes, new nodes appended at the back.
template <class K, class V>
class HashBucket : public std::list<HashNode<K, V>*> {};

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K> >
class Hashtable {
public:
    typedef HashNode<K, V> node_type;
    typedef HashBucket<K, V> bucket_type;
    typedef typename bucket_type::iterator list_position;

    class iterator {
    public:
        iterator() : node(), bucket(0), table(nullptr) {}
        iterator(list_position n, unsigned int b, Hashtable* t) : node(n), bucket(b), table(t) {}

        K& key() const { return (*node)->key; }
        V& value() const { return (*node)->value; }
        node_type* operator*() const { return *node; }

        // The next node of the same bucket, else the first node of the next
        // non-empty bucket, else the end position.
        iterator& operator++() {
            ++node;
            if (node == table->buckets[bucket]->end())
                *this = table->firstFrom(bucket + 1);
            return *this;
        }

        bool operator==(const iterator& o) const { return bucket == o.bucket && node == o.node; }
        bool operator!=(const iterator& o) const { return !(*this == o); }

        list_position node;
        unsigned int bucket;
        Hashtable* table;
    };

    explicit Hashtable(int sizeHint = 19, float loadFactor = 0.75f)
        : count(0), loadFactor(loadFactor), threshold(0), endBucket(nullptr) {
        unsigned int n = hashPrimeAtLeast(sizeHint < 0 ? 0 : static_cast<unsigned long long>(sizeHint));
        if (n == 0)
            throw std::bad_alloc();
        buckets.assign(n, nullptr);
        endBucket = new bucket_type;
        buckets[n - 1] = endBucket;
        threshold = thresholdFor(n);
    }

    Hashtable(const Hashtable&) = delete;
    Hashtable& operator=(const Hashtable&) = delete;

    ~Hashtable() {
        clear();
        for (bucket_type*& b : buckets) {
            delete b;
            b = nullptr;
        }
    }

    // Makes room for n entries: one growth step to the next prime once n
    // reaches the threshold. A failed allocation leaves the table as it was.
    void resize(unsigned int n) {
        if (threshold > n)
            return;
        unsigned int oldCount = bucketCount();
        unsigned int newCount = hashPrimeAtLeast(static_cast<unsigned long long>(oldCount) + 1);
        if (newCount == 0)
            throw std::bad_alloc();
        std::vector<bucket_type*> fresh(newCount, nullptr);
        // Create every bucket the nodes will need before moving any node, so
        // that nothing can fail half way.
        try {
            for (bucket_type* b : buckets) {
                if (!b)
                    continue;
                for (node_type* nd : *b) {
                    bucket_type*& slot = fresh[nd->hash % newCount];
                    if (!slot)
                        slot = new bucket_type;
                }
            }
            if (!fresh[newCount - 1])
                fresh[newCount - 1] = new bucket_type;
        } catch (...) {
            for (bucket_type* b : fresh)
                delete b;
            throw;
        }
        for (bucket_type* b : buckets) {
            if (!b)
                continue;
            while (!b->empty()) {
                bucket_type* target = fresh[b->front()->hash % newCount];
                target->splice(target->end(), *b, b->begin());
            }
            delete b;
        }
        buckets.swap(fresh);
        threshold = thresholdFor(newCount);
        endBucket = buckets[newCount - 1];
    }

    // Adds the entry, or replaces the value of an equal key. The table may
    // grow first, also when the key is already present.
    void insert(const K& key, const V& value) {
        resize(count + 1);
        unsigned int h = hasher(key);
        bucket_type*& slot = buckets[h % bucketCount()];
        if (!slot)
            slot = new bucket_type;
        for (node_type* nd : *slot) {
            if (equal(nd->key, key)) {
                nd->value = value;
                return;
            }
        }
        node_type* nd = new node_type{key, value, h};
        try {
            slot->push_back(nd);
        } catch (...) {
            delete nd;
            throw;
        }
        count++;
    }

    // The position of the entry whose key equals key, or end().
    iterator find(const K& key) {
        unsigned int idx = hasher(key) % bucketCount();
        bucket_type* b = buckets[idx];
        if (b) {
            for (list_position p = b->begin(); p != b->end(); ++p)
                if (equal((*p)->key, key))
                    return iterator(p, idx, this);
        }
        return end();
    }

    // Removes the entry whose key equals key; 1 when one was removed, else
    // 0. The table never shrinks.
    int remove(const K& key) {
        iterator it = find(key);
        if (it == end())
            return 0;
        delete *it.node;
        buckets[it.bucket]->erase(it.node);
        count--;
        return 1;
    }

    // Deletes every node (key and value copies; pointed-to values are left
    // alone); the buckets stay.
    void clear() {
        for (bucket_type* b : buckets) {
            if (!b)
                continue;
            for (node_type* nd : *b)
                delete nd;
            b->clear();
        }
        count = 0;
    }

    iterator begin() { return count == 0 ? end() : firstFrom(0); }
    iterator end() { return iterator(endBucket->end(), bucketCount(), this); }

    // Exchanges every member with the other table (buckets, count, load
    // factor, threshold, end position); nothing is copied.
    void swap(Hashtable& o) {
        buckets.swap(o.buckets);
        std::swap(count, o.count);
        std::swap(loadFactor, o.loadFactor);
        std::swap(threshold, o.threshold);
        std::swap(endBucket, o.endBucket);
    }

    unsigned int size() const { return count; }
    unsigned int bucketCount() const { return static_cast<unsigned int>(buckets.size()); }
    unsigned int growThreshold() const { return threshold; }
    float getLoadFactor() const { return loadFactor; }

private:
    iterator firstFrom(unsigned int idx) {
        for (unsigned int i = idx; i < bucketCount(); i++) {
            bucket_type* b = buckets[i];
            if (b && !b->empty())
                return iterator(b->begin(), i, this);
        }
        return end();
    }

    unsigned int thresholdFor(unsigned int n) const {
        long double t = static_cast<long double>(n) * static_cast<long double>(loadFactor);
        if (t <= 0)
            return 0;
        if (t >= 4294967295.0L)
            return 4294967295u;
        return static_cast<unsigned int>(t);
    }

    std::vector<bucket_type*> buckets;
    unsigned int count;
    float loadFactor;
    unsigned int threshold;
    H hasher;
    E equal;
    bucket_type* endBucket;
};

#endif
