// Stream helpers of the list templates (context lists and attributed
// lists), out of line so that the list headers need no stream header.
#ifndef VORAX_FOUNDATION_OBJECTS_LIST_STREAM_H
#define VORAX_FOUNDATION_OBJECTS_LIST_STREAM_H

#include "foundation/objects/kw_specification.h"

class KwStream;
class Element;
class Context;

namespace kwlist {
enum { MAX_LIST_COUNT = 1 << 22 };   // elements of one received list

int encoding(KwStream& s);
int decoding(KwStream& s);
// The peer runs a protocol version below 100. A stream whose peer
// version has not been learnt (0 or less) counts as new.
int peerIsOld(KwStream& s);
int& updateMode(KwStream& s);
int& locateOverride(KwStream& s);
int& ownsOverride(KwStream& s);
int& sharedObjects(KwStream& s);
// A bare XDR int.
int routeInt(KwStream& s, int& v);
// An integer element holding v (encoding only).
int writeIntElement(KwStream& s, int v);
// A string element holding text (encoding only).
int writeStringElement(KwStream& s, const char* text);
// Reads one element into an empty slot.
int readElement(KwStream& s, Element*& e);
// Reads one element into the given one (types must agree).
int readInto(KwStream& s, Element* e);
// Releases an element read or made here: a record nobody holds is
// deleted, a held record is left to its holders, a value is deallocated.
void dispose(Element* e);
// 1 when the element is the string element holding text.
int isEndMarker(Element* e, const char* text);
// Reads the value of a list's update-mode item (an integer element) and
// makes it the stream's update mode; 1 on success.
int readUpdateMode(KwStream& s, int& mode);
// The fast-path head of one list element: its key (released here) and
// its record type.
int writeKeyAndType(KwStream& s, Element* key, int type);
// Reads that head; on failure the key is released and left null.
int readKeyAndType(KwStream& s, Element*& key, int& type);
// Reads a fast-path element count; 0 when unreadable or above the bound.
int readListCount(KwStream& s, int& count);
// The fast form's update mode and element count: the mode is put on the
// stream (the list is emptied through clear when it is 0 — also when the
// mode's own read fails — as the regular form does), then the count is
// read. 0 when either read fails.
template <class Clear>
int readFastModeAndCount(KwStream& s, int& mode, int& count, Clear clear) {
    mode = 1;
    int ok = routeInt(s, mode);
    updateMode(s) = mode;
    if (mode == 0)
        clear();
    if (!ok)
        return 0;
    count = 0;
    return readListCount(s, count);
}
// A list template's function as its traces and messages name it: the
// compiler's "[with Object = X; Attribute = Y]" written with ", ", and
// head, when given, standing for all before " [with". The text lives as
// long as the program.
const char* label(const char* pretty, const char* head = nullptr);
// Logs the outcome of a flag item written with route_variable.
void logRouted(int ok, KW_Specification item, const char* where);
}  // namespace kwlist

#endif
