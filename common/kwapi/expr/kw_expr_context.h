// The evaluators over object-model records: a record's variables are its
// attributes by name (Context::fetch(const char*)), so a machine, a step
// and a job can be handed to the evaluators as they are.
#ifndef VORAX_KWAPI_EXPR_KW_EXPR_CONTEXT_H
#define VORAX_KWAPI_EXPR_KW_EXPR_CONTEXT_H

#include "kwapi/expr/kw_expr.h"

class Context;
class Element;

// A variable source reading a record's attributes by name.
class ContextResolver : public ExprResolver {
public:
    explicit ContextResolver(Context* c) : ctx(c) {}
    ELEM* resolve(const char* name) override;

private:
    Context* ctx;
};

// The value of an object-model element as an evaluated element (a new
// ELEM, or null when the element has no value the language knows).
ELEM* elem_from_element(Element* e);

int evaluate_bool(EXPR* e, int* result, Context* c1, Context* c2, Context* c3);
int evaluate_int(EXPR* e, int* result, Context* c1, Context* c2, Context* c3);
int evaluate_float(EXPR* e, float* result, Context* c1, Context* c2, Context* c3);

// A user's expression text (REQUIREMENTS, PREFERENCES, START), parsed
// alone as one expression under that name and evaluated as a Boolean with
// the three records: 1 true, 0 false, -1 not determinable now (so is a
// text that is not one expression). A text of blanks only is true.
int evaluate_text_bool(const char* name, const char* text, Context* c1, Context* c2, Context* c3);

#endif
