/*
 * Replaces "$(name)" in configuration values, in two separate ways. The definitions of the global
 * and local files may refer to each other in any order, so they are expanded by recursion, with a
 * state on each one that saves repeated work and reveals loops. The constructor links the
 * definitions, run expands them, and result then collects the good ones. Stanza values come later
 * and are expanded in one pass against that finished map.
 */
#include "kwapi/config/config_macros.h"

// "START_CLASS[Big]" becomes "start_class[Big]", so the keyword matches in any case while the
// class names Big and big stay apart.
std::string config_norm_key(const std::string& k)
{
    size_t b = k.find('[');
    if (b == std::string::npos) return config_lower(k);
    return config_lower(k.substr(0, b)) + k.substr(b);
}

MacroExpander::MacroExpander(std::vector<Def>& defs, std::vector<ConfigDiag>& diags, const std::string& host)
    : defs(defs), diags(diags), host(host)
{
    for (size_t i = 0; i < defs.size(); i++) {
        auto it = last.find(defs[i].key);
        defs[i].prev = it == last.end() ? -1 : it->second;
        last[defs[i].key] = static_cast<int>(i);
    }
}

int MacroExpander::run()
{
    int errors = 0;
    // Definitions already expanded through a reference answer from their state, so each failed one
    // is counted once.
    for (size_t i = 0; i < defs.size(); i++)
        if (!expand(static_cast<int>(i))) errors++;
    return errors;
}

std::map<std::string, ConfigSetting> MacroExpander::result() const
{
    std::map<std::string, ConfigSetting> out;
    for (const Def& d : defs) {
        // Makes sense only after run. Later definitions overwrite earlier ones, so when the last
        // one failed, the good one before it stands.
        if (d.state != 2) continue;
        ConfigSetting s;
        s.keyword = d.line.keyword;
        s.value = d.value;
        s.file = d.line.file;
        s.line = d.line.line;
        out[d.key] = s;
    }
    return out;
}

// The values in vals are already expanded, so inserted text is not scanned again and no loop can
// arise. When the answer is 0, out may hold the part done so far.
int MacroExpander::expand_text(const std::string& text, const std::map<std::string, ConfigSetting>& vals,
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
            auto it = vals.find(config_norm_key(name));
            std::string v;
            // A configured keyword wins over a built-in macro of the same name.
            if (it != vals.end()) v = it->second.value;
            else if (!builtin(name, host, v)) {
                CFG_REPORT(diags, 1, CFGMSG_UNDEF_MACRO, where.file.c_str(), where.line,
                           where.keyword.c_str(), where.file.c_str(), where.line, where.keyword.c_str(),
                           name.c_str());
                return 0;
            }
            out += v;
            // Continues after the ")"; the loop's own step moves past it.
            i = e;
        } else {
            out += text[i];
        }
    }
    return 1;
}

bool MacroExpander::builtin(const std::string& name, const std::string& host, std::string& v)
{
    std::string n = config_lower(name);
    if (n == "hostname") { v = host; return true; }
    // Without a dot, find gives npos and the whole name is taken; the domain is then empty.
    if (n == "host") { v = host.substr(0, host.find('.')); return true; }
    if (n == "domain") {
        size_t d = host.find('.');
        v = d == std::string::npos ? "" : host.substr(d + 1);
        return true;
    }
    return false;
}

bool MacroExpander::expand(int i)
{
    Def& d = defs[i];
    // A finished definition is not expanded again, and a failed one does not repeat its own
    // report.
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
            // With PATH = /a and later PATH = $(PATH):/b, the second takes the value of the first
            // and gives /a:/b. Any other keyword is taken from its last definition, even one
            // further down the files. Without an earlier definition the name may still be a
            // built-in macro.
            std::string key = config_norm_key(name);
            // Inside its own value a keyword names its earlier definition.
            int ref = key == d.key ? d.prev : lookup(key);
            std::string v;
            if (ref >= 0) {
                // The definition referred to is still being expanded further up the call chain.
                // For A = $(B) and B = $(A), B finds A in state 1 and reports the loop; A then
                // fails through B, inherits the loop mark and reports it for its own line, which
                // makes two errors.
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
    // The value is set only on success, so partly expanded text is never kept.
    d.state = ok ? 2 : 3;
    if (ok) d.value = out;
    return ok;
}

int MacroExpander::lookup(const std::string& key) const
{
    // Gives the index of the key's last definition, or -1, upon which the caller tries the
    // built-in macros.
    auto it = last.find(key);
    return it == last.end() ? -1 : it->second;
}
