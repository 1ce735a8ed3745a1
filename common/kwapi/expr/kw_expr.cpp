// Scanner, evaluator and text form of the expression language.
//
// Grammar (lowest precedence first):
//   statement  := NAME "=" expression
//   expression := or
//   or         := and { "||" and }
//   and        := compare { "&&" compare }
//   compare    := sum [ ("==" | "!=" | "<" | "<=" | ">" | ">=") sum ]
//   sum        := product { ("+" | "-") product }
//   product    := unary { ("*" | "/" | "%") unary }
//   unary      := ("!" | "-" | "+") unary | primary
//   primary    := NUMBER | STRING | TRUE | FALSE | NAME
//               | "(" expression ")" | "{" [ unary { [","] unary } ] "}"
#include "kwapi/expr/kw_expr.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

ExprResolver::~ExprResolver() = default;

// ---------------------------------------------------------------- elements

ELEM* elem_string(const char* s)
{
    // Elements and their strings come from the C allocator because free_elem returns them with
    // free; new or delete must not be mixed in. A null text becomes an empty string.
    ELEM* e = static_cast<ELEM*>(std::calloc(1, sizeof(ELEM)));
    e->type = ELEM_STRING;
    e->val.str = strdup(s ? s : "");
    return e;
}

ELEM* elem_float(double v)
{
    ELEM* e = static_cast<ELEM*>(std::calloc(1, sizeof(ELEM)));
    e->type = ELEM_FLOAT;
    // The element holds a float, so digits of the double are lost: 16777217.0 is stored as
    // 16777216.
    e->val.f = static_cast<float>(v);
    return e;
}

ELEM* elem_int(long long v)
{
    ELEM* e = static_cast<ELEM*>(std::calloc(1, sizeof(ELEM)));
    // The smallest fitting type is chosen: 2147483647 becomes an ELEM_INT and 2147483648 an
    // ELEM_INT64. Code that reads the value must check the type before picking the union member.
    if (v >= INT_MIN && v <= INT_MAX) {
        e->type = ELEM_INT;
        e->val.i = static_cast<int>(v);
    } else {
        e->type = ELEM_INT64;
        e->val.i64 = v;
    }
    return e;
}

ELEM* elem_bool(int v)
{
    ELEM* e = static_cast<ELEM*>(std::calloc(1, sizeof(ELEM)));
    e->type = ELEM_BOOL;
    e->val.i = v ? 1 : 0;
    return e;
}

// Copies the pointer array but takes over the elements themselves, so the caller may drop its
// array and must not free the members. A count of 0 leaves elems null.
ELEM* elem_set(ELEM** elems, int count)
{
    ELEM* e = static_cast<ELEM*>(std::calloc(1, sizeof(ELEM)));
    e->type = ELEM_SET;
    e->val.set.count = count;
    e->val.set.elems = nullptr;
    if (count > 0) {
        e->val.set.elems = static_cast<ELEM**>(std::calloc(count, sizeof(ELEM*)));
        for (int i = 0; i < count; i++) e->val.set.elems[i] = elems[i];
    }
    return e;
}

// Makes a deep copy, so original and copy can be freed independently.
ELEM* elem_copy(const ELEM* e)
{
    if (!e) return nullptr;
    switch (e->type) {
    case ELEM_STRING: return elem_string(e->val.str);
    case ELEM_SET: {
        std::vector<ELEM*> v;
        for (int i = 0; i < e->val.set.count; i++) v.push_back(elem_copy(e->val.set.elems[i]));
        return elem_set(v.data(), static_cast<int>(v.size()));
    }
    // Plain struct assignment is enough here, because strings and sets, the types whose memory
    // free_elem releases separately, are handled above.
    default: {
        ELEM* c = static_cast<ELEM*>(std::calloc(1, sizeof(ELEM)));
        *c = *e;
        return c;
    }
    }
}

// Frees set members recursively before the array that holds them. Null is accepted.
void free_elem(ELEM* e)
{
    if (!e) return;
    if (e->type == ELEM_STRING) std::free(e->val.str);
    if (e->type == ELEM_SET) {
        for (int i = 0; i < e->val.set.count; i++) free_elem(e->val.set.elems[i]);
        std::free(e->val.set.elems);
    }
    std::free(e);
}

// ---------------------------------------------------------------- values

namespace {

// The evaluator's working value, which owns its contents and needs no manual freeing, unlike ELEM.
// The kind k says which field counts: s for STR, f for FLT, i for both INT and BOOL, set for SET.
struct Val {
    enum Kind { STR, INT, FLT, BOOL, SET } k = INT;
    long long i = 0;
    double f = 0;
    std::string s;
    std::vector<Val> set;
};

// Copies the element's contents into v and leaves e with the caller. It fails for null, for an
// unknown type and for a set with any such member, in which case v may be partly filled and must
// not be used.
bool from_elem(const ELEM* e, Val& v)
{
    if (!e) return false;
    switch (e->type) {
    case ELEM_STRING: v.k = Val::STR; v.s = e->val.str ? e->val.str : ""; return true;
    case ELEM_FLOAT: v.k = Val::FLT; v.f = e->val.f; return true;
    case ELEM_INT: v.k = Val::INT; v.i = e->val.i; return true;
    case ELEM_INT64: v.k = Val::INT; v.i = e->val.i64; return true;
    case ELEM_BOOL: v.k = Val::BOOL; v.i = e->val.i ? 1 : 0; return true;
    case ELEM_SET:
        v.k = Val::SET;
        v.set.clear();
        for (int i = 0; i < e->val.set.count; i++) {
            Val m;
            if (!from_elem(e->val.set.elems[i], m)) return false;
            v.set.push_back(m);
        }
        return true;
    default: return false;
    }
}

// Builds a new element that the caller must release with free_elem. A floating value is narrowed
// to float here, although evaluation works in double.
ELEM* to_elem(const Val& v)
{
    switch (v.k) {
    case Val::STR: return elem_string(v.s.c_str());
    case Val::FLT: return elem_float(v.f);
    case Val::INT: return elem_int(v.i);
    case Val::BOOL: return elem_bool(static_cast<int>(v.i));
    case Val::SET: {
        std::vector<ELEM*> m;
        for (const Val& x : v.set) m.push_back(to_elem(x));
        return elem_set(m.data(), static_cast<int>(m.size()));
    }
    }
    return nullptr;
}

// Booleans count as numbers, so TRUE + 1 gives 2 and TRUE == 1 holds.
bool is_num(const Val& v) { return v.k == Val::INT || v.k == Val::FLT || v.k == Val::BOOL; }
// Integers beyond 2 to the power 53 may be rounded by this conversion, which is why callers
// compare and add integers directly when neither side is floating.
double num_d(const Val& v) { return v.k == Val::FLT ? v.f : static_cast<double>(v.i); }

// Truth of a value; false when it has none (strings, sets).
bool truth(const Val& v, bool& out)
{
    if (v.k == Val::BOOL || v.k == Val::INT) { out = v.i != 0; return true; }
    if (v.k == Val::FLT) { out = v.f != 0.0; return true; }
    return false;
}

// Text order in which runs of digits compare by their numeric value, so
// that "3.10" follows "3.9" (version strings).
int version_cmp(const std::string& a, const std::string& b)
{
    // For "3.10" and "3.9" the "3" and "." match, then the run "10" has two digits against one, so
    // the first text is greater. Leading zeros are skipped, so "3.09" and "3.9" rank as equal here
    // although scalar_eq finds them different.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        unsigned char ca = a[i], cb = b[j];
        if (std::isdigit(ca) && std::isdigit(cb)) {
            size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0') si++;
            while (sj < b.size() && b[sj] == '0') sj++;
            size_t ei = si, ej = sj;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ei++;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ej++;
            // With leading zeros gone, the longer run is the larger number, and runs of equal
            // length compare as text. Nothing is converted, so very long digit runs cannot
            // overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (ca != cb) return ca < cb ? -1 : 1;
        i++;
        j++;
    }
    // When one text is the beginning of the other, the shorter comes first: "3.1" is less than
    // "3.1.2".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// Equality of two scalar values; false (not an error) across kinds.
bool scalar_eq(const Val& a, const Val& b)
{
    if (is_num(a) && is_num(b)) {
        // Two integers compare exactly; going through double could make large neighbouring values
        // look equal.
        if (a.k != Val::FLT && b.k != Val::FLT) return a.i == b.i;
        return num_d(a) == num_d(b);
    }
    if (a.k == Val::STR && b.k == Val::STR) return a.s == b.s;
    return false;
}

// A member that is itself a set matches nothing, because scalar_eq accepts only numbers and
// strings.
bool set_has(const Val& set, const Val& x)
{
    for (const Val& m : set.set)
        if (scalar_eq(m, x)) return true;
    return false;
}

// ---------------------------------------------------------------- tokens

enum Tok {
    T_END, T_INT, T_FLOAT, T_STRING, T_NAME, T_TRUE, T_FALSE,
    T_LPAREN, T_RPAREN, T_LBRACE, T_RBRACE, T_COMMA, T_ASSIGN,
    T_EQ, T_NE, T_LT, T_LE, T_GT, T_GE, T_AND, T_OR, T_NOT,
    T_PLUS, T_MINUS, T_MUL, T_DIV, T_MOD, T_ERROR
};

// Filled by Lexer::next. The value is in i for an integer, f for a float, and s for a name or
// string.
struct Token {
    Tok t = T_END;
    int pos = 0;            // 0-based offset
    long long i = 0;
    double f = 0;
    std::string s;
};

// Returns literals, so the caller must not free them. An unknown code, and the code for no error,
// give an empty text.
const char* err_text(int code)
{
    switch (code) {
    case EXPR_E_CHAR: return "unexpected character";
    case EXPR_E_STRING: return "string without its closing quote";
    case EXPR_E_NUMBER: return "malformed or too large number";
    case EXPR_E_TOKEN: return "unexpected token";
    case EXPR_E_END: return "unexpected end of the expression";
    case EXPR_E_PAREN: return "missing \")\"";
    case EXPR_E_BRACE: return "missing \"}\"";
    case EXPR_E_NAME: return "the statement does not start with a name";
    case EXPR_E_ASSIGN: return "missing \"=\" after the statement name";
    case EXPR_E_TRAILING: return "text after the end of the expression";
    case EXPR_E_DEPTH: return "expression nested too deeply";
    case EXPR_E_EMPTY: return "empty expression";
    default: return "";
    }
}

bool name_start(unsigned char c) { return std::isalpha(c) || c == '_'; }
// A dot is allowed after the first character, so "a.b" is one name and not two.
bool name_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '.'; }

class Lexer {
public:
    // Keeps the caller's pointer without copying, so the text must outlive the lexer. Null reads
    // as empty text.
    explicit Lexer(const char* text) : p(text ? text : ""), n(std::strlen(p)) {}

    // Reads the next token; false with code/pos on a lexical error.
    bool next(Token& tk, int& code)
    {
        while (off < n && std::isspace(static_cast<unsigned char>(p[off]))) off++;
        // The token is reset so that no value of the previous one remains, and its position is set
        // before anything can fail, so a lexical error points at the start of the bad token.
        tk = Token();
        tk.pos = static_cast<int>(off);
        if (off >= n) { tk.t = T_END; return true; }
        unsigned char c = p[off];
        if (std::isdigit(c) || (c == '.' && off + 1 < n && std::isdigit(static_cast<unsigned char>(p[off + 1]))))
            return number(tk, code);
        if (name_start(c)) {
            size_t s = off;
            while (off < n && name_char(static_cast<unsigned char>(p[off]))) off++;
            tk.s.assign(p + s, off - s);
            // The two boolean words match in any case, so neither can serve as a variable name.
            if (strcasecmp(tk.s.c_str(), "true") == 0) tk.t = T_TRUE;
            else if (strcasecmp(tk.s.c_str(), "false") == 0) tk.t = T_FALSE;
            else tk.t = T_NAME;
            return true;
        }
        if (c == '"') {
            off++;
            while (off < n && p[off] != '"') {
                // A backslash makes the next character literal, whatever it is: \" gives a quote
                // and \n gives the letter n. The function quote() writes the escapes that this
                // reads back.
                if (p[off] == '\\' && off + 1 < n) off++;
                tk.s += p[off++];
            }
            if (off >= n) { code = EXPR_E_STRING; return false; }
            off++;
            tk.t = T_STRING;
            return true;
        }
        // Two-character operators are tried before single ones; otherwise "<=" would be read as
        // "<" followed by "=".
        auto two = [&](char a, char b) { return p[off] == a && off + 1 < n && p[off + 1] == b; };
        if (two('=', '=')) { off += 2; tk.t = T_EQ; return true; }
        if (two('!', '=')) { off += 2; tk.t = T_NE; return true; }
        if (two('<', '=')) { off += 2; tk.t = T_LE; return true; }
        if (two('>', '=')) { off += 2; tk.t = T_GE; return true; }
        if (two('&', '&')) { off += 2; tk.t = T_AND; return true; }
        if (two('|', '|')) { off += 2; tk.t = T_OR; return true; }
        off++;
        switch (c) {
        case '(': tk.t = T_LPAREN; return true;
        case ')': tk.t = T_RPAREN; return true;
        case '{': tk.t = T_LBRACE; return true;
        case '}': tk.t = T_RBRACE; return true;
        case ',': tk.t = T_COMMA; return true;
        case '=': tk.t = T_ASSIGN; return true;
        case '<': tk.t = T_LT; return true;
        case '>': tk.t = T_GT; return true;
        case '!': tk.t = T_NOT; return true;
        case '+': tk.t = T_PLUS; return true;
        case '-': tk.t = T_MINUS; return true;
        case '*': tk.t = T_MUL; return true;
        case '/': tk.t = T_DIV; return true;
        case '%': tk.t = T_MOD; return true;
        default: break;
        }
        // Steps back onto the character that no token starts with. A single "&" or "|" also ends
        // here.
        off--;
        code = EXPR_E_CHAR;
        return false;
    }

private:
    bool number(Token& tk, int& code)
    {
        size_t s = off;
        bool flt = false;
        while (off < n && std::isdigit(static_cast<unsigned char>(p[off]))) off++;
        if (off < n && p[off] == '.') {
            flt = true;
            off++;
            while (off < n && std::isdigit(static_cast<unsigned char>(p[off]))) off++;
        }
        // The exponent is taken only when a digit follows, so "2e5" is a float. In "2e" the letter
        // stays unread and the check below refuses the text. The same check refuses "1.2.3", so
        // version texts must be written as strings.
        if (off < n && (p[off] == 'e' || p[off] == 'E')) {
            size_t e = off + 1;
            if (e < n && (p[e] == '+' || p[e] == '-')) e++;
            if (e < n && std::isdigit(static_cast<unsigned char>(p[e]))) {
                flt = true;
                off = e;
                while (off < n && std::isdigit(static_cast<unsigned char>(p[off]))) off++;
            }
        }
        // A number running straight into a name ("12abc") is malformed.
        if (off < n && name_char(static_cast<unsigned char>(p[off]))) { code = EXPR_E_NUMBER; return false; }
        std::string txt(p + s, off - s);
        errno = 0;
        if (flt) {
            tk.t = T_FLOAT;
            tk.f = std::strtod(txt.c_str(), nullptr);
            // strtod reports ERANGE for values that are too small as well; only an infinite result
            // is refused, and a tiny number is accepted as strtod returns it.
            if (errno == ERANGE && std::isinf(tk.f)) { code = EXPR_E_NUMBER; return false; }
        } else {
            tk.t = T_INT;
            tk.i = std::strtoll(txt.c_str(), nullptr, 10);
            // The sign is not part of the number, so the largest integer that can be written is
            // 9223372036854775807, even after a minus.
            if (errno == ERANGE) { code = EXPR_E_NUMBER; return false; }
        }
        return true;
    }

    const char* p;
    size_t n;
    size_t off = 0;
};

// ---------------------------------------------------------------- tree

enum NodeKind { N_LIT, N_VAR, N_UNARY, N_BINARY, N_SET };

// One node of the parsed tree. A literal uses lit, a variable name, and a set members. A unary
// node keeps its operand in l and leaves r null, while a binary node uses both.
struct Node {
    NodeKind kind = N_LIT;
    Tok op = T_END;
    Val lit;
    std::string name;
    std::unique_ptr<Node> l, r;
    std::vector<std::unique_ptr<Node>> members;
    int depth = 1;          // height of the tree below and including this node
};

// Limits that keep scanning, evaluating and freeing within a thread's
// stack: parentheses nest at most kMaxDepth deep, and no tree (a long
// chain of "&&" included) is taller than kMaxHeight.
const int kMaxDepth = 200;
const int kMaxHeight = 1000;

// Recursive-descent parser with one token of look-ahead, so advance() must be called once before
// expression(). Each parse method starts with cur on its first token and, on success, leaves cur
// on the first token it did not use. A null result means failure, with ecode set.
class Parser {
public:
    explicit Parser(const char* text) : lex(text) {}

    bool advance()
    {
        int code = 0;
        if (!lex.next(cur, code)) return fail(code, cur.pos);
        return true;
    }

    bool fail(int code, int pos)
    {
        // Only the first error is kept, since callers that unwind could otherwise replace the real
        // cause. The position becomes 1-based here.
        if (!ecode) {
            ecode = code;
            epos = pos + 1;
        }
        return false;
    }

    std::unique_ptr<Node> expression() { return parse_or(0); }

    Token cur;
    int ecode = 0;
    int epos = 0;

private:
    std::unique_ptr<Node> binary(Tok op, std::unique_ptr<Node> l, std::unique_ptr<Node> r)
    {
        auto n = std::make_unique<Node>();
        n->kind = N_BINARY;
        n->op = op;
        // The height is worked out before the children are moved, because l and r are null
        // afterwards.
        n->depth = std::max(l->depth, r->depth) + 1;
        n->l = std::move(l);
        n->r = std::move(r);
        // A chain such as "a && a && a" is built in a loop and adds one level for each operator
        // without deeper parsing, so the nesting limit does not catch it. With plain operands, 999
        // operators reach a height of 1000 and one more is refused.
        if (n->depth > kMaxHeight) {
            fail(EXPR_E_DEPTH, cur.pos);
            return nullptr;
        }
        return n;
    }

    std::unique_ptr<Node> parse_or(int d)
    {
        // d counts nesting and passes unchanged through the precedence levels. It grows only for a
        // bracketed expression, a unary operand or a set member.
        if (d > kMaxDepth) { fail(EXPR_E_DEPTH, cur.pos); return nullptr; }
        auto l = parse_and(d);
        while (l && cur.t == T_OR) {
            if (!advance()) return nullptr;
            auto r = parse_and(d);
            if (!r) return nullptr;
            l = binary(T_OR, std::move(l), std::move(r));
        }
        return l;
    }

    std::unique_ptr<Node> parse_and(int d)
    {
        auto l = parse_cmp(d);
        // Runs inside the loop of parse_or, so "a || b && c" groups as a || (b && c).
        while (l && cur.t == T_AND) {
            if (!advance()) return nullptr;
            auto r = parse_cmp(d);
            if (!r) return nullptr;
            l = binary(T_AND, std::move(l), std::move(r));
        }
        return l;
    }

    static bool is_cmp(Tok t) { return t == T_EQ || t == T_NE || t == T_LT || t == T_LE || t == T_GT || t == T_GE; }

    std::unique_ptr<Node> parse_cmp(int d)
    {
        auto l = parse_sum(d);
        if (l && is_cmp(cur.t)) {
            Tok op = cur.t;
            if (!advance()) return nullptr;
            auto r = parse_sum(d);
            if (!r) return nullptr;
            l = binary(op, std::move(l), std::move(r));
            // Comparisons do not chain: "a < b < c" is refused.
            if (is_cmp(cur.t)) { fail(EXPR_E_TOKEN, cur.pos); return nullptr; }
        }
        return l;
    }

    std::unique_ptr<Node> parse_sum(int d)
    {
        auto l = parse_product(d);
        // Each round makes the tree so far the left child, so "10 - 4 - 3" is (10 - 4) - 3 and
        // gives 3.
        while (l && (cur.t == T_PLUS || cur.t == T_MINUS)) {
            Tok op = cur.t;
            if (!advance()) return nullptr;
            auto r = parse_product(d);
            if (!r) return nullptr;
            l = binary(op, std::move(l), std::move(r));
        }
        return l;
    }

    std::unique_ptr<Node> parse_product(int d)
    {
        auto l = parse_unary(d);
        while (l && (cur.t == T_MUL || cur.t == T_DIV || cur.t == T_MOD)) {
            Tok op = cur.t;
            if (!advance()) return nullptr;
            auto r = parse_unary(d);
            if (!r) return nullptr;
            l = binary(op, std::move(l), std::move(r));
        }
        return l;
    }

    std::unique_ptr<Node> parse_unary(int d)
    {
        if (d > kMaxDepth) { fail(EXPR_E_DEPTH, cur.pos); return nullptr; }
        if (cur.t == T_NOT || cur.t == T_MINUS || cur.t == T_PLUS) {
            Tok op = cur.t;
            if (!advance()) return nullptr;
            // The operand is again a unary, so "!!a" works and "-a * b" is (-a) * b. Passing d + 1
            // bounds a long run of signs.
            auto c = parse_unary(d + 1);
            if (!c) return nullptr;
            auto n = std::make_unique<Node>();
            n->kind = N_UNARY;
            n->op = op;
            n->depth = c->depth + 1;
            n->l = std::move(c);
            return n;
        }
        return parse_primary(d);
    }

    // Literals and names leave the switch and share the advance() at the end. Brackets and braces
    // consume their own closing token and return directly.
    std::unique_ptr<Node> parse_primary(int d)
    {
        auto n = std::make_unique<Node>();
        switch (cur.t) {
        case T_INT: n->lit.k = Val::INT; n->lit.i = cur.i; break;
        case T_FLOAT: n->lit.k = Val::FLT; n->lit.f = cur.f; break;
        case T_STRING: n->lit.k = Val::STR; n->lit.s = cur.s; break;
        case T_TRUE: n->lit.k = Val::BOOL; n->lit.i = 1; break;
        case T_FALSE: n->lit.k = Val::BOOL; n->lit.i = 0; break;
        case T_NAME: n->kind = N_VAR; n->name = cur.s; break;
        case T_LPAREN: {
            int open = cur.pos;
            if (!advance()) return nullptr;
            if (cur.t == T_RPAREN) { fail(EXPR_E_TOKEN, cur.pos); return nullptr; }
            auto in = parse_or(d + 1);
            if (!in) return nullptr;
            if (cur.t != T_RPAREN) {
                // If the text ends first, the error points at the unmatched opening bracket;
                // otherwise it points at the token found where the closing one was expected.
                fail(cur.t == T_END ? EXPR_E_PAREN : EXPR_E_TOKEN, cur.t == T_END ? open : cur.pos);
                return nullptr;
            }
            if (!advance()) return nullptr;
            return in;
        }
        case T_LBRACE: {
            int open = cur.pos;
            n->kind = N_SET;
            if (!advance()) return nullptr;
            while (cur.t != T_RBRACE) {
                if (cur.t == T_END) { fail(EXPR_E_BRACE, open); return nullptr; }
                // Members are parsed as unaries, so "{ a -1 }" holds the two members a and -1, not
                // a difference. A member with a binary operator needs parentheses.
                auto m = parse_unary(d + 1);
                if (!m) return nullptr;
                n->depth = std::max(n->depth, m->depth + 1);
                n->members.push_back(std::move(m));
                // Commas are optional, and one after the last member is accepted: "{1 2}", "{1,
                // 2}" and "{1, 2,}" give the same set.
                if (cur.t == T_COMMA && !advance()) return nullptr;
            }
            if (!advance()) return nullptr;
            return n;
        }
        case T_END: fail(EXPR_E_END, cur.pos); return nullptr;
        default: fail(EXPR_E_TOKEN, cur.pos); return nullptr;
        }
        if (!advance()) return nullptr;
        return n;
    }

    Lexer lex;
};

}  // namespace

// A parsed expression that owns its tree. The name is the statement's left side, or whatever name
// the caller of scan_expr_text supplied.
struct EXPR {
    std::string name;
    std::unique_ptr<Node> root;
};

// ---------------------------------------------------------------- scanning

static void set_err(ExprError* err, int code, int pos)
{
    // Callers may pass null when they do not need the reason. The text is a literal and stays
    // valid after the parser is gone.
    if (!err) return;
    err->code = code;
    err->position = code ? pos : 0;
    err->text = err_text(code);
}

static EXPR* finish(Parser& ps, const std::string& name, ExprError* err)
{
    auto root = ps.expression();
    // An expression must use up the whole text: in "a b" the tree for a is complete, but b makes
    // the parse fail.
    if (root && ps.cur.t != T_END) ps.fail(EXPR_E_TRAILING, ps.cur.pos);
    if (!root || ps.ecode) {
        set_err(err, ps.ecode ? ps.ecode : EXPR_E_TOKEN, ps.epos);
        return nullptr;
    }
    EXPR* e = new EXPR;
    e->name = name;
    e->root = std::move(root);
    set_err(err, EXPR_E_NONE, 0);
    return e;
}

// Reads the name and the "=" by hand and leaves the rest to finish(), which expects cur on the
// first token of the expression. Text such as "a == b" fails with EXPR_E_ASSIGN, because "==" is a
// different token.
EXPR* scan_statement(const char* statement, ExprError* err)
{
    Parser ps(statement);
    if (!ps.advance()) { set_err(err, ps.ecode, ps.epos); return nullptr; }
    if (ps.cur.t == T_END) { set_err(err, EXPR_E_EMPTY, ps.cur.pos + 1); return nullptr; }
    if (ps.cur.t != T_NAME) { set_err(err, EXPR_E_NAME, ps.cur.pos + 1); return nullptr; }
    std::string name = ps.cur.s;
    if (!ps.advance()) { set_err(err, ps.ecode, ps.epos); return nullptr; }
    if (ps.cur.t != T_ASSIGN) { set_err(err, EXPR_E_ASSIGN, ps.cur.pos + 1); return nullptr; }
    if (!ps.advance()) { set_err(err, ps.ecode, ps.epos); return nullptr; }
    if (ps.cur.t == T_END) { set_err(err, EXPR_E_EMPTY, ps.cur.pos + 1); return nullptr; }
    return finish(ps, name, err);
}

EXPR* scan(const char* statement) { return scan_statement(statement, nullptr); }

// Parses a bare expression without "name =". The name is only stored with the result and is not
// checked.
EXPR* scan_expr_text(const char* name, const char* text, ExprError* err)
{
    Parser ps(text);
    if (!ps.advance()) { set_err(err, ps.ecode, ps.epos); return nullptr; }
    if (ps.cur.t == T_END) { set_err(err, EXPR_E_EMPTY, ps.cur.pos + 1); return nullptr; }
    return finish(ps, name ? name : "", err);
}

void free_expr(EXPR* e) { delete e; }

const char* expr_name(const EXPR* e) { return e ? e->name.c_str() : ""; }

// ---------------------------------------------------------------- evaluation

namespace {

// Where variables are looked up, in order; null entries are skipped. The resolvers are borrowed
// for the length of one evaluation.
struct Sources {
    ExprResolver* c[3];
};

int eval_node(const Node* n, const Sources& src, Val& out);

int lookup(const std::string& name, const Sources& src, Val& out)
{
    for (ExprResolver* r : src.c) {
        if (!r) continue;
        ELEM* e = r->resolve(name.c_str());
        if (!e) continue;
        // The resolver hands over a new element, so its value is copied out and the element freed
        // at once. The first source that answers wins, and if its value cannot be converted the
        // search ends with EXPR_TYPE without asking the next source.
        bool ok = from_elem(e, out);
        free_elem(e);
        return ok ? EXPR_OK : EXPR_TYPE;
    }
    return EXPR_UNDEFINED;
}

// "||" and "&&" give a value whenever one side decides it, even when the
// other cannot be evaluated; otherwise the failure of either side stands.
int eval_logic(const Node* n, const Sources& src, Val& out)
{
    // With x undefined, x || TRUE is TRUE and x && FALSE is FALSE, but x || FALSE reports
    // EXPR_UNDEFINED. The right side is not evaluated when the left one already decides. When both
    // sides fail, the left one's status is returned.
    bool want = n->op == T_OR;   // the value that decides alone
    Val a, b;
    bool ta = false, tb = false;
    int ra = eval_node(n->l.get(), src, a);
    if (ra == EXPR_OK && !truth(a, ta)) ra = EXPR_TYPE;
    if (ra == EXPR_OK && ta == want) {
        out.k = Val::BOOL;
        out.i = want;
        return EXPR_OK;
    }
    int rb = eval_node(n->r.get(), src, b);
    if (rb == EXPR_OK && !truth(b, tb)) rb = EXPR_TYPE;
    if (rb == EXPR_OK && tb == want) {
        out.k = Val::BOOL;
        out.i = want;
        return EXPR_OK;
    }
    if (ra != EXPR_OK) return ra;
    if (rb != EXPR_OK) return rb;
    out.k = Val::BOOL;
    out.i = !want;
    return EXPR_OK;
}

int compare(Tok op, const Val& a, const Val& b, Val& out)
{
    out.k = Val::BOOL;
    if (op == T_EQ || op == T_NE) {
        bool eq;
        // Equality of sets is containment, not identity: { 1 2 3 } == { 1 2 } holds while { 1 2 }
        // == { 1 2 3 } does not. An empty right set is contained in any set.
        if (a.k == Val::SET && b.k == Val::SET) {
            // The left set holds every member of the right one.
            eq = true;
            for (const Val& m : b.set)
                if (!set_has(a, m)) { eq = false; break; }
        } else if (a.k == Val::SET) {
            // A set against a single value tests membership, and the order of the two sides does
            // not matter here.
            eq = set_has(a, b);
        } else if (b.k == Val::SET) {
            eq = set_has(b, a);
        } else if ((is_num(a) && is_num(b)) || (a.k == Val::STR && b.k == Val::STR)) {
            eq = scalar_eq(a, b);
        } else {
            // A string against a number is an error for both == and !=, whereas inside a set such
            // a pair simply does not match.
            return EXPR_TYPE;
        }
        out.i = (op == T_EQ) ? eq : !eq;
        return EXPR_OK;
    }
    int c;
    if (is_num(a) && is_num(b)) {
        if (a.k != Val::FLT && b.k != Val::FLT) c = a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
        else {
            double x = num_d(a), y = num_d(b);
            // NaN has no order, so the comparison fails rather than giving a misleading answer.
            if (std::isnan(x) || std::isnan(y)) return EXPR_TYPE;
            c = x < y ? -1 : (x > y ? 1 : 0);
        }
    } else if (a.k == Val::STR && b.k == Val::STR) {
        // Ordering follows version_cmp but equality is exact text, so "3.09" <= "3.9" and "3.09"
        // >= "3.9" both hold while "3.09" == "3.9" is false.
        c = version_cmp(a.s, b.s);
    } else {
        return EXPR_TYPE;
    }
    switch (op) {
    case T_LT: out.i = c < 0; break;
    case T_LE: out.i = c <= 0; break;
    case T_GT: out.i = c > 0; break;
    default: out.i = c >= 0; break;
    }
    return EXPR_OK;
}

int arith(Tok op, const Val& a, const Val& b, Val& out)
{
    if (!is_num(a) || !is_num(b)) return EXPR_TYPE;
    // Booleans take this path too, as 0 and 1.
    if (a.k != Val::FLT && b.k != Val::FLT) {
        long long x = a.i, y = b.i, r = 0;
        bool over = false;
        switch (op) {
        case T_PLUS: over = __builtin_add_overflow(x, y, &r); break;
        case T_MINUS: over = __builtin_sub_overflow(x, y, &r); break;
        case T_MUL: over = __builtin_mul_overflow(x, y, &r); break;
        case T_DIV:
        case T_MOD:
            if (y == 0) return EXPR_DIVZERO;
            // This quotient does not fit a long long, and computing it, or the remainder, would be
            // undefined behaviour, so both go on in floating point.
            if (x == LLONG_MIN && y == -1) { over = true; break; }
            // Integer division truncates toward zero: 7 / 2 is 3 and -7 / 2 is -3, while 7.0 / 2
            // is 3.5.
            r = op == T_DIV ? x / y : x % y;
            break;
        default: return EXPR_TYPE;
        }
        if (!over) {
            out.k = Val::INT;
            out.i = r;
            return EXPR_OK;
        }
        // An integer overflow goes on in floating point.
    }
    // Reached when a side is floating or the integer result overflowed: 9223372036854775807 + 1
    // becomes a float of about 9.22e18 and not a wrapped negative number.
    double x = num_d(a), y = num_d(b);
    out.k = Val::FLT;
    switch (op) {
    case T_PLUS: out.f = x + y; break;
    case T_MINUS: out.f = x - y; break;
    case T_MUL: out.f = x * y; break;
    case T_DIV:
        if (y == 0.0) return EXPR_DIVZERO;
        out.f = x / y;
        break;
    case T_MOD:
        if (y == 0.0) return EXPR_DIVZERO;
        out.f = std::fmod(x, y);
        break;
    default: return EXPR_TYPE;
    }
    return EXPR_OK;
}

// Evaluates the tree depth first. The result is a status, with out meaningful only for EXPR_OK.
// Recursion depth follows the height of the tree, which the parser limits.
int eval_node(const Node* n, const Sources& src, Val& out)
{
    switch (n->kind) {
    case N_LIT: out = n->lit; return EXPR_OK;
    case N_VAR: return lookup(n->name, src, out);
    case N_SET: {
        out = Val();
        out.k = Val::SET;
        for (const auto& m : n->members) {
            Val v;
            int r = eval_node(m.get(), src, v);
            if (r) return r;
            // A member that yields a set is spliced in one level: if p is { 2 3 }, then { 1 p 4 }
            // becomes { 1 2 3 4 }. Membership tests depend on this, because set_has does not look
            // inside nested sets.
            if (v.k == Val::SET) {
                for (const Val& x : v.set) out.set.push_back(x);
            } else {
                out.set.push_back(v);
            }
        }
        return EXPR_OK;
    }
    case N_UNARY: {
        Val v;
        int r = eval_node(n->l.get(), src, v);
        if (r) return r;
        if (n->op == T_NOT) {
            bool t;
            if (!truth(v, t)) return EXPR_TYPE;
            out = Val();
            out.k = Val::BOOL;
            out.i = !t;
            return EXPR_OK;
        }
        if (!is_num(v)) return EXPR_TYPE;
        out = v;
        // A sign turns a boolean into an integer, so -TRUE is -1 and +TRUE is 1.
        if (out.k == Val::BOOL) out.k = Val::INT;
        // The smallest long long has no positive counterpart, so its negation continues as a
        // double.
        if (n->op == T_MINUS) {
            if (out.k == Val::FLT) out.f = -out.f;
            else if (out.i == LLONG_MIN) { out.k = Val::FLT; out.f = -static_cast<double>(out.i); }
            else out.i = -out.i;
        }
        return EXPR_OK;
    }
    case N_BINARY: {
        if (n->op == T_AND || n->op == T_OR) return eval_logic(n, src, out);
        Val a, b;
        int r = eval_node(n->l.get(), src, a);
        if (r) return r;
        r = eval_node(n->r.get(), src, b);
        if (r) return r;
        out = Val();
        if (n->op == T_PLUS || n->op == T_MINUS || n->op == T_MUL || n->op == T_DIV || n->op == T_MOD)
            return arith(n->op, a, b, out);
        return compare(n->op, a, b, out);
    }
    }
    return EXPR_TYPE;
}

int eval_expr(EXPR* e, Val& out, ExprResolver* c1, ExprResolver* c2, ExprResolver* c3)
{
    if (!e || !e->root) return EXPR_NULL;
    Sources s{{c1, c2, c3}};
    return eval_node(e->root.get(), s, out);
}

}  // namespace

// On any failure *result keeps its old value, so callers must check the status. Strings and sets
// have no truth value and give EXPR_TYPE.
int evaluate_bool(EXPR* e, int* result, ExprResolver* c1, ExprResolver* c2, ExprResolver* c3)
{
    Val v;
    int r = eval_expr(e, v, c1, c2, c3);
    if (r) return r;
    bool t;
    if (!truth(v, t)) return EXPR_TYPE;
    if (result) *result = t ? 1 : 0;
    return EXPR_OK;
}

int evaluate_int(EXPR* e, int* result, ExprResolver* c1, ExprResolver* c2, ExprResolver* c3)
{
    Val v;
    int r = eval_expr(e, v, c1, c2, c3);
    if (r) return r;
    if (!is_num(v)) return EXPR_TYPE;
    long long x;
    if (v.k == Val::FLT) {
        if (std::isnan(v.f)) return EXPR_TYPE;
        // Floating values are limited before the cast, because converting a double that does not
        // fit is undefined behaviour. Fractions are cut off: 3.9 gives 3 and -3.9 gives -3, while
        // 1e12 gives INT_MAX.
        x = v.f >= static_cast<double>(INT_MAX) ? INT_MAX
          : v.f <= static_cast<double>(INT_MIN) ? INT_MIN : static_cast<long long>(v.f);
    } else {
        x = v.i;
    }
    // Integers outside the int range are limited rather than wrapped, so 3000000000 gives
    // 2147483647.
    if (x > INT_MAX) x = INT_MAX;
    if (x < INT_MIN) x = INT_MIN;
    if (result) *result = static_cast<int>(x);
    return EXPR_OK;
}

int evaluate_float(EXPR* e, float* result, ExprResolver* c1, ExprResolver* c2, ExprResolver* c3)
{
    Val v;
    int r = eval_expr(e, v, c1, c2, c3);
    if (r) return r;
    if (!is_num(v)) return EXPR_TYPE;
    if (result) *result = static_cast<float>(num_d(v));
    return EXPR_OK;
}

// The caller owns the returned element and releases it with free_elem. Null means failure, and the
// reason is available only through status.
ELEM* evaluate_elem(EXPR* e, int* status, ExprResolver* c1, ExprResolver* c2, ExprResolver* c3)
{
    Val v;
    int r = eval_expr(e, v, c1, c2, c3);
    if (status) *status = r;
    return r ? nullptr : to_elem(v);
}

// ---------------------------------------------------------------- text form

namespace {

void quote(std::string& out, const std::string& s)
{
    out += '"';
    for (char c : s) {
        // Escaping just these two characters is enough for the lexer to read back the same string.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void format_val(std::string& out, const Val& v)
{
    char buf[64];
    switch (v.k) {
    case Val::STR: quote(out, v.s); break;
    case Val::INT: std::snprintf(buf, sizeof buf, "%lld", v.i); out += buf; break;
    case Val::BOOL: out += v.i ? "TRUE" : "FALSE"; break;
    case Val::FLT:
        // Seventeen significant digits are enough to restore the same double when the text is read
        // again.
        std::snprintf(buf, sizeof buf, "%.17g", v.f);
        // A whole value such as 2 prints as "2" and would read back as an integer, so it becomes
        // "2.0". The "n" in the list keeps "inf" and "nan" from getting the suffix.
        if (!std::strpbrk(buf, ".eEn")) std::strcat(buf, ".0");   // reads back as a float
        out += buf;
        break;
    case Val::SET:
        out += "{";
        for (const Val& m : v.set) { out += ' '; format_val(out, m); }
        out += " }";
        break;
    }
}

const char* op_text(Tok t)
{
    switch (t) {
    case T_EQ: return "==";
    case T_NE: return "!=";
    case T_LT: return "<";
    case T_LE: return "<=";
    case T_GT: return ">";
    case T_GE: return ">=";
    case T_AND: return "&&";
    case T_OR: return "||";
    case T_NOT: return "!";
    case T_PLUS: return "+";
    case T_MINUS: return "-";
    case T_MUL: return "*";
    case T_DIV: return "/";
    case T_MOD: return "%";
    default: return "?";
    }
}

// Binding strength of a node: 1 "||", 2 "&&", 3 comparisons, 4 sums,
// 5 products, 6 unary operators, 7 operands.
int prec(const Node* n)
{
    // Must agree with the parser's levels, because format_node decides from these numbers where
    // parentheses are needed.
    if (n->kind == N_UNARY) return 6;
    if (n->kind != N_BINARY) return 7;
    switch (n->op) {
    case T_OR: return 1;
    case T_AND: return 2;
    case T_PLUS: case T_MINUS: return 4;
    case T_MUL: case T_DIV: case T_MOD: return 5;
    default: return 3;
    }
}

void format_node(std::string& out, const Node* n);

void format_child(std::string& out, const Node* c, bool parens)
{
    if (parens) out += '(';
    format_node(out, c);
    if (parens) out += ')';
}

// Parentheses only where the grammar needs them, so that the text reads
// back to the same tree (operators group to the left; comparisons do not
// chain).
void format_node(std::string& out, const Node* n)
{
    switch (n->kind) {
    case N_LIT: format_val(out, n->lit); break;
    case N_VAR: out += n->name; break;
    case N_SET:
        out += "{";
        for (const auto& m : n->members) {
            out += ' ';
            // A set member is parsed as a unary, so anything weaker needs parentheses: { (a + 1) b
            // } without them would be refused at the "+".
            format_child(out, m.get(), prec(m.get()) < 6);
        }
        out += " }";
        break;
    case N_UNARY:
        out += op_text(n->op);
        format_child(out, n->l.get(), prec(n->l.get()) < 6);
        break;
    case N_BINARY: {
        int p = prec(n);
        int pl = prec(n->l.get());
        int pr = prec(n->r.get());
        // For operators of equal strength the left child goes bare and the right one is bracketed:
        // a - b - c stays as it is, but a - (b - c) keeps its parentheses. Comparisons are
        // bracketed on both sides, since the parser refuses a chain.
        format_child(out, n->l.get(), pl < p || (p == 3 && pl == 3));
        out += ' ';
        out += op_text(n->op);
        out += ' ';
        format_child(out, n->r.get(), pr <= p);
        break;
    }
    }
}

}  // namespace

// Gives the expression without its statement name, in memory the caller must release with free. An
// empty EXPR gives null.
char* FormatExpression2(EXPR* e)
{
    if (!e || !e->root) return nullptr;
    std::string s;
    format_node(s, e->root.get());
    return strdup(s.c_str());
}

// Meant for values, not for reading back exactly: floats print with six decimals, so 0.1 gives
// "0.100000". The caller frees the returned text, as this function does for each set member.
char* format_elem(const ELEM* e)
{
    if (!e) return nullptr;
    std::string s;
    char buf[64];
    switch (e->type) {
    case ELEM_FLOAT: std::snprintf(buf, sizeof buf, "%f", e->val.f); s = buf; break;
    case ELEM_INT: std::snprintf(buf, sizeof buf, "%d", e->val.i); s = buf; break;
    case ELEM_INT64: std::snprintf(buf, sizeof buf, "%lld", e->val.i64); s = buf; break;
    case ELEM_BOOL: s = e->val.i ? "TRUE" : "FALSE"; break;
    case ELEM_STRING: quote(s, e->val.str ? e->val.str : ""); break;
    case ELEM_SET:
        s = "{";
        for (int i = 0; i < e->val.set.count; i++) {
            char* m = format_elem(e->val.set.elems[i]);
            s += ' ';
            s += m ? m : "";
            std::free(m);
        }
        s += " }";
        break;
    default: break;
    }
    return strdup(s.c_str());
}

// ---------------------------------------------------------------- contexts

namespace {
// Orders names without regard to case, so "Arch" and "ARCH" are the same key in the maps and in
// the set of active names.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// A resolver that looks names up in a context first, then in up to two
// further sources; names being evaluated are marked so that a statement
// that reads itself (directly or through others) is refused.
class ChainResolver : public ExprResolver {
public:
    // Lives on the stack of eval_in for one evaluation and borrows its pointers. Sharing the
    // caller's active set lets nested statements see which names are already being evaluated.
    ChainResolver(ExprContext::Impl* ctx, ExprResolver* a, ExprResolver* b, std::set<std::string, NoCase>* active)
        : ctx(ctx), a(a), b(b), active(active) {}
    ELEM* resolve(const char* name) override;
    ExprContext::Impl* ctx;
    ExprResolver* a;
    ExprResolver* b;
    std::set<std::string, NoCase>* active;
    // resolve() can only return null on failure, so a loop is recorded here for eval_in to read
    // afterwards.
    int status = EXPR_OK;
};
}  // namespace

// A name is in at most one of the two maps: store() removes a value and store_value() removes a
// statement of the same name. The ELEM pointers in values are owned by hand, whereas the
// statements free themselves.
struct ExprContext::Impl {
    std::map<std::string, std::unique_ptr<EXPR>, NoCase> stmts;
    std::map<std::string, ELEM*, NoCase> values;
    ELEM* eval_in(const char* name, ExprResolver* c2, ExprResolver* c3,
                  std::set<std::string, NoCase>& active, int* status);
};

ELEM* ExprContext::Impl::eval_in(const char* name, ExprResolver* c2, ExprResolver* c3,
                                 std::set<std::string, NoCase>& active, int* status)
{
    auto v = values.find(name);
    if (v != values.end()) {
        *status = EXPR_OK;
        // A copy is returned because the receiver frees what it gets; the stored value must
        // survive.
        return elem_copy(v->second);
    }
    auto s = stmts.find(name);
    if (s == stmts.end()) {
        *status = EXPR_UNDEFINED;
        return nullptr;
    }
    // With A = B + 1 and B = A, evaluating A marks A, then B, and then meets A again. That gives
    // EXPR_LOOP, which passes back through B to A instead of recursing without end.
    if (active.count(name)) {
        *status = EXPR_LOOP;
        return nullptr;
    }
    active.insert(name);
    ChainResolver chain(this, c2, c3, &active);
    int st = EXPR_OK;
    // Only the chain is passed as a source, since it asks c2 and c3 itself after the context.
    ELEM* out = evaluate_elem(s->second.get(), &st, &chain, nullptr, nullptr);
    // The mark is removed once the statement is done, so A = B * B may use B twice without being
    // taken for a loop.
    active.erase(name);
    // A loop found deeper down is reported as such, not as an unknown name.
    if (!out && chain.status == EXPR_LOOP) st = EXPR_LOOP;
    *status = st;
    // A loop on one side of "||" or "&&" does not matter when the other side decided the result;
    // the value is then returned with its own status.
    return out;
}

ELEM* ChainResolver::resolve(const char* name)
{
    int st = EXPR_UNDEFINED;
    ELEM* e = ctx->eval_in(name, a, b, *active, &st);
    if (e) return e;
    if (st == EXPR_LOOP) {
        status = EXPR_LOOP;
        return nullptr;
    }
    // The context defines this name but its statement failed, so the other sources are not asked;
    // they answer only for names the context does not have.
    if (st != EXPR_UNDEFINED) return nullptr;
    if (a && (e = a->resolve(name))) return e;
    if (b && (e = b->resolve(name))) return e;
    return nullptr;
}

ExprContext::ExprContext() : impl(new Impl) {}

ExprContext::~ExprContext()
{
    // The values are raw pointers and must be freed before impl goes; the statements are released
    // by their unique_ptr.
    for (auto& v : impl->values) free_elem(v.second);
    delete impl;
}

// Takes ownership of stmt, which the caller must not free or use as its own afterwards. An earlier
// statement or value of that name is released.
int ExprContext::store(EXPR* stmt)
{
    if (!stmt) return 0;
    auto v = impl->values.find(stmt->name);
    if (v != impl->values.end()) {
        free_elem(v->second);
        impl->values.erase(v);
    }
    impl->stmts[stmt->name].reset(stmt);
    return 1;
}

int ExprContext::store_value(const char* name, ELEM* value)
{
    if (!name || !value) {
        // The value is consumed even when the call fails, so the caller must not free it in either
        // case.
        free_elem(value);
        return 0;
    }
    impl->stmts.erase(name);
    auto v = impl->values.find(name);
    if (v != impl->values.end()) {
        free_elem(v->second);
        v->second = value;
    } else {
        impl->values[name] = value;
    }
    return 1;
}

// Lets a whole context serve as a source for another expression. The reason for a failure is
// dropped, so the asking side sees only null.
ELEM* ExprContext::resolve(const char* name)
{
    int st = 0;
    return eval_name(name, nullptr, nullptr, &st);
}

ELEM* ExprContext::eval_name(const char* name, ExprResolver* c2, ExprResolver* c3, int* status)
{
    // Each outside request starts with no active names; the set is then shared by the nested
    // evaluations below it.
    std::set<std::string, NoCase> active;
    int st = EXPR_UNDEFINED;
    ELEM* e = name ? impl->eval_in(name, c2, c3, active, &st) : nullptr;
    if (status) *status = st;
    return e;
}

ExprContext* create_context() { return new ExprContext; }

void free_context(ExprContext* ctx) { delete ctx; }

int store_stmt_c(EXPR* stmt, ExprContext* ctx)
{
    if (!ctx) {
        // The statement is freed here too, so ownership passes to this call whether or not there
        // is a context.
        free_expr(stmt);
        return 0;
    }
    return ctx->store(stmt);
}

ELEM* eval_c(const char* name, ExprContext* ctx, ExprResolver* c2, ExprResolver* c3, int* status)
{
    if (!ctx) {
        if (status) *status = EXPR_NULL;
        return nullptr;
    }
    return ctx->eval_name(name, c2, c3, status);
}

// ---------------------------------------------------------------- tokens

namespace {

// Postfix output has no parentheses to tell a sign from a subtraction, so unary "+" and "-" get
// token types of their own.
int token_of(Tok op, bool unary)
{
    switch (op) {
    case T_LT: return TOK_LT;
    case T_LE: return TOK_LE;
    case T_GT: return TOK_GT;
    case T_GE: return TOK_GE;
    case T_EQ: return TOK_EQ;
    case T_NE: return TOK_NE;
    case T_AND: return TOK_AND;
    case T_OR: return TOK_OR;
    case T_NOT: return TOK_NOT;
    case T_PLUS: return unary ? TOK_POS : TOK_PLUS;
    case T_MINUS: return unary ? TOK_NEG : TOK_MINUS;
    case T_MUL: return TOK_MUL;
    case T_DIV: return TOK_DIV;
    default: return TOK_MOD;
    }
}

void push_token(std::vector<KW_TOKEN>& out, int type, const std::string& text)
{
    KW_TOKEN t;
    t.type = type;
    // The text is copied because the tree it comes from is freed before the caller sees the
    // tokens.
    t.value = strdup(text.c_str());
    out.push_back(t);
}

// Operands come before their operator: "a + b * 2" gives a, b, 2, *, +. Evaluation order is thus
// fixed without brackets.
void postfix(const Node* n, std::vector<KW_TOKEN>& out)
{
    std::string text;
    switch (n->kind) {
    case N_VAR: push_token(out, TOK_NAME, n->name); break;
    case N_LIT: {
        format_val(text, n->lit);
        int type = TOK_STRING;
        // Uses the same int range test as elem_int, so 3000000000 is a TOK_INT64.
        if (n->lit.k == Val::INT) type = (n->lit.i >= INT_MIN && n->lit.i <= INT_MAX) ? TOK_INT : TOK_INT64;
        else if (n->lit.k == Val::FLT) type = TOK_FLOAT;
        else if (n->lit.k == Val::BOOL) type = TOK_BOOL;
        push_token(out, type, text);
        break;
    }
    // A set becomes a single token carrying its whole text, including any variables inside it.
    case N_SET: format_node(text, n); push_token(out, TOK_SET, text); break;
    case N_UNARY:
        postfix(n->l.get(), out);
        push_token(out, token_of(n->op, true), op_text(n->op));
        break;
    case N_BINARY:
        postfix(n->l.get(), out);
        postfix(n->r.get(), out);
        push_token(out, token_of(n->op, false), op_text(n->op));
        break;
    }
}

}  // namespace

int scan(const char* text, KW_TOKEN** tokens)
{
    if (tokens) *tokens = nullptr;
    if (!tokens) return -1;
    EXPR* e = scan_statement(text, nullptr);
    // The text is tried as a statement first and then as a bare expression, so both "x = a < 3"
    // and "a < 3" give a, 3, < and the end token, with a result of 4. The statement name is not
    // among the tokens.
    if (!e) e = scan_expr_text("", text, nullptr);
    if (!e) return -1;
    std::vector<KW_TOKEN> out;
    postfix(e->root.get(), out);
    push_token(out, TOK_END, "");
    free_expr(e);
    KW_TOKEN* arr = static_cast<KW_TOKEN*>(std::calloc(out.size(), sizeof(KW_TOKEN)));
    // Copying the structs hands their strings over to the array, which the caller releases with
    // free_tokens.
    for (size_t i = 0; i < out.size(); i++) arr[i] = out[i];
    *tokens = arr;
    return static_cast<int>(out.size());
}

// count must be the number scan() returned, end token included, or strings are missed or read past
// the array.
void free_tokens(KW_TOKEN* tokens, int count)
{
    if (!tokens) return;
    for (int i = 0; i < count; i++) std::free(tokens[i].value);
    std::free(tokens);
}

// The pointer still belongs to the token and is valid only until free_tokens.
const char* parse_display_elem(const KW_TOKEN* token) { return token && token->value ? token->value : ""; }

struct PARSE_STACK {
    std::vector<std::pair<std::string, int>> items;
};

PARSE_STACK* parse_NewStack() { return new PARSE_STACK; }

void parse_Push(PARSE_STACK* stack, const char* text, int code)
{
    if (stack) stack->items.emplace_back(text ? text : "", code);
}

// Returns 0 and leaves both outputs alone when the stack is null or empty. The text is a copy that
// the caller must free, made before the entry is removed; with a null argument that part is
// discarded.
int parse_Pop(PARSE_STACK* stack, char** text, int* code)
{
    if (!stack || stack->items.empty()) return 0;
    if (text) *text = strdup(stack->items.back().first.c_str());
    if (code) *code = stack->items.back().second;
    stack->items.pop_back();
    return 1;
}

void parse_FreeStack(PARSE_STACK* stack) { delete stack; }
