// The expression language of the configuration and of job command files:
// a scanner that turns a statement "NAME = expression" (or an expression
// text alone) into a compiled expression, evaluators that compute its value
// against up to three variable sources (machine, step, job), free
// evaluation contexts, and the text form of a compiled expression.
//
// Results follow the library's rule: the evaluators answer 0 on success and
// a negative code when the expression cannot be evaluated now (an unknown
// name, a type mismatch, a division by zero); the result variable is then
// left as the caller preset it.
#ifndef VORAX_KWAPI_EXPR_KW_EXPR_H
#define VORAX_KWAPI_EXPR_KW_EXPR_H

// Kinds of evaluated elements; an element's first word is its kind.
enum ElemKind {
    ELEM_STRING = 18,   // text
    ELEM_FLOAT  = 19,   // floating point (single precision)
    ELEM_INT    = 20,   // 32-bit integer
    ELEM_BOOL   = 21,   // truth value
    ELEM_SET    = 25,   // set: count and element pointers
    ELEM_INT64  = 27    // 64-bit integer
};

struct ELEM {
    int type;           // an ElemKind
    union {
        char* str;      // ELEM_STRING, owned (malloc)
        float f;        // ELEM_FLOAT
        int i;          // ELEM_INT, ELEM_BOOL (0 or 1)
        long long i64;  // ELEM_INT64
        struct {
            int count;
            ELEM** elems;   // owned
        } set;          // ELEM_SET
    } val;
};

// Operators of the language, as the object model's element operations
// (Element::arithmetic, Element::logical) name them.
enum Operator : int {
    OP_PLUS = 1, OP_MINUS, OP_MUL, OP_DIV, OP_MOD,
    OP_EQ, OP_NE, OP_LT, OP_LE, OP_GT, OP_GE,
    OP_AND, OP_OR, OP_NOT
};

// Element factories; every element is freed with free_elem.
ELEM* elem_string(const char* s);
ELEM* elem_float(double v);
ELEM* elem_int(long long v);        // ELEM_INT when it fits 32 bits, else ELEM_INT64
ELEM* elem_bool(int v);
ELEM* elem_set(ELEM** elems, int count);   // takes the elements
ELEM* elem_copy(const ELEM* e);
void free_elem(ELEM* e);

// Answers of the evaluators (0 success, negative failure).
enum ExprStatus {
    EXPR_OK = 0,
    EXPR_UNDEFINED = -1,    // a name is known to none of the variable sources
    EXPR_TYPE = -2,         // operands of the wrong kind
    EXPR_DIVZERO = -3,      // division or remainder by zero
    EXPR_NULL = -4,         // no expression
    EXPR_LOOP = -5          // a stored statement refers back to itself
};

// Syntax errors of the scanner.
enum ExprErrorCode {
    EXPR_E_NONE = 0,
    EXPR_E_CHAR,        // a character that starts no token
    EXPR_E_STRING,      // a string without its closing quote
    EXPR_E_NUMBER,      // a malformed or too large number
    EXPR_E_TOKEN,       // a token where an operand or operator was expected
    EXPR_E_END,         // the text ends inside the expression
    EXPR_E_PAREN,       // a "(" without its ")"
    EXPR_E_BRACE,       // a "{" without its "}"
    EXPR_E_NAME,        // a statement that does not start with a name
    EXPR_E_ASSIGN,      // a statement name not followed by "="
    EXPR_E_TRAILING,    // text after the end of the expression
    EXPR_E_DEPTH,       // nesting deeper than the scanner accepts
    EXPR_E_EMPTY        // no expression at all
};

struct ExprError {
    int code;           // ExprErrorCode
    int position;       // 1-based column in the scanned text; 0 when none
    const char* text;   // short description (static)
};

// A compiled expression: the statement's name and its expression.
struct EXPR;

// A source of variable values. resolve answers a new element for a name it
// knows (the caller frees it with free_elem), or null.
class ExprResolver {
public:
    virtual ~ExprResolver();
    virtual ELEM* resolve(const char* name) = 0;
};

// Statement "NAME = expression"; null when it cannot be parsed.
EXPR* scan(const char* statement);
// The same, reporting the syntax error.
EXPR* scan_statement(const char* statement, ExprError* err);
// An expression text alone (a user's REQUIREMENTS, DEPENDENCY, ...), bound
// to the given name. The whole text must be one expression: it is never
// pasted into a statement, so it cannot change the statement's structure.
// Positions in err count from the start of text.
EXPR* scan_expr_text(const char* name, const char* text, ExprError* err);
void free_expr(EXPR* e);
// The statement name of a compiled expression ("" for none).
const char* expr_name(const EXPR* e);

// Evaluators. Variables are looked up in c1, then c2, then c3 (any may be
// null); the first source that knows a name gives its value.
int evaluate_bool(EXPR* e, int* result, ExprResolver* c1, ExprResolver* c2, ExprResolver* c3);
int evaluate_int(EXPR* e, int* result, ExprResolver* c1, ExprResolver* c2, ExprResolver* c3);
int evaluate_float(EXPR* e, float* result, ExprResolver* c1, ExprResolver* c2, ExprResolver* c3);
// The value itself (any kind), or null with the status in *status.
ELEM* evaluate_elem(EXPR* e, int* status, ExprResolver* c1, ExprResolver* c2, ExprResolver* c3);

// The expression back to text (malloc; the caller frees it with free()).
// The text reads back through scan_expr_text to the same expression. Null
// for a null expression.
char* FormatExpression2(EXPR* e);
// Text of an element ("%f" for floats, "%d", "%lld", quoted strings,
// "{ ... }" for sets); malloc.
char* format_elem(const ELEM* e);

// Token form of an expression, operands before their operator (postfix),
// for programs that take an expression apart term by term.
enum TokenType {
    TOK_END = -1,       // last token
    TOK_LT = 1, TOK_LE = 2, TOK_GT = 3,
    TOK_GE = 4,         // ">="
    TOK_EQ = 5,         // "=="
    TOK_NE = 6,
    TOK_AND = 7,        // "&&"
    TOK_OR = 8, TOK_NOT = 9, TOK_PLUS = 10, TOK_MINUS = 11, TOK_MUL = 12, TOK_DIV = 13, TOK_MOD = 14,
    TOK_NEG = 15,       // unary minus
    TOK_POS = 16,       // unary plus
    TOK_NAME = 17,
    TOK_FLOAT = 19, TOK_INT = 20, TOK_BOOL = 21, TOK_SET = 25,
    TOK_STRING = 26,    // display text in double quotes
    TOK_INT64 = 27
};

struct KW_TOKEN {
    int type;           // a TokenType
    char* value;        // display text (malloc)
};

// Scans an expression text, or a statement "NAME = expression", into
// tokens. Answers the token count (the end token included) and the array
// in *tokens (freed with free_tokens), or -1 with *tokens null when the
// text cannot be parsed.
int scan(const char* text, KW_TOKEN** tokens);
void free_tokens(KW_TOKEN* tokens, int count);
// Display text of a token (owned by the token).
const char* parse_display_elem(const KW_TOKEN* token);

// A stack of {text, code} elements for taking a token list apart.
struct PARSE_STACK;
PARSE_STACK* parse_NewStack();
void parse_Push(PARSE_STACK* stack, const char* text, int code);
// Pops the top element into text (malloc, the caller frees it) and code;
// 0 when the stack is empty.
int parse_Pop(PARSE_STACK* stack, char** text, int* code);
void parse_FreeStack(PARSE_STACK* stack);

// A free evaluation context: named statements and values. Its names are
// compared without regard to case; a stored statement may read the others.
class ExprContext : public ExprResolver {
public:
    ExprContext();
    ~ExprContext() override;
    ExprContext(const ExprContext&) = delete;
    ExprContext& operator=(const ExprContext&) = delete;

    // Stores the statement under its name (replacing an earlier one) and
    // takes ownership. Returns 1, or 0 for a null statement.
    int store(EXPR* stmt);
    // Stores a value under a name (takes the element).
    int store_value(const char* name, ELEM* value);
    ELEM* resolve(const char* name) override;
    // Evaluates a stored name with extra variable sources.
    ELEM* eval_name(const char* name, ExprResolver* c2, ExprResolver* c3, int* status);

    struct Impl;

private:
    Impl* impl;
};

ExprContext* create_context();
void free_context(ExprContext* ctx);
int store_stmt_c(EXPR* stmt, ExprContext* ctx);
// Evaluates the named variable of a context; an element (first word its
// kind, ELEM_BOOL for a truth value) or null. *status: 0 or an ExprStatus.
ELEM* eval_c(const char* name, ExprContext* ctx, ExprResolver* c2, ExprResolver* c3, int* status);

#endif
