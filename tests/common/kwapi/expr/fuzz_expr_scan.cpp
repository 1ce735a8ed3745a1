// Fuzz target: the expression scanner, the evaluators and the text form
// (which must read back to the same text).
#include "kwapi/expr/kw_expr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Chooses the kind of value from the name's length modulo 4, so a single input can mix integer,
// string, float and unknown operands: "abcd" gives the integer 4, "a" a string, "ab" 0.5 and "abc"
// null. Nothing else enters the choice, so a failing input fails again when replayed.
class AnySource : public ExprResolver {
public:
    ELEM* resolve(const char* name) override
    {
        switch (std::strlen(name) % 4) {
        case 0: return elem_int(static_cast<long long>(std::strlen(name)));
        case 1: return elem_string(name);
        case 2: return elem_float(0.5);
        default: return nullptr;
        }
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The copy adds the terminating null that data lacks; a zero byte inside the input ends the
    // scanned text early.
    std::string text(reinterpret_cast<const char*>(data), size);
    AnySource src;
    for (int form = 0; form < 2; form++) {
        ExprError err;
        EXPR* e = form ? scan_statement(text.c_str(), &err) : scan_expr_text("X", text.c_str(), &err);
        if (!e) continue;
        int b;
        float f;
        evaluate_bool(e, &b, &src, nullptr, nullptr);
        evaluate_int(e, &b, &src, nullptr, nullptr);
        evaluate_float(e, &f, &src, nullptr, nullptr);
        char* t1 = FormatExpression2(e);
        EXPR* again = scan_expr_text("X", t1, nullptr);
        if (!again) std::abort();   // the text form must read back
        char* t2 = FormatExpression2(again);
        if (std::strcmp(t1, t2) != 0) std::abort();
        std::free(t1);
        std::free(t2);
        free_expr(again);
        ExprContext* ctx = create_context();
        // The context takes the statement over, so e has no free_expr here and must not be used
        // after free_context.
        store_stmt_c(e, ctx);
        int st = 0;
        free_elem(eval_c("X", ctx, &src, nullptr, &st));
        free_context(ctx);
    }
    KW_TOKEN* toks = nullptr;
    int n = scan(text.c_str(), &toks);
    if (n > 0) {
        PARSE_STACK* st = parse_NewStack();
        for (int i = 0; i < n; i++) parse_Push(st, parse_display_elem(&toks[i]), toks[i].type);
        char* t = nullptr;
        int code = 0;
        while (parse_Pop(st, &t, &code)) std::free(t);
        parse_FreeStack(st);
    }
    // Also reached when the scan fails, with n at -1 and toks null.
    free_tokens(toks, n);
    return 0;
}
