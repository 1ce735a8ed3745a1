// The process's configuration: the global configuration file, the local
// configuration file it names, and the administration file, read into one
// generation of settings and stanzas. A reread builds a new generation and
// swaps it in whole; records of the previous generation stay valid for
// their holders but are no longer current.
//
// Files:
//   - global file: the path in the environment variable VORAX_CONFIG, else
//     "/etc/Vorax_config";
//   - local file: the value of LOCAL_CONFIG in the global file (macros
//     allowed, e.g. "$(TILDE)/$(host).Vorax_config" with TILDE set in the
//     global file); its keywords
//     override the global file's;
//   - administration file: the value of ADMIN_FILE.
#ifndef VORAX_KWAPI_CONFIG_CONFIG_STORE_H
#define VORAX_KWAPI_CONFIG_CONFIG_STORE_H

#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_stanza.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

struct EXPR;

// A START_CLASS rule: terms (class, limit) and the classes left out of the
// "avaduzozes" count.
struct StartClassRule {
    std::vector<std::string> names;
    std::vector<int> limits;
    std::vector<std::string> excluded;
};

// A PREEMPT_CLASS rule: terms (class, kind 0 all / 1 enough, method 0-4).
struct PreemptClassRule {
    std::vector<std::string> names;
    std::vector<int> kinds;
    std::vector<int> methods;
};

// Types of the known settings.
enum SettingType { ST_INT, ST_INT64, ST_DOUBLE, ST_BOOL, ST_STRING, ST_LIST, ST_EXPR };

// What a value outside the bounds becomes.
enum BoundRule {
    BR_NONE,        // no bounds
    BR_DEFAULT,     // outside: the default
    BR_CLAMP        // outside: the nearest bound
};

struct SettingDef {
    const char* keyword;
    SettingType type;
    const char* deflt;      // text form of the default ("" for none)
    long long min;
    long long max;
    BoundRule rule;
};

// The table of known settings (cluster settings, local machine settings).
const SettingDef* config_setting_def(const char* keyword);
const std::vector<SettingDef>& config_setting_table();
// The table's keywords in lower case, row by row.
const std::vector<std::string>& config_setting_keys();

class ConfigStore {
public:
    ConfigStore();
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // The process's store.
    static ConfigStore& instance();

    // Reads the configuration from a global file (null: VORAX_CONFIG or the
    // default path). The new generation replaces the old one only when it
    // has no error; with errors the store keeps what it had (nothing at the
    // first reading) and answers 0: at start-up (atStart 1, or the first
    // reading when atStart is -1) the caller refuses to start, at a reread
    // it goes on with the previous generation. Warnings do not count.
    int load(const char* globalPath, int atStart = -1);
    // Reads the same files again.
    int reread();
    // Number of completed reads (0 before the first one).
    int generation() const;
    // Messages of the last read attempt.
    std::vector<ConfigDiag> diagnostics() const;
    int error_count() const;
    // 1 when a file of the current generation changed on disk since it was read.
    int filesChanged() const;
    // The global file's path of the last read.
    std::string global_path() const;

    // Name used by the $(host), $(hostname) and $(domain) macros; the
    // system's host name unless set.
    void set_host_name(const char* fullName);

    // Settings. Keys compare without regard to case.
    char* param(const char* key) const;   // malloc copy, or null when unset
    int param_has_value_ic(const char* key, const char* value) const;
    int has(const char* key) const;
    std::string get_string(const char* key) const;
    // Typed values: the checked value of a known setting (its default when
    // unset or invalid), or the parsed value of any other keyword (dflt
    // when unset or not a number).
    int get_int(const char* key, int dflt = 0) const;
    long long get_int64(const char* key, long long dflt = 0) const;
    double get_double(const char* key, double dflt = 0.0) const;
    int get_bool(const char* key, int dflt = 0) const;
    std::vector<std::string> get_list(const char* key) const;
    // A fresh compiled expression of an expression setting (the caller
    // frees it with free_expr); the default expression when unset; null
    // when it has none.
    EXPR* get_expr(const char* key) const;

    // Stanzas, referenced (the caller releases them with rel_ref).
    ConfigStanza* find_stanza(const char* name, int kind);
    // The named stanza, else the "default" stanza of the kind.
    ConfigStanza* get_stanza(const char* name, int kind);
    // Finds or creates a stanza of the current generation (features, pools).
    ConfigStanza* add_stanza(const char* name, int kind);
    // Every stanza of a kind in name order, each referenced.
    std::vector<ConfigStanza*> select_tree(int kind);
    int stanza_count(int kind);

    // Per-class rules; null when the class has none. The caller deletes them.
    StartClassRule* getCMStartclass(const char* className) const;
    PreemptClassRule* getPreemptclass(const char* className) const;
    // Every class reached from a class through PREEMPT_CLASS rules, each
    // once, the class itself first: the negotiator builds the records of
    // all of them before it resolves the rules, so that rules naming each
    // other (or their own class) never recurse.
    std::vector<std::string> preemptClassClosure(const char* className) const;

    // The accounting flag word of ACCT (1 history, 2 periodic, 8 reservations).
    int acct_flags() const;
    // SCHEDULER_TYPE: 1 BACKFILL, 2 API, 3 GANG, 0 hold-and-defer.
    int scheduler_type() const;

    struct Snapshot;

private:
    std::shared_ptr<Snapshot> current() const;
    int build(const std::string& path, std::shared_ptr<Snapshot>& out, std::vector<ConfigDiag>& diags);

    mutable std::shared_mutex lock;
    std::shared_ptr<Snapshot> snap;
    std::vector<ConfigDiag> lastDiags;
    std::string lastPath;
    std::string hostName;
    int generationCount = 0;
};

// Daemon start-up and SIGHUP. kw_config_startup reads the configuration
// and answers 1, or logs "2512-960" and answers 0; the daemon then exits
// with a non-zero status. The SIGHUP handler only marks a reread; the
// daemon's thread calls kw_config_reread_if_requested, which rereads under
// its own lock and answers 1 when a new generation was read.
int kw_config_startup(const char* globalPath);
void kw_config_sighup(int signo);
int kw_config_reread_requested();
int kw_config_reread_if_requested();

// Called after every reading of the process's store (ConfigStore::
// instance()): refills KwConfig::this_cluster (created at the first
// reading) from the new generation. kw_config_install_hooks installs the
// machine records' stanza hook (KwMachine::add_stanza_fcn) and the store's
// answers to KwConfig's process-wide calls (KwConfig::install_services),
// each unless the program installed its own; it also runs when the
// library is loaded.
void kw_config_generation_read();
void kw_config_install_hooks();

#endif
