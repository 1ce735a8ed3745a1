// Out-of-line parts of the growable arrays.
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/kw_string.h"

int simpleVectorEqual(const string& a, const string& b) {
    return strcmpx(a.chars(), b.chars()) == 0;
}
