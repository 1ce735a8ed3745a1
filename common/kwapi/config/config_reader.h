// Readers of the configuration file syntax.
//
// Global and local configuration files: "keyword = value" lines. Keywords
// are letters, digits, "_" and "." (starting with a letter or "_"),
// optionally followed by "[name]" for per-class settings, and compare
// without regard to case. A line whose first non-blank character is "#"
// is a comment; a line ending in "\" continues on the next line (the
// backslash and the next line's leading blanks become one blank). Values
// may hold "$(name)" macros, expanded once every file has been read.
//
// Administration file: stanzas in the form the stanza extractor prints:
//   name: type = machine
//           keyword = value
// An indented "name: type = user" label inside a class stanza opens a user
// substanza of that class; the class's own keywords come before its
// substanzas.
#ifndef VORAX_KWAPI_CONFIG_CONFIG_READER_H
#define VORAX_KWAPI_CONFIG_CONFIG_READER_H

#include "foundation/log/kw_debug.h"

#include <cstdio>
#include <string>
#include <vector>

// Message set of the configuration messages.
enum { CONFIG_MSG_SET = 45 };

// Catalogue numbers of set 45.
enum ConfigMsg {
    CFGMSG_NO_EQUALS = 1,       // 2512-950
    CFGMSG_BAD_KEYWORD = 2,     // 2512-951
    CFGMSG_UNDEF_MACRO = 3,     // 2512-952
    CFGMSG_MACRO_LOOP = 4,      // 2512-953
    CFGMSG_OPEN_MACRO = 5,      // 2512-954
    CFGMSG_CONT_EOF = 6,        // 2512-955
    CFGMSG_BAD_VALUE = 7,       // 2512-956
    CFGMSG_RANGE = 8,           // 2512-957
    CFGMSG_BAD_EXPR = 9,        // 2512-958
    CFGMSG_OPEN_FAILED = 10,    // 2512-959
    CFGMSG_START_FAILED = 11,   // 2512-960
    CFGMSG_REREAD_FAILED = 12,  // 2512-961
    CFGMSG_BAD_LABEL = 13,      // 2512-962
    CFGMSG_BAD_TYPE = 14,       // 2512-963
    CFGMSG_NO_STANZA = 15,      // 2512-964
    CFGMSG_DUP_STANZA = 16,     // 2512-965
    CFGMSG_BAD_RULE = 17,       // 2512-966
    CFGMSG_NO_CONFIG = 18,      // 2512-967
    CFGMSG_REREAD = 19,         // informational
    CFGMSG_CM_RECORD = 20,      // 2512-968
    CFGMSG_HISTORY_MODE = 21,   // 2512-969
    CFGMSG_NO_ADAPTER_STANZA = 22, // 2512-986
    CFGMSG_BAD_RESOURCE = 23    // 2512-987
};

// One reported problem: where, which keyword, the message as logged.
struct ConfigDiag {
    int number = 0;         // message number in set 45
    int error = 1;          // 0 for a warning
    std::string file;
    int line = 0;
    std::string keyword;
    std::string text;       // the formatted message
};

// Records a formatted message.
void config_record(std::vector<ConfigDiag>& diags, int error, int number, const char* file, int line,
                   const char* keyword, const char* text);

// Non-zero while a trial reading records its messages without logging.
extern thread_local int config_report_quiet;

// Formats a message of set 45 with its default text, logs it (catalogued,
// the program name as %1$s) and records it with its file, line and
// keyword. The variable arguments are the message's own, from %2$ on.
#define CFG_REPORT(diags, err, num, file, line, kw, ...)                                          \
    do {                                                                                          \
        char cfg_msg_buf_[2048];                                                                  \
        std::snprintf(cfg_msg_buf_, sizeof cfg_msg_buf_, config_msg_text(num), dprintf_command(), \
                      __VA_ARGS__);                                                               \
        if (!config_report_quiet)                                                                 \
            dprintfx(D_ALWAYS | D_CATALOG, 0, config_msg_text(num), (int)CONFIG_MSG_SET, (int)(num), \
                     dprintf_command(), __VA_ARGS__);                                             \
        config_record((diags), (err), (num), (file), (line), (kw), cfg_msg_buf_);                 \
    } while (0)

// Default texts of set 45, indexed by message number.
const char* config_msg_text(int number);

// One "keyword = value" line.
struct ConfigLine {
    std::string file;
    int line = 0;
    std::string keyword;    // as written
    std::string value;      // raw text, macros not expanded
};

// Reads configuration text. Good lines are appended to out; each bad line
// is reported and left out (its keyword keeps its earlier value or its
// default). Returns the number of errors.
int read_config_text(const std::string& file, const std::string& text,
                     std::vector<ConfigLine>& out, std::vector<ConfigDiag>& diags);
// Reads a file; an unreadable file is one error (2512-959).
int read_config_file(const std::string& path, std::vector<ConfigLine>& out,
                     std::vector<ConfigDiag>& diags);

// One stanza of the administration file.
struct StanzaText {
    std::string name;
    std::string type;           // as written (lower-cased)
    int kind = -1;
    std::string file;
    int line = 0;
    std::vector<ConfigLine> values;
    std::vector<StanzaText> subs;   // user substanzas of a class
};

// Stanza kinds (the object model's type codes of the stanza records).
enum StanzaKind {
    STANZA_ADAPTER = 0,
    STANZA_ADAPTER_LIST = 1,    // the same adapter stanzas, as the console walks them
    STANZA_CLASS = 2,
    STANZA_FEATURE = 4,
    STANZA_GROUP = 5,
    STANZA_MACHINE = 6,
    STANZA_NETWORK_LIST = 7,    // network types named by adapter stanzas (built, read-only)
    STANZA_POOL = 8,
    STANZA_USER = 9,
    STANZA_CLASS_USER = 143,
    STANZA_CLUSTER = 214
};

// The kind of a stanza type word ("machine", "class", ...); -1 for none.
int stanza_kind_of(const std::string& type);
const char* stanza_type_name(int kind);

int read_admin_text(const std::string& file, const std::string& text,
                    std::vector<StanzaText>& out, std::vector<ConfigDiag>& diags);
int read_admin_file(const std::string& path, std::vector<StanzaText>& out,
                    std::vector<ConfigDiag>& diags);

// Keyword spelling check ("NAME" or "NAME[class]").
int config_keyword_valid(const std::string& kw);
// Lower-case copy.
std::string config_lower(const std::string& s);
// The text without the white space around it. White space, in the
// configuration files, the administration file and the job command files
// alike: blank, tab, newline, carriage return (a file written with CRLF
// line ends reads the same), vertical tab and form feed, the C locale's
// white space whatever locale the program runs in.
std::string config_trim(const std::string& s);

#endif
