// The decomposition of requirement expressions.
#include "builder_requirements.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "builder_setters.h"
#include "builder_step.h"
#include "config_facts.h"
#include "console_startup.h"
#include "debug_print.h"
#include "foundation/log/kw_catalog.h"
#include "kwapi/jcf/jcf_reader.h"
#include "mcm_dialog.h"
#include "network_dialog.h"
#include "requirements_dialog.h"

namespace {

// Takes a requirement expression apart from tokens in postfix order and hands its terms to the
// builder's setters. build_parse_requirements pushes operands on a stack, names with their keyword
// code and values with their negated token type. For an operator, build_CreateSubExpr pops two
// operands, lets apply_term store the term and pushes the combined text back. Values of the same
// attribute collect in shared buffers, which are emptied at the start of each expression.
enum { BUFFER_SIZE = 1024 };

// The collecting buffers of Arch, OpSys, Machine, Feature and Adapter.
std::string buffers[5];
// The Adapter term's text of the last requirement taken apart (kept past
// the buffers' emptying by a later line).
std::string adapter_text;

int buffer_of(int code)
{
    switch (code) {
    case KWC_ARCH: return 0;
    case KWC_OPSYS: return 1;
    case KWC_MACHINE: return 2;
    case KWC_FEATURE: return 3;
    case KWC_ADAPTER: return 4;
    default: return -1;
    }
}

void empty_buffers()
{
    for (std::string& b : buffers) b.clear();
}

void append(std::string& buffer, const std::string& text)
{
    buffer += text;
    // Keeps at most 1023 characters; the rest is cut off without a message.
    if (buffer.size() >= BUFFER_SIZE) buffer.resize(BUFFER_SIZE - 1);
}

// The setter of an attribute's term: requirements or preferences.
TextSetter setter_of(int code, int kind)
{
    const bool req = kind == REQ_KIND_REQUIREMENTS;
    switch (code) {
    case KWC_ARCH: return req ? cmdSetReqArchitecture : cmdSetPrfArchitecture;
    case KWC_OPSYS: return req ? cmdSetReqOpSys : cmdSetPrfOpSys;
    case KWC_MACHINE: return req ? cmdSetReqMachine : cmdSetPrfMachine;
    case KWC_FEATURE: return req ? cmdSetReqFeature : cmdSetPrfFeature;
    case KWC_MEMORY: return req ? cmdSetReqMemory : cmdSetPrfMemory;
    case KWC_DISK: return req ? cmdSetReqDisk : cmdSetPrfDisk;
    case KWC_POOL: return req ? cmdSetReqPool : cmdSetPrfPool;
    case KWC_LARGEPAGEMEMORY: return req ? cmdSetReqLargeMemory : cmdSetPrfLargeMemory;
    case KWC_TOTALMEMORY: return req ? cmdSetReqTotalMemory : cmdSetPrfTotalMemory;
    case KWC_CONNECTIVITY: return req ? cmdSetReqConnectivity : cmdSetPrfConnectivity;
    case KWC_KW_VERSION: return req ? cmdSetReqKW_Version : cmdSetPrfKW_Version;
    default: return nullptr;
    }
}

// The term stored through its setter; while the first step is read the
// dialog shows it too.
void store(TextSetter setter, const char* text, int first)
{
    // A code without a setter arrives here as null, so such a term is dropped.
    if (!BuilderProcs || !setter) return;
    setter(text);
    if (first) requirements_show();
}

void apply_term(int left, const char* right, int rightCode, int kind, int first)
{
    // For this kind only a memory term has an effect.
    if (kind == REQ_KIND_QX) {
        if (left == KWC_MEMORY && BuilderProcs) cmdSetQXReqMemory(right);
        return;
    }
    const int b = buffer_of(left);
    if (b >= 0) {
        if (kind == REQ_KIND_PREFERENCES && left == KWC_ADAPTER) return;
        if (rightCode == -TOK_SET) {
            // build_strip_set edits in place and returns a pointer into the same storage, so it
            // works on a copy that outlives the append.
            std::string copy = right;
            append(buffers[b], build_strip_set(&copy[0]));
        } else {
            // The blank separates this value from the next. For Arch values A and then B the
            // setter receives "A " first and "A B " the second time, the whole collection each
            // time.
            append(buffers[b], std::string(right) + (left == KWC_ADAPTER ? "" : " "));
        }
        if (left == KWC_ADAPTER) {
            adapter_text = buffers[b];
            // Adapter has no entry in setter_of; its text is turned into network settings instead.
            build_adapter_to_network(adapter_text.c_str());
        }
        else store(setter_of(left, kind), buffers[b].c_str(), first);
        return;
    }
    // The token type is the only trace of the quotes by now, since build_parse_requirements strips
    // them from a TOK_STRING.
    if (left == KWC_KW_VERSION && first && rightCode == -TOK_FLOAT) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 239,
                       "2539-160 The value for KW_Version is not valid because it must be quoted in the input "
                       "file.  It is ignored.\n");
        return;
    }
    store(setter_of(left, kind), right, first);
}

}  // namespace

// Works within the caller's text: {"A" "B"} becomes "A B ", with one trailing blank that separates
// the next value appended. The result may start past the beginning of text, so it must not be
// freed by itself.
char* build_strip_set(char* text)
{
    for (char* p = text; *p; p++)
        if (*p == '{' || *p == '}' || *p == '"') *p = ' ';
    char* start = text;
    while (*start == ' ') start++;
    char* out = start;
    for (char* p = start; *p; p++) {
        if (*p == ' ' && out > start && out[-1] == ' ') continue;
        *out++ = *p;
    }
    *out = '\0';
    return start;
}

char* build_CreateSubExpr(const char* op, PARSE_STACK* stack, int kind, int first)
{
    // A null stack is a request to empty the buffers only.
    if (!stack) {
        empty_buffers();
        return nullptr;
    }
    char *right = nullptr, *left = nullptr;
    int rightCode = 0, leftCode = 0;
    // The right operand was pushed last, so it comes off first. With fewer than two operands
    // nothing is stored or pushed back.
    if (!parse_Pop(stack, &right, &rightCode)) return nullptr;
    if (!parse_Pop(stack, &left, &leftCode)) {
        std::free(right);
        return nullptr;
    }
    apply_term(leftCode, right, rightCode, kind, first);
    std::string combined = std::string("(") + left + " " + op + " " + right + ")";
    // The combined text takes the right operand's code. For (Arch == "A") that is the string's
    // code, not KWC_ARCH, so an outer && does not store the term again.
    parse_Push(stack, combined.c_str(), rightCode);
    std::free(left);
    std::free(right);
    return xl_strdup(combined.c_str());
}

void build_parse_requirements(KW_TOKEN* tokens, int count, int kind, int first)
{
    empty_buffers();
    PARSE_STACK* stack = parse_NewStack();
    for (int i = 0; i < count; i++) {
        const KW_TOKEN& t = tokens[i];
        const char* text = parse_display_elem(&t);
        switch (t.type) {
        case TOK_NAME: {
            std::string lower = text ? text : "";
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The lower-cased copy serves only the lookup; the name is pushed as written, with -1
            // if it is no keyword.
            const JcfKeyword* k = jcf_find_keyword(lower.c_str());
            parse_Push(stack, text, k ? k->code : -1);
            break;
        }
        case TOK_FLOAT: {
            char buf[64];
            // Rewrites the number in its short form, so 3.50 becomes 3.5.
            std::snprintf(buf, sizeof buf, "%g", std::atof(text ? text : "0"));
            parse_Push(stack, buf, -TOK_FLOAT);
            break;
        }
        case TOK_STRING: {
            std::string s = text ? text : "";
            // Takes what lies between the first and last quote. With no quote, or just one, the
            // whole text is pushed.
            const size_t a = s.find('"'), b = s.rfind('"');
            parse_Push(stack, a != std::string::npos && b > a ? s.substr(a + 1, b - a - 1).c_str() : s.c_str(),
                       -TOK_STRING);
            break;
        }
        case TOK_SET:
        case TOK_INT:
        case TOK_BOOL:
        case TOK_INT64: parse_Push(stack, text, -t.type); break;
        case TOK_END: break;
        // Any other token type is treated as an operator. The result is already on the stack, so
        // the returned copy is just freed.
        default: std::free(build_CreateSubExpr(text ? text : "", stack, kind, first)); break;
        }
    }
    parse_FreeStack(stack);
}

// The pointer is good only until the next Adapter term changes the string.
const char* collected_adapter() { return adapter_text.c_str(); }
