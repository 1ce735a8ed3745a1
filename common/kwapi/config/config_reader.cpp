// Line syntax of the configuration and administration files.
#include "kwapi/config/config_reader.h"

#include "foundation/log/kw_debug.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Turns configuration and administration text into ConfigLine and StanzaText records, and reports
// problems as logged and recorded diagnostics. Both text readers first pass their input through
// logical_lines, which joins continued lines and keeps the number of the first physical one, so
// messages point at where a setting starts. read_config_text then yields a flat list, while
// read_admin_text tracks the open stanza and substanza to decide where a keyword line goes. A bad
// line is counted and dropped and reading goes on, so one pass can report several errors. The file
// variants load the bytes and hand them to the text readers.
static const char* const kMsgText[] = {
    "",
    "%1$s: 2512-950 %2$s, line %3$d: \"%4$s\" is not of the form keyword = value.\n",
    "%1$s: 2512-951 %2$s, line %3$d: \"%4$s\" is not a valid keyword.\n",
    "%1$s: 2512-952 %2$s, line %3$d, keyword %4$s: the macro $(%5$s) has no value.\n",
    "%1$s: 2512-953 %2$s, line %3$d, keyword %4$s: the macro $(%5$s) refers back to itself.\n",
    "%1$s: 2512-954 %2$s, line %3$d, keyword %4$s: a \"$(\" is not closed by \")\".\n",
    "%1$s: 2512-955 %2$s, line %3$d, keyword %4$s: the file ends after a continuation backslash.\n",
    "%1$s: 2512-956 %2$s, line %3$d, keyword %4$s: \"%5$s\" is not a valid %6$s; the default %7$s is used.\n",
    "%1$s: 2512-957 %2$s, line %3$d, keyword %4$s: %5$s is outside the range %6$s to %7$s; %8$s is used.\n",
    "%1$s: 2512-958 %2$s, line %3$d, keyword %4$s: syntax error in the expression at column %5$d: %6$s.\n",
    "%1$s: 2512-959 Cannot open the configuration file %2$s, errno = %3$d [%4$s].\n",
    "%1$s: 2512-960 The configuration has %2$d error(s); the program cannot start.\n",
    "%1$s: 2512-961 The reread configuration has %2$d error(s); the previous configuration is kept.\n",
    "%1$s: 2512-962 %2$s, line %3$d: \"%4$s\" is not a valid stanza label (name: type = kind).\n",
    "%1$s: 2512-963 %2$s, line %3$d, stanza %4$s: \"%5$s\" is not a stanza type; the stanza is ignored.\n",
    "%1$s: 2512-964 %2$s, line %3$d, keyword %4$s: the line belongs to no stanza.\n",
    "%1$s: 2512-965 %2$s, line %3$d: the %5$s stanza %4$s is defined again; this definition replaces the earlier one.\n",
    "%1$s: 2512-966 %2$s, line %3$d, keyword %4$s: %5$s.\n",
    "%1$s: 2512-967 No configuration file: %2$s cannot be read and VORAX_CONFIG names no other file.\n",
    "%1$s: Configuration reread, generation %2$d.\n",
    "%1$s: 2512-968 Cannot write the central manager record %2$s, errno = %3$d [%4$s].\n",
    "%1$s: 2512-969 HISTORY_PERMISSION \"%2$s\" is not a file mode (an octal number up to 777); %3$03o is used.\n",
    "%1$s: 2512-986 The machine stanza of %2$s names the adapter stanza %3$s, which is not defined; the adapter is left out.\n",
    "%1$s: 2512-987 %2$s, line %3$d, keyword %4$s: the consumable resource \"%5$s\" is ignored: %6$s.\n",
};

// Thread-local, so a trial reading that silences its messages on one thread leaves logging on
// other threads as it was. CFG_REPORT still formats and records while this is non-zero; only its
// dprintfx call is skipped.
thread_local int config_report_quiet = 0;

// The table is indexed directly by ConfigMsg, so a new message needs its text at the position of
// its enum value. Numbers 1 to 23 have a text; any other gives an empty string rather than null,
// because CFG_REPORT passes the result to snprintf as the format.
const char* config_msg_text(int number)
{
    if (number < 1 || number >= static_cast<int>(sizeof kMsgText / sizeof kMsgText[0])) return "";
    return kMsgText[number];
}

// Null strings are stored as empty ones, since a std::string must not be built from a null
// pointer. The text is copied into the record, which matters because CFG_REPORT formats it in a
// buffer that ends with the macro's block.
void config_record(std::vector<ConfigDiag>& diags, int error, int number, const char* file, int line,
                   const char* keyword, const char* text)
{
    ConfigDiag d;
    d.number = number;
    d.error = error;
    d.file = file ? file : "";
    d.line = line;
    d.keyword = keyword ? keyword : "";
    d.text = text ? text : "";
    diags.push_back(d);
}

std::string config_lower(const std::string& s)
{
    std::string r(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 127 become where char is signed.
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

int config_keyword_valid(const std::string& kw)
{
    if (kw.empty()) return 0;
    size_t i = 0;
    unsigned char c0 = kw[0];
    if (!(std::isalpha(c0) || c0 == '_')) return 0;
    while (i < kw.size() && (std::isalnum(static_cast<unsigned char>(kw[i])) || kw[i] == '_' || kw[i] == '.')) i++;
    if (i == kw.size()) return 1;
    // The plain part ended at position i, so what is left must be a bracketed name that closes the
    // keyword. The last test refuses empty brackets: "A[]" has size 3 and i = 1, and 1 + 2 >= 3
    // fails it, while "A[b]" has size 4 and goes on.
    if (kw[i] != '[' || kw.back() != ']' || i + 2 >= kw.size()) return 0;
    // Between the brackets anything but white space and further brackets is accepted, so "A[b-c]"
    // is valid although "b-c" would not be a plain keyword, and "A[b][c]" is refused.
    for (size_t j = i + 1; j + 1 < kw.size(); j++) {
        unsigned char c = kw[j];
        if (std::isspace(c) || c == '[' || c == ']') return 0;
    }
    return 1;
}

static int config_is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string config_trim(const std::string& s)
{
    // Text that is all white space moves b up to the end, the second loop then has nothing to do,
    // and the result is an empty string.
    size_t b = 0, e = s.size();
    while (b < e && config_is_blank(s[b])) b++;
    while (e > b && config_is_blank(s[e - 1])) e--;
    return s.substr(b, e - b);
}

namespace {

// A logical line: physical lines joined at continuation backslashes.
struct Logical {
    int line = 0;           // first physical line
    std::string text;
    int indented = 0;       // the first physical line starts with a blank
    int cont_eof = 0;       // the file ended after a backslash
};

// Joins physical lines while the previous one ended in a backslash, which is what open remembers.
// "A = x \" followed by "   y" gives the single text "A = x y" under the line number of the first.
// Blank and comment lines are returned too; the callers drop them.
std::vector<Logical> logical_lines(const std::string& text)
{
    std::vector<Logical> out;
    std::string phys;
    int no = 0;
    Logical cur;
    bool open = false;
    // The physical lines: each ends at a newline, the last one may not.
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        phys.assign(text, pos, end - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        no++;
        if (!phys.empty() && phys.back() == '\r') phys.pop_back();
        std::string t = phys;
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
        // Trailing white space was removed just above, so a backslash followed by stray blanks
        // still continues the line.
        bool cont = !t.empty() && t.back() == '\\';
        // A comment line ends where it ends: a backslash at its end does
        // not take the next line (a setting) into the comment.
        if (!open) {
            // The comment test applies only to the start of a logical line. After a continuation
            // backslash a line beginning with "#" is joined to the text like any other.
            size_t first = t.find_first_not_of(" \t");
            if (first != std::string::npos && t[first] == '#') cont = false;
        }
        if (cont) {
            t.pop_back();
            while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
        }
        if (!open) {
            cur = Logical();
            cur.line = no;
            // Indentation is kept as a flag because the readers trim the text, and read_admin_text
            // needs it to tell a user substanza from a user stanza of its own.
            cur.indented = !phys.empty() && std::isspace(static_cast<unsigned char>(phys[0]));
            cur.text = t;
        } else {
            cur.text += ' ';
            cur.text += config_trim(t);
        }
        open = cont;
        if (!open) out.push_back(cur);
    }
    // The text ran out while a continuation was pending. The partial line is still handed on,
    // marked, so that the reader can report it instead of losing it silently.
    if (open) {
        cur.cont_eof = 1;
        out.push_back(cur);
    }
    return out;
}

bool is_comment_or_blank(const std::string& t)
{
    std::string s = config_trim(t);
    return s.empty() || s[0] == '#';
}

// The file's bytes; false with errno in err when it cannot be opened. A
// read that fails part way keeps what came before it.
bool read_whole(const std::string& path, std::string& text, int& err)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno ? errno : ENOENT;
        return false;
    }
    text.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any byte arrives; that is neither an error nor
        // the end of the file, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

// Appends to out in file order and does not look for repeated keywords, so a keyword set twice
// yields two entries. The tests run from the unfinished continuation to the missing "=" to the
// keyword's spelling, and the first that fails is the one reported for that line.
int read_config_text(const std::string& file, const std::string& text,
                     std::vector<ConfigLine>& out, std::vector<ConfigDiag>& diags)
{
    int errors = 0;
    for (const Logical& l : logical_lines(text)) {
        // A marked line passes even when its text is blank, so a file ending in a lone backslash
        // is still reported.
        if (is_comment_or_blank(l.text) && !l.cont_eof) continue;
        // Only the first "=" separates: "A = b=c" gives keyword "A" and value "b=c". With nothing
        // after the "=" the line is still good and its value is empty.
        size_t eq = l.text.find('=');
        std::string head = config_trim(eq == std::string::npos ? l.text : l.text.substr(0, eq));
        if (l.cont_eof) {
            CFG_REPORT(diags, 1, CFGMSG_CONT_EOF, file.c_str(), l.line, head.c_str(), file.c_str(), l.line, head.c_str());
            errors++;
            continue;
        }
        if (eq == std::string::npos) {
            CFG_REPORT(diags, 1, CFGMSG_NO_EQUALS, file.c_str(), l.line, config_trim(l.text).c_str(), file.c_str(), l.line, config_trim(l.text).c_str());
            errors++;
            continue;
        }
        if (!config_keyword_valid(head)) {
            CFG_REPORT(diags, 1, CFGMSG_BAD_KEYWORD, file.c_str(), l.line, head.c_str(), file.c_str(), l.line, head.c_str());
            errors++;
            continue;
        }
        ConfigLine cl;
        cl.file = file;
        cl.line = l.line;
        cl.keyword = head;
        cl.value = config_trim(l.text.substr(eq + 1));
        out.push_back(cl);
    }
    return errors;
}

int read_config_file(const std::string& path, std::vector<ConfigLine>& out, std::vector<ConfigDiag>& diags)
{
    std::string text;
    int err = 0;
    if (!read_whole(path, text, err)) {
        CFG_REPORT(diags, 1, CFGMSG_OPEN_FAILED, path.c_str(), 0, "", path.c_str(), err, std::strerror(err));
        return 1;
    }
    return read_config_text(path, text, out, diags);
}

// Compares without regard to case. Test the result with < 0 and not for zero, because
// STANZA_ADAPTER is 0. STANZA_CLASS_USER is never returned: the word is "user" in both cases, and
// read_admin_text picks the kind from the label's position.
int stanza_kind_of(const std::string& type)
{
    std::string t = config_lower(type);
    if (t == "machine") return STANZA_MACHINE;
    if (t == "class") return STANZA_CLASS;
    if (t == "user") return STANZA_USER;
    if (t == "group") return STANZA_GROUP;
    if (t == "adapter") return STANZA_ADAPTER;
    if (t == "cluster") return STANZA_CLUSTER;
    if (t == "feature") return STANZA_FEATURE;
    if (t == "pool") return STANZA_POOL;
    return -1;
}

// Not the exact reverse of stanza_kind_of: STANZA_CLASS_USER gives "user", which maps back to
// STANZA_USER, and "network" maps back to -1.
const char* stanza_type_name(int kind)
{
    switch (kind) {
    case STANZA_MACHINE: return "machine";
    case STANZA_CLASS: return "class";
    case STANZA_USER: return "user";
    case STANZA_CLASS_USER: return "user";
    case STANZA_GROUP: return "group";
    case STANZA_ADAPTER: case STANZA_ADAPTER_LIST: return "adapter";
    case STANZA_CLUSTER: return "cluster";
    case STANZA_FEATURE: return "feature";
    case STANZA_POOL: return "pool";
    case STANZA_NETWORK_LIST: return "network";
    default: return "unknown";
    }
}

// "name: type = kind" -> name and kind word; false when malformed.
static bool parse_label(const std::string& t, std::string& name, std::string& type)
{
    size_t colon = t.find(':');
    if (colon == std::string::npos) return false;
    name = config_trim(t.substr(0, colon));
    if (name.empty()) return false;
    // A blank or "=" in the name means that the colon did not end a label name, so the line is
    // refused instead of opening a stanza with an odd name.
    for (char c : name)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '=') return false;
    std::string rest = config_trim(t.substr(colon + 1));
    size_t eq = rest.find('=');
    if (eq == std::string::npos) return false;
    if (config_lower(config_trim(rest.substr(0, eq))) != "type") return false;
    type = config_lower(config_trim(rest.substr(eq + 1)));
    if (type.empty()) return false;
    for (char c : type)
        if (std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

int read_admin_text(const std::string& file, const std::string& text,
                    std::vector<StanzaText>& out, std::vector<ConfigDiag>& diags)
{
    int errors = 0;
    // Where keyword lines go: the open stanza, or its open substanza.
    int cur = -1;            // index in out
    // Positions are kept rather than pointers, because push_back on out or subs may move the
    // elements. sub counts only together with cur and returns to -1 whenever cur changes.
    int sub = -1;            // index in out[cur].subs
    bool skipping = false;   // inside a stanza of an unknown type
    for (const Logical& l : logical_lines(text)) {
        if (is_comment_or_blank(l.text) && !l.cont_eof) continue;
        std::string t = config_trim(l.text);
        size_t colon = t.find(':');
        size_t eq = t.find('=');
        // A line is a label when its colon comes before any "=". "c1: type = class" is one, while
        // "path = /a:/b" is a keyword line whose value holds a colon. A colon with no "=" at all
        // also counts as a label and is then refused by parse_label.
        bool label = colon != std::string::npos && (eq == std::string::npos || colon < eq);
        if (l.cont_eof) {
            { std::string kw = config_trim(label ? t.substr(0, colon) : t.substr(0, eq)); CFG_REPORT(diags, 1, CFGMSG_CONT_EOF, file.c_str(), l.line, kw.c_str(), file.c_str(), l.line, kw.c_str()); }
            errors++;
            continue;
        }
        if (label) {
            std::string name, type;
            if (!parse_label(t, name, type)) {
                CFG_REPORT(diags, 1, CFGMSG_BAD_LABEL, file.c_str(), l.line, t.c_str(), file.c_str(), l.line, t.c_str());
                errors++;
                // The lines up to the next label belong to no stanza.
                cur = -1;
                sub = -1;
                skipping = true;
                continue;
            }
            int kind = stanza_kind_of(type);
            if (kind < 0) {
                CFG_REPORT(diags, 1, CFGMSG_BAD_TYPE, file.c_str(), l.line, name.c_str(), file.c_str(), l.line, name.c_str(), type.c_str());
                errors++;
                cur = -1;
                sub = -1;
                skipping = true;
                continue;
            }
            skipping = false;
            StanzaText st;
            st.name = name;
            st.type = type;
            st.kind = kind;
            st.file = file;
            st.line = l.line;
            // All three conditions matter: an indented user label after, say, a machine stanza
            // becomes a top-level user stanza. cur stays on the class, so the next indented user
            // label joins the same class.
            if (l.indented && kind == STANZA_USER && cur >= 0 && out[cur].kind == STANZA_CLASS) {
                st.kind = STANZA_CLASS_USER;
                out[cur].subs.push_back(st);
                sub = static_cast<int>(out[cur].subs.size()) - 1;
            } else {
                out.push_back(st);
                cur = static_cast<int>(out.size()) - 1;
                sub = -1;
            }
            continue;
        }
        std::string head = config_trim(eq == std::string::npos ? t : t.substr(0, eq));
        // The label that caused the skipping has already been counted, so its keyword lines are
        // dropped without a message each.
        if (skipping) continue;
        if (eq == std::string::npos) {
            CFG_REPORT(diags, 1, CFGMSG_NO_EQUALS, file.c_str(), l.line, t.c_str(), file.c_str(), l.line, t.c_str());
            errors++;
            continue;
        }
        if (!config_keyword_valid(head)) {
            CFG_REPORT(diags, 1, CFGMSG_BAD_KEYWORD, file.c_str(), l.line, head.c_str(), file.c_str(), l.line, head.c_str());
            errors++;
            continue;
        }
        // Reached only by keyword lines ahead of the first label, since later on cur is negative
        // only while skipping is set.
        if (cur < 0) {
            CFG_REPORT(diags, 1, CFGMSG_NO_STANZA, file.c_str(), l.line, head.c_str(), file.c_str(), l.line, head.c_str());
            errors++;
            continue;
        }
        ConfigLine cl;
        cl.file = file;
        cl.line = l.line;
        cl.keyword = head;
        cl.value = config_trim(t.substr(eq + 1));
        // Once a substanza is open, keyword lines go to it until another label comes, whatever
        // their indentation. That is why a class's own keywords have to precede its substanzas.
        if (sub >= 0) out[cur].subs[sub].values.push_back(cl);
        else out[cur].values.push_back(cl);
    }
    return errors;
}

int read_admin_file(const std::string& path, std::vector<StanzaText>& out, std::vector<ConfigDiag>& diags)
{
    std::string text;
    int err = 0;
    if (!read_whole(path, text, err)) {
        CFG_REPORT(diags, 1, CFGMSG_OPEN_FAILED, path.c_str(), 0, "", path.c_str(), err, std::strerror(err));
        return 1;
    }
    return read_admin_text(path, text, out, diags);
}
