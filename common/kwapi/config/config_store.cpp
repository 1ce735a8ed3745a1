// Reading and serving the configuration: the store and its generations.
#include "kwapi/config/config_store.h"

#include "kwapi/config/config_checks.h"
#include "kwapi/config/config_macros.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/expr/kw_expr.h"
#include "foundation/log/kw_debug.h"

#include <algorithm>
#include <atomic>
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

// ---------------------------------------------------------------- snapshot

namespace {

// What stat reported for one configuration file when this generation read it; filesChanged takes a
// fresh stamp of the same path and compares the two.
struct FileStamp {
    std::string path;
    int exists = 0;
    long long mtime_ns = 0;
    long long size = 0;
    long long ino = 0;
};

// When stat fails, for a missing file or otherwise, exists and the numbers stay 0, so two failed
// stamps compare equal and a file that appears later compares different.
FileStamp stamp_of(const std::string& path)
{
    FileStamp f;
    f.path = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        f.exists = 1;
        // Seconds and nanoseconds are joined in one number, so 5 s and 7 ns give 5000000007 and
        // two writes within one second can still differ.
        f.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        f.size = st.st_size;
        f.ino = static_cast<long long>(st.st_ino);
    }
    return f;
}

// The path is left out because the caller stamps the same path again. The inode catches a file
// replaced by another one that has the same size and time.
bool same_stamp(const FileStamp& a, const FileStamp& b)
{
    return a.exists == b.exists && a.mtime_ns == b.mtime_ns && a.size == b.size && a.ino == b.ino;
}

std::string system_host()
{
    char buf[256] = {0};
    // One byte less than the buffer is offered, so the last zero byte stays and a truncated name
    // is still terminated.
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

}  // namespace

// One generation of the configuration. build fills it before other threads can see it; once load
// has published it, only trees still changes, through add_stanza. Readers hold it by shared_ptr,
// so a reread can replace it while they are still using it.
struct ConfigStore::Snapshot {
    std::map<std::string, ConfigSetting> values;                 // normalised keys
    std::map<std::string, std::string> checked;                  // known settings set, after checks
    std::map<int, std::map<std::string, ConfigStanza*>> trees;   // one reference each
    std::map<std::string, StartClassRule> startRules;
    std::map<std::string, PreemptClassRule> preemptRules;
    std::vector<FileStamp> files;
    // Stays 0 while build runs and is set by load just before publishing; add_stanza gives it to
    // the stanzas it creates.
    int generation = 0;
    // Guards trees after publishing, for the lookups as well as for add_stanza; the other maps are
    // read without it because they no longer change.
    std::mutex addLock;     // add_stanza

    ~Snapshot()
    {
        // Gives up only the tree's own reference: a stanza that a caller still holds outlives the
        // snapshot and is deleted by that caller's rel_ref.
        for (auto& t : trees)
            for (auto& s : t.second) s.second->rel_ref("ConfigStore::Snapshot::~Snapshot()");
    }
};

namespace {

// The checked value of a known setting: its default when it is not set.
std::string checked_value(const ConfigStore::Snapshot& s, const char* key)
{
    // build needs settings of the snapshot it is still filling; get_string would answer from the
    // published generation instead. A key that is neither checked nor in the table gives an empty
    // string.
    auto c = s.checked.find(key);
    if (c != s.checked.end()) return c->second;
    const SettingDef* d = config_setting_def(key);
    return d ? d->deflt : "";
}

}  // namespace

// ---------------------------------------------------------------- store

ConfigStore::ConfigStore() = default;
ConfigStore::~ConfigStore() = default;

ConfigStore& ConfigStore::instance()
{
    // Never destroyed: a program's end does not take the configuration
    // apart (a command's end would spend a good part of its run on it), and
    // what runs at exit may still read it.
    static ConfigStore* store = new ConfigStore;
    return *store;
}

// The lock covers only the copy of the pointer. The caller's copy keeps the whole generation
// alive, so the getters work on one consistent set of values even if load swaps in another
// meanwhile.
std::shared_ptr<ConfigStore::Snapshot> ConfigStore::current() const
{
    std::shared_lock<std::shared_mutex> g(lock);
    return snap;
}

// Takes effect at the next build; values already expanded in the current generation keep the old
// name. Null or empty goes back to the system's name.
void ConfigStore::set_host_name(const char* fullName)
{
    std::unique_lock<std::shared_mutex> g(lock);
    hostName = fullName ? fullName : "";
}

// Reads the files into a new snapshot and answers the number of errors; warnings go to diags
// without being counted. It goes on after an error, so that one attempt reports as much as it can,
// and sets out in either case: load decides whether to publish it or drop it. The published
// snapshot is not touched.
int ConfigStore::build(const std::string& path, std::shared_ptr<Snapshot>& out, std::vector<ConfigDiag>& diags)
{
    std::string host;
    {
        // The name is copied in its own block so that the lock is released before the files are
        // read, and readers are not held up by disk access.
        std::shared_lock<std::shared_mutex> g(lock);
        host = hostName.empty() ? system_host() : hostName;
    }
    auto s = std::make_shared<Snapshot>();
    int errors = 0;
    std::vector<ConfigLine> lines;
    errors += read_config_file(path, lines, diags);
    s->files.push_back(stamp_of(path));

    // Builds the definitions from lines as they stand at the call, so the second call also sees
    // the lines of the local file. Only the last call's values are kept.
    auto expand_all = [&](std::vector<ConfigDiag>& d, int& errs) {
        std::vector<MacroExpander::Def> defs;
        for (const ConfigLine& l : lines) {
            MacroExpander::Def def;
            def.line = l;
            def.key = config_norm_key(l.keyword);
            defs.push_back(def);
        }
        MacroExpander ex(defs, d, host);
        errs = ex.run();
        return ex.result();
    };

    // The local file named by the global one. Finding its name takes a
    // whole expansion, done only when some line sets it.
    bool namesLocal = false;
    for (const ConfigLine& l : lines)
        if (config_norm_key(l.keyword) == "local_config") {
            namesLocal = true;
            break;
        }
    if (namesLocal) {
        // The same lines are expanded again below with the real diags, so the messages of this
        // pass go to a scratch list and the quiet flag is raised around it; otherwise a macro
        // error in the global file would show up twice.
        std::vector<ConfigDiag> scratch;
        int e = 0;
        config_report_quiet = 1;
        auto vals = expand_all(scratch, e);
        config_report_quiet = 0;
        auto it = vals.find("local_config");
        if (it != vals.end() && !it->second.value.empty()) {
            // The local lines go into the same list after the global ones, which is what lets the
            // final expansion treat both files as one text.
            errors += read_config_file(it->second.value, lines, diags);
            s->files.push_back(stamp_of(it->second.value));
        }
    }
    int macroErrors = 0;
    s->values = expand_all(diags, macroErrors);
    errors += macroErrors;
    errors += config_check_settings(s->values, s->checked, diags);

    // Per-class rules.
    int defMethod = config_preempt_method(checked_value(*s, "default_preempt_method"));
    if (defMethod < 0) defMethod = 0;
    for (const auto& kv : s->values) {
        const std::string& k = kv.first;
        size_t b = k.find('[');
        if (b == std::string::npos || k.back() != ']') continue;
        std::string base = k.substr(0, b);
        // For "start_class[abc]" b is 11 and the size 16, so the class is the 16 - 11 - 2 = 3
        // characters from position 12, "abc". Keys without brackets were skipped above.
        std::string cls = k.substr(b + 1, k.size() - b - 2);
        const ConfigSetting& st = kv.second;
        std::string why;
        if (base == "start_class") {
            StartClassRule r;
            if (config_parse_start_rule(st.value, r, why)) s->startRules[cls] = r;
        } else if (base == "preempt_class") {
            PreemptClassRule r;
            if (config_parse_preempt_rule(st.value, defMethod, r, why)) s->preemptRules[cls] = r;
        } else {
            continue;
        }
        // The error is decided by the text in why, not by the parser's answer; one bad rule is
        // enough to make load refuse the generation.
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
    int maxTopDogs = std::atoi(checked_value(*s, "max_top_dogs").c_str());
    // Built-in "default" stanzas, then the file's "default" stanzas over them.
    std::map<int, ConfigStanza*> defaults;
    // Features have a "default" stanza too (pools do not).
    for (int kind : {STANZA_USER, STANZA_GROUP, STANZA_CLASS, STANZA_MACHINE, STANZA_ADAPTER, STANZA_CLUSTER,
                     STANZA_FEATURE}) {
        // Made without a reference. The tree's reference is taken only once the final default
        // stanza of the kind is known, which is why a replaced one can be deleted directly below.
        ConfigStanza* d = new ConfigStanza("default", kind);
        config_builtin_defaults(*d, kind, maxTopDogs);
        d->srcFile = "(built-in)";
        defaults[kind] = d;
    }
    // Points into stanzas, which must not grow or move from here on. The key order is kind, then
    // name.
    std::map<std::pair<int, std::string>, const StanzaText*> seen;
    for (const StanzaText& t : stanzas) {
        auto key = std::make_pair(t.kind, t.name);
        if (seen.count(key)) {
            CFG_REPORT(diags, 0, CFGMSG_DUP_STANZA, t.file.c_str(), t.line, t.name.c_str(), t.file.c_str(), t.line,
                       t.name.c_str(), stanza_type_name(t.kind));
        }
        // The last stanza of a kind and name wins whole: an earlier one's keywords are not merged
        // into it. The duplicate is only a warning.
        seen[key] = &t;
    }
    // The "default" stanzas are settled in a pass of their own, before named stanzas inherit from
    // them, so a file may place its "default" stanza after the stanzas that rely on it.
    for (const auto& kv : seen) {
        const StanzaText& t = *kv.second;
        if (t.name != "default") continue;
        ConfigStanza* d = defaults.count(t.kind) ? defaults[t.kind] : nullptr;
        if (!d) {
            d = new ConfigStanza("default", t.kind);
            defaults[t.kind] = d;
        }
        // Filled from the file first and then given the built-in values, because inherit supplies
        // only what the stanza does not set itself. The old default is no longer needed after
        // that.
        ConfigStanza* nd = new ConfigStanza("default", t.kind);
        errors += config_fill_stanza(*nd, t, s->values, host, diags);
        nd->inherit(*d);
        delete d;
        defaults[t.kind] = nd;
    }
    // The "default" user substanza that every class carries.
    ConfigStanza builtinSub("default", STANZA_CLASS_USER);
    config_builtin_defaults(builtinSub, STANZA_CLASS_USER, maxTopDogs);
    const StanzaText* defaultClassText = nullptr;
    {
        auto it = seen.find(std::make_pair(static_cast<int>(STANZA_CLASS), std::string("default")));
        if (it != seen.end()) defaultClassText = it->second;
    }
    ConfigStanza defaultClassSub("default", STANZA_CLASS_USER);
    if (defaultClassText) {
        for (const StanzaText& u : defaultClassText->subs)
            if (u.name == "default") errors += config_fill_stanza(defaultClassSub, u, s->values, host, diags);
    }
    defaultClassSub.inherit(builtinSub);

    // Gives a class its user substanzas. Values come from the nearest level that sets them: the
    // user's substanza, the class's own "default" substanza, the "default" substanza of the
    // "default" class, then the built-in one. The class's "default" substanza is therefore built
    // first, wherever the text has it, and exists even when the class has no text (t null).
    auto add_subs = [&](ConfigStanza& cls, const StanzaText* t) {
        ConfigStanza* dsub = new ConfigStanza("default", STANZA_CLASS_USER);
        const StanzaText* own = nullptr;
        if (t)
            for (const StanzaText& u : t->subs)
                if (u.name == "default") own = &u;
        if (own) errors += config_fill_stanza(*dsub, *own, s->values, host, diags);
        dsub->inherit(defaultClassSub);
        // The number load will give this generation if it succeeds: with generationCount at 3 the
        // stanzas carry 4, and load then counts to 4. After a failed build the count stays at 3
        // and the next attempt uses 4 again.
        dsub->configCount = generationCount + 1;
        dsub->owner = this;
        cls.add_sub(dsub);
        if (t) {
            for (const StanzaText& u : t->subs) {
                if (u.name == "default") continue;
                ConfigStanza* us = new ConfigStanza(u.name, STANZA_CLASS_USER);
                errors += config_fill_stanza(*us, u, s->values, host, diags);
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
        // This is the reference the snapshot's destructor releases, so dropping a failed build
        // also frees its stanzas.
        d->get_ref("ConfigStore::build");
        s->trees[kv.first]["default"] = d;
    }
    for (const auto& kv : seen) {
        const StanzaText& t = *kv.second;
        if (t.name == "default") continue;
        ConfigStanza* st = new ConfigStanza(t.name, t.kind);
        errors += config_fill_stanza(*st, t, s->values, host, diags);
        // A kind without a "default" stanza, built-in or from the file, inherits nothing.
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
            // Only the first word of the list counts. An adapter with no type, or with "default"
            // as its first word, adds no network stanza.
            std::vector<std::string> types = kv.second->list_value("network_type");
            if (types.empty() || types[0] == "default") continue;
            // May add a new kind to trees while the adapters are being walked; inserting into a
            // std::map leaves existing iterators valid.
            auto& tree = s->trees[STANZA_NETWORK_LIST];
            // Adapters come in name order, so the first one that names a type lends the network
            // stanza its file and line.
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

// An empty path counts as none given, and an empty VORAX_CONFIG is passed over too. The slow part,
// build, runs without the exclusive lock; the new generation is then published under it in one
// step. Answers 1 when published, 0 when the previous state was kept.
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
        // With atStart at -1 the attempt counts as a start as long as no read has ever succeeded,
        // so a second try after a failed first one is still reported as a start failure.
        int first = atStart >= 0 ? atStart : generationCount == 0;
        g.unlock();
        if (first)
            CFG_REPORT(diags, 1, CFGMSG_START_FAILED, path.c_str(), 0, "", errors);
        else
            CFG_REPORT(diags, 1, CFGMSG_REREAD_FAILED, path.c_str(), 0, "", errors);
        // The closing message was added to diags after the first copy, so lastDiags is stored
        // again for diagnostics() to include it. lastPath is left alone: it names the last file
        // read with success.
        std::unique_lock<std::shared_mutex> g2(lock);
        lastDiags = diags;
        return 0;
    }
    generationCount++;
    s->generation = generationCount;
    // Readers that took the old snapshot keep it; it is destroyed when the last of them lets go.
    snap = s;
    lastPath = path;
    // The object model's records compare their generation with this count.
    if (this != &instance()) return 1;
    // Reached only for the process's own store: a separate ConfigStore must not make the object
    // model's records look outdated.
    KwConfig::global_config_count = generationCount;
    // The records built from the configuration (the local cluster record)
    // read the new generation through the store's getters.
    g.unlock();
    // The store's lock has to be released by now: the getters take it shared, and a
    // std::shared_mutex must not be locked again by the thread that already holds it.
    kw_config_generation_read();
    return 1;
}

// The path is copied out because load takes the lock itself. Before a first successful read it is
// empty, and load then chooses the path as at start-up.
int ConfigStore::reread()
{
    std::string path;
    {
        std::shared_lock<std::shared_mutex> g(lock);
        path = lastPath;
    }
    int ok = load(path.empty() ? nullptr : path.c_str());
    if (ok) {
        // A list of its own, so the notice of success does not end up in diagnostics().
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

// Stops at the first file that differs. Answers 0 before the first successful read, since there is
// nothing to compare with.
int ConfigStore::filesChanged() const
{
    auto s = current();
    if (!s) return 0;
    for (const FileStamp& f : s->files)
        if (!same_stamp(f, stamp_of(f.path))) return 1;
    return 0;
}

// Gives the value as expanded from the files, before the checks; for a known setting it can differ
// from get_string, and a setting left to its default gives null here.
char* ConfigStore::param(const char* key) const
{
    auto s = current();
    if (!s || !key) return nullptr;
    auto it = s->values.find(config_norm_key(key));
    if (it == s->values.end()) return nullptr;
    return strdup(it->second.value.c_str());
}

// An unset keyword matches nothing, not even an empty value.
int ConfigStore::param_has_value_ic(const char* key, const char* value) const
{
    char* v = param(key);
    int r = v && value && strcasecmp(v, value) == 0;
    std::free(v);
    return r;
}

// Tells whether the files mention the keyword, even with an empty value; defaults do not count.
int ConfigStore::has(const char* key) const
{
    auto s = current();
    return s && key && s->values.count(config_norm_key(key));
}

// Order matters: the checked value, then the table's default for a known setting, and the raw
// value only for a keyword the table does not have. A raw value of a known setting that the checks
// did not pass on is thus never served here.
std::string ConfigStore::get_string(const char* key) const
{
    auto s = current();
    if (!key) return "";
    std::string k = config_norm_key(key);
    if (s) {
        auto c = s->checked.find(k);
        if (c != s->checked.end()) return c->second;
    }
    // A known setting that is not set has its default.
    const SettingDef* d = config_setting_def(key);
    if (d) return d->deflt;
    if (s) {
        auto it = s->values.find(k);
        if (it != s->values.end()) return it->second.value;
    }
    return "";
}

// A value that does not fit an int is not cut off: 3000000000 with dflt 5 answers 5.
int ConfigStore::get_int(const char* key, int dflt) const
{
    long long v = get_int64(key, dflt);
    return v > INT_MAX || v < INT_MIN ? dflt : static_cast<int>(v);
}

// For a known setting whose table default is a number, that default replaces the caller's dflt.
// With "10" in the table, a text that does not parse gives 10 whatever the caller passed; dflt
// matters for other keywords and for settings without a numeric default.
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
    if (d && config_parse_double(d->deflt, v)) dflt = v;
    return config_parse_double(get_string(key), v) ? v : dflt;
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
    // The table's spelling of the keyword is handed over when there is one, so the caller's letter
    // case does not matter for known settings.
    return scan_expr_text(d ? d->keyword : key, t.c_str(), nullptr);
}

// Stanza names compare exactly, letter case included, unlike setting keywords. The caller's
// reference is taken while s still holds the tree's, so the stanza cannot vanish in between and
// stays valid after a reread.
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

// Still null when the kind has no "default" stanza either, or before the first successful read.
ConfigStanza* ConfigStore::get_stanza(const char* name, int kind)
{
    ConfigStanza* st = find_stanza(name, kind);
    return st ? st : find_stanza("default", kind);
}

// The lookup and the insertion happen under one lock, so two threads asking for the same name get
// the same stanza. A created stanza has no values, not even the defaults of its kind, and belongs
// to this generation only: a reread does not carry it over.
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
        // This reference belongs to the tree and the one taken below to the caller, so a new
        // stanza leaves here with two.
        st->get_ref("ConfigStore::add_stanza");
        tree[name] = st;
    }
    st->get_ref("ConfigStore::add_stanza");
    return st;
}

// The references are taken under the lock, so the list stays usable while other threads add
// stanzas or reread. The "default" stanza is in it when the kind has one.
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

// Counts the "default" stanza too. select_tree referenced each stanza, so each must be released
// here or it would never be deleted.
int ConfigStore::stanza_count(int kind)
{
    auto v = select_tree(kind);
    int n = static_cast<int>(v.size());
    for (ConfigStanza* st : v) st->rel_ref("ConfigStore::stanza_count");
    return n;
}

// Answers a copy rather than a pointer into the snapshot, which may go away as soon as this call
// returns.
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

// Breadth first: if A names B and C, and B names A, the answer is A, B, C. A class without a rule
// is still listed but leads no further, and without a configuration only className itself comes
// back.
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
        // A name can be queued twice before its first visit, so this is the test that keeps the
        // result free of duplicates; the one at the push only saves work.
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

// The words are taken in order and a_off clears what came before it: "A_ON A_OFF A_DETAIL" gives
// 2. Unknown words are ignored.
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

// Any other text gives 0, the same answer as for an empty one.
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

// Passing 1 makes a failure count as a start failure whatever the store has read before.
int kw_config_startup(const char* globalPath) { return ConfigStore::instance().load(globalPath, 1); }

// Does nothing but set the mark, because reading files, allocating or locking is not allowed in a
// signal handler.
void kw_config_sighup(int) { g_reread_requested.store(1); }

int kw_config_reread_requested() { return g_reread_requested.load() != 0; }

// Answers 0 both when no reread was asked for and when the reread failed.
int kw_config_reread_if_requested()
{
    std::lock_guard<std::mutex> g(g_reread_lock);
    // The mark is cleared before the files are read, so a signal that arrives during the reread
    // sets it again and leads to another one. A failed reread is not tried again until the next
    // signal.
    if (g_reread_requested.exchange(0) == 0) return 0;
    return ConfigStore::instance().reread();
}
