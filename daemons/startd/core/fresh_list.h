// The sweep that ends a topology evaluation: the entries an evaluation saw
// again (fresh) are evaluated, the others have gone from the kernel's
// listing and leave the list (their reference given back).
#ifndef VORAX_DAEMONS_STARTD_CORE_FRESH_LIST_H
#define VORAX_DAEMONS_STARTD_CORE_FRESH_LIST_H

#include "foundation/containers/ui_list.h"

// isFresh(T*) says whether the entry was seen; evaluate(T*) answers 1 when
// it changed. 1 when an entry left or changed.
template <class T, class IsFresh, class Evaluate>
int sweepFresh(UiList<T>& list, IsFresh isFresh, Evaluate evaluate)
{
    int result = 0;
    typename UiList<T>::cursor_t cur = nullptr;
    for (T* x = list.next(cur); x != nullptr;) {
        if (isFresh(x)) {
            result |= evaluate(x);
            x = list.next(cur);
            continue;
        }
        T* gone = x;
        x = list.next(cur);
        typename UiList<T>::cursor_t del = nullptr;
        list.delete_elem(gone, del);
        gone->rel_ref(nullptr);
        result = 1;
    }
    return result;
}

#endif
