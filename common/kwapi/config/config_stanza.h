// One stanza (or substanza) of the administration file as the process's
// configuration serves it, and the parsers of the values it holds.
#ifndef VORAX_KWAPI_CONFIG_CONFIG_STANZA_H
#define VORAX_KWAPI_CONFIG_CONFIG_STANZA_H

#include "foundation/objects/kw_config.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

// One stanza (or substanza) of the administration file. A named stanza
// carries every keyword of the "default" stanza of its kind that it does
// not set itself, and the built-in defaults below those.
//
// A stanza is a configuration record of the object model (a KwConfig), so
// the records that ask for stanzas (machines for their features and pools)
// hold them as such; its KwConfig name is the stanza's name and its
// configCount the generation that read it.
class ConfigStanza : public KwConfig {
public:
    ConfigStanza(const std::string& name, int kind);
    ~ConfigStanza() override;
    ConfigStanza(const ConfigStanza&) = delete;
    ConfigStanza& operator=(const ConfigStanza&) = delete;

    const char* type_name() const override { return "ConfigStanza"; }

    const char* name() const { return stanzaName.c_str(); }
    int kind() const { return stanzaKind; }
    const char* file() const { return srcFile.c_str(); }
    int line() const { return srcLine; }

    // The value of a keyword (any letter case), or null.
    const char* value(const char* key) const;
    // 1 when the stanza itself sets the keyword (not a default).
    int is_explicit(const char* key) const;
    int int_value(const char* key, int dflt) const;
    long long int64_value(const char* key, long long dflt) const;
    // Words of a list value (blanks or commas between them).
    std::vector<std::string> list_value(const char* key) const;
    // The keywords the stanza sets itself (lower case) with their values,
    // in keyword order.
    std::vector<std::pair<std::string, std::string>> own_values() const;
    // The stanza's "priority" keyword (0 when unset).
    int priority() const { return int_value("priority", 0); }

    // Substanzas (user substanzas of a class, kind 143), referenced.
    ConfigStanza* find_substanza(const char* name, int kind);
    // The named substanza, else the class's "default" substanza.
    ConfigStanza* get_substanza(const char* name, int kind);
    int substanza_count() const { return static_cast<int>(subs.size()); }
    // The names of the substanzas of a kind, in the order they were read.
    std::vector<std::string> substanza_names(int kind) const
    {
        std::vector<std::string> out;
        for (const ConfigStanza* s : subs)
            if (s->kind() == kind) out.push_back(s->name());
        return out;
    }

    // Reference counting; the last rel_ref deletes the stanza.
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;
    int display_ref() const;
    int display_ref() override { return static_cast<const ConfigStanza*>(this)->display_ref(); }

    // Whether the stanza belongs to the current generation of the store
    // that read it (configCount, the KwConfig member, holds its own).
    int isCurrent() const;
    int isCurrent() override { return static_cast<const ConfigStanza*>(this)->isCurrent(); }

    // Building (the store only).
    struct Value {
        std::string value;
        std::string file;
        int line = 0;
        int own = 0;
    };
    void set(const std::string& key, const Value& v);
    void inherit(const ConfigStanza& from);
    void add_sub(ConfigStanza* s);
    std::string srcFile;
    int srcLine = 0;
    const class ConfigStore* owner = nullptr;

private:
    std::string stanzaName;
    int stanzaKind;
    std::map<std::string, Value> values;    // lower-case keys
    std::vector<ConfigStanza*> subs;        // one reference each
    mutable std::mutex refLock;
    int refCount = 0;
};

// Value parsers of the settings and the stanza keywords: a whole decimal
// integer, a whole number, a boolean (true/yes/on/1, false/no/off/0 in any
// case), and the words of a list (blanks or commas between them). The
// parsers answer 1 and set out, or 0 and leave it.
int config_parse_int64(const std::string& text, long long& out);
int config_parse_double(const std::string& text, double& out);
int config_parse_bool(const std::string& text, int& out);
std::vector<std::string> config_split_list(const std::string& text);

// Multiplier of a size unit (bytes): b, w, kb/k ... eb/e, any case, none
// for bytes; 0 when unknown.
long long config_size_unit(const std::string& u);
// "number[unit]" in bytes (a fraction allowed before a unit).
int config_parse_size(const std::string& text, long long& out);

// One item of a resources statement ("name(amount) ...", as the job
// command file and the machine stanzas write it): the name, the amount
// (megabytes, rounded up, when a size unit was given), whether the amount
// was the word ALL, and the item's text as written.
struct ResourceItem {
    std::string name;
    long long amount = 0;
    int all = 0;
    std::string text;
};
// Reads the item that starts at p (blanks and commas before it skipped)
// and moves p past it, past a bad item too: a bad item ends at its ")", or
// at the next blank when it has none. 1 for a good item, 0 for a bad one
// (why says what is wrong with it), -1 when no item is left. allowAll
// lets ConsumableCpus take ALL as its amount.
int config_next_resource_item(const std::string& v, size_t& p, ResourceItem& out, std::string& why, int allowAll);

// The consumable resources of a machine stanza's "resources" keyword:
// items as above, ConsumableCpus(ALL) standing for every CPU the machine's
// execution daemon reports. Each name counts once (any letter case). The
// good items go to good in their order; each bad one, with what is wrong
// with it, to bad when given. Answers the number of bad items.
int config_parse_machine_resources(const std::string& text, std::vector<ResourceItem>& good,
                                   std::vector<std::pair<std::string, std::string>>* bad);

#endif
