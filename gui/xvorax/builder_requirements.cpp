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

namespace {

enum { BUFFER_SIZE = 1024 };

// The collecting buffers of Arch, OpSys, Machine, Feature and Adapter.
std::string buffers[5];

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
    if (buffer.size() >= BUFFER_SIZE) buffer.resize(BUFFER_SIZE - 1);
}

char* BuilderStep::*field_of(int code, int kind)
{
    const bool req = kind == REQ_KIND_REQUIREMENTS;
    switch (code) {
    case KWC_ARCH: return req ? &BuilderStep::req_arch : &BuilderStep::prf_arch;
    case KWC_OPSYS: return req ? &BuilderStep::req_opsys : &BuilderStep::prf_opsys;
    case KWC_MACHINE: return req ? &BuilderStep::req_machine : &BuilderStep::prf_machine;
    case KWC_FEATURE: return req ? &BuilderStep::req_feature : &BuilderStep::prf_feature;
    case KWC_MEMORY: return req ? &BuilderStep::req_memory : &BuilderStep::prf_memory;
    case KWC_DISK: return req ? &BuilderStep::req_disk : &BuilderStep::prf_disk;
    case KWC_POOL: return req ? &BuilderStep::req_pool : &BuilderStep::prf_pool;
    case KWC_LARGEPAGEMEMORY: return req ? &BuilderStep::req_large_page_memory : &BuilderStep::prf_large_page_memory;
    case KWC_TOTALMEMORY: return req ? &BuilderStep::req_total_memory : &BuilderStep::prf_total_memory;
    case KWC_CONNECTIVITY: return req ? &BuilderStep::req_connectivity : &BuilderStep::prf_connectivity;
    case KWC_KW_VERSION: return req ? &BuilderStep::req_kw_version : &BuilderStep::prf_kw_version;
    case KWC_ADAPTER: return req ? &BuilderStep::req_adapter : nullptr;
    default: return nullptr;
    }
}

void store(char* BuilderStep::*field, const char* text)
{
    if (BuilderProcs && field) set_string(&(BuilderProcs->*field), text, "requirements");
}

void apply_term(int left, const char* right, int rightCode, int kind, int first)
{
    if (kind == REQ_KIND_QX) {
        if (left == KWC_MEMORY) store(&BuilderStep::qx_req_memory, right);
        return;
    }
    const int b = buffer_of(left);
    if (b >= 0) {
        if (kind == REQ_KIND_PREFERENCES && left == KWC_ADAPTER) return;
        if (rightCode == -TOK_SET) {
            std::string copy = right;
            append(buffers[b], build_strip_set(&copy[0]));
        } else {
            append(buffers[b], std::string(right) + (left == KWC_ADAPTER ? "" : " "));
        }
        store(field_of(left, kind), buffers[b].c_str());
        return;
    }
    if (left == KWC_KW_VERSION && first && rightCode == -TOK_FLOAT) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 239,
                       "2539-160 The value for KW_Version is not valid because it must be quoted in the input "
                       "file.  It is ignored.\n");
        return;
    }
    store(field_of(left, kind), right);
}

}  // namespace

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
    if (!stack) {
        empty_buffers();
        return nullptr;
    }
    char *right = nullptr, *left = nullptr;
    int rightCode = 0, leftCode = 0;
    if (!parse_Pop(stack, &right, &rightCode)) return nullptr;
    if (!parse_Pop(stack, &left, &leftCode)) {
        std::free(right);
        return nullptr;
    }
    apply_term(leftCode, right, rightCode, kind, first);
    std::string combined = std::string("(") + left + " " + op + " " + right + ")";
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
            const JcfKeyword* k = jcf_find_keyword(lower.c_str());
            parse_Push(stack, text, k ? k->code : -1);
            break;
        }
        case TOK_FLOAT: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", std::atof(text ? text : "0"));
            parse_Push(stack, buf, -TOK_FLOAT);
            break;
        }
        case TOK_STRING: {
            std::string s = text ? text : "";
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
        default: std::free(build_CreateSubExpr(text ? text : "", stack, kind, first)); break;
        }
    }
    parse_FreeStack(stack);
}

int requirement_terms_check(const KW_TOKEN* tokens, int count, int* adapters)
{
    static const char* const kNames[] = {"adapter", "arch",    "connectivity", "disk",  "feature",
                                         "largepagememory",    "kw_version",   "machine", "memory",
                                         "opsys",   "pool",    "totalmemory"};
    static const bool kGreater[] = {false, false, true, true, false, true, false, false, true, false, false, true};
    bool seen[12] = {};
    *adapters = 0;
    for (int i = 0; i < count; i++) {
        const KW_TOKEN& t = tokens[i];
        if (t.type == TOK_AND || t.type == TOK_END) continue;
        if (t.type != TOK_NAME) return 4;
        std::string lower = parse_display_elem(&t) ? parse_display_elem(&t) : "";
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        int n = -1;
        for (int k = 0; k < 12; k++)
            if (lower == kNames[k]) n = k;
        if (n < 0) return 16;
        if (n == 0) ++*adapters;
        if (seen[n] || i + 2 >= count || tokens[i + 2].type != (kGreater[n] ? TOK_GE : TOK_EQ)) return 4;
        seen[n] = true;
        i += 2;
    }
    return 0;
}
