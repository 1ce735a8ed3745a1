#include "model/extract_set.h"

#include <cstdio>
#include <cstring>

#include "foundation/containers/kw_string.h"
#include "kwapi/expr/kw_expr.h"

ExtractSet::ExtractSet() : set(nullptr), elements(nullptr), index(-1) {}

ExtractSet::~ExtractSet()
{
    if (set != nullptr)
        free_elem(set);
}

int ExtractSet::find_set(const char* name, ExprContext* context)
{
    if (set != nullptr)
        free_elem(set);
    set = nullptr;
    elements = nullptr;
    index = -1;
    int status = 0;
    ELEM* e = eval_c(name, context, nullptr, nullptr, &status);
    if (e == nullptr)
        return -1;
    if (e->type != ELEM_SET) {
        free_elem(e);
        return -1;
    }
    set = e;
    elements = e->val.set.elems;
    index = 0;
    return 0;
}

char* ExtractSet::find_next()
{
    if (set == nullptr || index < 0 || index >= set->val.set.count)
        return nullptr;
    const ELEM* e = elements[index];
    if (e == nullptr)
        return nullptr;
    char* text = nullptr;
    switch (e->type) {
    case ELEM_STRING: {
        const char* s = e->val.str != nullptr ? e->val.str : "";
        int n = strlenx(s);
        text = new char[n + 1];
        memcpy(text, s, n);
        text[n] = '\0';
        break;
    }
    case ELEM_FLOAT:
        text = new char[64];
        snprintf(text, 64, "%f", static_cast<double>(e->val.f));
        break;
    case ELEM_INT:
        text = new char[64];
        snprintf(text, 64, "%d", e->val.i);
        break;
    case ELEM_INT64:
        text = new char[64];
        snprintf(text, 64, "%lld", e->val.i64);
        break;
    default:
        return nullptr;
    }
    ++index;
    return text;
}
