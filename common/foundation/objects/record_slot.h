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
#ifndef VORAX_FOUNDATION_OBJECTS_RECORD_SLOT_H
#define VORAX_FOUNDATION_OBJECTS_RECORD_SLOT_H

#include <atomic>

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

template <class R, class D = FreshRecord<R>>
class RecordSlot {
public:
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
    operator const R&() const { return get(); }
    const R& operator*() const { return get(); }
    const R* operator->() const { return &get(); }

    // The slot's own record, made when it has none; init(record) prepares
    // a record made here before any other thread can see it.
    R& make() {
        return make([](R&) {});
    }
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

#endif
