/*
 * Turns configuration text into checked values and collects the problems as diagnostics instead of
 * stopping at the first one. The known settings are walked along the table of definitions, and
 * each one that was set reaches the checked map with a usable value. The parsers of the class
 * rules cut their text into parallel arrays and give up at the first bad term, with a reason for
 * the caller. A stanza is filled keyword by keyword: macros are expanded first, then the value is
 * tested, then it is stored. The built-in values of the default stanzas come from a separate call.
 */
#include "kwapi/config/config_checks.h"

#include "kwapi/expr/kw_expr.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <set>

// Words for the "bad value" warning. Expressions have a message of their own, so they never come
// through here.
static std::string type_word(SettingType t)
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
int config_check_settings(std::map<std::string, ConfigSetting>& vals, std::map<std::string, std::string>& checked,
                          std::vector<ConfigDiag>& diags)
{
    int errors = 0;
    const std::vector<SettingDef>& table = config_setting_table();
    const std::vector<std::string>& keys = config_setting_keys();
    for (size_t row = 0; row < table.size(); ++row) {
        const SettingDef& d = table[row];
        // The two lists run in parallel: keys[row] is the map key of table[row], so both must keep
        // the same order and length.
        const std::string& key = keys[row];
        auto it = vals.find(key);
        // Unset, or an empty value: the default, which the store's getters
        // take from the table.
        if (it == vals.end() || it->second.value.empty()) continue;
        // Starting from the default means that every failing branch below can simply leave val
        // alone.
        std::string val = d.deflt;
        const ConfigSetting& s = it->second;
        const std::string& v = s.value;
        bool bad = false;
        switch (d.type) {
        case ST_INT:
        case ST_INT64: {
            long long x;
            bool fits = config_parse_int64(v, x);
            // A number may fit 64 bits and still not an int: 3000000000 is refused for ST_INT but
            // accepted for ST_INT64.
            if (fits && d.type == ST_INT && (x > INT_MAX || x < INT_MIN)) fits = false;
            if (!fits) { bad = true; break; }
            if (d.rule != BR_NONE && (x < d.min || x > d.max)) {
                // With bounds 1 to 10, the value 15 becomes 10 under BR_CLAMP; under any other
                // rule except BR_NONE it becomes the table's default. BR_NONE skips the bounds
                // altogether.
                long long used = d.rule == BR_CLAMP ? (x < d.min ? d.min : d.max) : std::atoll(d.deflt);
                // A side without a bound is shown as "-" in the message.
                std::string lo = d.min == LLONG_MIN ? "-" : std::to_string(d.min);
                std::string hi = d.max == LLONG_MAX ? "-" : std::to_string(d.max);
                CFG_REPORT(diags, 0, CFGMSG_RANGE, s.file.c_str(), s.line, s.keyword.c_str(), s.file.c_str(),
                           s.line, s.keyword.c_str(), v.c_str(), lo.c_str(), hi.c_str(), std::to_string(used).c_str());
                val = std::to_string(used);
            } else {
                // The number is written afresh, so readers of checked get plain decimal digits
                // whatever the spelling in the file.
                val = std::to_string(x);
            }
            break;
        }
        case ST_DOUBLE: {
            double x;
            // Unlike the integers, a good floating-point value keeps its text as written, so no
            // digits are lost by converting it back.
            if (!config_parse_double(v, x)) bad = true;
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
            // The parse is only a test: the tree is freed at once and the text is what gets
            // stored, to be parsed again by whoever needs it.
            EXPR* e = scan_expr_text(d.keyword, v.c_str(), &err);
            if (!e) {
                CFG_REPORT(diags, 1, CFGMSG_BAD_EXPR, s.file.c_str(), s.line, s.keyword.c_str(), s.file.c_str(),
                           s.line, s.keyword.c_str(), err.position, err.text);
                // The one case that counts as an error. The default still goes into checked below,
                // so the reading can go on.
                errors++;
            } else {
                val = v;
                free_expr(e);
            }
            break;
        }
        default: val = v; break;
        }
        // Reported once here for all the simple types; val still holds the default at this point.
        if (bad) {
            CFG_REPORT(diags, 0, CFGMSG_BAD_VALUE, s.file.c_str(), s.line, s.keyword.c_str(), s.file.c_str(), s.line,
                       s.keyword.c_str(), v.c_str(), type_word(d.type).c_str(), d.deflt[0] ? d.deflt : "(none)");
        }
        checked[key] = val;
    }
    return errors;
}

// The caller tells a wrong word by the negative answer, so new methods need numbers from 0 up.
int config_preempt_method(const std::string& w)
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
bool config_parse_start_rule(const std::string& text, StartClassRule& r, std::string& why)
{
    std::string body = text;
    // The optional EXCEPT list of class names.
    std::string low = config_lower(text);
    // EXCEPT counts only as a whole word: a class named "exceptional" is passed over, while
    // "(small < 2)EXCEPT big" is accepted because a closing parenthesis may stand right before it.
    // Positions found in the lower-case copy are used on the original text, so config_lower must
    // keep the length.
    size_t ex = std::string::npos;
    for (size_t p = low.find("except"); p != std::string::npos; p = low.find("except", p + 1)) {
        bool left = p == 0 || std::isspace(static_cast<unsigned char>(low[p - 1])) || low[p - 1] == ')';
        bool right = p + 6 >= low.size() || std::isspace(static_cast<unsigned char>(low[p + 6]));
        if (left && right) { ex = p; break; }
    }
    if (ex != std::string::npos) {
        r.excluded = config_split_list(text.substr(ex + 6));
        // The word promises a list, so an EXCEPT with nothing after it is refused.
        if (r.excluded.empty()) { why = "EXCEPT names no class"; return false; }
        body = text.substr(0, ex);
    }
    // The loop runs at least once and takes an empty term as malformed. An empty text, a rule with
    // only an EXCEPT part and a trailing "&&" are therefore all refused.
    size_t p = 0;
    while (true) {
        size_t a = body.find("&&", p);
        std::string term = body.substr(p, a == std::string::npos ? std::string::npos : a - p);
        // Strip blanks and one pair of parentheses.
        term = config_trim(term);
        // Only one pair is taken off: "((a < 2))" leaves "(a < 2)", whose name part "(a" is then
        // refused for its parenthesis.
        if (term.size() >= 2 && term.front() == '(' && term.back() == ')')
            term = config_trim(term.substr(1, term.size() - 2));
        size_t lt = term.find('<');
        if (lt == std::string::npos) { why = "the term \"" + term + "\" is not of the form (class < number)"; return false; }
        std::string name = config_trim(term.substr(0, lt));
        std::string num = config_trim(term.substr(lt + 1));
        // A limit of 0 is allowed; the upper test keeps the cast to int below from cutting the
        // number.
        long long n;
        if (name.empty() || name.find_first_of(" \t()") != std::string::npos || !config_parse_int64(num, n) ||
            n < 0 || n > INT_MAX) {
            why = "the term \"" + term + "\" is not of the form (class < number)";
            return false;
        }
        // names[i] and limits[i] belong together. Terms are appended as they are read, so after a
        // false answer r may already hold the earlier ones.
        r.names.push_back(name);
        r.limits.push_back(static_cast<int>(n));
        if (a == std::string::npos) break;
        p = a + 2;
    }
    return true;
}

// "ALL { a b } ENOUGH:VACATE { c }"
bool config_parse_preempt_rule(const std::string& text, int defMethod, PreemptClassRule& r, std::string& why)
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
        // Blanks are taken off only at the ends of the head, not around the colon: "ENOUGH : VC"
        // is refused, because its kind word is "ENOUGH " with the blank.
        if (c != std::string::npos) {
            kindw = head.substr(0, c);
            methw = head.substr(c + 1);
        }
        std::string k = config_lower(kindw);
        int kind = k == "all" ? 0 : (k == "enough" ? 1 : -1);
        if (kind < 0) { why = "\"" + kindw + "\" is neither ALL nor ENOUGH"; return false; }
        int method = defMethod;
        // The test is for the colon, not for a non-empty word, so "ALL: { a }" is refused rather
        // than given defMethod.
        if (c != std::string::npos) {
            method = config_preempt_method(methw);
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
        // Without this, blanks after the last "}" would start another turn and fail for want of a
        // "{".
        skip();
    }
    return true;
}

// Built-in values of the "default" stanzas.
void config_builtin_defaults(ConfigStanza& s, int kind, int maxTopDogs)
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
        // Users and groups share the limits above; only a user also has a default class and group.
        if (kind == STANZA_USER) {
            put("default_class", "No_Class");
            put("default_group", "No_Group");
        }
        break;
    case STANZA_CLASS:
        put("max_steps_running", "-1");
        put("max_total_tasks", "-1");
        // The one built-in value that the caller supplies.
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
    // A stanza of any other kind gets no built-in values.
    default: break;
    }
}

// Integer keywords of the stanzas (checked when read).
static bool stanza_int_key(const std::string& k)
{
    static const std::set<std::string> keys = {
        "max_steps_running", "max_steps_queued", "max_steps_idle", "max_total_tasks", "max_reservations",
        "max_reservation_duration", "max_reservation_expiration", "fair_shares", "priority", "max_top_dogs",
        "max_jobs_scheduled", "master_node_exclusive", "reservation_permitted", "master_node_requirement",
        "max_node", "nice", "port_number", "logical_id"};
    return keys.count(k) != 0;
}

// The spellings "maxjobs", "maxqueued", "maxidle" stand for the limits.
static std::string stanza_key(const std::string& k)
{
    std::string l = config_lower(k);
    if (l == "maxjobs") return "max_steps_running";
    if (l == "maxqueued") return "max_steps_queued";
    if (l == "maxidle") return "max_steps_idle";
    return l;
}

int config_fill_stanza(ConfigStanza& s, const StanzaText& t, const std::map<std::string, ConfigSetting>& vals,
                       const std::string& host, std::vector<ConfigDiag>& diags)
{
    int errors = 0;
    s.srcFile = t.file;
    s.srcLine = t.line;
    for (const ConfigLine& l : t.values) {
        std::string v;
        if (!MacroExpander::expand_text(l.value, vals, host, v, diags, l)) {
            errors++;
            continue;
        }
        std::string key = stanza_key(l.keyword);
        // Whether a machine may be reserved is a Boolean; the readers take
        // it as the number 1 or 0.
        int b;
        // This must come before the integer test, since the keyword is on that list and a plain
        // "true" would be dropped there. A word that is no Boolean goes on unchanged and is judged
        // by that test.
        if (key == "reservation_permitted" && config_parse_bool(v, b)) v = b ? "1" : "0";
        long long n;
        // An empty value passes and is stored as empty.
        if (stanza_int_key(key) && !v.empty() && !config_parse_int64(v, n)) {
            CFG_REPORT(diags, 0, CFGMSG_BAD_VALUE, l.file.c_str(), l.line, l.keyword.c_str(), l.file.c_str(), l.line,
                       l.keyword.c_str(), v.c_str(), "integer", "of the default stanza");
            continue;
        }
        // A machine's speed is a positive number; its pools are pool numbers.
        double d;
        // Written as !(d > 0.0) so that a NaN is refused along with zero and negative numbers.
        if (s.kind() == STANZA_MACHINE && key == "speed" && !v.empty() && (!config_parse_double(v, d) || !(d > 0.0))) {
            CFG_REPORT(diags, 0, CFGMSG_BAD_VALUE, l.file.c_str(), l.line, l.keyword.c_str(), l.file.c_str(), l.line,
                       l.keyword.c_str(), v.c_str(), "positive number", "of the default stanza");
            continue;
        }
        if (s.kind() == STANZA_MACHINE && key == "pool_list") {
            bool good = true;
            // One bad word drops the whole list, unlike the resources below. An empty list is
            // accepted.
            for (const std::string& w : config_split_list(v))
                if (!config_parse_int64(w, n) || n < 0 || n > INT_MAX) good = false;
            if (!good) {
                CFG_REPORT(diags, 0, CFGMSG_BAD_VALUE, l.file.c_str(), l.line, l.keyword.c_str(), l.file.c_str(),
                           l.line, l.keyword.c_str(), v.c_str(), "list of pool numbers", "of the default stanza");
                continue;
            }
        }
        // A machine's consumable resources: each bad item is reported and
        // left out, the good ones stay.
        if (s.kind() == STANZA_MACHINE && key == "resources") {
            std::vector<ResourceItem> good;
            std::vector<std::pair<std::string, std::string>> bad;
            // The value is rebuilt only when something was bad; otherwise the text stays as
            // written. If no item was good, an empty value is stored.
            if (config_parse_machine_resources(v, good, &bad) > 0) {
                for (const auto& b : bad)
                    CFG_REPORT(diags, 0, CFGMSG_BAD_RESOURCE, l.file.c_str(), l.line, l.keyword.c_str(),
                               l.file.c_str(), l.line, l.keyword.c_str(), b.first.c_str(), b.second.c_str());
                v.clear();
                for (const ResourceItem& g : good) v += (v.empty() ? "" : " ") + g.text;
            }
        }
        ConfigStanza::Value val;
        val.value = v;
        val.file = l.file;
        val.line = l.line;
        // Marks the value as given by the stanza itself.
        val.own = 1;
        s.set(key, val);
    }
    return errors;
}

bool config_parse_run_classes(const std::string& text, int defaultCount,
                              std::vector<std::pair<std::string, int>>& out, std::string& why)
{
    // After a false answer, out holds the entries read before the bad one.
    out.clear();
    std::string body = config_trim(text);
    if (body.size() >= 2 && body.front() == '{' && body.back() == '}')
        body = body.substr(1, body.size() - 2);
    for (const std::string& raw : config_split_list(body)) {
        std::string e = raw;
        int count = 1;
        size_t lp = e.find('(');
        if (lp != std::string::npos) {
            long long n;
            // The test for ")" has to come first: it guards the length computed after it. For
            // "small(2)" the parenthesis is at 5 and the size is 8, so one character from position
            // 6 is read; for "small(" the length would wrap below zero.
            if (e.back() != ')' || !config_parse_int64(e.substr(lp + 1, e.size() - lp - 2), n) || n < 0 ||
                n > INT_MAX) {
                why = "the entry \"" + raw + "\" is not of the form class(count)";
                return false;
            }
            count = static_cast<int>(n);
            e = e.substr(0, lp);
        }
        // Quotes come off after the count, so "\"small\"(2)" works, while a count inside the
        // quotes has already been refused above.
        if (e.size() >= 2 && e.front() == '"' && e.back() == '"')
            e = e.substr(1, e.size() - 2);
        if (e.empty() || e.find_first_of("\"(){}") != std::string::npos) {
            why = "the entry \"" + raw + "\" is not a class name";
            return false;
        }
        // A repeated name adds to its first entry, which keeps the order of first mention: "small
        // small large(3)" gives small 2, large 3. Names are compared with their case.
        bool added = false;
        for (auto& c : out)
            if (c.first == e) {
                c.second += count;
                added = true;
            }
        if (!added)
            out.emplace_back(e, count);
    }
    // Only a blank text gets No_Class. An empty pair of braces answers true with out empty, so a
    // machine can be written as offering no class.
    if (out.empty() && config_trim(text).empty())
        out.emplace_back("No_Class", defaultCount);
    return true;
}
