// The configuration facts the console reads through the library and keeps
// in three plain records: config_info (the cluster: central managers,
// scheduler type, security, administrators, clusters), this_user (what the
// user may administer) and builder_info (the builder's choices); the small
// lookups over the library's objects; the allocator that ends the console
// when memory runs out.
//
// Every string of the records is a private copy owned by its record and
// freed when the record is filled again (so no pointer into them is kept
// across a reconfiguration). Arrays are null-terminated, allocated with
// xl_malloc.
#ifndef VORAX_GUI_XVORAX_CONFIG_FACTS_H
#define VORAX_GUI_XVORAX_CONFIG_FACTS_H

#include <cstddef>

class Element;
class KwQuery;
struct BuilderStep;
struct StatusLine;

struct ConfigInfo {
    char* cm_host;
    int cm_count;
    char** cm_hosts;
    int cm_port;
    char** config_machines;
    int config_machine_count;
    char* cm_record_dir;
    int name_service;
    int administrator;
    char* master_path;
    int public_schedd_count;
    char** public_schedds;
    char* scheduler_type;
    int dce_enabled;
    char* admin_group;
    int resource_use_enabled;
    char* security_mechanism;
    int consumable_cpus_check;
    char* local_cluster;
    int cluster_count;
    char** cluster_names;
    int hexaspan_enabled;
};

struct ThisUser {
    char* name;
    int is_admin;
    int class_admin;
    int admin_class_count;
    char** admin_classes;
    int group_admin;
    int admin_group_count;
    char** admin_groups;
    char* dce_name;
};

struct BuilderInfo {
    char* arch;
    char* opsys;
    char* default_class;
    int feature_count;
    char** features;
    int pool_count;
    char** pools;
    int network_count;
    char** networks;
    int resource_count;
    char** resource_names;
    int* resource_flags;
    int group_count;
    char** groups;
};

// The room of cluster_names.
enum { CLUSTER_NAMES_MAX = 10 };

extern ConfigInfo config_info;
extern ThisUser this_user;
extern BuilderInfo builder_info;
extern char* Admin_File;
extern char* CM_connected;
extern int Is_Administrator;
extern int NameService;
extern const char* OfficialHostname;

// The library's process object, which reads the configuration when it is
// made (what the library logs meanwhile is not shown).
class ApiProcess;
ApiProcess* read_configuration();
// (Re)reads the facts; ends the console on failure; ends with set_user_info.
void init_params();
// Fills config_info: 0, or -1 when the library could not set up its
// process object (config_info then stays empty).
int xl_get_config(const char* user);
void set_user_info();
void xl_set_user_class(const char* user);
void xl_set_user_group(const char* user);
void xl_set_user_dce_name();
int xl_get_builder_config(const char* user);
// The configuration read again (the library's re-read, init_params and
// xl_get_builder_config), as a reconfiguration and the first failed
// machine query do it.
void reconfig_console();

// Appends the run classes of a machine object from a machine query to a
// growable list (10 more at a time): kind 't' those whose class flags have
// bit 2, 's' the others. 0, or 4 when the machine has no run policy.
int xl_GetClasses(Element* machine, const char* name, int kind, char*** list, int* count, int* capacity);
void xl_get_stepfields(Element* step, BuilderStep* record);
void xl_get_machine(Element* machine, StatusLine* line);
char* xl_get_arch(const char* name);
char* xl_get_opsys(const char* name);
char* xl_ScheddStateToChar(int state);
char* xl_get_class_ckpt_dir(const char* className);
int xl_get_dce_cred_life();
int xl_get_administrator(KwQuery* query);
void xl_trunc_reservation_id(char* id, int length);
void* xl_malloc(size_t size);
// 2539-043 for the size, and the end of the console.
[[noreturn]] void xl_no_memory(size_t size);
// A copy through xl_malloc (none for none).
char* xl_strdup(const char* text);

#endif
