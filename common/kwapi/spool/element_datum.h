// An element routed to and from bytes in memory: the form the spool
// stores and the history files keep. The route flag says whose form it is
// (JobQueue::SPOOL_ROUTE, HISTORY_ROUTE), so each record writes the fields
// that store keeps.
#ifndef VORAX_KWAPI_SPOOL_ELEMENT_DATUM_H
#define VORAX_KWAPI_SPOOL_ELEMENT_DATUM_H

#include "foundation/wire/kw_stream.h"

class Element;

// Encodes e into a fresh datum (the caller frees out.dptr). 0, or -1 with
// out empty.
int encode_element_datum(Element* e, unsigned int routeFlag, datum& out);
// Decodes the bytes into the existing element e. 0 or -1.
int decode_element_datum(Element* e, unsigned int routeFlag, const datum& bytes);

#endif
