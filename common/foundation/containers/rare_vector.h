// RareVector: a std::vector field that most records leave empty, held only
// while it has elements, so that an empty one costs a pointer instead of a
// vector's three. It reads as the vector it holds (an empty one while
// unset) through the std::vector members its callers use; clearing it, or
// sizing it to nothing, gives its storage back. A caller that needs the
// vector itself (to fill it through a function, or to swap it) gets the
// field's own, made on that use, through the conversion to a reference;
// such a reference is good only until the field is next emptied (clearing
// it, or sizing it to nothing, gives that vector back).
//
// Like a std::vector it is not safe to change from one thread while
// another reads it: its owner's lock guards it as before.
#ifndef VORAX_FOUNDATION_CONTAINERS_RARE_VECTOR_H
#define VORAX_FOUNDATION_CONTAINERS_RARE_VECTOR_H

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

template <class T>
class RareVector {
public:
    typedef std::vector<T> vector_type;
    typedef typename vector_type::iterator iterator;
    typedef typename vector_type::const_iterator const_iterator;
    typedef typename vector_type::size_type size_type;

    RareVector() {}
    RareVector(const RareVector& other) { *this = other; }
    RareVector& operator=(const RareVector& other) {
        if (this != &other) {
            if (other.empty()) held.reset();
            else own() = *other.held;
        }
        return *this;
    }
    RareVector& operator=(const vector_type& v) {
        if (v.empty()) held.reset();
        else own() = v;
        return *this;
    }
    RareVector& operator=(std::initializer_list<T> list) {
        if (list.size() == 0) held.reset();
        else own() = list;
        return *this;
    }

    size_type size() const { return held ? held->size() : 0; }
    bool empty() const { return !held || held->empty(); }
    // Whether the field holds a vector of its own.
    bool isSet() const { return held != nullptr; }

    T& operator[](size_type i) { return (*held)[i]; }
    const T& operator[](size_type i) const { return (*held)[i]; }
    T& front() { return held->front(); }
    T& back() { return held->back(); }

    iterator begin() { return held ? held->begin() : none().begin(); }
    iterator end() { return held ? held->end() : none().end(); }
    const_iterator begin() const { return held ? held->cbegin() : none().cbegin(); }
    const_iterator end() const { return held ? held->cend() : none().cend(); }

    void push_back(const T& v) { own().push_back(v); }
    void push_back(T&& v) { own().push_back(std::move(v)); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        own().emplace_back(std::forward<Args>(args)...);
        return held->back();
    }
    iterator erase(iterator it) { return held->erase(it); }
    void clear() { held.reset(); }
    void resize(size_type n) {
        if (n == 0) held.reset();
        else own().resize(n);
    }
    void resize(size_type n, const T& v) {
        if (n == 0) held.reset();
        else own().resize(n, v);
    }
    void assign(size_type n, const T& v) {
        if (n == 0) held.reset();
        else own().assign(n, v);
    }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    void assign(It first, It last) {
        if (first == last) held.reset();
        else own().assign(first, last);
    }

    // The field's own vector, made on this use.
    operator vector_type&() { return own(); }
    // The vector to read (an empty one while unset).
    operator const vector_type&() const { return get(); }

    friend bool operator==(const RareVector& a, const vector_type& b) { return a.get() == b; }
    friend bool operator==(const vector_type& a, const RareVector& b) { return a == b.get(); }

private:
    const vector_type& get() const { return held ? *held : none(); }
    vector_type& own() {
        if (!held) held.reset(new vector_type());
        return *held;
    }
    // Never holds an element: only its empty range is handed out.
    static vector_type& none() {
        static vector_type empty;
        return empty;
    }

    std::unique_ptr<vector_type> held;
};

#endif
