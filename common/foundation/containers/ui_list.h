// Cursor lists: a doubly linked list of element pointers walked with a
// cursor. A cursor is a pointer to a link; callers keep their own cursors for
// nested or parallel walks, and every list carries one built-in cursor for
// the operations that take none. The list never owns its elements: removing,
// clearing or destroying it frees only its links. It has no virtual
// members (records hold several lists each, so it carries no table
// pointer): never delete a derived list through a pointer to this one.
#ifndef VORAX_FOUNDATION_CONTAINERS_UI_LIST_H
#define VORAX_FOUNDATION_CONTAINERS_UI_LIST_H

template <class T>
struct UiLink {
    UiLink<T>* next;
    UiLink<T>* prev;
    T* elem;
};

template <class T>
class UiList {
public:
    typedef UiLink<T>* cursor_t;

    UiList() : first(nullptr), last(nullptr), count(0), cursor(nullptr) {}
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;

    // The built-in cursor; store null through it to restart a walk.
    cursor_t& get_cur() { return cursor; }
    ~UiList() { destroy(); }

    // Advances cur and returns the element under it; null at the end,
    // where the cursor stays on the tail.
    T* next(cursor_t& cur) {
        if (cur == last)
            return nullptr;
        cur = cur ? cur->next : first;
        return cur->elem;
    }
    T* next() { return next(get_cur()); }

    void insert_first(T* e, cursor_t& cur) {
        UiLink<T>* link = new UiLink<T>{first, nullptr, e};
        if (first)
            first->prev = link;
        else
            last = link;
        first = link;
        cur = link;
        count++;
    }
    void insert_first(T* e) { insert_first(e, get_cur()); }

    void insert_last(T* e, cursor_t& cur) {
        UiLink<T>* link = new UiLink<T>{nullptr, last, e};
        if (last)
            last->next = link;
        else
            first = link;
        last = link;
        cur = link;
        count++;
    }
    void insert_last(T* e) { insert_last(e, get_cur()); }

    // Inserts before the cursor's link (at the tail when the cursor is
    // null) and leaves the cursor on the new link.
    void insert_before(T* e, cursor_t& cur) {
        if (cur == nullptr) {
            insert_last(e, cur);
            return;
        }
        if (cur == first) {
            insert_first(e, cur);
            return;
        }
        UiLink<T>* link = new UiLink<T>{cur, cur->prev, e};
        cur->prev->next = link;
        cur->prev = link;
        cur = link;
        count++;
    }

    T* delete_first() {
        UiLink<T>* head = first;
        if (!head)
            return nullptr;
        first = head->next;
        if (first)
            first->prev = nullptr;
        else
            last = nullptr;
        T* e = head->elem;
        delete head;
        count--;
        return e;
    }

    T* delete_last() {
        UiLink<T>* tail = last;
        if (!tail)
            return nullptr;
        last = tail->prev;
        if (last)
            last->next = nullptr;
        else
            first = nullptr;
        T* e = tail->elem;
        delete tail;
        count--;
        return e;
    }

    // Removes the link under the cursor and steps the cursor back, so the
    // following next() yields the element that followed the removed one.
    void delete_next(cursor_t& cur) {
        if (cur == nullptr)
            return;
        if (cur == first) {
            delete_first();
            cur = nullptr;
            return;
        }
        if (cur == last) {
            delete_last();
            cur = last;
            return;
        }
        UiLink<T>* link = cur;
        link->prev->next = link->next;
        link->next->prev = link->prev;
        cur = link->prev;
        delete link;
        count--;
    }
    void delete_next() { delete_next(get_cur()); }

    // Removes the first link holding e (pointer identity); returns e, or
    // null when it is not in the list (the cursor is then on the tail).
    T* delete_elem(T* e, cursor_t& cur) {
        cur = nullptr;
        T* found;
        while ((found = next(cur)) != nullptr) {
            if (found == e) {
                delete_next(cur);
                return e;
            }
        }
        return nullptr;
    }
    T* delete_elem(T* e) { return delete_elem(e, get_cur()); }

    // Unlinks every element; no element is deleted.
    void destroy(cursor_t& cur) {
        while (count > 0)
            delete_first();
        first = nullptr;
        last = nullptr;
        cur = nullptr;
        count = 0;
    }
    void destroy() { destroy(get_cur()); }

    // Takes over other's links and built-in cursor; other is left empty.
    void transfer(UiList<T>& other) {
        if (&other == this)
            return;
        destroy();
        first = other.first;
        last = other.last;
        count = other.count;
        get_cur() = other.get_cur();
        other.first = nullptr;
        other.last = nullptr;
        other.count = 0;
        other.get_cur() = nullptr;
    }

    UiLink<T>* first;
    UiLink<T>* last;
    int count;
    cursor_t cursor;
};

#endif
