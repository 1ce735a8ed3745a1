// A position in an availability space, passed by value: index -1 stands
// before the first holder. Dereferencing places the space at the index and
// asks whether the space's step can be scheduled there.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_CLUSTER_AVAILABILITY_SPACE_ITER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_CLUSTER_AVAILABILITY_SPACE_ITER_H

#include <iterator>

class ClusterAvailabilitySpace;

class ClusterAvailabilitySpaceIter {
public:
    typedef std::random_access_iterator_tag iterator_category;
    typedef int value_type;
    typedef int difference_type;
    typedef int* pointer;
    typedef int reference;

    ClusterAvailabilitySpaceIter(int i = -1, ClusterAvailabilitySpace* s = nullptr) : index(i), space(s) {}

    int operator*() const;
    ClusterAvailabilitySpaceIter& operator++() { ++index; return *this; }
    ClusterAvailabilitySpaceIter& operator--() { --index; return *this; }
    ClusterAvailabilitySpaceIter& operator+=(int n) { index += n; return *this; }
    ClusterAvailabilitySpaceIter operator+(int n) const { return ClusterAvailabilitySpaceIter(index + n, space); }
    int operator-(const ClusterAvailabilitySpaceIter& o) const { return index - o.index; }
    bool operator==(const ClusterAvailabilitySpaceIter& o) const { return index == o.index; }
    bool operator!=(const ClusterAvailabilitySpaceIter& o) const { return index != o.index; }
    bool operator<(const ClusterAvailabilitySpaceIter& o) const { return index < o.index; }

    int index;
    ClusterAvailabilitySpace* space;
};

#endif
