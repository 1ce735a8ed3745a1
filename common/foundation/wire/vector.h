// Routable vectors: a SimpleVector<T> with a stream form.
//
// Stream form (XDR, big-endian):
//   int count     number of elements that follow; never negative
//   int growBy    the sender's growth increment (a decode takes it over)
//   elements      count times the element form, index order
//
// Element forms:
//   int / unsigned int             4 bytes (xdr_int / xdr_u_int)
//   long long, unsigned long long  8 bytes, high word first
//   (and long / unsigned long)
//   string                         the stream's string form
//   Element*                       the stream's element routing, given the
//                                  slot itself
//   D* (D derived from Element)    the element routing, given a copy of the
//                                  slot's pointer as Element*; a decode
//                                  keeps a received element when it is a D,
//                                  and fails on anything else
//   any other class type           the element routes itself: its
//                                  route(KwStream&) (bit arrays, nested
//                                  vectors, ...)
//
// Bounds: a received count that is negative or above KW_MAX_WIRE_COUNT fails
// the decode before growBy is read. The array is allocated in step with the
// elements actually received (at most kwVectorEagerSlots slots up front,
// then doubling, the last growth ending exactly at count), so a hostile count
// costs no large allocation. Any failed decode leaves the vector empty and
// valid (size 0, capacity 0, no array); growBy is then the received one when
// it was read, else unchanged.
#ifndef VORAX_FOUNDATION_WIRE_VECTOR_H
#define VORAX_FOUNDATION_WIRE_VECTOR_H

#include <type_traits>
#include <utility>

#include "foundation/containers/simple_vector.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/kw_stream.h"

// Slots allocated before any element of a received vector has arrived.
enum : int { kwVectorEagerSlots = 4096 };

// Names the type E in a way that depends on D, so that member access on a
// still incomplete class is checked only where a template is used.
template <class E, class D>
struct KwDependentType { typedef E type; };

// Routing of one vector element; specialised per element kind.
template <class T, class Enable = void>
struct KwVectorElement {
    // Class kinds route themselves.
    static int route(KwStream& s, T& e) { return e.route(s); }
};

template <> struct KwVectorElement<int> {
    static int route(KwStream& s, int& e) { return xdr_int(s.xdr(), &e) ? 1 : 0; }
};
template <> struct KwVectorElement<unsigned int> {
    static int route(KwStream& s, unsigned int& e) { return xdr_u_int(s.xdr(), &e) ? 1 : 0; }
};
template <> struct KwVectorElement<long long> {
    static int route(KwStream& s, long long& e) { return kw_linux_xdr_int64_t(s.xdr(), &e) ? 1 : 0; }
};
template <> struct KwVectorElement<unsigned long long> {
    static int route(KwStream& s, unsigned long long& e) { return kw_linux_xdr_uint64_t(s.xdr(), &e) ? 1 : 0; }
};
template <> struct KwVectorElement<long> {
    static int route(KwStream& s, long& e) { return s.route(e); }
};
template <> struct KwVectorElement<unsigned long> {
    static int route(KwStream& s, unsigned long& e) { return s.route(e); }
};
template <> struct KwVectorElement<string> {
    static int route(KwStream& s, string& e) { return s.NetStream::route(e); }
};
template <> struct KwVectorElement<Element*> {
    static int route(KwStream& s, Element*& e) { return s.route(e); }
};

// Pointers to classes derived from Element.
template <class D>
struct KwVectorElement<D*, typename std::enable_if<!std::is_same<D, Element>::value>::type> {
    static int route(KwStream& s, D*& slot) {
        typedef typename KwDependentType<Element, D>::type E;
        if (!s.decoding()) {
            E* const copy = slot;
            return s.route(copy);
        }
        E* received = slot;
        if (!s.route(received)) return 0;
        if (received == static_cast<E*>(slot)) return 1;
        D* typed = dynamic_cast<D*>(received);
        if (!typed && received) {
            received->deallocate();   // an element of another kind: refused
            return 0;
        }
        slot = typed;
        return 1;
    }
};

template <class T>
class Vector : public SimpleVector<T> {
public:
    Vector(int initialCapacity = 0, int growBy = 5) : SimpleVector<T>(initialCapacity, growBy) {}
    Vector(const Vector<T>& other) : SimpleVector<T>(other) {}
    Vector<T>& operator=(const Vector<T>& other) {
        SimpleVector<T>::operator=(other);
        return *this;
    }
    ~Vector() override {}

    // The whole vector in the stream's direction: 1 when routed, 0 at the
    // first failure.
    int route(KwStream& s) override {
        int n = 0;
        if (!routeHeader(s, n)) return 0;
        if (!s.decoding()) {
            for (int i = 0; i < this->count; i++)
                if (!KwVectorElement<T>::route(s, this->data[i])) return 0;
            return 1;
        }
        for (int i = 0; i < n; i++) {
            if (i >= this->capacity && !growReceived(n)) {
                this->clear();
                return 0;
            }
            if (!KwVectorElement<T>::route(s, this->data[i])) {
                this->clear();
                return 0;
            }
        }
        return 1;
    }

    // The two header fields; when decoding, the old array is dropped and
    // room made for the received count (all of it up to
    // kwVectorEagerSlots, the rest as route() receives the elements).
    int route_size(KwStream& s) {
        int n = 0;
        return routeHeader(s, n);
    }

private:
    int routeHeader(KwStream& s, int& n) {
        if (!s.decoding()) {
            n = this->count;
            if (!xdr_int(s.xdr(), &this->count)) return 0;
            if (this->count < 0) return 0;
            return xdr_int(s.xdr(), &this->growBy) ? 1 : 0;
        }
        int received = 0;
        if (!xdr_int(s.xdr(), &received)) {
            this->clear();
            return 0;
        }
        if (received < 0 || received > KW_MAX_WIRE_COUNT) {
            this->clear();
            return 0;
        }
        this->clear();
        n = received;
        if (n > 0) {
            int first = n < kwVectorEagerSlots ? n : kwVectorEagerSlots;
            this->data = SimpleVector<T>::allocate(first);
            this->capacity = first;
            this->count = first;
        }
        int g = 0;
        if (!xdr_int(s.xdr(), &g)) {
            this->clear();
            return 0;
        }
        this->growBy = g;
        return 1;
    }

    // Doubles the array (never beyond n), keeping the elements received.
    int growReceived(int n) {
        long want = (long)this->capacity * 2;
        if (want > n) want = n;
        T* fresh = SimpleVector<T>::allocate((int)want);
        for (int k = 0; k < this->capacity; k++)
            fresh[k] = std::move(this->data[k]);
        delete[] this->data;
        this->data = fresh;
        this->capacity = (int)want;
        this->count = (int)want;
        return 1;
    }
};

#endif
