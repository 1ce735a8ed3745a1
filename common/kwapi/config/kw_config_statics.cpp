// The process-wide configuration calls of the object model's KwConfig: the
// stanza lookups, the list registrations of machine records and the local
// cluster record, all served by the process's ConfigStore. Also installs
// the machine records' stanza hook, so that a feature or pool a machine
// reports has its stanza in the current configuration.
#include "kwapi/config/config_services.h"
#include "kwapi/config/config_store.h"

#include "foundation/objects/context.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "foundation/log/kw_debug.h"
#include "records/machine/record_codec.h"

#include <climits>
#include <cstdlib>
#include <mutex>

KwCluster* KwConfig::this_cluster = nullptr;

ConfigStanza* KwConfig::find_stanza(const char* name, int kind)
{
    return ConfigStore::instance().find_stanza(name, kind);
}

ConfigStanza* KwConfig::find_stanza(const string& name, int kind) { return find_stanza(name.chars(), kind); }

ConfigStanza* KwConfig::get_stanza(const char* name, int kind)
{
    return ConfigStore::instance().get_stanza(name, kind);
}

ConfigStanza* KwConfig::get_stanza(const string& name, int kind) { return get_stanza(name.chars(), kind); }

ConfigStanza* KwConfig::add_stanza(const char* name, int kind)
{
    return ConfigStore::instance().add_stanza(name, kind);
}

ConfigStanza* KwConfig::add_stanza(const string& name, int kind) { return add_stanza(name.chars(), kind); }

SimpleVector<ConfigStanza*> KwConfig::select_tree(int kind)
{
    SimpleVector<ConfigStanza*> out;
    for (ConfigStanza* st : ConfigStore::instance().select_tree(kind)) out.insert(st);
    return out;
}

int KwConfig::add_stringlist(Element* list, int kind)
{
    SimpleVector<string> values;
    reccodec::texts(list, values);
    for (int i = 0; i < values.size(); ++i) {
        ConfigStanza* st = add_stanza(values[i], kind);
        if (st) st->rel_ref("static int KwConfig::add_stringlist(Element*, KW_Type)");
    }
    return values.size();
}

int KwConfig::add_intlist(Element* list, int kind)
{
    SimpleVector<int> values;
    reccodec::ints(list, values);
    for (int i = 0; i < values.size(); ++i) {
        ConfigStanza* st = add_stanza(string(values[i]), kind);
        if (st) st->rel_ref("static int KwConfig::add_intlist(Element*, KW_Type)");
    }
    return values.size();
}

int KwConfig::insert_stringlist(Element* list, SimpleVector<string>& out)
{
    SimpleVector<string> values;
    reccodec::texts(list, values);
    for (int i = 0; i < values.size(); ++i) out.insert(values[i]);
    return values.size();
}

int KwConfig::insert_intlist(Element* list, SimpleVector<int>& out)
{
    SimpleVector<int> values;
    reccodec::ints(list, values);
    for (int i = 0; i < values.size(); ++i) out.insert(values[i]);
    return values.size();
}

// No stanza kind of the configuration is hybrid: every configuration
// record is rebuilt from the files at a reread.
int KwConfig::isHybrid(int) { return 0; }

// ---------------------------------------------------------------- hooks

namespace {

// The machine records' stanza hook: the stanza of a feature (kind 4) or
// pool (kind 8) in the current configuration, with a reference for the
// caller; null while no configuration has been read.
KwConfig* machine_stanza_hook(const string& name, int type)
{
    return ConfigStore::instance().add_stanza(name.chars(), type);
}

struct InstallMachineStanzaHook {
    InstallMachineStanzaHook()
    {
        // A program (or test) that installed its own hook keeps it.
        if (!KwMachine::add_stanza_fcn) KwMachine::add_stanza_fcn = machine_stanza_hook;
    }
} installMachineStanzaHook;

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
    if (!KwMachine::add_stanza_fcn) KwMachine::add_stanza_fcn = machine_stanza_hook;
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

int* const KwConfig::categories = kw_config_categories;

void KwConfig::print_CM_btree_info() { kw_config_print_btree_info("CM"); }
void KwConfig::print_SCHEDD_btree_info() { kw_config_print_btree_info("SCHEDD"); }
void KwConfig::print_STARTD_btree_info() { kw_config_print_btree_info("STARTD"); }
void KwConfig::print_MASTER_btree_info() { kw_config_print_btree_info("MASTER"); }

int KwCluster::CheckSetHistoryPermission(const char* text) { return config_history_permission(text); }
