// A lock for an object that is too small or too many to carry one of its
// own (a queued step's flag words, a record's table of limits): one of a
// few mutexes shared by every object, picked by the object's address.
// Objects that share one only wait on each other's short holds, so it is a
// leaf: held for one look-up or update of one object, never with another
// lock and never across a wait.
#ifndef VORAX_FOUNDATION_CONCURRENCY_ADDRESS_LOCK_H
#define VORAX_FOUNDATION_CONCURRENCY_ADDRESS_LOCK_H

#include <mutex>

std::mutex& address_lock(const void* object);

#endif
