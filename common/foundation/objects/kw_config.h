// KwConfig: the base of the configuration stanza records, and the
// process-wide configuration calls of the object model (stanza lookups,
// list registrations of machine records, the local cluster record).
//
// The object model does not read configuration files: the static calls
// are answered by a KwConfigServices that the configuration code installs
// when the library is loaded (KwConfig::install_services). Until one is
// installed the lookups answer null, the walks nothing and the counts 0.
#ifndef VORAX_FOUNDATION_OBJECTS_KW_CONFIG_H
#define VORAX_FOUNDATION_OBJECTS_KW_CONFIG_H

#include "foundation/objects/context.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/simple_vector.h"

class KwCluster;
class ConfigStanza;
struct _record_list;

// What the process's configuration serves to KwConfig's static calls; the
// members answer as the KwConfig calls of the same names describe.
class KwConfigServices {
public:
    virtual ~KwConfigServices() {}
    virtual ConfigStanza* find_stanza(const char* name, int kind) = 0;
    virtual ConfigStanza* get_stanza(const char* name, int kind) = 0;
    virtual ConfigStanza* add_stanza(const char* name, int kind) = 0;
    virtual SimpleVector<ConfigStanza*> select_tree(int kind) = 0;
    virtual int add_stringlist(Element* list, int kind) = 0;
    virtual int add_intlist(Element* list, int kind) = 0;
    virtual int insert_stringlist(Element* list, SimpleVector<string>& out) = 0;
    virtual int insert_intlist(Element* list, SimpleVector<int>& out) = 0;
    virtual int isHybrid(int kind) = 0;
    // who: "CM", "SCHEDD", "STARTD" or "MASTER".
    virtual void print_btree_info(const char* who) = 0;
};

class KwConfig : public ConfigContext {
public:
    KwConfig() : configCount(0), configCountLock(1, 0, Semaphore::SEM_DEFAULT) {}
    int insert(KW_Specification item, Element* value) override { return insert_own(item, value); }
    Element* fetch(KW_Specification) override { return nullptr; }
    Element* fetch(const char* n) override { return Context::fetch(n); }
    // The class's first out-of-line member, so its table of virtual
    // operations is emitted with it (kw_config.cpp).
    void do_init() override;

    virtual void clearSubstanzas() {}
    virtual int isCurrent() {
        static const char* const sig = "virtual bool_t KwConfig::isCurrent()";
        traced_read_lock(configCountLock, sig, "config_count_lock");
        int current = configCount == KwConfig::global_config_count;
        traced_release(configCountLock, sig, "config_count_lock");
        return current;
    }
    virtual int inUse() { return display_ref() > 1; }
    virtual int refresh(KwConfig* other);
    virtual int reInit() { return 1; }
    virtual int merge(KwConfig*) { return 1; }
    virtual int scrubAdapters(_record_list* a, _record_list* b);
    virtual Context* getDynamicMachine() { return nullptr; }
    virtual int isUptoDate() { return 0; }
    virtual void saveConfigFileStatus() {}
    virtual void processMuster(KwCluster*, _record_list*) {}
    virtual _record_list* select_substanza_list(KW_Type) { return nullptr; }

    void set_config_count(int n);

    // ---- the process's configuration ----
    // Installs the services that answer the static calls below and
    // answers the ones installed before (null at first). The process keeps
    // the object; null uninstalls.
    static KwConfigServices* install_services(KwConfigServices* s);
    static KwConfigServices* services();

    // Stanzas of the current configuration by name and kind (KW_Type 2
    // class, 4 feature, 5 group, 6 machine, 8 pool, 9 user, ...), each with
    // a reference the caller gives back with rel_ref. find_stanza answers
    // the named stanza or null; get_stanza the named one or else the
    // kind's "default" stanza.
    static ConfigStanza* find_stanza(const char* name, int kind);
    static ConfigStanza* find_stanza(const string& name, int kind);
    static ConfigStanza* get_stanza(const char* name, int kind);
    static ConfigStanza* get_stanza(const string& name, int kind);
    // (Substanzas: ConfigStanza::find_substanza / get_substanza.)
    // Finds or creates the stanza (features kind 4, pools kind 8 with the
    // pool number in decimal) in the current configuration; referenced.
    // Null when no configuration has been read.
    static ConfigStanza* add_stanza(const char* name, int kind);
    static ConfigStanza* add_stanza(const string& name, int kind);
    // Every stanza of a kind in name order, each referenced (the caller
    // gives every entry back with rel_ref). The list is a copy taken under
    // the configuration's lock, so stanzas added meanwhile do not disturb
    // a walk over it.
    static SimpleVector<ConfigStanza*> select_tree(int kind);
    // List values of machine records: the add_ forms make sure a stanza of
    // the kind exists for every value of the list element and answer how
    // many values they saw; the insert_ forms append the values to the
    // vector and answer how many they appended.
    static int add_stringlist(Element* list, int kind);
    static int add_intlist(Element* list, int kind);
    static int insert_stringlist(Element* list, SimpleVector<string>& out);
    static int insert_intlist(Element* list, SimpleVector<int>& out);
    // Whether records of a kind are hybrid stanzas (built from the
    // configuration and from peers' updates alike, so that a reread leaves
    // them alone). The configuration defines no hybrid kind: always 0.
    static int isHybrid(int kind);
    // The local cluster's configuration record, filled from every reading
    // of the configuration (the same record stays in place across
    // rereads); null before the first reading.
    static KwCluster* this_cluster;
    // The configuration role table; entry 0 is the kind of daemon whose
    // view of the configuration the process keeps (0 none, 2 negotiator);
    // the other entries are spare.
    enum { CATEGORY_COUNT = 4 };
    static int categories[CATEGORY_COUNT];
    // Log dumps of the stanza trees under D_STANZAS, one per daemon kind.
    static void print_CM_btree_info();
    static void print_SCHEDD_btree_info();
    static void print_STARTD_btree_info();
    static void print_MASTER_btree_info();

    int configCount;
    Semaphore configCountLock;
    string configText1;
    string configText2;
    string configText3;
    string configText4;
    static int global_config_count;
};

#endif
