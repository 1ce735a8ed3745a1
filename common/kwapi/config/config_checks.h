// The checks of a configuration reading (used by the configuration code
// only): the known settings against their types and bounds, the per-class
// START_CLASS and PREEMPT_CLASS rules, and the stanzas of the
// administration file with their built-in defaults.
#ifndef VORAX_KWAPI_CONFIG_CONFIG_CHECKS_H
#define VORAX_KWAPI_CONFIG_CONFIG_CHECKS_H

#include "kwapi/config/config_macros.h"
#include "kwapi/config/config_store.h"

#include <map>
#include <string>
#include <vector>

// Checks the known settings of vals and puts the checked values of those
// set (to a value that is not empty) into checked: an unset one has its
// default, the table's; answers the number of errors. A
// value that is not of its type, or lies outside its bounds, is a warning:
// the setting keeps its default (or the nearest bound). An expression that
// does not parse is an error.
int config_check_settings(std::map<std::string, ConfigSetting>& vals, std::map<std::string, std::string>& checked,
                          std::vector<ConfigDiag>& diags);

// A preemption method word (suspend/su 0, vacate/vc 1, remove/rm 2,
// system_hold/sh 3, user_hold/uh 4, any case); -1 for any other word.
int config_preempt_method(const std::string& w);
// "(small < 2) && (avaduzozes < 10) EXCEPT big data_stage". False with
// the reason in why when the text is not such a rule.
bool config_parse_start_rule(const std::string& text, StartClassRule& r, std::string& why);
// "ALL { a b } ENOUGH:VACATE { c }"; terms without a method take
// defMethod. False with the reason in why when the text is not such a rule.
bool config_parse_preempt_rule(const std::string& text, int defMethod, PreemptClassRule& r, std::string& why);

// The job classes a machine offers and their initiators, from CLASS:
// entries apart by blanks or commas, each a class name, optionally in
// double quotes, optionally with its initiator count in parentheses
// ("small(2) large", "{ \"small\" \"small\" \"large\" }"); a name named
// twice adds up. An empty text offers "No_Class" with defaultCount
// initiators. False with the reason in why when an entry is malformed.
bool config_parse_run_classes(const std::string& text, int defaultCount,
                              std::vector<std::pair<std::string, int>>& out, std::string& why);

// Puts the built-in values of a kind's "default" stanza into s.
void config_builtin_defaults(ConfigStanza& s, int kind, int maxTopDogs);
// Fills s with the keywords of a stanza text, their macros expanded
// against vals; a value that is not of its keyword's type is a warning and
// left out. Answers the number of errors.
int config_fill_stanza(ConfigStanza& s, const StanzaText& t, const std::map<std::string, ConfigSetting>& vals,
                       const std::string& host, std::vector<ConfigDiag>& diags);

#endif
