// Macro expansion of the global and local configuration files (used by
// the configuration code only). A value's "$(name)" is replaced by the
// value of the keyword name (any letter case; inside its own value a
// keyword names its earlier definition) or by the built-in macros host,
// hostname and domain. An unterminated macro, an unknown name and a loop
// of macros are errors of the line that holds them.
#ifndef VORAX_KWAPI_CONFIG_CONFIG_MACROS_H
#define VORAX_KWAPI_CONFIG_CONFIG_MACROS_H

#include "kwapi/config/config_reader.h"

#include <map>
#include <string>
#include <vector>

// A setting of the global and local files, its value expanded.
struct ConfigSetting {
    std::string keyword;    // as written
    std::string value;      // expanded
    std::string file;
    int line = 0;
};

// Lower-case keyword; the class name inside "[...]" keeps its case.
std::string config_norm_key(const std::string& k);

class MacroExpander {
public:
    // One definition of a keyword, in file order.
    struct Def {
        ConfigLine line;
        std::string key;    // normalised
        int prev = -1;      // the earlier definition of the same key
        int state = 0;      // 0 not expanded, 1 expanding, 2 done, 3 failed
        int loop = 0;       // failed in a loop of macros
        std::string value;
    };

    MacroExpander(std::vector<Def>& defs, std::vector<ConfigDiag>& diags, const std::string& host);

    // Expands every definition; answers the number of errors.
    int run();
    // The last good definition of each key.
    std::map<std::string, ConfigSetting> result() const;

    // Expands a text against the final values (administration file values).
    // Answers 0 after reporting a problem.
    static int expand_text(const std::string& text, const std::map<std::string, ConfigSetting>& vals,
                           const std::string& host, std::string& out, std::vector<ConfigDiag>& diags,
                           const ConfigLine& where);
    // The built-in macros of a host name ("node1.example.com": host node1,
    // hostname node1.example.com, domain example.com).
    static bool builtin(const std::string& name, const std::string& host, std::string& v);

private:
    bool expand(int i);
    int lookup(const std::string& key) const;

    std::vector<Def>& defs;
    std::vector<ConfigDiag>& diags;
    std::string host;
    std::map<std::string, int> last;
};

#endif
