// The process-wide configuration calls of the object model's KwConfig: the
// stanza lookups, the list registrations of machine records and the local
// cluster record, all served by the process's ConfigStore. Also installs
// the machine records' stanza hook, so that a feature or pool a machine
// reports has its stanza in the current configuration.
#include "config/config_store.h"

#include "context.h"
#include "kw_cluster.h"
#include "kw_machine.h"
#include "kwdebug.h"
#include "records/machine/record_codec.h"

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
}
