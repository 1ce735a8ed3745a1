// kwstatus -b, -B and -P: the Hexaspan machine line as the central manager
// sees it, from one machine-line query. -b prints the one-line table of the
// whole machine (with -l its sizes, the map of its base partitions per Z
// plane and its wires), -B the named base partitions with their node cards
// and I/O nodes, -P the named partitions.
#ifndef VORAX_COMMANDS_KWSTATUS_LISTING_HEXASPAN_LISTING_H
#define VORAX_COMMANDS_KWSTATUS_LISTING_HEXASPAN_LISTING_H

#include <string>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class CmdFrame;
class KwQueryHexaspanOne;
class QxMachine;
class QxWire;

// The central manager that answers, named by the error messages.
extern std::string activeCM;

// The query flags: 1 the whole machine (-b), 0x4000 base partitions (-B),
// 0x8000 partitions (-P). The list (null-ended, or null for -b) names the
// base partitions or partitions, or is "all". The return code of the
// listing: 1 when the central manager could not answer, else 0. The
// frame, when given, keeps the layer's connection trace out of the output.
int ProcessHexaspanOneResourceInfo(KwQueryHexaspanOne* query, char** list, int flags, int longFlag,
                                   CmdFrame* frame = nullptr);

void DisplayHexaspanOneShortFormat(QxMachine* m);
void DisplayHexaspanOneLongFormat(QxMachine* m);
void DisplayHexaspanOneBasePartitions(QxMachine* m, char** list);
void DisplayHexaspanOnePartitions(QxMachine* m);
// The heading, one blank and the entries each followed by one blank; an
// entry that would bring the line beyond 4096 characters starts a
// continuation line indented under the first entry. A newline ends it.
void FormatQxList(Vector<string>& list, string heading);
// The wires by partition identifier, descending, then by wire identifier,
// ascending.
int wireCompare(QxWire* const* a, QxWire* const* b);

#endif
