// Sorted, lockable indexes of records.
//
// BTree keeps element pointers in the order of a compare function
// (compare(stored element, key): negative, zero or positive). BT_Path
// walks it: a path (SimpleVector<BT_Path::PList>) remembers where the last
// operation left off. The tree counts its changes and logs where each one
// happened, so a walk that the tree changed under re-locates itself: the
// next element after an insert or a delete is the one that follows the
// element last visited, even when that element is gone: the walk
// re-locates by the last key visited when the tree can copy keys (string
// and text keys of records with key()), and otherwise replays the tree's
// change log on its position. A path older than the log can tell is
// re-located by the last element visited when it is still in the tree,
// and otherwise ends the walk (logged).
//
// BTreeManager<T,K> is the index: one lock, its own path, the tree. It
// holds one reference on every reference-counted element it contains and
// hands out found elements with a further reference for the caller.
#ifndef VORAX_FOUNDATION_OBJECTS_BTREE_H
#define VORAX_FOUNDATION_OBJECTS_BTREE_H

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <type_traits>
#include <vector>

#include "foundation/objects/element.h"
#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/simple_vector.h"

class BTree {
public:
    typedef int (*CompareFn)(void* element, void* key);

    // The construction values tune a real B-tree (order, fill); this
    // sorted sequence keeps them for the record only. It is a deque: an
    // entry taken from either end (a queue served in its order) moves no
    // other entry.
    BTree(int order, int a, int b, int c, int d, int e, int f, int g, CompareFn cmp);
    ~BTree();
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    int count() const { return (int)items.size(); }
    CompareFn compare() const { return cmp; }

    // Internal to BT_Path.
    struct Change {
        int insert;      // 1 insert, 0 delete
        int position;
    };
    enum { MAX_LOG = 4096 };
    // Key copies for walks: copy(element) gives a key the compare
    // function accepts (or null), release frees it.
    void* (*keyCopy)(void* element) = nullptr;
    void (*keyRelease)(void* key) = nullptr;
    std::deque<void*> items;
    unsigned long version;
    std::deque<Change> log;       // log[i] made version (version - log.size() + i + 1)
    void record(int insert, int position);
    // How many leading elements are, in their order, elements that were
    // among the first `prefix` at version `since`: an insert before the
    // end of that run cuts it there, a delete within it takes one off.
    // 0 when the log no longer reaches back to `since`.
    int leadingKept(unsigned long since, int prefix) const;

private:
    CompareFn cmp;
    int params[8];
};

class BT_Path {
public:
    // One position of a path: where the last operation left the walk.
    struct PList {
        int index = -1;             // element index (or insertion point)
        int found = 0;              // index holds the element found / visited
        unsigned long version = 0;  // tree version the index belongs to
        void* element = nullptr;    // last element found or visited (never dereferenced)
        std::shared_ptr<void> lastKey;  // copy of the last visited key (walks only)
    };

    explicit BT_Path(BTree* t) : state(-1), tree(t) {}

    // Searches for key; the element, or null with the insertion point left
    // in the path. An override compare replaces the tree's one.
    void* locate_value(SimpleVector<PList>& path, void* key, BTree::CompareFn override = nullptr);
    // Inserts at the position a failed search left; 1 done, 0 when the
    // path does not come from a failed search of the current tree.
    int insert_element(SimpleVector<PList>& path, void* element);
    // Removes the element the path found; 1 done, 0 otherwise.
    int delete_element(SimpleVector<PList>& path);
    void* locate_first(SimpleVector<PList>& path);
    // The element at position i (null off either end); a walk goes on
    // from there as from any element it visited.
    void* locate_at(SimpleVector<PList>& path, int i);
    void* locate_last(SimpleVector<PList>& path);
    void* locate_next(SimpleVector<PList>& path);
    void* locate_previous(SimpleVector<PList>& path);

    int state;
    BTree* tree;

private:
    // Brings the path to the current version; 0 when it cannot.
    int refresh(PList& p);
    void* at(PList& p, int i);
    // at() for walks: also keeps a copy of the element's key.
    void* visit(PList& p, int i);
};

// The walker that each index contains; also used alone over a plain tree.
template <class T, class K>
class BTreePath : public BT_Path {
public:
    explicit BTreePath(BTree* t) : BT_Path(t), pathVector(0, 5) {
        ownedLock = new Semaphore(1, 0, Semaphore::SEM_DEFAULT);
        pathLock = ownedLock;
    }
    ~BTreePath() { delete ownedLock; }
    BTreePath(const BTreePath&) = delete;
    BTreePath& operator=(const BTreePath&) = delete;

    T* first() { return static_cast<T*>(locate_first(pathVector)); }
    T* next() { return static_cast<T*>(locate_next(pathVector)); }
    T* previous() { return static_cast<T*>(locate_previous(pathVector)); }

    SimpleVector<PList> pathVector;
    Semaphore* pathLock;
    Semaphore* ownedLock;
};

namespace btree_detail {
template <class T, class = void>
struct Counted : std::false_type {};
template <class T>
struct Counted<T, std::void_t<decltype(std::declval<T&>().rel_ref((const char*)nullptr))>> : std::true_type {};

template <class T>
void take(T* e) {
    if constexpr (Counted<T>::value) e->get_ref(nullptr);
}
template <class T>
void give(T* e) {
    if constexpr (Counted<T>::value) e->rel_ref(nullptr);
}
inline const char* keyText(const string* k) { return k ? k->chars() : ""; }
inline const char* keyText(const char* k) { return k ? k : ""; }
template <class K>
const char* keyText(const K*) { return "(record key)"; }
}  // namespace btree_detail

// Key copies for walks. Records whose key() is their index key (jobs and
// steps by identifier) give string and text keys; other element types
// walk by position unless the holder specialises this.
template <class T, class K>
struct BTreeKeyCopy {
    static void* copy(void*) { return nullptr; }
    static void release(void*) {}
    static const bool available = false;
};
namespace btree_detail {
template <class T, class = void>
struct HasKey : std::false_type {};
template <class T>
struct HasKey<T, std::void_t<decltype(std::declval<T&>().key())>> : std::true_type {};
}  // namespace btree_detail
// Records without key() (plain records such as the class records) walk
// by position.
template <class T>
struct BTreeKeyCopy<T, string> {
    static void* copy(void* e) {
        if constexpr (btree_detail::HasKey<T>::value) {
            Element* k = static_cast<T*>(e)->key();
            if (!k) return nullptr;
            string* s = new string();
            k->to_string(*s);
            k->deallocate();
            return s;
        } else {
            return (void)e, nullptr;
        }
    }
    static void release(void* k) { delete static_cast<string*>(k); }
    static const bool available = btree_detail::HasKey<T>::value;
};
template <class T>
struct BTreeKeyCopy<T, char> {
    static void* copy(void* e) {
        if constexpr (btree_detail::HasKey<T>::value) {
            Element* k = static_cast<T*>(e)->key();
            if (!k) return nullptr;
            string s;
            k->to_string(s);
            k->deallocate();
            return strdup(s.chars());
        } else {
            return (void)e, nullptr;
        }
    }
    static void release(void* k) { free(k); }
    static const bool available = btree_detail::HasKey<T>::value;
};

// The texts of an index's two fatal errors, each with the key as its one
// argument; the daemons specialise them for their element types ("Invalid
// use of get function for cmJob %s").
template <class T>
struct BTreeTexts {
    static const char* invalidGet() { return "Invalid use of get function for element %s"; }
    static const char* noStorage() { return "No storage for creation of element %s"; }
};

template <class T, class K>
class BTreeManager {
public:
    typedef SimpleVector<BT_Path::PList> Path;

    explicit BTreeManager(int (*cmp)(void*, void*))
        : lock(1, 0, Semaphore::SEM_DEFAULT), path(&tree), tree(64, -1, 0, 0, 0, 0, 32, 32, cmp) {
        if (BTreeKeyCopy<T, K>::available) {
            tree.keyCopy = &BTreeKeyCopy<T, K>::copy;
            tree.keyRelease = &BTreeKeyCopy<T, K>::release;
        }
    }
    // Releases no element reference.
    ~BTreeManager() {}
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;

    int count() { return tree.count(); }

    // ---- locked ----
    int enqueue(T* e, K* key) { lock.p(); int rc = do_enqueue(e, key); lock.v(); return rc; }
    int dequeue(K* key) { lock.p(); int rc = do_dequeue(key); lock.v(); return rc; }
    T* find(K* key) { lock.p(); T* e = do_find(key); lock.v(); return e; }
    T* find(Path& p, K* key) { lock.pr(); T* e = do_find(p, key); lock.v(); return e; }
    T* find_r(K* key) {
        Path p(0, 5);
        lock.pr();
        T* e = do_find(p, key);
        lock.v();
        return e;
    }
    void scan(void (*fn)(T*, void*, void*), void* a, void* b) { lock.p(); do_scan(fn, a, b); lock.v(); }
    void scan(Path& p, void (*fn)(T*, void*, void*), void* a, void* b) {
        lock.pr();
        do_scan(p, fn, a, b);
        lock.v();
    }

    // ---- unlocked: the caller holds lock ----
    int do_enqueue(Path& p, T* e, K* key) {
        if (!e)
            return 0;
        void* search = key ? (void*)key : (void*)e;
        if (path.locate_value(p, search))
            return 0;
        if (!path.insert_element(p, e))
            return 0;
        btree_detail::take(e);
        return 1;
    }
    int do_enqueue(T* e, K* key) { return do_enqueue(path.pathVector, e, key); }

    int do_dequeue(Path& p, K* key) {
        if (!key)
            return 0;
        T* e = static_cast<T*>(path.locate_value(p, key));
        if (!e || !path.delete_element(p))
            return 0;
        btree_detail::give(e);
        return 1;
    }
    int do_dequeue(K* key) { return do_dequeue(path.pathVector, key); }

    T* do_find(Path& p, K* key) {
        if (!key)
            return nullptr;
        T* e = static_cast<T*>(path.locate_value(p, key));
        if (e)
            btree_detail::take(e);
        return e;
    }
    T* do_find(K* key) { return do_find(path.pathVector, key); }

    // Get of a present key only: the element with a reference for the
    // caller. An absent key is an internal inconsistency of the caller
    // (received records are checked before they reach an index): the
    // process ends with the fatal exit.
    T* do_get(Path& p, K* key) {
        T* e = do_find(p, key);
        if (e)
            return e;
        string msg;
        msg.sprintf(BTreeTexts<T>::invalidGet(), btree_detail::keyText(key));
        dprintfx(D_ALWAYS, 0, "%s.\n", msg.chars());
        KWEXCEPT("%s", msg.chars());
    }
    T* do_get(K* key) { return do_get(path.pathVector, key); }

    // Find or create (records without a reference count, like the class
    // index): make(key) builds the record, inserted where the search left
    // off. A record that cannot be built is fatal.
    T* do_get_or_create(Path& p, K* key, T* (*make)(K*)) {
        T* e = static_cast<T*>(path.locate_value(p, key));
        if (e)
            return e;
        e = make ? make(key) : nullptr;
        if (!e) {
            string msg;
            msg.sprintf(BTreeTexts<T>::noStorage(), btree_detail::keyText(key));
            KWEXCEPT("%s", msg.chars());
        }
        path.insert_element(p, e);
        return e;
    }

    void do_scan(Path& p, void (*fn)(T*, void*, void*), void* a, void* b) {
        for (T* e = static_cast<T*>(path.locate_first(p)); e; e = static_cast<T*>(path.locate_next(p))) {
            if (fn)
                fn(e, a, b);
            else
                print(e);
        }
    }
    // The scan walks with a path of its own, so a callback may change the
    // index (through the do_ operations) without losing the walk's place.
    void do_scan(void (*fn)(T*, void*, void*), void* a, void* b) {
        Path own(0, 5);
        do_scan(own, fn, a, b);
    }

    // Default printing of an element (the daemons' element types have
    // their own; see BTreePrint).
    static void print(T* e);

    // The walker lies before the tree it walks; it only keeps the tree's
    // address until it is used, and the tree goes first on destruction.
    Semaphore lock;
    BTreePath<T, K> path;
    BTree tree;
};

// Printing of elements by a scan without callback; specialise per type.
template <class T>
struct BTreePrint {
    static void print(T*) {}
};

template <class T, class K>
void BTreeManager<T, K>::print(T* e) {
    BTreePrint<T>::print(e);
}

#endif
