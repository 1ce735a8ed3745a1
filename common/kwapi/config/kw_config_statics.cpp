// The process-wide configuration calls of the object model's KwConfig (the
// stanza lookups, the list registrations of machine records, the stanza
// tree dumps) served by the process's ConfigStore, and the local cluster
// record refilled after every reading. Loading the library installs the
// services and the machine records' stanza hook, so that a feature or pool
// a machine reports has its stanza in the current configuration.
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"

#include "foundation/objects/kw_config.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/field_io.h"

#include <climits>
#include <cstdlib>
#include <mutex>

namespace {

// KwConfig's process-wide calls, answered by the process's ConfigStore.
class StoreServices : public KwConfigServices {
public:
    ConfigStanza* find_stanza(const char* name, int kind) override
    {
        return ConfigStore::instance().find_stanza(name, kind);
    }

    ConfigStanza* get_stanza(const char* name, int kind) override
    {
        return ConfigStore::instance().get_stanza(name, kind);
    }

    ConfigStanza* add_stanza(const char* name, int kind) override
    {
        return ConfigStore::instance().add_stanza(name, kind);
    }

    SimpleVector<ConfigStanza*> select_tree(int kind) override
    {
        SimpleVector<ConfigStanza*> out;
        for (ConfigStanza* st : ConfigStore::instance().select_tree(kind)) out.insert(st);
        return out;
    }

    int add_stringlist(Element* list, int kind) override
    {
        SimpleVector<string> values;
        jobcodec::texts(list, values);
        for (int i = 0; i < values.size(); ++i) {
            ConfigStanza* st = add_stanza(values[i].chars(), kind);
            if (st) st->rel_ref("static int KwConfig::add_stringlist(Element*, KW_Type)");
        }
        return values.size();
    }

    int add_intlist(Element* list, int kind) override
    {
        SimpleVector<int> values;
        jobcodec::ints(list, values);
        for (int i = 0; i < values.size(); ++i) {
            ConfigStanza* st = add_stanza(string(values[i]).chars(), kind);
            if (st) st->rel_ref("static int KwConfig::add_intlist(Element*, KW_Type)");
        }
        return values.size();
    }

    int insert_stringlist(Element* list, SimpleVector<string>& out) override
    {
        SimpleVector<string> values;
        jobcodec::texts(list, values);
        for (int i = 0; i < values.size(); ++i) out.insert(values[i]);
        return values.size();
    }

    int insert_intlist(Element* list, SimpleVector<int>& out) override
    {
        SimpleVector<int> values;
        jobcodec::ints(list, values);
        for (int i = 0; i < values.size(); ++i) out.insert(values[i]);
        return values.size();
    }

    // No stanza kind of the configuration is hybrid: every configuration
    // record is rebuilt from the files at a reread.
    int isHybrid(int) override { return 0; }

    void print_btree_info(const char* who) override { kw_config_print_btree_info(who); }
};

StoreServices storeServices;

}  // namespace

// ---------------------------------------------------------------- hooks

namespace {

// The machine records' stanza hook: the stanza of a feature (kind 4) or
// pool (kind 8) in the current configuration, with a reference for the
// caller; null while no configuration has been read.
KwConfig* machine_stanza_hook(const string& name, int type)
{
    return ConfigStore::instance().add_stanza(name.chars(), type);
}

struct InstallHooks {
    InstallHooks() { kw_config_install_hooks(); }
} installHooks;

std::mutex& cluster_lock()
{
    static std::mutex m;
    return m;
}

}  // namespace

// The default machine record, refilled in place from the "default"
// machine stanza (the file's over the built-in one) after every reading.
// Machine stanza keywords: arch, opsys, feature (words), pool_list
// (numbers), speed, master_node_exclusive, max_jobs_scheduled,
// reservation_permitted.
static void fill_default_machine()
{
    ConfigStanza* st = ConfigStore::instance().get_stanza("default", STANZA_MACHINE);
    if (!st) return;
    KwMachine* m = KwMachine::default_values;
    if (!m) {
        m = new KwMachine;
        m->get_ref("KwMachine::default_values");
        m->name = "default";
    }
    const char* v = st->value("arch");
    m->architecture = v ? v : "";
    v = st->value("opsys");
    m->opsys = v ? v : "";
    v = st->value("speed");
    double speed = 1.0;
    if (v && *v) {
        char* end = nullptr;
        double d = std::strtod(v, &end);
        if (end && *end == '\0' && d > 0.0) speed = d;   // the reading refused any other value
    }
    m->machine_speed = speed;
    m->master_node_exclusive = st->int_value("master_node_exclusive", 0);
    m->max_jobs_scheduled = st->int_value("max_jobs_scheduled", -1);
    m->reservation_permitted = st->int_value("reservation_permitted", 0);
    m->featureList.clear();
    for (const std::string& f : st->list_value("feature")) {
        m->featureList.insert(string(f.c_str()));
        ConfigStanza* fs = ConfigStore::instance().add_stanza(f.c_str(), STANZA_FEATURE);
        if (fs) fs->rel_ref("fill_default_machine");
    }
    m->poolList.clear();
    for (const std::string& p : st->list_value("pool_list")) {
        long long n;
        if (config_parse_int64(p, n) && n >= 0 && n <= INT_MAX) {
            m->poolList.insert(static_cast<int>(n));
            ConfigStanza* ps = ConfigStore::instance().add_stanza(std::to_string(n).c_str(), STANZA_POOL);
            if (ps) ps->rel_ref("fill_default_machine");
        }
    }
    st->rel_ref("fill_default_machine");
    KwMachine::default_values = m;
}

void kw_config_install_hooks()
{
    // A program (or test) that installed its own hook or services keeps them.
    if (!KwMachine::add_stanza_fcn) KwMachine::add_stanza_fcn = machine_stanza_hook;
    if (!KwConfig::services()) KwConfig::install_services(&storeServices);
}

void kw_config_generation_read()
{
    kw_config_install_hooks();
    // The record is created once and refilled in place: its holders keep
    // their pointer across rereads. Rereads are serialised here; readers of
    // the record hold the daemon's configuration lock, which a reread
    // takes for write.
    std::lock_guard<std::mutex> g(cluster_lock());
    if (!KwConfig::this_cluster) {
        KwCluster* c = new KwCluster;
        c->get_ref("KwConfig::this_cluster");
        KwConfig::this_cluster = c;
    }
    KwConfig::this_cluster->configure();
    fill_default_machine();
}

int KwCluster::CheckSetHistoryPermission(const char* text) { return config_history_permission(text); }
