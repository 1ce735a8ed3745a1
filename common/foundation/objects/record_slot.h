// A part record that most records leave as it was made: held only once it
// is set, so that a record without it carries one pointer instead.
//
// RecordSlot<R, D> answers, while empty, the record D::empty() (shared by
// every empty slot of its kind, never changed: a record as D::fresh() makes
// it); reading never makes a record. make() gives the slot's own record to
// change, made by D::fresh() on first use (race-free, as first_use makes
// it). D::isEmpty(r) tells a record that holds nothing but what fresh()
// gives: a received record like that is not kept (see FieldIO::record), so
// a slot is made only by what sets it. The slot holds one reference on its
// record and gives it back when it goes. D defaults to FreshRecord<R>: a
// new R, which R::isUnset() tells apart (a record held in a slot keeps
// that test beside its visit(), one clause per field).
//
// An empty slot travels as its empty record does, so the bytes on the wire
// and in files are those of a record held by value.
//
// A record with many slots it seldom sets (a step's limits) holds them in
// one SlotTable instead: the table is one pointer, to the records of the
// slots set so far, and each of its slots (TableSlot) is one byte, the
// distance back to the table, that doubles as the slot's key. A TableSlot
// reads, is made and adopts as a RecordSlot does.
#ifndef VORAX_FOUNDATION_OBJECTS_RECORD_SLOT_H
#define VORAX_FOUNDATION_OBJECTS_RECORD_SLOT_H

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "foundation/concurrency/address_lock.h"
#include "foundation/concurrency/first_use.h"

template <class R>
struct FreshRecord {
    static const R& empty() {
        static const R* const unset = [] {
            R* r = new R();
            r->get_ref(nullptr);   // kept for the process's life
            return r;
        }();
        return *unset;
    }
    static R* fresh() { return new R(); }
    static bool isEmpty(const R& r) { return r.isUnset() != 0; }
};

// What every slot reads as, given its get() and make(init): the record,
// and make() with nothing to prepare.
template <class Slot, class R>
class SlotReads {
public:
    operator const R&() const { return self().get(); }
    const R& operator*() const { return self().get(); }
    const R* operator->() const { return &self().get(); }
    R& make() {
        return static_cast<Slot*>(this)->make([](R&) {});
    }

private:
    const Slot& self() const { return *static_cast<const Slot*>(this); }
};

template <class R, class D = FreshRecord<R>>
class RecordSlot : public SlotReads<RecordSlot<R, D>, R> {
public:
    using SlotReads<RecordSlot<R, D>, R>::make;
    RecordSlot() {}
    ~RecordSlot() {
        if (R* r = held.load(std::memory_order_acquire))
            r->rel_ref(nullptr);
    }
    RecordSlot(const RecordSlot&) = delete;
    RecordSlot& operator=(const RecordSlot&) = delete;

    // The record: the slot's own, or the empty one.
    const R& get() const {
        const R* r = held.load(std::memory_order_acquire);
        return r != nullptr ? *r : D::empty();
    }

    // The slot's own record, made when it has none; init(record) prepares
    // a record made here before any other thread can see it.
    template <class Init>
    R& make(Init init) {
        return first_use(held, [&init] {
            R* r = D::fresh();
            init(*r);
            r->get_ref(nullptr);   // the slot's reference
            return r;
        });
    }
    // Whether the slot holds a record of its own.
    bool isSet() const { return held.load(std::memory_order_acquire) != nullptr; }

    // Takes a record (and the reference the caller holds on it) into an
    // empty slot; 0 when the slot holds one already (the caller keeps its
    // record and its reference).
    int adopt(R* r) {
        R* none = nullptr;
        return held.compare_exchange_strong(none, r, std::memory_order_acq_rel, std::memory_order_acquire) ? 1 : 0;
    }

private:
    std::atomic<R*> held{nullptr};
};

// The records of a record's table slots, under each slot's key, one
// reference each. Records are only added while the table lives, so a
// reader needs no lock: the records are kept in a block whose count is
// published after its entries, and a block that grows is copied into a
// larger one; the old block stays until the table goes, since a reader may
// still be scanning it.
template <class R>
class SlotTable {
public:
    SlotTable() {}
    ~SlotTable() {
        Block* b = held.load(std::memory_order_acquire);
        if (b != nullptr) {
            const int n = b->count.load(std::memory_order_acquire);
            for (int i = 0; i < n; i++)
                b->records()[i]->rel_ref(nullptr);
        }
        while (b != nullptr) {
            Block* older = b->previous;
            b->~Block();
            ::operator delete(b);
            b = older;
        }
    }
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;

    // The record under key; null when that slot has none.
    R* find(unsigned char key) const {
        const Block* b = held.load(std::memory_order_acquire);
        if (b == nullptr)
            return nullptr;
        const int n = b->count.load(std::memory_order_acquire);
        for (int i = 0; i < n; i++)
            if (b->keys()[i] == key)
                return b->records()[i];
        return nullptr;
    }
    // The record under key, made by fresh() (a new record, not yet
    // referenced) when there is none.
    template <class Fresh>
    R& make(unsigned char key, Fresh fresh) {
        if (R* r = find(key))
            return *r;
        std::lock_guard<std::mutex> g(address_lock(this));   // to add one record
        if (R* r = find(key))
            return *r;
        R* r = fresh();
        r->get_ref(nullptr);   // the table's reference
        add(key, r);
        return *r;
    }
    // Takes a record (and the caller's reference) under key when there is
    // none; 0 when there is one (the caller keeps its record and reference).
    int adopt(unsigned char key, R* r) {
        std::lock_guard<std::mutex> g(address_lock(this));   // to add one record
        if (find(key) != nullptr)
            return 0;
        add(key, r);
        return 1;
    }

private:
    // A block of capacity records, then as many keys (a block of two is
    // 34 bytes).
    struct Block {
        std::atomic<int> count{0};
        int capacity = 0;
        Block* previous = nullptr;
        R** records() { return reinterpret_cast<R**>(this + 1); }
        R* const* records() const { return reinterpret_cast<R* const*>(this + 1); }
        unsigned char* keys() { return reinterpret_cast<unsigned char*>(records() + capacity); }
        const unsigned char* keys() const { return reinterpret_cast<const unsigned char*>(records() + capacity); }
    };

    // Under the table's lock.
    void add(unsigned char key, R* r) {
        Block* b = held.load(std::memory_order_relaxed);
        const int n = b != nullptr ? b->count.load(std::memory_order_relaxed) : 0;
        if (b == nullptr || n == b->capacity) {
            const int capacity = b != nullptr ? 2 * b->capacity : 2;
            Block* grown = new (::operator new(sizeof(Block) + capacity * (sizeof(R*) + 1))) Block();
            grown->capacity = capacity;
            grown->previous = b;
            for (int i = 0; i < n; i++) {
                grown->records()[i] = b->records()[i];
                grown->keys()[i] = b->keys()[i];
            }
            grown->records()[n] = r;
            grown->keys()[n] = key;
            grown->count.store(n + 1, std::memory_order_relaxed);
            held.store(grown, std::memory_order_release);
            return;
        }
        b->records()[n] = r;
        b->keys()[n] = key;
        b->count.store(n + 1, std::memory_order_release);
    }

    std::atomic<Block*> held{nullptr};
};

// A slot of a SlotTable<B> (B: R or a base of it) that the same record
// holds before it, at most 255 bytes away; D as for RecordSlot.
template <class R, class D = FreshRecord<R>, class B = R>
class TableSlot : public SlotReads<TableSlot<R, D, B>, R> {
public:
    using SlotReads<TableSlot<R, D, B>, R>::make;
    explicit TableSlot(SlotTable<B>& table) {
        const long distance = reinterpret_cast<const char*>(this) - reinterpret_cast<const char*>(&table);
        if (distance <= 0 || distance > 255)
            std::abort();   // a record laid out with its slots out of the table's reach
        back = static_cast<unsigned char>(distance);
    }
    TableSlot(const TableSlot&) = delete;
    TableSlot& operator=(const TableSlot&) = delete;

    // The record: the slot's own, or the empty one.
    const R& get() const {
        const B* r = table().find(back);
        return r != nullptr ? static_cast<const R&>(*r) : D::empty();
    }

    // The slot's own record, made when it has none (init prepares one made
    // here before any other thread can see it).
    template <class Init>
    R& make(Init init) {
        return static_cast<R&>(table().make(back, [&init]() -> B* {
            R* r = D::fresh();
            init(*r);
            return r;
        }));
    }
    bool isSet() const { return table().find(back) != nullptr; }
    int adopt(R* r) { return table().adopt(back, r); }

private:
    SlotTable<B>& table() const {
        return *reinterpret_cast<SlotTable<B>*>(const_cast<char*>(reinterpret_cast<const char*>(this) - back));
    }

    unsigned char back;   // the distance back to the table, and the key
};

#endif
