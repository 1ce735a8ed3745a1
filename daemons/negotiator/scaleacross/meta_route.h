// The log lines of the scale-across records' fast form: one line per
// field, "Routed" under D_XDR when it travelled, the catalogued failure
// line otherwise. Each call answers ok, so a routine can chain them.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_ROUTE_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_ROUTE_H

#include "foundation/objects/kw_specification.h"

namespace metaroute {
// ok for the field called name (its log name), wire item spec, in
// the routine fn.
int logged(int ok, const char* name, KW_Specification spec, const char* fn);

// Largest delta a peer may send; 1000000000 means no delta at all.
const int kMaxDelta = 999999999;

// A received delta the records take: 0 to kMaxDelta.
inline bool deltaInRange(int v) { return v >= 0 && v <= kMaxDelta; }
}  // namespace metaroute

#endif
