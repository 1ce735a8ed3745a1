// Taking a scanned requirements, preferences or parallel-machine
// requirements expression apart into the builder step's terms (the
// inverse of the writer's composition).
#ifndef VORAX_GUI_XVORAX_BUILDER_REQUIREMENTS_H
#define VORAX_GUI_XVORAX_BUILDER_REQUIREMENTS_H

#include "kwapi/expr/kw_expr.h"

enum { REQ_KIND_PREFERENCES = 0, REQ_KIND_REQUIREMENTS = 1, REQ_KIND_QX = 2 };

// Each recognised term into its field of the current step; kind as above,
// first while the reader is in the first step.
void build_parse_requirements(KW_TOKEN* tokens, int count, int kind, int first);
// One operator applied to the stack's two top elements: the combined
// element's text (owned by the stack's element; a copy is returned, freed
// by the caller). With a null stack the collecting buffers are emptied.
char* build_CreateSubExpr(const char* op, PARSE_STACK* stack, int kind, int first);
// A set literal cleaned in place ("{", "}" and quotes to blanks, runs of
// blanks to one, leading blanks skipped): the start of the cleaned text.
char* build_strip_set(char* text);

// The text the last requirement taken apart collected for its Adapter
// term.
const char* collected_adapter();

#endif
