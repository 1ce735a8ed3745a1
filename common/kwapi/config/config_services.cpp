// Named services of the configuration layer: keyword readers, the central
// manager record file, class stanza value parsers and the stanza dumps.
#include "kwapi/config/config_services.h"

#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_store.h"
#include "foundation/log/kw_debug.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------- keywords

char* param(const char* key) { return ConfigStore::instance().param(key); }

int param_has_value_ic(const char* key, const char* value)
{
    return ConfigStore::instance().param_has_value_ic(key, value);
}

// ---------------------------------------------------------------- "Vorax_CM"

namespace {

const char kCmRecord[] = "Vorax_CM";
// The most read_cm_rec takes from the record, in bytes; its buffer has one more for the
// terminating null.
const size_t kCmRecordMax = 256;

std::string cm_path(const char* dir) { return std::string(dir) + "/" + kCmRecord; }

}  // namespace

// Writes the name to a temporary file in the same directory and renames it over the record, so a
// reader finds either the old record or the new one, never half of it. The process id in the
// temporary name keeps processes apart. Returns 1 when the record is in place and 0 otherwise; a
// null argument or an empty directory gives 0 without a message.
int write_cm_rec(const char* dir, const char* name)
{
    if (!dir || !*dir || !name) return 0;
    std::string path = cm_path(dir);
    std::string tmp = path + ".new." + std::to_string(static_cast<long>(getpid()));
    // The record's mode is that of a file made under umask 022 (0644). It
    // is set on the descriptor rather than through the process's umask,
    // which would change it for every thread of a daemon at once.
    unlink(tmp.c_str());
    // O_EXCL accepts only a file created by this call, which is why a leftover of the same name is
    // unlinked first; otherwise one interrupted run could block later ones with the same process
    // id.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The mode given to open is cut by the umask: under 077 the file starts as 0600, and fchmod
    // widens it to 0644.
    if (fd >= 0 && fchmod(fd, 0644) != 0) {
        close(fd);
        unlink(tmp.c_str());
        fd = -1;
    }
    if (fd < 0) {
        int err = errno;
        dprintfx(D_ALWAYS | D_CATALOG, 0, CONFIG_MSG_SET, CFGMSG_CM_RECORD, config_msg_text(CFGMSG_CM_RECORD),
                 dprintf_command(), tmp.c_str(), err, strerror(err));
        return 0;
    }
    size_t len = std::strlen(name);
    const char* p = name;
    int ok = 1;
    // write may take fewer bytes than asked, so p and len advance by what was accepted until
    // nothing is left. An empty name skips the loop and leaves an empty record.
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { ok = 0; break; }
        p += n;
        len -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so a failure here also keeps the
    // temporary file from replacing the record.
    if (close(fd) != 0) ok = 0;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = 0;
    if (!ok) {
        int err = errno;
        dprintfx(D_ALWAYS | D_CATALOG, 0, CONFIG_MSG_SET, CFGMSG_CM_RECORD, config_msg_text(CFGMSG_CM_RECORD),
                 dprintf_command(), path.c_str(), err, strerror(err));
        unlink(tmp.c_str());
    }
    return ok;
}

// Succeeds when the record is gone afterwards, so a record that did not exist counts as removed
// and the call may be repeated.
int remove_cm_rec(const char* dir)
{
    if (!dir || !*dir) return 0;
    std::string path = cm_path(dir);
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Returns a malloc'd copy that the caller frees, or null when the record cannot be opened or is
// not a regular file. The bytes come back as they stand, up to the first null byte, with no
// trimming of blanks or newlines.
char* read_cm_rec(const char* dir)
{
    if (!dir || !*dir) return nullptr;
    std::string path = cm_path(dir);
    // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer. With it the open
    // returns at once and the file type test below turns the FIFO away.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    char buf[kCmRecordMax + 1];
    size_t got = 0;
    while (got < kCmRecordMax) {
        ssize_t n = read(fd, buf + got, kCmRecordMax - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    buf[got] = '\0';
    return strdup(buf);
}

// ---------------------------------------------------------------- class stanzas

namespace {

// A null store stands for the process-wide instance; the KwConfig overloads below rely on this.
ConfigStore& store_of(ConfigStore* config) { return config ? *config : ConfigStore::instance(); }

// Whether a name may use the class by the include and exclude lists.
int class_admits(const char* name, const char* className, ConfigStore& store, const char* include,
                 const char* exclude)
{
    // A non-empty include list decides alone and the exclude list is not consulted: with include
    // "ann bob" and exclude "bob", bob is admitted. Otherwise everybody is admitted except the
    // names excluded. Names are compared exactly, including case.
    if (!name || !className) return 0;
    ConfigStanza* cs = store.get_stanza(className, STANZA_CLASS);
    if (!cs) return 1;   // no configuration: nothing restricts the class
    // Both lists are held in local vectors, so the stanza can be released before the search and
    // the returns below need no release of their own.
    std::vector<std::string> in = cs->list_value(include);
    std::vector<std::string> out = cs->list_value(exclude);
    cs->rel_ref("class_admits");
    if (!in.empty()) {
        for (const std::string& n : in)
            if (n == name) return 1;
        return 0;
    }
    for (const std::string& n : out)
        if (n == name) return 0;
    return 1;
}

}  // namespace

// Yields at most one group, the default_group of the user's stanza. An unknown user, a missing
// keyword and a blank value all give an empty vector.
std::vector<std::string> config_user_groups(const char* user, ConfigStore* config)
{
    std::vector<std::string> out;
    if (!user || !*user) return out;
    ConfigStanza* us = store_of(config).get_stanza(user, STANZA_USER);
    if (!us) return out;
    const char* g = us->value("default_group");
    // The value is copied while the stanza is still held, because the pointer from value() is not
    // to be relied on after rel_ref.
    std::string group = g ? config_trim(g) : std::string();
    us->rel_ref("config_user_groups");
    if (!group.empty()) out.push_back(group);
    return out;
}

int parse_user_in_class(const char* user, const char* className, ConfigStore* config)
{
    return class_admits(user, className, store_of(config), "include_users", "exclude_users");
}

// The KwConfig argument is ignored and the process-wide store is used. The cast is needed because
// a bare nullptr would fit both overloads and make the call ambiguous.
int parse_user_in_class(const char* user, const char* className, KwConfig*)
{
    return parse_user_in_class(user, className, static_cast<ConfigStore*>(nullptr));
}

int parse_group_in_class(const char* group, const char* className, ConfigStore* config)
{
    return class_admits(group, className, store_of(config), "include_groups", "exclude_groups");
}

int parse_group_in_class(const char* group, const char* className, KwConfig*)
{
    return parse_group_in_class(group, className, static_cast<ConfigStore*>(nullptr));
}

// Permissive by default: a class without a stanza, or one whose keyword is missing or empty, gives
// 1. A null class name gives 0.
int parse_get_class_allow_scale_across(const char* className, ConfigStore* config)
{
    if (!className) return 0;
    ConfigStanza* cs = store_of(config).get_stanza(className, STANZA_CLASS);
    if (!cs) return 1;
    int allow = 1;
    const char* v = cs->value("allow_scale_across_jobs");
    if (v && *v && !config_parse_bool(v, allow)) allow = 0;   // a value that is not a boolean allows nothing
    cs->rel_ref("parse_get_class_allow_scale_across");
    return allow;
}

int parse_get_class_allow_scale_across(const char* className, KwConfig*)
{
    return parse_get_class_allow_scale_across(className, static_cast<ConfigStore*>(nullptr));
}

// The caller frees the returned string. Null covers a null class name, an unknown class, and a
// directory that is unset or empty. The copy is made before the stanza is released.
char* parse_get_class_ckpt_dir(const char* className, ConfigStore* config)
{
    if (!className) return nullptr;
    ConfigStanza* cs = store_of(config).get_stanza(className, STANZA_CLASS);
    if (!cs) return nullptr;
    const char* v = cs->value("ckpt_dir");
    char* out = v && *v ? strdup(v) : nullptr;
    cs->rel_ref("parse_get_class_ckpt_dir");
    return out;
}

char* parse_get_class_ckpt_dir(const char* className, KwConfig*)
{
    return parse_get_class_ckpt_dir(className, static_cast<ConfigStore*>(nullptr));
}

// ---------------------------------------------------------------- value parsers

namespace {

// Bytes per unit, in powers of 1024 and without regard to case. 0 means an unknown unit, which
// parse_amount tests before it uses the factor.
long long unit_bytes(const std::string& u)
{
    std::string l = config_lower(u);
    if (l.empty() || l == "b") return 1;
    if (l == "w") return 4;
    if (l == "kb") return 1LL << 10;
    if (l == "mb") return 1LL << 20;
    if (l == "gb") return 1LL << 30;
    if (l == "tb") return 1LL << 40;
    if (l == "pb") return 1LL << 50;
    if (l == "eb") return 1LL << 60;
    return 0;
}

// One "name(amount)" entry. The two flags are independent and 0 means no objection, so a bad name
// can go with a good amount and the reverse.
struct ResEntry {
    std::string name;
    long long amount = 0;
    int nameFlag = 0;
    int amountFlag = 0;
};

// One amount: digits, optionally a unit when units are allowed.
void parse_amount(const std::string& text, int units, ResEntry& e)
{
    std::string t = config_trim(text);
    size_t i = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++;
    std::string unit = config_trim(t.substr(i));
    // Without a leading digit there is no amount, which also refuses a sign such as "-5". A unit
    // is refused when the caller does not allow units. The amount then stays 0.
    if (i == 0 || (!unit.empty() && !units)) {
        e.amountFlag = RES_FLAG_INVALID;
        return;
    }
    long long mul = 1;
    if (!unit.empty()) {
        mul = unit_bytes(unit);
        if (mul == 0) {
            e.amountFlag = RES_FLAG_INVALID;
            return;
        }
    }
    errno = 0;
    unsigned long long v = std::strtoull(t.substr(0, i).c_str(), nullptr, 10);
    bool over = errno == ERANGE || v > static_cast<unsigned long long>(LLONG_MAX);
    if (!over && mul > 1) {
        // Bytes to megabytes, rounded up, without overflowing.
        unsigned long long m = static_cast<unsigned long long>(mul);
        // When the byte count would pass LLONG_MAX the conversion is done in long double. "16 eb"
        // is 2^64 bytes, too many for the integer path, yet it comes to 2^44 megabytes and fits.
        // Only a result above LLONG_MAX in megabytes is clamped.
        if (v > static_cast<unsigned long long>(LLONG_MAX) / m) {
            long double mb = static_cast<long double>(v) * m / (1 << 20);
            over = mb > static_cast<long double>(LLONG_MAX);
            if (!over) v = static_cast<unsigned long long>(mb + 0.999999L);
        } else {
            unsigned long long bytes = v * m;
            // Adding one less than a megabyte before the shift rounds up: "1500 kb" is 1536000
            // bytes and becomes 2. The sum cannot wrap, because bytes is at most LLONG_MAX and the
            // type is unsigned.
            v = (bytes + (1ULL << 20) - 1) >> 20;
        }
    }
    if (over) {
        e.amount = LLONG_MAX;
        e.amountFlag = RES_FLAG_CLAMPED;
        return;
    }
    e.amount = static_cast<long long>(v);
}

bool resource_name_ok(const std::string& n)
{
    if (n.empty() || !std::isalpha(static_cast<unsigned char>(n[0]))) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

}  // namespace

// Parses a list such as "cpus(2), mem(1500 kb)" into parallel arrays that share one index; with
// units allowed the amounts are 2 and 2. A bad name or amount is only flagged in its entry,
// whereas a missing parenthesis ends the parse with RES_PARSE_SYNTAX and keeps the entries before
// it. Null text counts as empty. The caller releases the arrays with free_resource_name_count.
int ParseConsumableResourceNameCount(const char* text, int units, char*** names, long long** amounts,
                                     int** nameFlags, int** amountFlags, int* count, int* result, int)
{
    std::vector<ResEntry> entries;
    int rc = RES_PARSE_OK;
    std::string t = text ? text : "";
    std::set<std::string> seen;
    size_t p = 0;
    while (p < t.size()) {
        while (p < t.size() && (std::isspace(static_cast<unsigned char>(t[p])) || t[p] == ',')) p++;
        if (p >= t.size()) break;
        size_t open = t.find('(', p);
        size_t close = open == std::string::npos ? std::string::npos : t.find(')', open);
        if (close == std::string::npos) {
            rc = RES_PARSE_SYNTAX;
            break;
        }
        ResEntry e;
        e.name = config_trim(t.substr(p, open - p));
        // A repeat is found without regard to case: in "Cpu(1) cpu(2)" the second entry is
        // flagged, and both are kept. Invalid names never enter seen, so they are not reported as
        // repeated.
        if (!resource_name_ok(e.name)) e.nameFlag = RES_FLAG_INVALID;
        else if (!seen.insert(config_lower(e.name)).second) e.nameFlag = RES_FLAG_REPEATED;
        parse_amount(t.substr(open + 1, close - open - 1), units, e);
        entries.push_back(e);
        p = close + 1;
    }
    int n = static_cast<int>(entries.size());
    // At least one element is requested because calloc may return null for a size of zero, which
    // would look like exhausted memory. The zero fill also lets the cleanup free names that were
    // not yet copied.
    char** nv = static_cast<char**>(std::calloc(n ? n : 1, sizeof(char*)));
    long long* av = static_cast<long long*>(std::calloc(n ? n : 1, sizeof(long long)));
    int* nf = static_cast<int*>(std::calloc(n ? n : 1, sizeof(int)));
    int* af = static_cast<int*>(std::calloc(n ? n : 1, sizeof(int)));
    bool nomem = !nv || !av || !nf || !af;
    for (int i = 0; i < n && !nomem; i++) {
        nv[i] = strdup(entries[i].name.c_str());
        if (!nv[i]) nomem = true;
        av[i] = entries[i].amount;
        nf[i] = entries[i].nameFlag;
        af[i] = entries[i].amountFlag;
    }
    if (nomem) {
        free_resource_name_count(nv, av, nf, af, nv ? n : 0);
        nv = nullptr;
        av = nullptr;
        nf = nullptr;
        af = nullptr;
        n = 0;
        rc = RES_PARSE_NOMEM;
    }
    // A result the caller did not ask for is freed here, so a null output pointer leaks nothing.
    // After a memory failure the arrays are null and the count is 0.
    if (names) *names = nv; else free_resource_name_count(nv, nullptr, nullptr, nullptr, n);
    if (amounts) *amounts = av; else std::free(av);
    if (nameFlags) *nameFlags = nf; else std::free(nf);
    if (amountFlags) *amountFlags = af; else std::free(af);
    if (count) *count = n;
    if (result) *result = rc;
    return rc;
}

// Accepts null for any of the arrays. count must be the one returned with names, since each of its
// strings is freed separately.
void free_resource_name_count(char** names, long long* amounts, int* nameFlags, int* amountFlags, int count)
{
    if (names)
        for (int i = 0; i < count; i++) std::free(names[i]);
    std::free(names);
    std::free(amounts);
    std::free(nameFlags);
    std::free(amountFlags);
}

// Reads sizes separated by "x" or "X" and returns how many there are, or 0 if one is not a
// positive int: "4x4x2" gives 3. dims needs room for three values; further ones are counted but
// not stored. Entries may already be written when a later part fails, so use dims only after a
// non-zero return.
int parseDimension(const char* text, int* dims)
{
    if (!text) return 0;
    std::string t = text;
    int found = 0;
    size_t p = 0;
    while (true) {
        size_t x = t.find_first_of("xX", p);
        std::string part = config_trim(t.substr(p, x == std::string::npos ? std::string::npos : x - p));
        long long v;
        if (!config_parse_int64(part, v) || v <= 0 || v > INT_MAX) return 0;
        if (dims && found < 3) dims[found] = static_cast<int>(v);
        found++;
        if (x == std::string::npos) break;
        p = x + 1;
    }
    return found;
}

// Builds the mode digit by digit in base 8: "640" goes 6, 52, 416, which is 0640. Missing or blank
// text gives 0660 silently, while text that is not an acceptable mode gives 0660 with a message.
int config_history_permission(const char* text)
{
    const int dflt = 0660;
    std::string t = config_trim(text ? text : "");
    if (t.empty()) return dflt;
    bool ok = t.size() <= 4;
    int mode = 0;
    for (char c : t) {
        if (c < '0' || c > '7') { ok = false; break; }
        mode = mode * 8 + (c - '0');
    }
    // Four characters leave room for a leading zero, as in "0640", so the value needs its own
    // check: "1777" has only octal digits but exceeds 0777.
    if (!ok || mode > 0777) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, CONFIG_MSG_SET, CFGMSG_HISTORY_MODE, config_msg_text(CFGMSG_HISTORY_MODE),
                 dprintf_command(), t.c_str(), dflt);
        return dflt;
    }
    return mode;
}

// ---------------------------------------------------------------- dumps

void kw_config_print_btree_info(const char* who)
{
    // Leaves before any tree is collected, so the call costs little while the D_STANZAS flag is
    // off.
    if (!dprintf_flag_is_set(D_STANZAS, 0)) return;
    ConfigStore& s = ConfigStore::instance();
    dprintfx(D_STANZAS, 0, "%s configuration trees, generation %d:\n", who ? who : "", s.generation());
    // STANZA_ADAPTER_LIST is left out because it covers the same stanzas as STANZA_ADAPTER and
    // would print them twice.
    static const int kinds[] = {STANZA_ADAPTER, STANZA_CLASS, STANZA_FEATURE, STANZA_GROUP, STANZA_MACHINE,
                                STANZA_NETWORK_LIST, STANZA_POOL, STANZA_USER, STANZA_CLUSTER};
    for (int kind : kinds) {
        std::vector<ConfigStanza*> tree = s.select_tree(kind);
        dprintfx(D_STANZAS, 0, "  %s stanzas: %d\n", stanza_type_name(kind), static_cast<int>(tree.size()));
        for (ConfigStanza* st : tree) {
            dprintfx(D_STANZAS, 0, "    %s: type = %s\n", st->name(), stanza_type_name(kind));
            for (const auto& kv : st->own_values())
                dprintfx(D_STANZAS, 0, "      %s = %s\n", kv.first.c_str(), kv.second.c_str());
            // Each stanza from select_tree is released once its values are printed, so st must not
            // be used after this line.
            st->rel_ref("kw_config_print_btree_info");
        }
    }
}
