// The B-tree index: references held by the index, lookups, walks that
// survive inserts and deletes, scans whose callback changes the index,
// the job index by identifier and its fatal get of an absent job.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/objects/btree.h"
#include "job_records_fixture.h"

namespace {
struct Item : Context {
    explicit Item(int k) : key(k) {}
    int key;
    static int compare(void* element, void* k) {
        int a = static_cast<Item*>(element)->key, b = *static_cast<int*>(k);
        return a < b ? -1 : a > b ? 1 : 0;
    }
};
}  // namespace

TEST(JobIndex, IndexReferencesAndLookups) {
    BTreeManager<Item, int> index(&Item::compare);
    Item* a = new Item(5);
    a->get_ref(nullptr);
    int k5 = 5, k6 = 6;
    EXPECT_EQ(1, index.enqueue(a, &k5));
    EXPECT_EQ(2, a->display_ref());
    Item dup(5);
    EXPECT_EQ(0, index.enqueue(&dup, &k5));   // present key: nothing taken
    EXPECT_EQ(0, dup.display_ref());
    Item* f = index.find_r(&k5);
    EXPECT_EQ(a, f);
    EXPECT_EQ(3, a->display_ref());
    f->rel_ref(nullptr);
    EXPECT_EQ(nullptr, index.find(&k6));
    EXPECT_EQ(0, index.dequeue(&k6));
    EXPECT_EQ(1, index.dequeue(&k5));
    EXPECT_EQ(1, a->display_ref());
    a->rel_ref(nullptr);
}

// Items keyed by their number; Keyed items let the walk copy their key.
namespace {
struct Keyed : Item {
    explicit Keyed(int k) : Item(k) {}
    static int compare(void* e, void* k) { return Item::compare(e, k); }
};
}  // namespace
template <>
struct BTreeKeyCopy<Keyed, int> {
    static void* copy(void* e) { return new int(static_cast<Keyed*>(e)->key); }
    static void release(void* k) { delete static_cast<int*>(k); }
    static const bool available = true;
};

namespace {
template <class T>
std::vector<int> walkWithChanges(BTreeManager<T, int>& index) {
    for (int k = 10; k <= 50; k += 10) {
        T* it = new T(k);
        index.enqueue(it, &it->key);
    }
    typename BTreeManager<T, int>::Path walk(0, 5);
    std::vector<int> seen;
    T* cur = static_cast<T*>(index.path.locate_first(walk));
    seen.push_back(cur->key);                       // 10
    cur = static_cast<T*>(index.path.locate_next(walk));
    seen.push_back(cur->key);                       // 20
    // Delete the element under the walk, insert before and after it,
    // delete one further on.
    int k20 = 20, k40 = 40;
    index.dequeue(&k20);
    T* i15 = new T(15);
    index.enqueue(i15, &i15->key);
    T* i25 = new T(25);
    index.enqueue(i25, &i25->key);
    index.dequeue(&k40);
    for (cur = static_cast<T*>(index.path.locate_next(walk)); cur; cur = static_cast<T*>(index.path.locate_next(walk)))
        seen.push_back(cur->key);
    return seen;
}

template <class T>
void emptyIndex(BTreeManager<T, int>& index) {
    std::vector<int> keys;
    index.scan([](T* e, void* out, void*) { static_cast<std::vector<int>*>(out)->push_back(e->key); }, &keys, nullptr);
    for (int k : keys) index.dequeue(&k);
    EXPECT_EQ(0, index.count());
}
}  // namespace

TEST(JobIndex, IndexWalkSurvivesInsertsAndDeletes) {
    // With key copies the walk re-locates by the last key visited: 15 lies
    // before it and is not met, 25 is, the deleted 40 is not.
    BTreeManager<Keyed, int> keyed(&Keyed::compare);
    EXPECT_EQ((std::vector<int>{10, 20, 25, 30, 50}), walkWithChanges(keyed));
    std::vector<int> back;
    BTreeManager<Keyed, int>::Path walk(0, 5);
    for (Keyed* cur = static_cast<Keyed*>(keyed.path.locate_last(walk)); cur;
         cur = static_cast<Keyed*>(keyed.path.locate_previous(walk)))
        back.push_back(cur->key);
    EXPECT_EQ((std::vector<int>{50, 30, 25, 15, 10}), back);
    emptyIndex(keyed);

    // Without key copies the walk replays the changes on its position:
    // nothing twice, nothing present throughout skipped; 15 went into the
    // gap the deleted current element left, so the walk meets it.
    BTreeManager<Item, int> plain(&Item::compare);
    EXPECT_EQ((std::vector<int>{10, 20, 15, 25, 30, 50}), walkWithChanges(plain));
    emptyIndex(plain);
}

// A walk may start at any position; the leading run of elements kept in
// front since an earlier version shrinks with the changes before its end.
TEST(JobIndex, AWalkStartsAtAPositionAndTheLeadingRunFollowsTheChanges) {
    BTreeManager<Item, int> index(&Item::compare);
    for (int k = 10; k <= 50; k += 10) {
        Item* it = new Item(k);
        index.enqueue(it, &it->key);
    }
    BTreeManager<Item, int>::Path walk(0, 5);
    EXPECT_EQ(30, static_cast<Item*>(index.path.locate_at(walk, 2))->key);
    EXPECT_EQ(40, static_cast<Item*>(index.path.locate_next(walk))->key);
    EXPECT_EQ(nullptr, index.path.locate_at(walk, 5));

    // Each row: keys inserted (positive) or deleted (negative) in turn
    // after the version the first three elements were counted at.
    struct Row {
        std::vector<int> changes;
        int kept;
    } rows[] = {
        {{}, 3},
        {{5, -5}, 0},           // before the run: cut where it went in
        {{25, -25}, 2},         // within it
        {{35, -35}, 3},         // at its end: the three stay first
        {{60, -60}, 3},
        {{-20, 20}, 1},         // one taken out, then back in before the end
        {{-40, 40}, 3},
    };
    for (const Row& r : rows) {
        const unsigned long since = index.path.tree->version;
        for (int k : r.changes) {
            int key = k < 0 ? -k : k;
            if (k > 0) {
                Item* it = new Item(key);
                index.enqueue(it, &it->key);
            } else {
                index.dequeue(&key);
            }
        }
        EXPECT_EQ(r.kept, index.path.tree->leadingKept(since, 3)) << r.changes.size();
    }
    // Changes past the end of the log leave nothing known.
    const unsigned long since = index.path.tree->version;
    for (int i = 0; i <= BTree::MAX_LOG / 2; i++) {
        int key = 60;
        Item* it = new Item(key);
        index.enqueue(it, &it->key);
        index.dequeue(&key);
    }
    EXPECT_EQ(0, index.path.tree->leadingKept(since, 3));
    emptyIndex(index);
}

TEST(JobIndex, ScanCallbackMayChangeTheIndex) {
    BTreeManager<Keyed, int> index(&Keyed::compare);
    for (int k = 1; k <= 6; k++) {
        Keyed* it = new Keyed(k);
        index.enqueue(it, &it->key);
    }
    struct Ctx {
        BTreeManager<Keyed, int>* index;
        std::vector<int> seen;
    } ctx{&index, {}};
    // Every even element is removed while the scan stands on it, and a
    // 10 + k element is added after it.
    index.scan(
        [](Keyed* e, void* a, void*) {
            Ctx* c = static_cast<Ctx*>(a);
            int k = e->key;
            c->seen.push_back(k);
            if (k % 2 == 0 && k < 10) {
                c->index->do_dequeue(&k);
                Keyed* n = new Keyed(10 + k);
                c->index->do_enqueue(n, &n->key);
            }
        },
        &ctx, nullptr);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 12, 14, 16}), ctx.seen);
    emptyIndex(index);
}

// Jobs keyed by identifier copy their key for walks.
TEST(JobIndex, JobIndexWalkByIdentifier) {
    BTreeManager<Job, string> jobs([](void* e, void* k) {
        return strcmpx(static_cast<Job*>(e)->id().chars(), static_cast<string*>(k)->chars());
    });
    const char* ids[] = {"h.1", "h.2", "h.3"};
    for (const char* id : ids) {
        Job* j = new Job();
        j->id(string(id));
        string k(id);
        EXPECT_EQ(1, jobs.enqueue(j, &k));
    }
    BTreeManager<Job, string>::Path walk(0, 5);
    Job* j = static_cast<Job*>(jobs.path.locate_first(walk));
    ASSERT_NE(nullptr, j);
    string k1("h.1");
    jobs.dequeue(&k1);   // frees the job under the walk
    j = static_cast<Job*>(jobs.path.locate_next(walk));
    ASSERT_NE(nullptr, j);
    EXPECT_STREQ("h.2", j->id().chars());
    string k2("h.2"), k3("h.3");
    jobs.dequeue(&k2);
    jobs.dequeue(&k3);
}

// Index edge cases: self-keyed insertion, lookups with the caller's path,
// scans of an empty index and without callback, find-or-create of a
// record without reference count, and destruction with elements inside.
namespace {
struct SelfKeyed : Context {
    explicit SelfKeyed(int k) : key(k) {}
    int key;
    static int compare(void* element, void* k) {
        int a = static_cast<SelfKeyed*>(element)->key, b = static_cast<SelfKeyed*>(k)->key;
        return a < b ? -1 : a > b ? 1 : 0;
    }
};
std::vector<int> printedKeys;
struct PlainRec {   // no reference count, like the class records
    explicit PlainRec(const char* n) : name(n) {}
    std::string name;
    static int compare(void* element, void* k) {
        return strcmp(static_cast<PlainRec*>(element)->name.c_str(), static_cast<char*>(k));
    }
    static PlainRec* make(char* k) { return new PlainRec(k); }
};
}  // namespace
template <>
struct BTreePrint<SelfKeyed> {
    static void print(SelfKeyed* e) { printedKeys.push_back(e->key); }
};

TEST(JobIndex, IndexEdgeCases) {
    SelfKeyed* a = new SelfKeyed(7);
    SelfKeyed* b = new SelfKeyed(3);
    SelfKeyed same(7);
    a->get_ref(nullptr);
    b->get_ref(nullptr);
    {
        BTreeManager<SelfKeyed, SelfKeyed> index(&SelfKeyed::compare);
        int calls = 0;
        index.scan([](SelfKeyed*, void* n, void*) { ++*static_cast<int*>(n); }, &calls, nullptr);
        EXPECT_EQ(0, calls);   // empty: nothing called

        // A null key makes the element its own key.
        EXPECT_EQ(1, index.enqueue(a, nullptr));
        EXPECT_EQ(1, index.enqueue(b, nullptr));
        EXPECT_EQ(0, index.enqueue(&same, nullptr));   // equal key present
        EXPECT_EQ(0, same.display_ref());
        EXPECT_EQ(2, index.count());

        // Lookups with the caller's own path.
        BTreeManager<SelfKeyed, SelfKeyed>::Path mine(0, 5);
        SelfKeyed absent(5);
        EXPECT_EQ(nullptr, index.find(mine, &absent));
        EXPECT_EQ(nullptr, index.find_r(&absent));
        EXPECT_EQ(0, absent.display_ref());
        SelfKeyed* f = index.find(mine, &same);
        EXPECT_EQ(a, f);
        EXPECT_EQ(3, a->display_ref());
        f->rel_ref(nullptr);

        // Without a callback the scan prints the elements in compare order.
        printedKeys.clear();
        index.scan(nullptr, nullptr, nullptr);
        EXPECT_EQ((std::vector<int>{3, 7}), printedKeys);
        printedKeys.clear();
        index.scan(mine, nullptr, nullptr, nullptr);
        EXPECT_EQ((std::vector<int>{3, 7}), printedKeys);
    }
    // Destroying the index released none of its references.
    EXPECT_EQ(2, a->display_ref());
    EXPECT_EQ(2, b->display_ref());
    for (SelfKeyed* e : {a, b}) {
        e->rel_ref(nullptr);
        e->rel_ref(nullptr);
    }

    // Find or create: one record per name, no reference involved.
    BTreeManager<PlainRec, char> classes(&PlainRec::compare);
    char name[] = "batch";
    PlainRec* r1 = classes.do_get_or_create(classes.path.pathVector, name, &PlainRec::make);
    PlainRec* r2 = classes.do_get_or_create(classes.path.pathVector, name, &PlainRec::make);
    ASSERT_NE(nullptr, r1);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(1, classes.count());
    EXPECT_EQ(1, classes.do_dequeue(name));
    delete r1;
}

namespace {
int jobIdCompare(void* e, void* k) {
    return strcmpx(static_cast<Job*>(e)->id().chars(), static_cast<string*>(k)->chars());
}
void getMissingJob() {
    BTreeManager<Job, string> jobs(&jobIdCompare);
    string missing("h.404");
    jobs.do_get(&missing);
}
}  // namespace

// The job index's get of an absent key logs the message and takes the
// fatal exit (status 1); it sends no signal to its own process.
TEST(JobIndexDeathTest, GetOfAnAbsentJobEndsCleanly) {
    EXPECT_EXIT(getMissingJob(), ::testing::ExitedWithCode(1), "Invalid use of get function for [A-Za-z]+ h\\.404\\.");
}
