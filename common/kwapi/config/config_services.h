// Services of the configuration layer that programs call by name: the
// keyword readers of the process's configuration, the central manager
// record file, the class stanza value parsers, the configuration dumps and
// the configuration role word.
#ifndef VORAX_KWAPI_CONFIG_CONFIG_SERVICES_H
#define VORAX_KWAPI_CONFIG_CONFIG_SERVICES_H

#include <cstddef>
#include <string>
#include <vector>

class ConfigStore;
class KwConfig;

// ---------------------------------------------------------------- keywords

// The value of a keyword of the process's configuration (any letter case)
// as a private copy the caller frees with free(), or null when unset.
char* param(const char* key);
// 1 when the keyword's value equals the text without regard to case.
int param_has_value_ic(const char* key, const char* value);

// ---------------------------------------------------------------- "Vorax_CM"

// The central manager record: the file "Vorax_CM" in a directory (the
// local machine's log directory) holding the current central manager's
// host name as it was given, without a line end. The master writes and
// removes it; the commands and the console read it.
//
// write_cm_rec writes the name into a new file of mode 0644 (a file made
// under umask 022) and renames it over the record, so a reader sees either the
// old or the new name, never a part; 1, or 0 on failure (logged).
int write_cm_rec(const char* dir, const char* name);
// 1 when the record is gone afterwards (also when there was none).
int remove_cm_rec(const char* dir);
// At most the first 256 bytes of the record, taken verbatim, as a new text
// (malloc; "" for an empty file), or null when there is no readable record.
char* read_cm_rec(const char* dir);

// ---------------------------------------------------------------- class stanzas

// Whether a user (group) may use a class: the class's stanza (or the
// "default" class stanza) lists its users in "include_users" and
// "exclude_users" and its groups in "include_groups" and "exclude_groups".
// A non-empty include list admits only its names; otherwise a name on the
// exclude list is refused. 1 valid, 0 not. The configuration argument is
// the store to read (null: the process's store) or the program's
// configuration object (whose stanzas are those of the process's store).
int parse_user_in_class(const char* user, const char* className, ConfigStore* config);
int parse_user_in_class(const char* user, const char* className, KwConfig* config);
int parse_group_in_class(const char* group, const char* className, ConfigStore* config);
int parse_group_in_class(const char* group, const char* className, KwConfig* config);
// The groups the administration file makes a user a member of, for the
// reservations' group lists (Reservation::canUse): the "default_group" of
// the user's stanza, which carries the "default" user stanza's (built in
// "No_Group") when it sets none; the "default" stanza stands in for a user
// without one. Empty for a null or empty name.
std::vector<std::string> config_user_groups(const char* user, ConfigStore* config);
// The class's "allow_scale_across_jobs" (true or false, default true).
int parse_get_class_allow_scale_across(const char* className, ConfigStore* config);
int parse_get_class_allow_scale_across(const char* className, KwConfig* config);
// The class's "ckpt_dir" as a new text (malloc), or null when it has none.
char* parse_get_class_ckpt_dir(const char* className, ConfigStore* config);
char* parse_get_class_ckpt_dir(const char* className, KwConfig* config);
// A null configuration reads the process's store.
inline int parse_user_in_class(const char* u, const char* c, std::nullptr_t)
{
    return parse_user_in_class(u, c, static_cast<ConfigStore*>(nullptr));
}
inline int parse_group_in_class(const char* g, const char* c, std::nullptr_t)
{
    return parse_group_in_class(g, c, static_cast<ConfigStore*>(nullptr));
}
inline int parse_get_class_allow_scale_across(const char* c, std::nullptr_t)
{
    return parse_get_class_allow_scale_across(c, static_cast<ConfigStore*>(nullptr));
}
inline char* parse_get_class_ckpt_dir(const char* c, std::nullptr_t)
{
    return parse_get_class_ckpt_dir(c, static_cast<ConfigStore*>(nullptr));
}

// ---------------------------------------------------------------- value parsers

// Flags of one parsed consumable resource.
enum {
    RES_FLAG_INVALID = 1,       // name: not a resource name; amount: not a number
    RES_FLAG_REPEATED = 2,      // name: given before (the first one counts)
    RES_FLAG_CLAMPED = 2        // amount: above INT64_MAX, set to INT64_MAX
};
// Result codes of the parser.
enum { RES_PARSE_OK = 0, RES_PARSE_SYNTAX = 1, RES_PARSE_NOMEM = 2 };

// Parses a resource list "name(amount) name(amount) ..." (blanks or commas
// between the entries). With units 1 an amount may carry a size unit (b,
// w, kb, mb, gb, tb, pb, eb), and is then converted to megabytes, rounded
// up. The results are parallel arrays of *count entries (malloc; freed
// with free_resource_name_count): names, amounts, a flag word per name and
// per amount. A problem of one entry is only flagged; *result (also the
// answer) is RES_PARSE_SYNTAX when the text cannot be split into entries
// (the arrays then hold the entries before the fault) and RES_PARSE_NOMEM
// when memory ran out. The last argument is reserved (0).
int ParseConsumableResourceNameCount(const char* text, int units, char*** names, long long** amounts,
                                     int** nameFlags, int** amountFlags, int* count, int* result, int reserved);
void free_resource_name_count(char** names, long long* amounts, int* nameFlags, int* amountFlags, int count);

// Splits a shape "XxYxZ" (the separator in either case, blanks around the
// numbers allowed) into its dimensions: the number of dimensions found,
// of which the first three are stored in dims; 0 when a part is not a
// positive integer.
int parseDimension(const char* text, int* dims);

// The file mode of the history files from the history permission setting
// (HISTORY_PERMISSION): an octal mode of at most 0777 ("640", "0640");
// 0660 when the text is empty, and 0660 with a logged line when it is not
// such a mode. Mode bits beyond the permissions are never taken.
int config_history_permission(const char* text);

// ---------------------------------------------------------------- dumps

// Log dumps of the configuration's stanza trees under D_STANZAS: a header
// naming the daemon and the generation, then per stanza kind the number
// of stanzas and each stanza with the keywords it sets itself.
// who: "CM", "SCHEDD", "STARTD" or "MASTER".
void kw_config_print_btree_info(const char* who);

#endif
