// KwConfig's own members and its process-wide calls, which forward to the
// installed configuration services.
#include "foundation/objects/kw_config.h"

#include <atomic>

namespace {

std::atomic<KwConfigServices*> g_services{nullptr};

KwConfigServices* svc() { return g_services.load(); }

}  // namespace

int KwConfig::global_config_count = 0;
KwCluster* KwConfig::this_cluster = nullptr;
int KwConfig::categories[KwConfig::CATEGORY_COUNT] = {0, 0, 0, 0};

// A record read now belongs to the current configuration generation.
void KwConfig::do_init() { set_config_count(KwConfig::global_config_count); }

// Bringing a record up to date with its counterpart of a new reading makes
// it current; the base record has no values of its own to take over.
int KwConfig::refresh(KwConfig*)
{
    set_config_count(KwConfig::global_config_count);
    return 1;
}

// The base record holds no adapters, so there is nothing to scrub.
int KwConfig::scrubAdapters(_record_list*, _record_list*) { return 0; }

void KwConfig::set_config_count(int n)
{
    static const char* const sig = "void KwConfig::set_config_count(int)";
    traced_write_lock(configCountLock, sig, "config_count_lock");
    configCount = n;
    traced_release(configCountLock, sig, "config_count_lock");
}

// ---------------------------------------------------------------- services

KwConfigServices* KwConfig::install_services(KwConfigServices* s)
{
    return g_services.exchange(s);
}

KwConfigServices* KwConfig::services() { return g_services.load(); }

ConfigStanza* KwConfig::find_stanza(const char* name, int kind)
{
    KwConfigServices* s = svc();
    return s ? s->find_stanza(name, kind) : nullptr;
}

ConfigStanza* KwConfig::find_stanza(const string& name, int kind) { return find_stanza(name.chars(), kind); }

ConfigStanza* KwConfig::get_stanza(const char* name, int kind)
{
    KwConfigServices* s = svc();
    return s ? s->get_stanza(name, kind) : nullptr;
}

ConfigStanza* KwConfig::get_stanza(const string& name, int kind) { return get_stanza(name.chars(), kind); }

ConfigStanza* KwConfig::add_stanza(const char* name, int kind)
{
    KwConfigServices* s = svc();
    return s ? s->add_stanza(name, kind) : nullptr;
}

ConfigStanza* KwConfig::add_stanza(const string& name, int kind) { return add_stanza(name.chars(), kind); }

SimpleVector<ConfigStanza*> KwConfig::select_tree(int kind)
{
    KwConfigServices* s = svc();
    return s ? s->select_tree(kind) : SimpleVector<ConfigStanza*>();
}

int KwConfig::add_stringlist(Element* list, int kind)
{
    KwConfigServices* s = svc();
    return s ? s->add_stringlist(list, kind) : 0;
}

int KwConfig::add_intlist(Element* list, int kind)
{
    KwConfigServices* s = svc();
    return s ? s->add_intlist(list, kind) : 0;
}

int KwConfig::insert_stringlist(Element* list, SimpleVector<string>& out)
{
    KwConfigServices* s = svc();
    return s ? s->insert_stringlist(list, out) : 0;
}

int KwConfig::insert_intlist(Element* list, SimpleVector<int>& out)
{
    KwConfigServices* s = svc();
    return s ? s->insert_intlist(list, out) : 0;
}

int KwConfig::isHybrid(int kind)
{
    KwConfigServices* s = svc();
    return s ? s->isHybrid(kind) : 0;
}

void KwConfig::print_CM_btree_info()
{
    if (KwConfigServices* s = svc()) s->print_btree_info("CM");
}

void KwConfig::print_SCHEDD_btree_info()
{
    if (KwConfigServices* s = svc()) s->print_btree_info("SCHEDD");
}

void KwConfig::print_STARTD_btree_info()
{
    if (KwConfigServices* s = svc()) s->print_btree_info("STARTD");
}

void KwConfig::print_MASTER_btree_info()
{
    if (KwConfigServices* s = svc()) s->print_btree_info("MASTER");
}
