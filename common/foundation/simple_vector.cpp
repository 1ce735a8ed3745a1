// Out-of-line parts of the growable arrays.
#include "simple_vector.h"
#include "kwstring.h"

int simpleVectorEqual(const string& a, const string& b) {
    return strcmpx(a.chars(), b.chars()) == 0;
}
