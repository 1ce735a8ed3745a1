// Object-model records as variable sources of the evaluators.
#include "kwapi/expr/kw_expr_context.h"

#include "foundation/objects/context.h"

#include <vector>

// Asks the object for its own conversion first and falls back on its type only when that yields
// nothing. The result is a new element the caller frees with free_elem.
ELEM* elem_from_element(Element* e)
{
    if (!e) return nullptr;
    ELEM* out = nullptr;
    if (e->to_ELEM(out) && out) return out;
    switch (e->type()) {
    case KWT_STRING: {
        string s;
        e->to_string(s);
        return elem_string(s.chars());
    }
    case KWT_FLOAT: {
        double d = 0;
        return e->to_float(d) ? elem_float(d) : nullptr;
    }
    case KWT_ARRAY: {
        ArrayElement* a = static_cast<ArrayElement*>(e);
        std::vector<ELEM*> items;
        // Converts members recursively, so nested arrays become nested sets. A member without a
        // value is dropped: three items, one of them unconvertible, give a set of two.
        for (int i = 0; i < a->count(); i++) {
            ELEM* m = elem_from_element(a->item(i));
            if (m) items.push_back(m);
        }
        return elem_set(items.data(), static_cast<int>(items.size()));
    }
    default: break;
    }
    // Integers are tried before floats, so a value readable both ways stays an integer.
    long long v = 0;
    if (e->to_int64(v)) return elem_int(v);
    double d = 0;
    if (e->to_float(d)) return elem_float(d);
    return nullptr;
}

ELEM* ContextResolver::resolve(const char* name)
{
    if (!ctx || !name) return nullptr;
    Element* e = ctx->fetch(name);
    if (!e) return nullptr;
    ELEM* out = elem_from_element(e);
    // Released only after the conversion, which still reads from it.
    e->deallocate();
    return out;
}

namespace {
// Wraps the records for one call. A null record makes a resolver that knows no name, so the search
// simply moves on to the next.
struct Three {
    ContextResolver a, b, c;
    Three(Context* x, Context* y, Context* z) : a(x), b(y), c(z) {}
};
}  // namespace

int evaluate_bool(EXPR* e, int* result, Context* c1, Context* c2, Context* c3)
{
    Three t(c1, c2, c3);
    // The base-class pointer picks the ExprResolver evaluator; this overload is not entered again.
    return evaluate_bool(e, result, static_cast<ExprResolver*>(&t.a), &t.b, &t.c);
}

int evaluate_int(EXPR* e, int* result, Context* c1, Context* c2, Context* c3)
{
    Three t(c1, c2, c3);
    return evaluate_int(e, result, static_cast<ExprResolver*>(&t.a), &t.b, &t.c);
}

int evaluate_float(EXPR* e, float* result, Context* c1, Context* c2, Context* c3)
{
    Three t(c1, c2, c3);
    return evaluate_float(e, result, static_cast<ExprResolver*>(&t.a), &t.b, &t.c);
}

int evaluate_text_bool(const char* name, const char* text, Context* c1, Context* c2, Context* c3)
{
    if (text == nullptr)
        return 1;
    while (*text == ' ' || *text == '\t')
        text++;
    if (*text == '\0')
        return 1;
    ExprError err = {0, 0, nullptr};
    EXPR* e = scan_expr_text(name, text, &err);
    int value = 0;
    // A parse failure and every negative evaluator status, such as EXPR_DIVZERO (-3), end up as
    // the same -1.
    const int rc = e != nullptr ? evaluate_bool(e, &value, c1, c2, c3) : -1;
    if (e != nullptr)
        free_expr(e);
    return rc < 0 ? -1 : value != 0;
}
