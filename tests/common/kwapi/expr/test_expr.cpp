// Expression language: scanning, evaluation against small machine, step
// and job sources, text form, free contexts.
#include "kwapi/expr/kw_expr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <strings.h>

namespace {

// A variable source built from a map of names to element makers.
class MapSource : public ExprResolver {
public:
    // Holds makers instead of elements, so each lookup builds a new element and no two evaluations
    // share one.
    std::map<std::string, std::function<ELEM*()>> vars;
    // Names match without regard to case. Null means that this source does not know the name,
    // which leaves the evaluator free to ask the next source.
    ELEM* resolve(const char* name) override
    {
        for (auto& kv : vars)
            if (strcasecmp(kv.first.c_str(), name) == 0) return kv.second();
        return nullptr;
    }
};

// Builds a set element of strings. The vector is gone when this returns, so only the element
// pointers may live on in the set, not the array that carried them.
ELEM* strset(std::initializer_list<const char*> words)
{
    std::vector<ELEM*> v;
    for (const char* w : words) v.push_back(elem_string(w));
    return elem_set(v.data(), static_cast<int>(v.size()));
}

// Three sources with no name in common, so a lookup gives the same value whichever source is asked
// first. A test that adds a name to two of them loses that property.
struct Fixture : ::testing::Test {
    MapSource machine, step, job;
    void SetUp() override
    {
        machine.vars["LoadAvg"] = [] { return elem_float(0.25); };
        machine.vars["Memory"] = [] { return elem_int(4096); };
        machine.vars["Arch"] = [] { return elem_string("x86_64"); };
        machine.vars["OpSys"] = [] { return elem_string("Linux"); };
        machine.vars["KW_Version"] = [] { return elem_string("3.10.2"); };
        machine.vars["Feature"] = [] { return strset({"gpu", "fast"}); };
        // Does not fit in 32 bits, so a comparison that narrowed it would go wrong.
        machine.vars["Disk"] = [] { return elem_int(5000000000LL); };
        step.vars["UserTotalJobs"] = [] { return elem_int(7); };
        step.vars["QDate"] = [] { return elem_int(100); };
        step.vars["UserPrio"] = [] { return elem_int(3); };
        job.vars["step1"] = [] { return elem_int(0); };
        job.vars["step2"] = [] { return elem_int(3); };
        // The dot is part of the name: the whole text "machine.step1" is one key of the job
        // source, not a lookup in the machine source.
        job.vars["machine.step1"] = [] { return elem_string("node1"); };
    }
};

// One row of the boolean table. The value counts only when status is 0; for the other rows the
// caller's result must stay as it was.
struct BoolCase {
    const char* text;
    int status;     // 0 or an ExprStatus
    int value;      // when status is 0
};

TEST_F(Fixture, BooleanTable)
{
    // Version order compares the parts as numbers: "3.10.2" is above "3.9" because 10 > 9, though
    // plain text order would put '1' before '9'. A single value equals a set when it is a member,
    // but two sets need more than one shared member: { "gpu" "fast" } does not equal { "gpu",
    // "slow" }.
    const BoolCase cases[] = {
        // comparisons of numbers, with promotion
        {"Memory >= 2048", 0, 1},
        {"Memory > 4096", 0, 0},
        {"Memory == 4096.0", 0, 1},
        {"LoadAvg < 0.5", 0, 1},
        {"LoadAvg <= 0.25", 0, 1},
        {"Disk > 4000000000", 0, 1},   // 64-bit values
        {"Memory != 4096", 0, 0},
        // strings: equality is exact, order follows version numbers
        {"Arch == \"x86_64\"", 0, 1},
        {"OpSys == \"linux\"", 0, 0},
        {"OpSys != \"AIX\"", 0, 1},
        {"KW_Version >= \"3.9\"", 0, 1},
        {"KW_Version >= \"3.10.2\"", 0, 1},
        {"KW_Version < \"3.10.10\"", 0, 1},
        // booleans and logical operators
        {"TRUE", 0, 1},
        {"false", 0, 0},
        {"!(Memory < 1)", 0, 1},
        {"Memory > 1 && LoadAvg > 1", 0, 0},
        {"Memory > 1 || LoadAvg > 1", 0, 1},
        {"1 || 0 && 0", 0, 1},         // && binds tighter than ||
        {"(1 || 0) && 0", 0, 0},
        // set membership
        {"Feature == \"gpu\"", 0, 1},
        {"Feature == \"slow\"", 0, 0},
        {"Feature != \"slow\"", 0, 1},
        {"\"fast\" == Feature", 0, 1},
        {"Feature == { \"gpu\" \"fast\" }", 0, 1},
        {"Feature == { \"gpu\", \"slow\" }", 0, 0},
        {"Arch == { \"ppc64\" \"x86_64\" }", 0, 1},
        // variables from the step and job sources
        {"UserTotalJobs < 10 && QDate > 0", 0, 1},
        {"step1 == 0 && step2 != 0", 0, 1},
        {"machine.step1 == \"node1\"", 0, 1},
        // unknown names: cannot be evaluated now...
        {"NoSuchName > 1", EXPR_UNDEFINED, 0},
        {"step3 == 0", EXPR_UNDEFINED, 0},
        // ...unless the other side of || or && decides alone
        {"NoSuchName > 1 || Memory > 1", 0, 1},
        {"NoSuchName > 1 && Memory < 1", 0, 0},
        {"NoSuchName > 1 && Memory > 1", EXPR_UNDEFINED, 0},
        // kinds that do not compare
        {"Arch > 3", EXPR_TYPE, 0},
        {"Arch == 3", EXPR_TYPE, 0},
        {"\"x\"", EXPR_TYPE, 0},
        {"Feature < \"a\"", EXPR_TYPE, 0},
        {"1 / 0 == 1", EXPR_DIVZERO, 0},
        {"Memory % 0 == 1", EXPR_DIVZERO, 0},
    };
    for (const BoolCase& c : cases) {
        ExprError err;
        EXPR* e = scan_expr_text("REQUIREMENTS", c.text, &err);
        ASSERT_NE(e, nullptr) << c.text << ": " << err.text;
        // Neither 0 nor 1, so a result written in spite of an error status would show.
        int result = -7;
        int st = evaluate_bool(e, &result, &machine, &step, &job);
        EXPECT_EQ(st, c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(result, c.value) << c.text;
        } else {
            EXPECT_EQ(result, -7) << c.text << ": the preset result is left alone";
        }
        free_expr(e);
    }
}

// The evaluator takes its sources by position and gives the positions no meaning, so the machine
// source may come first, second or last.
TEST_F(Fixture, ContextOrderDoesNotChangeTheResult)
{
    EXPR* e = scan("REQUIREMENTS = (Memory >= 1024) && (UserTotalJobs < 10) && (step1 == 0)");
    ASSERT_NE(e, nullptr);
    int a = -1, b = -1, c = -1;
    EXPECT_EQ(evaluate_bool(e, &a, &machine, &step, &job), 0);
    EXPECT_EQ(evaluate_bool(e, &b, &step, &machine, &job), 0);
    // A null source is skipped. Memory and step1 still resolve and are true, but UserTotalJobs has
    // no source left, and true && unknown decides nothing, so the status is EXPR_UNDEFINED.
    EXPECT_EQ(evaluate_bool(e, &c, &job, nullptr, &machine), EXPR_UNDEFINED);  // step missing
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    free_expr(e);
}

// A double holds the expected values of both tables; the integer rows are cast back to int, which
// is exact up to 2147483647.
struct NumCase {
    const char* text;
    double value;
};

TEST_F(Fixture, ArithmeticAndPrecedence)
{
    // 10 - 4 - 3 gives 3 because subtraction groups from the left; grouping from the right would
    // give 9. UserPrio * 100 - QDate is 3 * 100 - 100 = 200, and TRUE counts as 1 in arithmetic.
    const NumCase ints[] = {
        {"1 + 2 * 3", 7}, {"(1 + 2) * 3", 9}, {"10 - 4 - 3", 3}, {"7 / 2", 3}, {"7 % 4", 3},
        {"-3 + 5", 2}, {"- - 4", 4}, {"UserPrio * 100 - QDate", 200}, {"0", 0}, {"TRUE + 1", 2},
        {"7.9", 7},                     // truncated by the integer evaluator
        {"99999999999", 2147483647},    // clamped to the int range
    };
    for (const NumCase& c : ints) {
        EXPR* e = scan_expr_text("SYSPRIO", c.text, nullptr);
        ASSERT_NE(e, nullptr) << c.text;
        int r = -1;
        EXPECT_EQ(evaluate_int(e, &r, &step, nullptr, nullptr), 0) << c.text;
        EXPECT_EQ(r, static_cast<int>(c.value)) << c.text;
        free_expr(e);
    }
    // One floating operand is enough to leave integer division: 7 / 2.0 is 3.5, where 7 / 2 in the
    // integer table is 3.
    const NumCase floats[] = {
        {"0 - (LoadAvg)", -0.25}, {"7 / 2.0", 3.5}, {"LoadAvg * 4", 1.0}, {"1e3 + .5", 1000.5},
        {"9223372036854775807 + 1", 9223372036854775808.0},   // overflow goes on in floating point
    };
    for (const NumCase& c : floats) {
        EXPR* e = scan_expr_text("MACHPRIO", c.text, nullptr);
        ASSERT_NE(e, nullptr) << c.text;
        float r = 0;
        EXPECT_EQ(evaluate_float(e, &r, &machine, nullptr, nullptr), 0) << c.text;
        EXPECT_FLOAT_EQ(r, static_cast<float>(c.value)) << c.text;
        free_expr(e);
    }
    // A string has no number.
    EXPR* e = scan_expr_text("SYSPRIO", "Arch", nullptr);
    int r = 5;
    // Arch does resolve here, to "x86_64", so the status must report the wrong kind and not an
    // unknown name.
    EXPECT_EQ(evaluate_int(e, &r, &machine, nullptr, nullptr), EXPR_TYPE);
    EXPECT_EQ(r, 5);
    free_expr(e);
}

// A null expression is answered with a status of its own, or with null text from the formatter, so
// callers can pass on a failed scan without testing it first.
TEST(ExprNull, MissingExpressionCannotBeEvaluated)
{
    int r = 1;
    float f = 1;
    EXPECT_EQ(evaluate_bool(nullptr, &r, nullptr, nullptr, nullptr), EXPR_NULL);
    EXPECT_EQ(evaluate_int(nullptr, &r, nullptr, nullptr, nullptr), EXPR_NULL);
    EXPECT_EQ(evaluate_float(nullptr, &f, nullptr, nullptr, nullptr), EXPR_NULL);
    EXPECT_EQ(FormatExpression2(nullptr), nullptr);
}

// Positions count characters from 1, so the '#' in "Memory # 3" is at 8.
struct ErrCase {
    const char* text;
    int code;
    int position;
};

TEST(ExprSyntax, ErrorsWithPositions)
{
    // An unclosed parenthesis, brace or string is reported where it opens: "Feature == { ..."
    // gives 12, the place of the brace. A missing operand is reported one past the end: "Memory >"
    // has 8 characters and gives 9. Comparisons do not chain, so "1 < 2 < 3" fails at its second
    // '<', position 7.
    const ErrCase exprs[] = {
        {"", EXPR_E_EMPTY, 1},
        {"   ", EXPR_E_EMPTY, 4},
        {"Memory >", EXPR_E_END, 9},
        {"(Memory > 1", EXPR_E_PAREN, 1},
        {"Memory > 1)", EXPR_E_TRAILING, 11},
        {"Memory > 1 Arch", EXPR_E_TRAILING, 12},
        {"Arch == \"x86", EXPR_E_STRING, 9},
        {"Memory # 3", EXPR_E_CHAR, 8},
        {"Memory & 3", EXPR_E_CHAR, 8},
        {"12abc > 1", EXPR_E_NUMBER, 1},
        {"99999999999999999999 > 1", EXPR_E_NUMBER, 1},
        {"Feature == { \"a\" ", EXPR_E_BRACE, 12},
        {"()", EXPR_E_TOKEN, 2},
        {"1 < 2 < 3", EXPR_E_TOKEN, 7},
        {"Memory = 3", EXPR_E_TRAILING, 8},
        {"&& 1", EXPR_E_TOKEN, 1},
        // A user's text that tries to close the statement's parentheses
        // and add its own clause is refused as a whole.
        {"1) || (1", EXPR_E_TRAILING, 2},
    };
    for (const ErrCase& c : exprs) {
        ExprError err;
        EXPR* e = scan_expr_text("REQUIREMENTS", c.text, &err);
        EXPECT_EQ(e, nullptr) << c.text;
        // Gets null when the check above holds; it matters only when a tree came back by mistake,
        // since EXPECT_EQ lets the loop go on.
        free_expr(e);
        EXPECT_EQ(err.code, c.code) << c.text;
        EXPECT_EQ(err.position, c.position) << c.text;
        EXPECT_STRNE(err.text, "") << c.text;
    }
    // For a whole statement the position counts from the start of the statement, name included:
    // "START =" has 7 characters, so its missing expression is at 8.
    const ErrCase stmts[] = {
        {"= 1", EXPR_E_NAME, 1},
        {"START 1", EXPR_E_ASSIGN, 7},
        {"START =", EXPR_E_EMPTY, 8},
        {"\"x\" = 1", EXPR_E_NAME, 1},
    };
    for (const ErrCase& c : stmts) {
        ExprError err;
        EXPECT_EQ(scan_statement(c.text, &err), nullptr) << c.text;
        EXPECT_EQ(err.code, c.code) << c.text;
        EXPECT_EQ(err.position, c.position) << c.text;
    }
    EXPECT_EQ(scan("START = (1"), nullptr);
}

// Parentheses and '!' are two separate ways to nest, so both need to count towards the depth
// limit. With 100000 levels, a scanner recursing without a limit could use up the stack before it
// returned an error.
TEST(ExprSyntax, DeepNestingIsRefusedNotOverflowed)
{
    std::string deep(100000, '(');
    deep += "1";
    deep += std::string(100000, ')');
    ExprError err;
    EXPECT_EQ(scan_expr_text("X", deep.c_str(), &err), nullptr);
    EXPECT_EQ(err.code, EXPR_E_DEPTH);
    std::string nots(100000, '!');
    nots += "1";
    EXPECT_EQ(scan_expr_text("X", nots.c_str(), &err), nullptr);
    EXPECT_EQ(err.code, EXPR_E_DEPTH);
}

TEST(ExprSyntax, LongUserTextNeedsNoFixedBuffer)
{
    // Far longer than any fixed statement buffer.
    std::string text = "Memory > 0";
    // Makes 991 comparisons with the first one. The right sides run from 0 to 6, all below the
    // Memory value of 10, so no clause is false and none can settle the chain early.
    for (int i = 0; i < 990; i++) text += " && Memory > " + std::to_string(i % 7);
    MapSource m;
    m.vars["Memory"] = [] { return elem_int(10); };
    EXPR* e = scan_expr_text("REQUIREMENTS", text.c_str(), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(expr_name(e), "REQUIREMENTS");
    int r = 0;
    EXPECT_EQ(evaluate_bool(e, &r, &m, nullptr, nullptr), 0);
    EXPECT_EQ(r, 1);
    free_expr(e);
    // A chain too tall to evaluate safely is refused with its error.
    for (int i = 0; i < 20; i++) text += " && Memory > 1";
    ExprError err;
    // The text now has 1011 comparisons. The 991 above must pass and these must not, so a change
    // to the depth limit has to stay between the two or change this test.
    EXPECT_EQ(scan_expr_text("REQUIREMENTS", text.c_str(), &err), nullptr);
    EXPECT_EQ(err.code, EXPR_E_DEPTH);
}

// The two formatted texts are compared with each other, not with the input, because formatting may
// drop parentheses. Equal texts could still hide a changed meaning, so both trees are evaluated
// and their values compared as well.
TEST_F(Fixture, FormatReadsBack)
{
    const char* texts[] = {
        "0 - (LoadAvg)",
        "(Memory >= 1024) && (Arch == \"x86_64\") || !(LoadAvg > 0.5)",
        "Feature == { \"gpu\" \"fast\" }",
        "1 + 2 * 3 - -4",
        "OpSys == \"a \\\"quoted\\\" \\\\ name\"",
        "LoadAvg * 2.0 > 1e-3",
        "TRUE && !FALSE",
    };
    for (const char* t : texts) {
        EXPR* a = scan_expr_text("START", t, nullptr);
        ASSERT_NE(a, nullptr) << t;
        char* s1 = FormatExpression2(a);
        ASSERT_NE(s1, nullptr);
        EXPR* b = scan_expr_text("START", s1, nullptr);
        ASSERT_NE(b, nullptr) << s1;
        char* s2 = FormatExpression2(b);
        EXPECT_STREQ(s1, s2) << t;
        ELEM* va = evaluate_elem(a, nullptr, &machine, nullptr, nullptr);
        ELEM* vb = evaluate_elem(b, nullptr, &machine, nullptr, nullptr);
        char* fa = format_elem(va);
        char* fb = format_elem(vb);
        EXPECT_STREQ(fa, fb) << t;
        std::free(fa);
        std::free(fb);
        free_elem(va);
        free_elem(vb);
        std::free(s1);
        std::free(s2);
        free_expr(a);
        free_expr(b);
    }
    EXPR* e = scan("MACHPRIO = 0 - (LoadAvg)");
    char* s = FormatExpression2(e);
    // The parentheses around a single name are not needed and do not come back.
    EXPECT_STREQ(s, "0 - LoadAvg");
    std::free(s);
    free_expr(e);
}

// Stored statements are evaluated when eval_c reads them, not when they are stored, so a later
// change to one name alters the results of the others. The context takes over each statement,
// while each element that eval_c returns belongs to the caller.
TEST(ExprContextTest, StoredStatementsAndEvalC)
{
    ExprContext* ctx = create_context();
    EXPECT_EQ(store_stmt_c(scan("Memory = 0"), ctx), 1);
    EXPECT_EQ(store_stmt_c(scan("DUMMY = (Memory >= 0) && TRUE"), ctx), 1);
    EXPECT_EQ(store_stmt_c(scan("SIZE = Memory + 512"), ctx), 1);
    EXPECT_EQ(store_stmt_c(scan("NODES = { \"n1\" \"n2\" 3 }"), ctx), 1);
    EXPECT_EQ(store_stmt_c(nullptr, ctx), 0);

    int st = 99;
    ELEM* e = eval_c("dummy", ctx, nullptr, nullptr, &st);   // names ignore case
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(e->type, ELEM_BOOL);
    EXPECT_EQ(e->val.i, 1);
    free_elem(e);

    e = eval_c("SIZE", ctx, nullptr, nullptr, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, ELEM_INT);
    // Memory is the stored 0, and 0 + 512 gives 512.
    EXPECT_EQ(e->val.i, 512);
    free_elem(e);

    e = eval_c("NODES", ctx, nullptr, nullptr, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, ELEM_SET);
    ASSERT_EQ(e->val.set.count, 3);
    EXPECT_EQ(e->val.set.elems[0]->type, ELEM_STRING);
    EXPECT_EQ(e->val.set.elems[2]->type, ELEM_INT);
    char* text = format_elem(e);
    EXPECT_STREQ(text, "{ \"n1\" \"n2\" 3 }");
    std::free(text);
    free_elem(e);

    EXPECT_EQ(eval_c("MISSING", ctx, nullptr, nullptr, &st), nullptr);
    EXPECT_EQ(st, EXPR_UNDEFINED);

    // A statement that reads itself, directly or through another one.
    store_stmt_c(scan("A = B + 1"), ctx);
    // A needs B and B needs A, so the loop exists only once both are stored; it is reported when
    // either is read, not by the store.
    store_stmt_c(scan("B = A + 1"), ctx);
    store_stmt_c(scan("C = C"), ctx);
    EXPECT_EQ(eval_c("A", ctx, nullptr, nullptr, &st), nullptr);
    EXPECT_EQ(st, EXPR_LOOP);
    EXPECT_EQ(eval_c("C", ctx, nullptr, nullptr, &st), nullptr);
    EXPECT_EQ(st, EXPR_LOOP);

    // Values, and extra sources after the context's own names.
    ctx->store_value("Memory", elem_int(2048));
    MapSource extra;
    extra.vars["Cpus"] = [] { return elem_int(8); };
    store_stmt_c(scan("BIG = Memory > 1024 && Cpus >= 8"), ctx);
    e = eval_c("BIG", ctx, &extra, nullptr, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->val.i, 1);
    free_elem(e);
    // Without the extra source Cpus is unknown, and the true left side cannot decide the &&.
    EXPECT_EQ(eval_c("BIG", ctx, nullptr, nullptr, &st), nullptr);
    EXPECT_EQ(st, EXPR_UNDEFINED);
    free_context(ctx);

    EXPECT_EQ(eval_c("X", nullptr, nullptr, nullptr, &st), nullptr);
    EXPECT_EQ(st, EXPR_NULL);
}

TEST(ExprElements, TextForms)
{
    // elem_int chooses the type by size: 42 stays ELEM_INT, while 1 << 40 becomes ELEM_INT64.
    // Floats print with six decimals, and a nonzero number given to elem_bool reads as TRUE.
    struct { ELEM* e; const char* text; int type; } cases[] = {
        {elem_float(1.5), "1.500000", ELEM_FLOAT},
        {elem_int(42), "42", ELEM_INT},
        {elem_int(1LL << 40), "1099511627776", ELEM_INT64},
        {elem_string("a\"b"), "\"a\\\"b\"", ELEM_STRING},
        {elem_bool(7), "TRUE", ELEM_BOOL},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.e->type, c.type);
        char* t = format_elem(c.e);
        EXPECT_STREQ(t, c.text);
        std::free(t);
        // The copy and the original are freed separately, so a copy that shared the original's
        // string would free it twice.
        ELEM* copy = elem_copy(c.e);
        t = format_elem(copy);
        EXPECT_STREQ(t, c.text);
        std::free(t);
        free_elem(copy);
        free_elem(c.e);
    }
}

// Tokens come in postfix order, each operator after its operands, so a caller can work through the
// terms with a stack and needs no precedence rules. A set is a single token, and the count
// includes the closing TOK_END: 11 tokens and the end make 12.
TEST(ExprTokens, PostfixTokensForTermByTermUse)
{
    KW_TOKEN* toks = nullptr;
    int n = scan("REQUIREMENTS = (OpSys == \"Linux\") && (Memory >= 512) && (Feature == { \"a\" \"b\" })", &toks);
    ASSERT_EQ(n, 12);
    const struct {
        int type;
        const char* text;
    } want[] = {
        {TOK_NAME, "OpSys"}, {TOK_STRING, "\"Linux\""}, {TOK_EQ, "=="}, {TOK_NAME, "Memory"}, {TOK_INT, "512"},
        {TOK_GE, ">="}, {TOK_AND, "&&"}, {TOK_NAME, "Feature"}, {TOK_SET, "{ \"a\" \"b\" }"}, {TOK_EQ, "=="},
        {TOK_AND, "&&"}, {TOK_END, ""},
    };
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(toks[i].type, want[i].type) << i;
        EXPECT_STREQ(parse_display_elem(&toks[i]), want[i].text) << i;
    }
    free_tokens(toks, n);
    n = scan("Disk >= 1.5 || -x", &toks);
    // The order is Disk, 1.5, >=, x, the negation, ||, end: the unary minus also follows its
    // operand.
    ASSERT_EQ(n, 7);
    EXPECT_EQ(toks[1].type, TOK_FLOAT);
    EXPECT_EQ(toks[4].type, TOK_NEG);
    EXPECT_EQ(toks[5].type, TOK_OR);
    free_tokens(toks, n);
    EXPECT_EQ(scan("Memory >=", &toks), -1);
    // A failed scan leaves null here, not the list freed just above.
    EXPECT_EQ(toks, nullptr);

    // The codes come back unchanged, last pushed first. A successful parse_Pop hands its text to
    // the caller to free; on an empty stack it returns 0 and there is nothing to free.
    PARSE_STACK* st = parse_NewStack();
    parse_Push(st, "Memory", 3);
    parse_Push(st, "512", -20);
    char* t = nullptr;
    int code = 0;
    ASSERT_EQ(parse_Pop(st, &t, &code), 1);
    EXPECT_STREQ(t, "512");
    EXPECT_EQ(code, -20);
    std::free(t);
    ASSERT_EQ(parse_Pop(st, &t, &code), 1);
    std::free(t);
    EXPECT_EQ(parse_Pop(st, &t, &code), 0);
    parse_FreeStack(st);
}

}  // namespace
