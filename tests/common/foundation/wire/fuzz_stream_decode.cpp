// Decodes arbitrary bytes as the plain stream forms: strings, datums,
// 64-bit values and vectors, through a memory stream. Nothing may crash,
// leak or allocate beyond the bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "foundation/wire/kw_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    datum d;
    d.dsize = (int)(size - 1);
    d.dptr = static_cast<char*>(std::malloc(size));
    std::memcpy(d.dptr, data + 1, size - 1);
    {
        KwStream s(&d, XDR_DECODE);
        uint8_t plan = data[0];
        for (int step = 0; step < 8; step++) {
            int ok = 1;
            switch ((plan >> (step % 4) * 2) & 3) {
            case 0: { string t; ok = s.route(t); break; }
            case 1: { datum b{nullptr, 0}; ok = s.route(&b); std::free(b.dptr); break; }
            case 2: { Vector<string> v; ok = s.route(v); break; }
            default: { Vector<Vector<unsigned long long> > v; ok = s.route(v); break; }
            }
            if (!ok) break;
        }
    }
    std::free(d.dptr);
    return 0;
}
