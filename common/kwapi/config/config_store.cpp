// Reading, checking and serving the configuration.
#include "kwapi/config/config_store.h"

#include "foundation/objects/context.h"
#include "kwapi/expr/kw_expr.h"
#include "foundation/log/kw_debug.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------- helpers

int config_parse_int64(const std::string& text, long long& out)
{
    if (text.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end == text.c_str() || *end != '\0') return 0;
    out = v;
    return 1;
}

int config_parse_bool(const std::string& text, int& out)
{
    const char* t = text.c_str();
    if (!strcasecmp(t, "true") || !strcasecmp(t, "yes") || !strcasecmp(t, "on") || !strcmp(t, "1")) {
        out = 1;
        return 1;
    }
    if (!strcasecmp(t, "false") || !strcasecmp(t, "no") || !strcasecmp(t, "off") || !strcmp(t, "0")) {
        out = 0;
        return 1;
    }
    return 0;
}

std::vector<std::string> config_split_list(const std::string& text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

static int parse_double(const std::string& text, double& out)
{
    if (text.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (errno == ERANGE || end == text.c_str() || *end != '\0') return 0;
    out = v;
    return 1;
}

// Lower-case keyword; the class name inside "[...]" keeps its case.
static std::string norm_key(const std::string& k)
{
    size_t b = k.find('[');
    if (b == std::string::npos) return config_lower(k);
    return config_lower(k.substr(0, b)) + k.substr(b);
}

// ---------------------------------------------------------------- stanzas

ConfigStanza::ConfigStanza(const std::string& name, int kind) : stanzaName(name), stanzaKind(kind)
{
    ConfigContext::name = string(name.c_str());
}

ConfigStanza::~ConfigStanza()
{
    for (ConfigStanza* s : subs) s->rel_ref("ConfigStanza::~ConfigStanza()");
}

const char* ConfigStanza::value(const char* key) const
{
    if (!key) return nullptr;
    auto it = values.find(config_lower(key));
    return it == values.end() ? nullptr : it->second.value.c_str();
}

int ConfigStanza::is_explicit(const char* key) const
{
    if (!key) return 0;
    auto it = values.find(config_lower(key));
    return it != values.end() && it->second.own;
}

int ConfigStanza::int_value(const char* key, int dflt) const
{
    long long v = int64_value(key, dflt);
    if (v > INT_MAX || v < INT_MIN) return dflt;
    return static_cast<int>(v);
}

long long ConfigStanza::int64_value(const char* key, long long dflt) const
{
    const char* v = value(key);
    long long out;
    if (v && config_parse_int64(v, out)) return out;
    return dflt;
}

std::vector<std::string> ConfigStanza::list_value(const char* key) const
{
    const char* v = value(key);
    return v ? config_split_list(v) : std::vector<std::string>();
}

std::vector<std::pair<std::string, std::string>> ConfigStanza::own_values() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& kv : values)
        if (kv.second.own) out.emplace_back(kv.first, kv.second.value);
    return out;
}

ConfigStanza* ConfigStanza::find_substanza(const char* name, int kind)
{
    if (!name) return nullptr;
    for (ConfigStanza* s : subs) {
        if (s->stanzaKind == kind && s->stanzaName == name) {
            s->get_ref("ConfigStanza::find_substanza");
            return s;
        }
    }
    return nullptr;
}

ConfigStanza* ConfigStanza::get_substanza(const char* name, int kind)
{
    ConfigStanza* s = find_substanza(name, kind);
    return s ? s : find_substanza("default", kind);
}

int ConfigStanza::get_ref(const char*)
{
    std::lock_guard<std::mutex> g(refLock);
    return ++refCount;
}

int ConfigStanza::rel_ref(const char*)
{
    int n;
    {
        std::lock_guard<std::mutex> g(refLock);
        n = --refCount;
    }
    if (n < 0) std::abort();   // more references given back than taken
    if (n == 0) delete this;
    return n;
}

int ConfigStanza::display_ref() const
{
    std::lock_guard<std::mutex> g(refLock);
    return refCount;
}

int ConfigStanza::isCurrent() const
{
    return configCount == (owner ? owner : &ConfigStore::instance())->generation();
}

void ConfigStanza::set(const std::string& key, const Value& v) { values[config_lower(key)] = v; }

void ConfigStanza::inherit(const ConfigStanza& from)
{
    for (const auto& kv : from.values) {
        if (values.count(kv.first)) continue;
        Value v = kv.second;
        v.own = 0;
        values[kv.first] = v;
    }
}

void ConfigStanza::add_sub(ConfigStanza* s)
{
    s->get_ref("ConfigStanza::add_sub");
    subs.push_back(s);
}

// ---------------------------------------------------------------- snapshot

namespace {

struct FileStamp {
    std::string path;
    int exists = 0;
    long long mtime_ns = 0;
    long long size = 0;
    long long ino = 0;
};

FileStamp stamp_of(const std::string& path)
{
    FileStamp f;
    f.path = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        f.exists = 1;
        f.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        f.size = st.st_size;
        f.ino = static_cast<long long>(st.st_ino);
    }
    return f;
}

bool same_stamp(const FileStamp& a, const FileStamp& b)
{
    return a.exists == b.exists && a.mtime_ns == b.mtime_ns && a.size == b.size && a.ino == b.ino;
}

struct Setting {
    std::string keyword;    // as written
    std::string value;      // expanded
    std::string file;
    int line = 0;
};

}  // namespace

struct ConfigStore::Snapshot {
    std::map<std::string, Setting> values;          // normalised keys
    std::map<std::string, std::string> checked;     // known settings after checks
    std::map<int, std::map<std::string, ConfigStanza*>> trees;   // one reference each
    std::map<std::string, StartClassRule> startRules;
    std::map<std::string, PreemptClassRule> preemptRules;
    std::vector<FileStamp> files;
    int generation = 0;
    std::mutex addLock;     // add_stanza

    ~Snapshot()
    {
        for (auto& t : trees)
            for (auto& s : t.second) s.second->rel_ref("ConfigStore::Snapshot::~Snapshot()");
    }
};

// ---------------------------------------------------------------- macros

namespace {

struct Def {
    ConfigLine line;
    std::string key;    // normalised
    int prev = -1;      // the earlier definition of the same key
    int state = 0;      // 0 not expanded, 1 expanding, 2 done, 3 failed
    int loop = 0;       // failed in a loop of macros
    std::string value;
};

class Expander {
public:
    Expander(std::vector<Def>& defs, std::vector<ConfigDiag>& diags, const std::string& host)
        : defs(defs), diags(diags), host(host)
    {
        for (size_t i = 0; i < defs.size(); i++) {
            auto it = last.find(defs[i].key);
            defs[i].prev = it == last.end() ? -1 : it->second;
            last[defs[i].key] = static_cast<int>(i);
        }
    }

    // Expands every definition; answers the number of errors.
    int run()
    {
        int errors = 0;
        for (size_t i = 0; i < defs.size(); i++)
            if (!expand(static_cast<int>(i))) errors++;
        return errors;
    }

    // The last good definition of each key.
    std::map<std::string, Setting> result() const
    {
        std::map<std::string, Setting> out;
        for (const Def& d : defs) {
            if (d.state != 2) continue;
            Setting s;
            s.keyword = d.line.keyword;
            s.value = d.value;
            s.file = d.line.file;
            s.line = d.line.line;
            out[d.key] = s;
        }
        return out;
    }

    // Expands a text against the final values (administration file values).
    // Answers 0 after reporting a problem.
    static int expand_text(const std::string& text, const std::map<std::string, Setting>& vals,
                           const std::string& host, std::string& out, std::vector<ConfigDiag>& diags,
                           const ConfigLine& where)
    {
        out.clear();
        for (size_t i = 0; i < text.size(); i++) {
            if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
                size_t e = text.find(')', i + 2);
                if (e == std::string::npos) {
                    CFG_REPORT(diags, 1, CFGMSG_OPEN_MACRO, where.file.c_str(), where.line, where.keyword.c_str(),
                               where.file.c_str(), where.line, where.keyword.c_str());
                    return 0;
                }
                std::string name = text.substr(i + 2, e - i - 2);
                auto it = vals.find(norm_key(name));
                std::string v;
                if (it != vals.end()) v = it->second.value;
                else if (!builtin(name, host, v)) {
                    CFG_REPORT(diags, 1, CFGMSG_UNDEF_MACRO, where.file.c_str(), where.line,
                               where.keyword.c_str(), where.file.c_str(), where.line, where.keyword.c_str(),
                               name.c_str());
                    return 0;
                }
                out += v;
                i = e;
            } else {
                out += text[i];
            }
        }
        return 1;
    }

    static bool builtin(const std::string& name, const std::string& host, std::string& v)
    {
        std::string n = config_lower(name);
        if (n == "hostname") { v = host; return true; }
        if (n == "host") { v = host.substr(0, host.find('.')); return true; }
        if (n == "domain") {
            size_t d = host.find('.');
            v = d == std::string::npos ? "" : host.substr(d + 1);
            return true;
        }
        return false;
    }

private:
    bool expand(int i)
    {
        Def& d = defs[i];
        if (d.state == 2) return true;
        if (d.state == 3) return false;
        if (d.state == 1) return false;   // the caller reports the loop
        d.state = 1;
        std::string out;
        const std::string& t = d.line.value;
        bool ok = true;
        for (size_t p = 0; p < t.size() && ok; p++) {
            if (t[p] == '$' && p + 1 < t.size() && t[p + 1] == '(') {
                size_t e = t.find(')', p + 2);
                if (e == std::string::npos) {
                    CFG_REPORT(diags, 1, CFGMSG_OPEN_MACRO, d.line.file.c_str(), d.line.line, d.line.keyword.c_str(),
                               d.line.file.c_str(), d.line.line, d.line.keyword.c_str());
                    ok = false;
                    break;
                }
                std::string name = t.substr(p + 2, e - p - 2);
                std::string key = norm_key(name);
                // Inside its own value a keyword names its earlier definition.
                int ref = key == d.key ? d.prev : lookup(key);
                std::string v;
                if (ref >= 0) {
                    if (defs[ref].state == 1) {
                        d.loop = 1;
                        CFG_REPORT(diags, 1, CFGMSG_MACRO_LOOP, d.line.file.c_str(), d.line.line,
                                   d.line.keyword.c_str(), d.line.file.c_str(), d.line.line, d.line.keyword.c_str(),
                                   name.c_str());
                        ok = false;
                        break;
                    }
                    if (!expand(ref)) {
                        // The referred keyword has no value: a loop through
                        // it, or its own error (already reported).
                        int msg = defs[ref].loop ? CFGMSG_MACRO_LOOP : CFGMSG_UNDEF_MACRO;
                        if (defs[ref].loop) d.loop = 1;
                        CFG_REPORT(diags, 1, msg, d.line.file.c_str(), d.line.line, d.line.keyword.c_str(),
                                   d.line.file.c_str(), d.line.line, d.line.keyword.c_str(), name.c_str());
                        ok = false;
                        break;
                    }
                    v = defs[ref].value;
                } else if (!builtin(name, host, v)) {
                    CFG_REPORT(diags, 1, CFGMSG_UNDEF_MACRO, d.line.file.c_str(), d.line.line,
                               d.line.keyword.c_str(), d.line.file.c_str(), d.line.line, d.line.keyword.c_str(),
                               name.c_str());
                    ok = false;
                    break;
                }
                out += v;
                p = e;
            } else {
                out += t[p];
            }
        }
        d.state = ok ? 2 : 3;
        if (ok) d.value = out;
        return ok;
    }

    int lookup(const std::string& key) const
    {
        auto it = last.find(key);
        return it == last.end() ? -1 : it->second;
    }

    std::vector<Def>& defs;
    std::vector<ConfigDiag>& diags;
    std::string host;
    std::map<std::string, int> last;
};

// ---------------------------------------------------------------- checks

std::string type_word(SettingType t)
{
    switch (t) {
    case ST_INT: case ST_INT64: return "integer";
    case ST_DOUBLE: return "number";
    case ST_BOOL: return "boolean (true or false)";
    default: return "value";
    }
}

// Checks the known settings; answers the number of errors. A value that
// is not of its type, or lies outside its bounds, is a warning: the
// setting keeps its default (or the nearest bound) and the reading goes on.
// An expression that does not parse is an error.
int check_settings(std::map<std::string, Setting>& vals, std::map<std::string, std::string>& checked,
                   std::vector<ConfigDiag>& diags)
{
    int errors = 0;
    for (const SettingDef& d : config_setting_table()) {
        std::string key = config_lower(d.keyword);
        std::string val = d.deflt;
        auto it = vals.find(key);
        if (it == vals.end() || it->second.value.empty()) {
            // An empty value keeps the default.
            checked[key] = val;
            continue;
        }
        const Setting& s = it->second;
        const std::string& v = s.value;
        bool bad = false;
        switch (d.type) {
        case ST_INT:
        case ST_INT64: {
            long long x;
            bool fits = config_parse_int64(v, x);
            if (fits && d.type == ST_INT && (x > INT_MAX || x < INT_MIN)) fits = false;
            if (!fits) { bad = true; break; }
            if (d.rule != BR_NONE && (x < d.min || x > d.max)) {
                long long used = d.rule == BR_CLAMP ? (x < d.min ? d.min : d.max) : std::atoll(d.deflt);
                std::string lo = d.min == LLONG_MIN ? "-" : std::to_string(d.min);
                std::string hi = d.max == LLONG_MAX ? "-" : std::to_string(d.max);
                CFG_REPORT(diags, 0, CFGMSG_RANGE, s.file.c_str(), s.line, s.keyword.c_str(), s.file.c_str(),
                           s.line, s.keyword.c_str(), v.c_str(), lo.c_str(), hi.c_str(), std::to_string(used).c_str());
                val = std::to_string(used);
            } else {
                val = std::to_string(x);
            }
            break;
        }
        case ST_DOUBLE: {
            double x;
            if (!parse_double(v, x)) bad = true;
            else val = v;
            break;
        }
        case ST_BOOL: {
            int b;
            if (!config_parse_bool(v, b)) bad = true;
            else val = b ? "true" : "false";
            break;
        }
        case ST_EXPR: {
            ExprError err;
            EXPR* e = scan_expr_text(d.keyword, v.c_str(), &err);
            if (!e) {
                CFG_REPORT(diags, 1, CFGMSG_BAD_EXPR, s.file.c_str(), s.line, s.keyword.c_str(), s.file.c_str(),
                           s.line, s.keyword.c_str(), err.position, err.text);
                errors++;
            } else {
                val = v;
                free_expr(e);
            }
            break;
        }
        default: val = v; break;
        }
        if (bad) {
            CFG_REPORT(diags, 0, CFGMSG_BAD_VALUE, s.file.c_str(), s.line, s.keyword.c_str(), s.file.c_str(), s.line,
                       s.keyword.c_str(), v.c_str(), type_word(d.type).c_str(), d.deflt[0] ? d.deflt : "(none)");
        }
        checked[key] = val;
    }
    return errors;
}

int method_of(const std::string& w)
{
    std::string u = config_lower(w);
    if (u == "suspend" || u == "su") return 0;
    if (u == "vacate" || u == "vc") return 1;
    if (u == "remove" || u == "rm") return 2;
    if (u == "system_hold" || u == "sh") return 3;
    if (u == "user_hold" || u == "uh") return 4;
    return -1;
}

// "(small < 2) && (avaduzozes < 10) EXCEPT big data_stage"
bool parse_start_rule(const std::string& text, StartClassRule& r, std::string& why)
{
    std::string body = text;
    // The optional EXCEPT list of class names.
    std::string low = config_lower(text);
    size_t ex = std::string::npos;
    for (size_t p = low.find("except"); p != std::string::npos; p = low.find("except", p + 1)) {
        bool left = p == 0 || std::isspace(static_cast<unsigned char>(low[p - 1])) || low[p - 1] == ')';
        bool right = p + 6 >= low.size() || std::isspace(static_cast<unsigned char>(low[p + 6]));
        if (left && right) { ex = p; break; }
    }
    if (ex != std::string::npos) {
        r.excluded = config_split_list(text.substr(ex + 6));
        if (r.excluded.empty()) { why = "EXCEPT names no class"; return false; }
        body = text.substr(0, ex);
    }
    size_t p = 0;
    while (true) {
        size_t a = body.find("&&", p);
        std::string term = body.substr(p, a == std::string::npos ? std::string::npos : a - p);
        // Strip blanks and one pair of parentheses.
        term = config_trim(term);
        if (term.size() >= 2 && term.front() == '(' && term.back() == ')')
            term = config_trim(term.substr(1, term.size() - 2));
        size_t lt = term.find('<');
        if (lt == std::string::npos) { why = "the term \"" + term + "\" is not of the form (class < number)"; return false; }
        std::string name = config_trim(term.substr(0, lt));
        std::string num = config_trim(term.substr(lt + 1));
        long long n;
        if (name.empty() || name.find_first_of(" \t()") != std::string::npos || !config_parse_int64(num, n) ||
            n < 0 || n > INT_MAX) {
            why = "the term \"" + term + "\" is not of the form (class < number)";
            return false;
        }
        r.names.push_back(name);
        r.limits.push_back(static_cast<int>(n));
        if (a == std::string::npos) break;
        p = a + 2;
    }
    return true;
}

// "ALL { a b } ENOUGH:VACATE { c }"
bool parse_preempt_rule(const std::string& text, int defMethod, PreemptClassRule& r, std::string& why)
{
    size_t p = 0;
    auto skip = [&]() { while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) p++; };
    skip();
    if (p >= text.size()) { why = "the rule names no class"; return false; }
    while (p < text.size()) {
        size_t b = text.find('{', p);
        if (b == std::string::npos) { why = "\"{\" expected after ALL or ENOUGH"; return false; }
        std::string head = text.substr(p, b - p);
        while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.pop_back();
        std::string kindw = head, methw;
        size_t c = head.find(':');
        if (c != std::string::npos) {
            kindw = head.substr(0, c);
            methw = head.substr(c + 1);
        }
        std::string k = config_lower(kindw);
        int kind = k == "all" ? 0 : (k == "enough" ? 1 : -1);
        if (kind < 0) { why = "\"" + kindw + "\" is neither ALL nor ENOUGH"; return false; }
        int method = defMethod;
        if (c != std::string::npos) {
            method = method_of(methw);
            if (method < 0) { why = "\"" + methw + "\" is not a preemption method"; return false; }
        }
        size_t e = text.find('}', b);
        if (e == std::string::npos) { why = "\"}\" missing"; return false; }
        std::vector<std::string> names = config_split_list(text.substr(b + 1, e - b - 1));
        if (names.empty()) { why = "an empty class list"; return false; }
        for (const std::string& n : names) {
            r.names.push_back(n);
            r.kinds.push_back(kind);
            r.methods.push_back(method);
        }
        p = e + 1;
        skip();
    }
    return true;
}

// Built-in values of the "default" stanzas.
void builtin_defaults(ConfigStanza& s, int kind, int maxTopDogs)
{
    auto put = [&](const char* k, const std::string& v) {
        ConfigStanza::Value val;
        val.value = v;
        val.file = "(built-in)";
        s.set(k, val);
    };
    switch (kind) {
    case STANZA_USER:
    case STANZA_GROUP:
        for (const char* k : {"max_steps_running", "max_steps_queued", "max_steps_idle", "max_total_tasks",
                              "max_reservations", "max_reservation_duration", "max_reservation_expiration"})
            put(k, "-1");
        put("fair_shares", "0");
        put("priority", "0");
        if (kind == STANZA_USER) {
            put("default_class", "No_Class");
            put("default_group", "No_Group");
        }
        break;
    case STANZA_CLASS:
        put("max_steps_running", "-1");
        put("max_total_tasks", "-1");
        put("max_top_dogs", std::to_string(maxTopDogs));
        put("master_node_requirement", "0");
        put("priority", "0");
        break;
    case STANZA_CLASS_USER:
        for (const char* k : {"max_steps_running", "max_steps_queued", "max_steps_idle", "max_total_tasks"})
            put(k, "-1");
        break;
    case STANZA_MACHINE:
        put("max_jobs_scheduled", "-1");
        put("master_node_exclusive", "0");
        put("reservation_permitted", "0");
        put("speed", "1.0");
        break;
    default: break;
    }
}

// Integer keywords of the stanzas (checked when read).
bool stanza_int_key(const std::string& k)
{
    static const std::set<std::string> keys = {
        "max_steps_running", "max_steps_queued", "max_steps_idle", "max_total_tasks", "max_reservations",
        "max_reservation_duration", "max_reservation_expiration", "fair_shares", "priority", "max_top_dogs",
        "max_jobs_scheduled", "master_node_exclusive", "reservation_permitted", "master_node_requirement",
        "max_node", "nice", "port_number", "logical_id"};
    return keys.count(k) != 0;
}

// The spellings "maxjobs", "maxqueued", "maxidle" stand for the limits.
std::string stanza_key(const std::string& k)
{
    std::string l = config_lower(k);
    if (l == "maxjobs") return "max_steps_running";
    if (l == "maxqueued") return "max_steps_queued";
    if (l == "maxidle") return "max_steps_idle";
    return l;
}

int fill_stanza(ConfigStanza& s, const StanzaText& t, const std::map<std::string, Setting>& vals,
                const std::string& host, std::vector<ConfigDiag>& diags)
{
    int errors = 0;
    s.srcFile = t.file;
    s.srcLine = t.line;
    for (const ConfigLine& l : t.values) {
        std::string v;
        if (!Expander::expand_text(l.value, vals, host, v, diags, l)) {
            errors++;
            continue;
        }
        std::string key = stanza_key(l.keyword);
        long long n;
        if (stanza_int_key(key) && !v.empty() && !config_parse_int64(v, n)) {
            CFG_REPORT(diags, 0, CFGMSG_BAD_VALUE, l.file.c_str(), l.line, l.keyword.c_str(), l.file.c_str(), l.line,
                       l.keyword.c_str(), v.c_str(), "integer", "of the default stanza");
            continue;
        }
        // A machine's speed is a positive number; its pools are pool numbers.
        double d;
        if (s.kind() == STANZA_MACHINE && key == "speed" && !v.empty() && (!parse_double(v, d) || !(d > 0.0))) {
            CFG_REPORT(diags, 0, CFGMSG_BAD_VALUE, l.file.c_str(), l.line, l.keyword.c_str(), l.file.c_str(), l.line,
                       l.keyword.c_str(), v.c_str(), "positive number", "of the default stanza");
            continue;
        }
        if (s.kind() == STANZA_MACHINE && key == "pool_list") {
            bool good = true;
            for (const std::string& w : config_split_list(v))
                if (!config_parse_int64(w, n) || n < 0 || n > INT_MAX) good = false;
            if (!good) {
                CFG_REPORT(diags, 0, CFGMSG_BAD_VALUE, l.file.c_str(), l.line, l.keyword.c_str(), l.file.c_str(),
                           l.line, l.keyword.c_str(), v.c_str(), "list of pool numbers", "of the default stanza");
                continue;
            }
        }
        ConfigStanza::Value val;
        val.value = v;
        val.file = l.file;
        val.line = l.line;
        val.own = 1;
        s.set(key, val);
    }
    return errors;
}

std::string system_host()
{
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

}  // namespace

// ---------------------------------------------------------------- store

ConfigStore::ConfigStore() = default;
ConfigStore::~ConfigStore() = default;

ConfigStore& ConfigStore::instance()
{
    static ConfigStore store;
    return store;
}

std::shared_ptr<ConfigStore::Snapshot> ConfigStore::current() const
{
    std::shared_lock<std::shared_mutex> g(lock);
    return snap;
}

void ConfigStore::set_host_name(const char* fullName)
{
    std::unique_lock<std::shared_mutex> g(lock);
    hostName = fullName ? fullName : "";
}

int ConfigStore::build(const std::string& path, std::shared_ptr<Snapshot>& out, std::vector<ConfigDiag>& diags)
{
    std::string host;
    {
        std::shared_lock<std::shared_mutex> g(lock);
        host = hostName.empty() ? system_host() : hostName;
    }
    auto s = std::make_shared<Snapshot>();
    int errors = 0;
    std::vector<ConfigLine> lines;
    errors += read_config_file(path, lines, diags);
    s->files.push_back(stamp_of(path));

    auto expand_all = [&](std::vector<ConfigDiag>& d, int& errs) {
        std::vector<Def> defs;
        for (const ConfigLine& l : lines) {
            Def def;
            def.line = l;
            def.key = norm_key(l.keyword);
            defs.push_back(def);
        }
        Expander ex(defs, d, host);
        errs = ex.run();
        return ex.result();
    };

    // The local file named by the global one.
    {
        std::vector<ConfigDiag> scratch;
        int e = 0;
        config_report_quiet = 1;
        auto vals = expand_all(scratch, e);
        config_report_quiet = 0;
        auto it = vals.find("local_config");
        if (it != vals.end() && !it->second.value.empty()) {
            errors += read_config_file(it->second.value, lines, diags);
            s->files.push_back(stamp_of(it->second.value));
        }
    }
    int macroErrors = 0;
    s->values = expand_all(diags, macroErrors);
    errors += macroErrors;
    errors += check_settings(s->values, s->checked, diags);

    // Per-class rules.
    int defMethod = method_of(s->checked["default_preempt_method"]);
    if (defMethod < 0) defMethod = 0;
    for (const auto& kv : s->values) {
        const std::string& k = kv.first;
        size_t b = k.find('[');
        if (b == std::string::npos || k.back() != ']') continue;
        std::string base = k.substr(0, b);
        std::string cls = k.substr(b + 1, k.size() - b - 2);
        const Setting& st = kv.second;
        std::string why;
        if (base == "start_class") {
            StartClassRule r;
            if (parse_start_rule(st.value, r, why)) s->startRules[cls] = r;
        } else if (base == "preempt_class") {
            PreemptClassRule r;
            if (parse_preempt_rule(st.value, defMethod, r, why)) s->preemptRules[cls] = r;
        } else {
            continue;
        }
        if (!why.empty()) {
            CFG_REPORT(diags, 1, CFGMSG_BAD_RULE, st.file.c_str(), st.line, st.keyword.c_str(), st.file.c_str(),
                       st.line, st.keyword.c_str(), why.c_str());
            errors++;
        }
    }

    // The administration file.
    std::vector<StanzaText> stanzas;
    auto af = s->values.find("admin_file");
    if (af != s->values.end() && !af->second.value.empty()) {
        errors += read_admin_file(af->second.value, stanzas, diags);
        s->files.push_back(stamp_of(af->second.value));
    }
    int maxTopDogs = std::atoi(s->checked["max_top_dogs"].c_str());
    // Built-in "default" stanzas, then the file's "default" stanzas over them.
    std::map<int, ConfigStanza*> defaults;
    // Features have a "default" stanza too (pools do not).
    for (int kind : {STANZA_USER, STANZA_GROUP, STANZA_CLASS, STANZA_MACHINE, STANZA_ADAPTER, STANZA_CLUSTER,
                     STANZA_FEATURE}) {
        ConfigStanza* d = new ConfigStanza("default", kind);
        builtin_defaults(*d, kind, maxTopDogs);
        d->srcFile = "(built-in)";
        defaults[kind] = d;
    }
    std::map<std::pair<int, std::string>, const StanzaText*> seen;
    for (const StanzaText& t : stanzas) {
        auto key = std::make_pair(t.kind, t.name);
        if (seen.count(key)) {
            CFG_REPORT(diags, 0, CFGMSG_DUP_STANZA, t.file.c_str(), t.line, t.name.c_str(), t.file.c_str(), t.line,
                       t.name.c_str(), stanza_type_name(t.kind));
        }
        seen[key] = &t;
    }
    for (const auto& kv : seen) {
        const StanzaText& t = *kv.second;
        if (t.name != "default") continue;
        ConfigStanza* d = defaults.count(t.kind) ? defaults[t.kind] : nullptr;
        if (!d) {
            d = new ConfigStanza("default", t.kind);
            defaults[t.kind] = d;
        }
        ConfigStanza* nd = new ConfigStanza("default", t.kind);
        errors += fill_stanza(*nd, t, s->values, host, diags);
        nd->inherit(*d);
        delete d;
        defaults[t.kind] = nd;
    }
    // The "default" user substanza that every class carries.
    ConfigStanza builtinSub("default", STANZA_CLASS_USER);
    builtin_defaults(builtinSub, STANZA_CLASS_USER, maxTopDogs);
    const StanzaText* defaultClassText = nullptr;
    {
        auto it = seen.find(std::make_pair(static_cast<int>(STANZA_CLASS), std::string("default")));
        if (it != seen.end()) defaultClassText = it->second;
    }
    ConfigStanza defaultClassSub("default", STANZA_CLASS_USER);
    if (defaultClassText) {
        for (const StanzaText& u : defaultClassText->subs)
            if (u.name == "default") errors += fill_stanza(defaultClassSub, u, s->values, host, diags);
    }
    defaultClassSub.inherit(builtinSub);

    auto add_subs = [&](ConfigStanza& cls, const StanzaText* t) {
        ConfigStanza* dsub = new ConfigStanza("default", STANZA_CLASS_USER);
        const StanzaText* own = nullptr;
        if (t)
            for (const StanzaText& u : t->subs)
                if (u.name == "default") own = &u;
        if (own) errors += fill_stanza(*dsub, *own, s->values, host, diags);
        dsub->inherit(defaultClassSub);
        dsub->configCount = generationCount + 1;
        dsub->owner = this;
        cls.add_sub(dsub);
        if (t) {
            for (const StanzaText& u : t->subs) {
                if (u.name == "default") continue;
                ConfigStanza* us = new ConfigStanza(u.name, STANZA_CLASS_USER);
                errors += fill_stanza(*us, u, s->values, host, diags);
                us->inherit(*dsub);
                us->configCount = generationCount + 1;
                us->owner = this;
                cls.add_sub(us);
            }
        }
    };

    for (auto& kv : defaults) {
        ConfigStanza* d = kv.second;
        d->configCount = generationCount + 1;
        d->owner = this;
        if (kv.first == STANZA_CLASS) add_subs(*d, defaultClassText);
        d->get_ref("ConfigStore::build");
        s->trees[kv.first]["default"] = d;
    }
    for (const auto& kv : seen) {
        const StanzaText& t = *kv.second;
        if (t.name == "default") continue;
        ConfigStanza* st = new ConfigStanza(t.name, t.kind);
        errors += fill_stanza(*st, t, s->values, host, diags);
        auto d = defaults.find(t.kind);
        if (d != defaults.end()) st->inherit(*d->second);
        if (t.kind == STANZA_CLASS) add_subs(*st, &t);
        st->configCount = generationCount + 1;
        st->owner = this;
        st->get_ref("ConfigStore::build");
        s->trees[t.kind][t.name] = st;
    }
    // The network list: one stanza per network type that an adapter
    // stanza names ("network_type"), for the programs that offer adapter
    // and network names side by side.
    auto at = s->trees.find(STANZA_ADAPTER);
    if (at != s->trees.end()) {
        for (const auto& kv : at->second) {
            if (kv.first == "default") continue;
            std::vector<std::string> types = kv.second->list_value("network_type");
            if (types.empty() || types[0] == "default") continue;
            auto& tree = s->trees[STANZA_NETWORK_LIST];
            if (tree.count(types[0])) continue;
            ConfigStanza* nt = new ConfigStanza(types[0], STANZA_NETWORK_LIST);
            nt->srcFile = kv.second->srcFile;
            nt->srcLine = kv.second->srcLine;
            nt->configCount = generationCount + 1;
            nt->owner = this;
            nt->get_ref("ConfigStore::build");
            tree[types[0]] = nt;
        }
    }
    out = s;
    return errors;
}

int ConfigStore::load(const char* globalPath, int atStart)
{
    std::string path;
    if (globalPath && *globalPath) path = globalPath;
    else if (const char* env = std::getenv("VORAX_CONFIG"); env && *env) path = env;
    else path = "/etc/Vorax_config";

    std::vector<ConfigDiag> diags;
    std::shared_ptr<Snapshot> s;
    int errors = build(path, s, diags);
    std::unique_lock<std::shared_mutex> g(lock);
    lastDiags = diags;
    if (errors) {
        int first = atStart >= 0 ? atStart : generationCount == 0;
        g.unlock();
        if (first)
            CFG_REPORT(diags, 1, CFGMSG_START_FAILED, path.c_str(), 0, "", errors);
        else
            CFG_REPORT(diags, 1, CFGMSG_REREAD_FAILED, path.c_str(), 0, "", errors);
        std::unique_lock<std::shared_mutex> g2(lock);
        lastDiags = diags;
        return 0;
    }
    generationCount++;
    s->generation = generationCount;
    snap = s;
    lastPath = path;
    // The object model's records compare their generation with this count.
    if (this != &instance()) return 1;
    KwConfig::global_config_count = generationCount;
    // The records built from the configuration (the local cluster record)
    // read the new generation through the store's getters.
    g.unlock();
    kw_config_generation_read();
    return 1;
}

int ConfigStore::reread()
{
    std::string path;
    {
        std::shared_lock<std::shared_mutex> g(lock);
        path = lastPath;
    }
    int ok = load(path.empty() ? nullptr : path.c_str());
    if (ok) {
        std::vector<ConfigDiag> d;
        CFG_REPORT(d, 0, CFGMSG_REREAD, path.c_str(), 0, "", generation());
    }
    return ok;
}

int ConfigStore::generation() const
{
    std::shared_lock<std::shared_mutex> g(lock);
    return generationCount;
}

std::vector<ConfigDiag> ConfigStore::diagnostics() const
{
    std::shared_lock<std::shared_mutex> g(lock);
    return lastDiags;
}

int ConfigStore::error_count() const
{
    int n = 0;
    for (const ConfigDiag& d : diagnostics()) n += d.error;
    return n;
}

std::string ConfigStore::global_path() const
{
    std::shared_lock<std::shared_mutex> g(lock);
    return lastPath;
}

int ConfigStore::filesChanged() const
{
    auto s = current();
    if (!s) return 0;
    for (const FileStamp& f : s->files)
        if (!same_stamp(f, stamp_of(f.path))) return 1;
    return 0;
}

char* ConfigStore::param(const char* key) const
{
    auto s = current();
    if (!s || !key) return nullptr;
    auto it = s->values.find(norm_key(key));
    if (it == s->values.end()) return nullptr;
    return strdup(it->second.value.c_str());
}

int ConfigStore::param_has_value_ic(const char* key, const char* value) const
{
    char* v = param(key);
    int r = v && value && strcasecmp(v, value) == 0;
    std::free(v);
    return r;
}

int ConfigStore::has(const char* key) const
{
    auto s = current();
    return s && key && s->values.count(norm_key(key));
}

std::string ConfigStore::get_string(const char* key) const
{
    auto s = current();
    if (!key) return "";
    std::string k = norm_key(key);
    if (s) {
        auto c = s->checked.find(k);
        if (c != s->checked.end()) return c->second;
        auto it = s->values.find(k);
        if (it != s->values.end()) return it->second.value;
    }
    const SettingDef* d = config_setting_def(key);
    return d ? d->deflt : "";
}

int ConfigStore::get_int(const char* key, int dflt) const
{
    long long v = get_int64(key, dflt);
    return v > INT_MAX || v < INT_MIN ? dflt : static_cast<int>(v);
}

long long ConfigStore::get_int64(const char* key, long long dflt) const
{
    const SettingDef* d = config_setting_def(key);
    long long v;
    if (d && config_parse_int64(d->deflt, v)) dflt = v;
    std::string t = get_string(key);
    return config_parse_int64(t, v) ? v : dflt;
}

double ConfigStore::get_double(const char* key, double dflt) const
{
    const SettingDef* d = config_setting_def(key);
    double v;
    if (d && parse_double(d->deflt, v)) dflt = v;
    return parse_double(get_string(key), v) ? v : dflt;
}

int ConfigStore::get_bool(const char* key, int dflt) const
{
    const SettingDef* d = config_setting_def(key);
    int b;
    if (d && config_parse_bool(d->deflt, b)) dflt = b;
    return config_parse_bool(get_string(key), b) ? b : dflt;
}

std::vector<std::string> ConfigStore::get_list(const char* key) const { return config_split_list(get_string(key)); }

EXPR* ConfigStore::get_expr(const char* key) const
{
    std::string t = get_string(key);
    if (t.empty()) return nullptr;
    const SettingDef* d = config_setting_def(key);
    return scan_expr_text(d ? d->keyword : key, t.c_str(), nullptr);
}

ConfigStanza* ConfigStore::find_stanza(const char* name, int kind)
{
    auto s = current();
    if (!s || !name) return nullptr;
    if (kind == STANZA_ADAPTER_LIST) kind = STANZA_ADAPTER;
    std::lock_guard<std::mutex> g(s->addLock);
    auto t = s->trees.find(kind);
    if (t == s->trees.end()) return nullptr;
    auto it = t->second.find(name);
    if (it == t->second.end()) return nullptr;
    it->second->get_ref("ConfigStore::find_stanza");
    return it->second;
}

ConfigStanza* ConfigStore::get_stanza(const char* name, int kind)
{
    ConfigStanza* st = find_stanza(name, kind);
    return st ? st : find_stanza("default", kind);
}

ConfigStanza* ConfigStore::add_stanza(const char* name, int kind)
{
    auto s = current();
    if (!s || !name) return nullptr;
    std::lock_guard<std::mutex> g(s->addLock);
    auto& tree = s->trees[kind];
    auto it = tree.find(name);
    ConfigStanza* st;
    if (it != tree.end()) {
        st = it->second;
    } else {
        st = new ConfigStanza(name, kind);
        st->configCount = s->generation;
        st->owner = this;
        st->get_ref("ConfigStore::add_stanza");
        tree[name] = st;
    }
    st->get_ref("ConfigStore::add_stanza");
    return st;
}

std::vector<ConfigStanza*> ConfigStore::select_tree(int kind)
{
    std::vector<ConfigStanza*> out;
    auto s = current();
    if (!s) return out;
    if (kind == STANZA_ADAPTER_LIST) kind = STANZA_ADAPTER;
    std::lock_guard<std::mutex> g(s->addLock);
    auto t = s->trees.find(kind);
    if (t == s->trees.end()) return out;
    for (auto& kv : t->second) {
        kv.second->get_ref("ConfigStore::select_tree");
        out.push_back(kv.second);
    }
    return out;
}

int ConfigStore::stanza_count(int kind)
{
    auto v = select_tree(kind);
    int n = static_cast<int>(v.size());
    for (ConfigStanza* st : v) st->rel_ref("ConfigStore::stanza_count");
    return n;
}

StartClassRule* ConfigStore::getCMStartclass(const char* className) const
{
    auto s = current();
    if (!s || !className) return nullptr;
    auto it = s->startRules.find(className);
    return it == s->startRules.end() ? nullptr : new StartClassRule(it->second);
}

PreemptClassRule* ConfigStore::getPreemptclass(const char* className) const
{
    auto s = current();
    if (!s || !className) return nullptr;
    auto it = s->preemptRules.find(className);
    return it == s->preemptRules.end() ? nullptr : new PreemptClassRule(it->second);
}

std::vector<std::string> ConfigStore::preemptClassClosure(const char* className) const
{
    std::vector<std::string> order;
    auto s = current();
    if (!className) return order;
    std::set<std::string> seen;
    std::vector<std::string> work{className};
    // A work list instead of recursion: each class is visited once, so
    // rules that name each other, or their own class, end.
    while (!work.empty()) {
        std::string c = work.front();
        work.erase(work.begin());
        if (!seen.insert(c).second) continue;
        order.push_back(c);
        if (!s) continue;
        auto it = s->preemptRules.find(c);
        if (it == s->preemptRules.end()) continue;
        for (const std::string& n : it->second.names)
            if (n != "avaduzozes" && n != "data_stage" && !seen.count(n)) work.push_back(n);
    }
    return order;
}

int ConfigStore::acct_flags() const
{
    int flags = 0;
    for (const std::string& w : get_list("ACCT")) {
        std::string u = config_lower(w);
        if (u == "a_on") flags |= 1;
        else if (u == "a_detail") flags |= 2;
        else if (u == "a_res") flags |= 8;
        else if (u == "a_off") flags = 0;
    }
    return flags;
}

int ConfigStore::scheduler_type() const
{
    std::string t = config_lower(get_string("SCHEDULER_TYPE"));
    if (t == "backfill") return 1;
    if (t == "api") return 2;
    if (t == "gang") return 3;
    return 0;
}

// ---------------------------------------------------------------- daemons

// Set by a handler that may run on any thread and read by the daemon's
// thread: a lock-free atomic, safe in a signal handler.
static std::atomic<int> g_reread_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the SIGHUP mark must be lock-free");
static std::mutex g_reread_lock;

int kw_config_startup(const char* globalPath) { return ConfigStore::instance().load(globalPath, 1); }

void kw_config_sighup(int) { g_reread_requested.store(1); }

int kw_config_reread_requested() { return g_reread_requested.load() != 0; }

int kw_config_reread_if_requested()
{
    std::lock_guard<std::mutex> g(g_reread_lock);
    if (g_reread_requested.exchange(0) == 0) return 0;
    return ConfigStore::instance().reread();
}
