/*
 * Turns an element into bytes in memory and back by routing it through a KwStream over a datum.
 */
#include "kwapi/spool/element_datum.h"

#include <stdlib.h>

#include "foundation/objects/element.h"

int encode_element_datum(Element* e, unsigned int routeFlag, datum& out) {
    out.dptr = nullptr;
    out.dsize = 0;
    int ok;
    {
        KwStream s(&out, XDR_ENCODE);
        s.setRouteFlag(routeFlag);
        Element* p = e;
        ok = s.route(p) && xdrbuf_flush(s.xdr());
    }
    if (!ok) {
        // The stream has gone out of scope by now, so nothing still writes to the freed buffer.
        free(out.dptr);
        out.dptr = nullptr;
        out.dsize = 0;
        return -1;
    }
    return 0;
}

int decode_element_datum(Element* e, unsigned int routeFlag, const datum& bytes) {
    datum d = bytes;
    KwStream s(&d, XDR_DECODE);
    s.setRouteFlag(routeFlag);
    Element* const slot = e;
    return s.route(slot) ? 0 : -1;
}
