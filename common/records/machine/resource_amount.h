// A countable or consumable quantity over the scheduler's planning spaces:
// the real amount (the state now), one amount per virtual space (indexed by
// storage slot, see virtual_spaces.h) and the requirement of the step being
// placed. The connotation says whether the numbers count what is free
// (bounds are minima) or what is in use (bounds are maxima).
//
// Every operation that another one uses is reached through its virtual slot,
// so the unsigned subclass's clamped decrease and bounded requirement take
// effect everywhere. The class keeps no lock: its owner serialises access.
#ifndef VORAX_RECORDS_MACHINE_RESOURCE_AMOUNT_H
#define VORAX_RECORDS_MACHINE_RESOURCE_AMOUNT_H

#include <type_traits>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "records/machine/virtual_spaces.h"

enum _amount_connotation { AMOUNT_AVAILABLE = 0, AMOUNT_USED = 1 };

template <class T>
class ResourceAmount {
public:
    explicit ResourceAmount(_amount_connotation c = AMOUNT_USED)
        : table(&virtual_spaces()), real(0), perSpace(2, 3), requirement(0), connotation(c) {
        int n = table->count();
        perSpace[0] = 0;
        for (int i = 1; i < n; ++i) perSpace[i] = 0;
    }
    ResourceAmount(const ResourceAmount& o) = default;

    // Assignment copies every field (table, real, per-space entries,
    // requirement and connotation).
    virtual ResourceAmount& operator=(const ResourceAmount& o) {
        if (this != &o) {
            table = o.table;
            real = o.real;
            perSpace = o.perSpace;
            requirement = o.requirement;
            connotation = o.connotation;
        }
        return *this;
    }

    // "cVS:<first> Real:<r> Req:<q>" then " V<slot>:<amount>" per position.
    virtual operator string() const {
        string s("cVS:");
        appendNumber(s, table->currentFirst);
        s += " Real:";
        appendNumber(s, real);
        s += " Req:";
        appendNumber(s, requirement);
        for (int p = 0; p < table->count(); ++p) {
            s += " V";
            appendNumber(s, table->slot(p));
            s += ":";
            appendNumber(s, at(p));
        }
        return s;
    }

    virtual bool testVirtual(const T& request, const T& bound) const {
        int scratch = -1;
        return testVirtual(request, bound, scratch);
    }

    // True when the request fits within bound in every position of the
    // current range; failed gets the earliest failing position or -1.
    virtual bool testVirtual(const T& request, const T& bound, int& failed) const {
        int first = table->currentFirst;
        int last = table->currentLast;
        failed = -1;
        T running = getVirtual(first);
        if (first == last || last < first) {
            if (fits(running, request, bound)) return true;
            failed = first == last ? last : first;
            return false;
        }
        if (!fits(running, request, bound)) {
            failed = first;
            return false;
        }
        for (int p = first + 1; p <= last; ++p) {
            running = boundByAmountConnotation(running, getVirtual(p));
            if (!fits(running, request, bound)) {
                failed = p;
                return false;
            }
        }
        return true;
    }

    virtual T getReal() const { return real; }

    virtual T getVirtual() const {
        int first = table->currentFirst;
        int last = table->currentLast;
        if (first == last) return getVirtual(first);
        return getVirtual(first, last);
    }

    virtual T getVirtual(const int& position) const { return at(position); }

    virtual T getVirtual(const int& first, const int& last) const {
        T running = getVirtual(first);
        for (int p = first + 1; p <= last; ++p)
            running = boundByAmountConnotation(running, getVirtual(p));
        return running;
    }

    virtual T getBoundedAmountRequirement() {
        if constexpr (std::is_signed<T>::value) return requirement >= 0 ? requirement : T(0);
        return requirement;
    }

    virtual T getAmountRequirement() { return requirement; }

    virtual void increaseReal(const T& amount) { int l = table->currentLast; increaseReal(amount, l); }
    virtual void increaseReal(const T& amount, const int& last) {
        real += amount;
        for (int p = 0; p <= last; ++p) slotRef(p) += amount;
    }
    virtual void decreaseReal(const T& amount) { int l = table->currentLast; decreaseReal(amount, l); }
    virtual void decreaseReal(const T& amount, const int& last) {
        real -= amount;
        for (int p = 0; p <= last; ++p) slotRef(p) -= amount;
    }
    virtual void setReal(const T& amount) { int l = table->currentLast; setReal(amount, l); }
    virtual void setReal(const T& amount, const int& last) {
        real = amount;
        for (int p = 0; p <= last; ++p) slotRef(p) = amount;
    }

    virtual void increaseVirtual(const T& amount) {
        int f = table->currentFirst, l = table->currentLast;
        increaseVirtual(amount, f, l);
    }
    virtual void increaseVirtual(const T& amount, const int& first, const int& last) {
        for (int p = first; p <= last; ++p) slotRef(p) += amount;
    }
    virtual void decreaseVirtual(const T& amount) {
        int f = table->currentFirst, l = table->currentLast;
        decreaseVirtual(amount, f, l);
    }
    virtual void decreaseVirtual(const T& amount, const int& first, const int& last) {
        for (int p = first; p <= last; ++p) slotRef(p) -= amount;
    }

    // A new space starts as a copy of the one before it in time (V0 as a
    // copy of the real amount).
    virtual void resetVirtual(const int& position) {
        T v = position != 0 ? getVirtual(position - 1) : real;
        slotRef(position) = v;
    }

    virtual void increaseVirtualResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (connotation == AMOUNT_AVAILABLE) increaseVirtual(r); else decreaseVirtual(r);
    }
    virtual void decreaseVirtualResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (connotation == AMOUNT_AVAILABLE) decreaseVirtual(r); else increaseVirtual(r);
    }
    virtual void increaseRealResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (connotation == AMOUNT_AVAILABLE) increaseReal(r); else decreaseReal(r);
    }
    virtual void decreaseRealResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (connotation == AMOUNT_AVAILABLE) decreaseReal(r); else increaseReal(r);
    }

    virtual void resetRequirement() { requirement = 0; }
    virtual void increaseRequirement(const T& amount) { requirement += amount; }
    virtual void decreaseRequirement(const T& amount) { requirement -= amount; }

    virtual void setAmountConnotation(const _amount_connotation& c) { connotation = c; }

    // The smaller of the two for free amounts, the larger for used ones.
    virtual T boundByAmountConnotation(const T& a, const T& b) const {
        if (connotation == AMOUNT_AVAILABLE) return b <= a ? b : a;
        return b >= a ? b : a;
    }

    _amount_connotation amountConnotation() const { return connotation; }

protected:
    bool fits(const T& x, const T& request, const T& bound) const {
        if (connotation == AMOUNT_AVAILABLE) return T(x - request) >= bound;
        return T(x + request) <= bound;
    }
    T at(int position) const { return perSpace[table->slot(position)]; }
    T& slotRef(int position) { return perSpace[table->slot(position)]; }

    static void appendNumber(string& s, long long v) { string n; n.sprintf("%lld", v); s += n; }
    static void appendNumber(string& s, int v) { string n; n.sprintf("%d", v); s += n; }
    static void appendNumber(string& s, unsigned long long v) { string n; n.sprintf("%llu", v); s += n; }

    VirtualSpaceTable* table;
    T real;
    Vector<T> perSpace;
    T requirement;
    _amount_connotation connotation;
};

// The 64-bit consumable form: a requirement driven below zero (which wraps
// in T) counts as 0, and a real decrease never takes more than the real
// amount, so the real amount never wraps.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
public:
    explicit ResourceAmountUnsigned(_amount_connotation c = AMOUNT_USED) : ResourceAmount<T>(c) {}

    T getBoundedAmountRequirement() override {
        S s = static_cast<S>(this->requirement);
        return s < 0 ? T(0) : this->requirement;
    }

    void decreaseReal(const T& amount) override { int l = this->table->currentLast; decreaseReal(amount, l); }
    void decreaseReal(const T& amount, const int& last) override {
        T d = this->real > amount ? amount : this->real;
        this->real -= d;
        for (int p = 0; p <= last; ++p) this->slotRef(p) -= d;
    }
};

extern template class ResourceAmount<int>;
extern template class ResourceAmount<unsigned long long>;
extern template class ResourceAmountUnsigned<unsigned long long, long long>;

#endif
