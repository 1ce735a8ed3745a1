// Deletes a singly linked chain of nodes (each with a `next` member)
// iteratively, so that a long list does not nest one destructor per node
// on the stack.
#ifndef VORAX_TOOLS_KWEXTRPD_CHAIN_DELETE_H
#define VORAX_TOOLS_KWEXTRPD_CHAIN_DELETE_H

template <typename T> void chain_delete(T*& first)
{
    T* n = first;
    first = nullptr;
    while (n != nullptr) {
        T* after = n->next;
        n->next = nullptr;
        delete n;
        n = after;
    }
}

#endif
