/*
 * Narrows an inclusive index range by asking the space about at most n ascending probes per round,
 * until a round has covered every index left.
 */
#include "foundation/containers/n_search.h"

int n_search(int begin, int end, int n, nSearchSpace* space)
{
    if (space == nullptr || begin > end)
        return -1;
    if (n < 2)
        n = 2;
    int found = -1;
    int lo = begin, hi = end;
    while (lo <= hi) {
        const long long len = static_cast<long long>(hi) - lo + 1;
        std::vector<int> asked;
        if (len <= n) {
            for (int i = lo; i <= hi; i++)
                asked.push_back(i);
        } else {
            // n points spread over the range, its last index the last one.
            for (int k = 1; k <= n; k++)
                asked.push_back(static_cast<int>(lo + (len * k) / n - 1));
        }
        int p = space->lowestCandidate(asked);
        if (p >= 0 && p < static_cast<int>(asked.size())) {
            found = asked[p];
            // For 0..9 with n 3 the probes are 2, 5 and 9; answer 1 records 5 and leaves 3..4.
            hi = found - 1;
            if (p > 0)
                lo = asked[p - 1] + 1;
        } else {
            // The last probe is always hi, so a round without a feasible index ends the search.
            lo = asked.back() + 1;
        }
        if (len <= n)
            break;
    }
    return found;
}
