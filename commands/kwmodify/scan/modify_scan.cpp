#include "scan/modify_scan.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/containers/kw_string.h"
#include "kwapi/config/config_services.h"
#include "kwapi/expr/kw_expr.h"

namespace {

int all_digits(const char* s)
{
    if (s == nullptr || *s == '\0')
        return 0;
    for (const char* p = s; *p; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return 0;
    return 1;
}

// A count of digits within 32 bits.
int digits32(const char* s, int* v)
{
    if (!all_digits(s))
        return 0;
    errno = 0;
    long long x = strtoll(s, nullptr, 10);
    if (errno == ERANGE || x > INT_MAX)
        return 0;
    *v = static_cast<int>(x);
    return 1;
}

int digits64(const char* s, long long* v)
{
    if (!all_digits(s))
        return 0;
    errno = 0;
    long long x = strtoll(s, nullptr, 10);
    if (errno == ERANGE)
        return 0;
    *v = x;
    return 1;
}

// A signed integer: leading white space and one sign when allowed.
int signed32(const char* s, int allowPlusAndSpace, int* v)
{
    const char* p = s;
    if (allowPlusAndSpace)
        while (std::isspace(static_cast<unsigned char>(*p)))
            p++;
    const char* digits = p;
    if (*digits == '-' || (allowPlusAndSpace && *digits == '+'))
        digits++;
    if (!all_digits(digits))
        return 0;
    int failed = 0;
    int x = atoi32x(p, &failed);
    if (failed)
        return 0;
    *v = x;
    return 1;
}

struct Choice {
    const char* word;
    int value;
};

int choose(const char* s, const Choice* choices, int n, int* v)
{
    for (int i = 0; i < n; i++)
        if (strcasecmp(s, choices[i].word) == 0) {
            *v = choices[i].value;
            return 1;
        }
    return 0;
}

enum ValueKind { V_DIGITS, V_DIGITS64, V_TEXT, V_YESNO, V_SIGNED, V_SHAPE, V_CONNECTION, V_PARTITION_TYPE, V_TRUEFALSE,
                 V_REQUIREMENTS };

struct Keyword {
    const char* name;
    int exact;        // compared with case
    int type;
    ValueKind kind;
};

const Keyword kKeywords[] = {
    {"consumableCpus", 0, CONSUMABLE_CPUS, V_DIGITS},
    {"consumableMemory", 0, CONSUMABLE_MEMORY, V_DIGITS64},
    {"wclimit_add", 0, WCLIMIT_ADD_MIN, V_DIGITS},
    {"class", 0, JOB_CLASS, V_TEXT},
    {"account_no", 0, ACCOUNT_NO, V_TEXT},
    {"preemptable", 0, PREEMPTABLE, V_YESNO},
    {"sysprio", 0, SYSPRIO, V_SIGNED},
    {"qx_size", 0, QX_SIZE, V_DIGITS},
    {"qx_shape", 0, QX_SHAPE, V_SHAPE},
    {"qx_connection", 0, QX_CONNECTION, V_CONNECTION},
    {"qx_partition_type", 0, QX_PARTITION_TYPE, V_PARTITION_TYPE},
    {"qx_user_list", 0, QX_USER_LIST, V_TEXT},
    {"qx_partition", 0, QX_PARTITION, V_TEXT},
    {"qx_rotate", 0, QX_ROTATE, V_TRUEFALSE},
    {"qx_requirements", 0, QX_REQUIREMENTS, V_REQUIREMENTS},
    {"resources", 1, RESOURCES, V_TEXT},
    {"dstg_resources", 0, DSTG_RESOURCES, V_TEXT},
    {"node_resources", 1, NODE_RESOURCES, V_TEXT},
    {"cluster_option", 1, CLUSTER_OPTION, V_TEXT},
};

// Reads the value of a keyword into the scan; 0 when the keyword does not
// accept it.
int take_value(const Keyword& k, const char* v, ModifyScan& out)
{
    static const Choice yesno[] = {{"yes", 1}, {"no", 0}};
    static const Choice truefalse[] = {{"true", 1}, {"false", 0}};
    static const Choice connection[] = {{"torus", 1}, {"mesh", 0}, {"prefer_torus", 3}};
    static const Choice partitionType[] = {
        {"HPC", 0}, {"HTC_SMP", 1}, {"HTC_DUAL", 2}, {"HTC_VN", 3}, {"HTC_LINUX_SMP", 4}};
    out.type = k.type;
    switch (k.kind) {
    case V_DIGITS: return digits32(v, &out.intValue);
    case V_DIGITS64: return digits64(v, &out.longValue);
    case V_SIGNED: return signed32(v, 1, &out.intValue);
    case V_YESNO: return choose(v, yesno, 2, &out.intValue);
    case V_TRUEFALSE: return choose(v, truefalse, 2, &out.intValue);
    case V_CONNECTION: return choose(v, connection, 3, &out.intValue);
    case V_PARTITION_TYPE: return choose(v, partitionType, 5, &out.intValue);
    case V_SHAPE: {
        int dims[3] = {0, 0, 0};
        if (parseDimension(v, dims) != 3)
            return 0;
        out.text = v;
        return 1;
    }
    case V_REQUIREMENTS:
        if (!modify_requirements_ok(v))
            return 0;
        out.text = v;
        return 1;
    case V_TEXT:
    default: out.text = v; return 1;
    }
}

const Keyword* find_keyword(const std::string& name)
{
    for (const Keyword& k : kKeywords)
        if (k.exact ? name == k.name : strcasecmp(name.c_str(), k.name) == 0)
            return &k;
    return nullptr;
}

// Splits "keyword=value": blanks around the keyword and before the value
// are dropped; 0 without an "=" or a keyword.
int split_assignment(const char* word, std::string& key, std::string& value)
{
    const char* eq = std::strchr(word, '=');
    if (eq == nullptr)
        return 0;
    const char* b = word;
    while (b < eq && std::isspace(static_cast<unsigned char>(*b)))
        b++;
    const char* e = eq;
    while (e > b && std::isspace(static_cast<unsigned char>(e[-1])))
        e--;
    if (e == b)
        return 0;
    key.assign(b, e);
    const char* v = eq + 1;
    while (std::isspace(static_cast<unsigned char>(*v)))
        v++;
    value = v;
    return 1;
}

ModifyScanResult invalid(ModifyScan& out, const std::string& word, const char* name)
{
    out.word = word;
    out.name = name;
    return MODIFY_SCAN_INVALID;
}

}  // namespace

KW_modify_entry ModifyScan::entry()
{
    KW_modify_entry e{type, nullptr};
    if (kw_modify_value_is_text(type))
        e.data = const_cast<char*>(text.c_str());
    else if (type == CONSUMABLE_MEMORY)
        e.data = &longValue;
    else
        e.data = &intValue;
    return e;
}

int modify_requirements_ok(const char* text)
{
    if (text == nullptr)
        return 0;
    int mentions = 0;
    for (const char* p = text; *p && !mentions; p++)
        mentions = strncasecmp(p, "Memory", 6) == 0;
    if (!mentions)
        return 0;
    // The text is parsed alone, as one expression: it cannot add
    // statements of its own whatever its length.
    ExprContext* ctx = create_context();
    EXPR* memory = scan("Memory = 0");
    EXPR* req = scan_expr_text("DUMMY", text, nullptr);
    int ok = 0;
    if (ctx != nullptr && memory != nullptr && req != nullptr) {
        store_stmt_c(memory, ctx);
        memory = nullptr;
        store_stmt_c(req, ctx);
        req = nullptr;
        int status = 0;
        ELEM* v = eval_c("DUMMY", ctx, nullptr, nullptr, &status);
        ok = v != nullptr && v->type == ELEM_BOOL;
        if (v != nullptr)
            free_elem(v);
    }
    if (memory != nullptr)
        free_expr(memory);
    if (req != nullptr)
        free_expr(req);
    if (ctx != nullptr)
        free_context(ctx);
    return ok;
}

ModifyScanResult modify_scan(int argc, char** argv, ModifyScan& out)
{
    // "-?" anywhere, before anything else is looked at.
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "-?", 2) == 0)
            return MODIFY_SCAN_HELP;
    optind = 0;   // a fresh scan (the scan may run more than once in a process)
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "qv?Hc:m:W:C:a:s:X:p:k:")) != -1) {
        if (c != 0 && std::strchr("cmWCaspk", c) != nullptr) {
            if (++out.changes > 1) {
                out.option = static_cast<char>(c);
                return MODIFY_SCAN_INCOMPATIBLE;
            }
        }
        const char* arg = optarg;
        switch (c) {
        case 'q': out.quiet = 1; break;
        case 'v': return MODIFY_SCAN_VERSION;
        case 'H': return MODIFY_SCAN_EXTENDED_HELP;
        case 'c':
            out.type = CONSUMABLE_CPUS;
            if (!digits32(arg, &out.intValue))
                return invalid(out, arg, "ConsumableCpus");
            break;
        case 'm':
            out.type = CONSUMABLE_MEMORY;
            if (!digits64(arg, &out.longValue))
                return invalid(out, arg, "ConsumableMemory");
            break;
        case 'W':
            // Checked as the wclimit_add keyword is: a mistyped word must
            // not become some other extension.
            out.type = WCLIMIT_ADD_MIN;
            if (!digits32(arg, &out.intValue))
                return invalid(out, arg, "wclimit_add");
            break;
        case 'C':
            out.type = JOB_CLASS;
            out.text = arg;
            break;
        case 'a':
            out.type = ACCOUNT_NO;
            out.text = arg;
            break;
        case 's':
            out.type = SYSPRIO;
            if (!signed32(arg, 0, &out.intValue))
                return invalid(out, arg, "q_sysprio");
            break;
        case 'p':
            out.type = PREEMPTABLE;
            if (strcasecmp(arg, "nopreempt") == 0)
                out.intValue = 0;
            else if (strcasecmp(arg, "preempt") == 0)
                out.intValue = 1;
            else
                return invalid(out, arg, "Preemptable");
            break;
        case 'k': {
            std::string key, value;
            out.word = arg;
            if (!split_assignment(arg, key, value))
                return MODIFY_SCAN_NOT_ASSIGNMENT;
            const Keyword* k = find_keyword(key);
            if (k == nullptr)
                return MODIFY_SCAN_UNKNOWN_KEYWORD;
            if (!take_value(*k, value.c_str(), out))
                return invalid(out, value, key.c_str());
            break;
        }
        case 'X':
            out.word = arg;
            if (std::strcmp(arg, "any") == 0)
                return MODIFY_SCAN_RESERVED;
            // Repeated, the names add up, each once.
            if (std::find(out.clusters.begin(), out.clusters.end(), arg) == out.clusters.end())
                out.clusters.push_back(arg);
            break;
        default: return MODIFY_SCAN_USAGE;
        }
    }
    if (argc - optind != 1 || out.changes != 1)
        return MODIFY_SCAN_USAGE;
    out.step = argv[optind];
    return MODIFY_SCAN_OK;
}
