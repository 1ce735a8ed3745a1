// The configuration code's spelling of the list readers (the values of a
// list element as texts or integers), which live with the field visitor.
#ifndef VORAX_RECORDS_MACHINE_RECORD_CODEC_H
#define VORAX_RECORDS_MACHINE_RECORD_CODEC_H

#include "foundation/objects/field_io.h"

namespace reccodec {
using jobcodec::ints;
using jobcodec::texts;
}  // namespace reccodec

#endif
