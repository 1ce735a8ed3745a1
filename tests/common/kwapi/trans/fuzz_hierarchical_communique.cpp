// Decodes arbitrary bytes as a hierarchical communique (the form of 102
// and 103). Nothing may crash, leak or allocate beyond the bounds, and a
// communique that decodes must encode and decode again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    datum d;
    d.dsize = (int)size;
    d.dptr = static_cast<char*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(d.dptr, data, size);
    {
        KwStream s(&d, XDR_DECODE);
        HierarchicalCommunique hc(KW_ROUTE_NOT_SET, KW_ROUTE_NOT_SET, 0);
        if (hc.route(s)) {
            datum again{nullptr, 0};
            {
                KwStream enc(&again, XDR_ENCODE);
                if (!hc.route(enc)) std::abort();
            }
            KwStream dec(&again, XDR_DECODE);
            HierarchicalCommunique back(KW_ROUTE_NOT_SET, KW_ROUTE_NOT_SET, 0);
            if (!back.route(dec) || back.destinationCount() != hc.destinationCount()) std::abort();
            std::free(again.dptr);
        }
    }
    std::free(d.dptr);
    return 0;
}
