// The n-ary search of the planner over a monotone range of indices: once
// an index of the range is feasible, so is every higher one. The space is
// asked about a few indices of the range at a time, in ascending order,
// and answers with the position (in what it was given) of the lowest one
// it found feasible, or -1; whatever it learns (the best solution) it
// keeps itself.
#ifndef VORAX_FOUNDATION_CONTAINERS_N_SEARCH_H
#define VORAX_FOUNDATION_CONTAINERS_N_SEARCH_H

#include <vector>

class nSearchSpace {
public:
    virtual int lowestCandidate(const std::vector<int>& candidates) = 0;

protected:
    ~nSearchSpace() {}
};

// The lowest feasible index of begin..end, testing up to n indices per
// question (n below 2 is taken as 2); negative when none is (an empty
// range or a null space too). A non-negative answer comes only from an
// index the space itself found feasible.
int n_search(int begin, int end, int n, nSearchSpace* space);

#endif
