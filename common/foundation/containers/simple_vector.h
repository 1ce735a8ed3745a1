// Growable arrays.
//
// GenericVector is the untyped base through which stream code and the object
// model handle a vector without knowing its element type. SimpleVector<T> is
// the system's growable array: writing past the end through the non-constant
// accessor is the normal way to append, growth adds a fixed increment
// (growBy) beyond the index that forced it, and failures are results (-1 or
// a fallback slot), never exceptions of its own and never messages. The
// vector never owns what pointer elements point to.
#ifndef VORAX_FOUNDATION_CONTAINERS_SIMPLE_VECTOR_H
#define VORAX_FOUNDATION_CONTAINERS_SIMPLE_VECTOR_H

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <vector>

class KwStream;
class string;

class GenericVector {
public:
    virtual ~GenericVector() {}
    virtual int size() const = 0;
    // Routes nothing and succeeds; routable vectors override it.
    virtual int route(KwStream&) { return 1; }
    // Moves this vector's contents into the argument (same element type).
    virtual void assign(GenericVector* target) = 0;
};

// Element equality used by find/locate when no comparator is given: == for
// values and pointers; strings compare their texts with strcmpx.
template <class T>
inline int simpleVectorEqual(const T& a, const T& b) { return a == b; }
int simpleVectorEqual(const string& a, const string& b);

template <class T>
class SimpleVector : public GenericVector {
public:
    typedef int (*MatchFn)(const T&, const T&);
    typedef int (*SortFn)(const T*, const T*);

    SimpleVector(int initialCapacity = 0, int growBy = 5)
        : capacity(0), count(0), growBy(growBy), data(nullptr) {
        if (initialCapacity > 0) {
            data = allocate(initialCapacity);
            capacity = initialCapacity;
        }
    }

    SimpleVector(const SimpleVector<T>& src)
        : capacity(0), count(0), growBy(src.growBy), data(nullptr) {
        if (src.capacity > 0) {
            data = copyArray(src, src.capacity);
            capacity = src.capacity;
            count = src.count;
        }
    }

    ~SimpleVector() override { clear(); }

    int size() const override { return count; }

    // Growing access: an index past the capacity grows the array, and any
    // index at or past the size extends the size to cover it. A negative
    // index yields slot 0; refused growth yields the last slot.
    T& operator[](int i) {
        if (i < 0)
            return data ? data[0] : fallbackSlot();
        if (i >= capacity) {
            if (resize(i) < 0)
                return capacity > 0 ? data[capacity - 1] : fallbackSlot();
        }
        if (i >= count)
            count = i + 1;
        return data[i];
    }

    // Read-only access: an index outside the capacity yields slot 0.
    const T& operator[](int i) const {
        if (i < 0 || i >= capacity)
            return data ? data[0] : fallbackSlot();
        return data[i];
    }

    // Sets the size to n, growing to n + growBy slots when n reaches the
    // capacity. Returns n, or -1 when n is negative or growth is refused.
    int resize(int n) {
        if (n < 0)
            return -1;
        if (n < capacity) {
            count = n;
            return n;
        }
        if (growBy < 1 || n > INT_MAX - growBy)
            return -1;
        regrow(n + growBy);
        count = n;
        return n;
    }

    // Makes room for n elements and no more when the array holds fewer
    // slots (a list decoded whole knows its length, so it needs no growth
    // slots); the elements and the increment stay as they are. Returns 0,
    // or -1 for a negative n.
    int reserveExactly(int n) {
        if (n < 0)
            return -1;
        if (n > capacity)
            regrow(n);
        return 0;
    }

    // Appends one element; returns the index written (the old size). When
    // the vector is full and may not grow, the last slot is overwritten.
    int insert(T value) {
        int index = count;
        (*this)[index] = value;
        return index;
    }

    // Appends every element of other, highest index first so that the array
    // grows at most once. A vector appended to itself is copied first.
    SimpleVector<T>& insert(const SimpleVector<T>& other) {
        if (&other == this) {
            SimpleVector<T> copy(other);
            return insert(copy);
        }
        int n = count;
        for (int j = other.count - 1; j >= 0; j--)
            (*this)[n + j] = other[j];
        return *this;
    }

    // Ordered removal; 0, or -1 for an index outside the size.
    int remove(int i) {
        if (count <= 0 || i < 0 || i >= count)
            return -1;
        count--;
        for (int k = i; k < count; k++)
            data[k] = data[k + 1];
        return 0;
    }

    // Unordered removal: the last element fills the gap.
    int fast_remove(int i) {
        if (count <= 0 || i < 0 || i >= count)
            return -1;
        count--;
        if (i < count)
            data[i] = data[count];
        return 0;
    }

    // 1 when an element matches value (comparator result 0, or equality
    // when no comparator is given), else 0.
    int find(T value, MatchFn cmp = nullptr) const {
        return scan(value, 0, cmp) >= 0 ? 1 : 0;
    }

    // 1 when any element of this vector is found in other, else 0.
    int find(SimpleVector<T>& other, MatchFn cmp = nullptr) const {
        for (int i = 0; i < count; i++) {
            T copy = data[i];
            if (other.find(copy, cmp))
                return 1;
        }
        return 0;
    }

    // Index of the first match at or after start, or -1. A negative start
    // searches from the beginning.
    int locate(T value, int start = 0, MatchFn cmp = nullptr) {
        return scan(value, start < 0 ? 0 : start, cmp);
    }

    // Sorts the elements with a qsort-style comparator; with unique set,
    // runs of elements the comparator reports equal keep only their first.
    // Without a comparator nothing changes.
    void qsort(int unique, SortFn cmp) {
        if (count > 1 && cmp)
            sortElements(cmp);
        if (unique && cmp && count >= 2) {
            int k = 0;
            for (int j = 1; j < count; j++) {
                if (cmp(&data[k], &data[j]) != 0) {
                    k++;
                    if (k < j)
                        data[k] = data[j];
                }
            }
            count = k + 1;
        }
    }

    // Frees the array; growBy is kept.
    void clear() {
        delete[] data;
        data = nullptr;
        capacity = 0;
        count = 0;
    }

    // Moves this vector's array, capacity, size and increment into target
    // (which must be a vector of the same element type); this vector is
    // left without an array and keeps its increment.
    void assign(GenericVector* target) override {
        if (!target || target == this)
            return;
        SimpleVector<T>* dst = dynamic_cast<SimpleVector<T>*>(target);
        if (!dst)
            abort();   // a vector of another element type: a programming error
        dst->clear();
        dst->capacity = capacity;
        dst->count = count;
        dst->growBy = growBy;
        dst->data = data;
        capacity = 0;
        count = 0;
        data = nullptr;
    }

    // Deep copy. The new array is built before the old one is freed, so a
    // failed allocation leaves this vector as it was.
    SimpleVector<T>& operator=(const SimpleVector<T>& src) {
        if (&src == this)
            return *this;
        T* fresh = src.capacity > 0 ? copyArray(src, src.capacity) : nullptr;
        delete[] data;
        data = fresh;
        capacity = fresh ? src.capacity : 0;
        count = fresh ? src.count : 0;
        growBy = src.growBy;
        return *this;
    }

protected:
    // New arrays are value-initialised: zero for values and pointers,
    // default objects for object kinds.
    static T* allocate(int n) { return new T[n](); }

    // Moves the elements into a new array of newCapacity slots (at least
    // the size); the vector is unchanged when a copy throws.
    void regrow(int newCapacity) {
        T* fresh = allocate(newCapacity);
        try {
            for (int k = 0; k < count; k++)
                fresh[k] = data[k];
        } catch (...) {
            delete[] fresh;
            throw;
        }
        delete[] data;
        data = fresh;
        capacity = newCapacity;
    }

    static T* copyArray(const SimpleVector<T>& src, int slots) {
        T* fresh = allocate(slots);
        try {
            for (int k = 0; k < src.count; k++)
                fresh[k] = src.data[k];
        } catch (...) {
            delete[] fresh;
            throw;
        }
        return fresh;
    }

    // The slot handed out when a vector without an array must yield a slot
    // that does not exist: a per-thread default value, reset each time, so
    // a read sees a default value and a write is dropped.
    static T& fallbackSlot() {
        static thread_local T slot{};
        slot = T();
        return slot;
    }

    int scan(const T& value, int start, MatchFn cmp) const {
        for (int i = start; i < count; i++) {
            if (cmp ? cmp(value, data[i]) == 0 : simpleVectorEqual(value, data[i]) != 0)
                return i;
        }
        return -1;
    }

    static SortFn& currentSort() {
        static thread_local SortFn fn = nullptr;
        return fn;
    }
    static int compareSlots(const void* a, const void* b) {
        return currentSort()(static_cast<const T*>(a), static_cast<const T*>(b));
    }
    static int compareIndirect(const void* a, const void* b) {
        return currentSort()(*static_cast<const T* const*>(a), *static_cast<const T* const*>(b));
    }

    void sortElements(SortFn cmp) {
        SortFn saved = currentSort();
        currentSort() = cmp;
        if constexpr (std::is_trivially_copyable<T>::value) {
            ::qsort(data, count, sizeof(T), compareSlots);
        } else {
            // Object kinds are never moved bitwise: sort pointers to them,
            // then place the elements in that order by assignment.
            std::vector<const T*> order(count);
            for (int k = 0; k < count; k++)
                order[k] = &data[k];
            ::qsort(order.data(), count, sizeof(const T*), compareIndirect);
            T* sorted = allocate(capacity);
            try {
                for (int k = 0; k < count; k++)
                    sorted[k] = *order[k];
                for (int k = count; k < capacity; k++)
                    sorted[k] = data[k];
            } catch (...) {
                delete[] sorted;
                currentSort() = saved;
                throw;
            }
            delete[] data;
            data = sorted;
        }
        currentSort() = saved;
    }

    int capacity;
    int count;
    int growBy;
    T* data;
};

// Three-way comparison for qsort; pointers compare as unsigned addresses.
template <class T>
int elementCompare(const T* a, const T* b) {
    if constexpr (std::is_pointer<T>::value) {
        uintptr_t x = reinterpret_cast<uintptr_t>(*a);
        uintptr_t y = reinterpret_cast<uintptr_t>(*b);
        return x < y ? -1 : (x > y ? 1 : 0);
    } else {
        return *a < *b ? -1 : (*b < *a ? 1 : 0);
    }
}

// Makes dst an element-by-element copy of src.
template <class T, class U>
void convertToStdVector(const SimpleVector<T>& src, std::vector<U>& dst) {
    dst.clear();
    dst.resize(src.size());
    for (int i = 0; i < src.size(); i++)
        dst[i] = src[i];
}

// Appends value unless an equal element is already present.
template <class T, class C>
void insert_unique(const T& value, C& container) {
    for (const auto& element : container)
        if (element == value)
            return;
    container.push_back(value);
}

#endif
