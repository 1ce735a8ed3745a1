// An object made the first time it is asked for, behind an atomic pointer:
// nothing is taken or waited for. Two threads that both find the pointer
// empty each make one; the compare-exchange keeps the first, and the other
// deletes its copy and goes on with the one kept. The holder frees it.
#ifndef VORAX_FOUNDATION_CONCURRENCY_FIRST_USE_H
#define VORAX_FOUNDATION_CONCURRENCY_FIRST_USE_H

#include <atomic>

// The object the pointer holds, made by make() (a new T) when it holds none.
template <class T, class Make>
T& first_use(std::atomic<T*>& slot, Make make)
{
    T* held = slot.load(std::memory_order_acquire);
    if (held != nullptr)
        return *held;
    T* fresh = make();
    if (slot.compare_exchange_strong(held, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return *fresh;
    delete fresh;   // another thread's came first
    return *held;
}

#endif
