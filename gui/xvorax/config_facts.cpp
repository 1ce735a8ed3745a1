// The configuration facts of the console.
#include "config_facts.h"

// The library's records come before the X headers, whose Status macro
// would rename their class.
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_runclass.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder_step.h"
#include "console_startup.h"
#include "debug_print.h"
#include "foundation/log/kw_printer.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/control_command.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/config/config_store.h"
#include "machine_list.h"

// Fills the console's global structures from the cluster configuration and turns library records
// into the plain C fields the console shows. init_params resets config_info, has xl_get_config
// refill it, then derives the central manager in use, the administrator mark and, through
// set_user_info, this_user from it. xl_get_builder_config fills builder_info and has to follow,
// because it looks up the architecture and system under the OfficialHostname that xl_get_config
// sets. reconfig_console repeats both passes after the library has reread its configuration. Texts
// and arrays in these structures are heap copies owned by the globals and released before a
// refill, so a pointer taken from them does not survive a reconfiguration.
ConfigInfo config_info;
ThisUser this_user;
BuilderInfo builder_info;
char* Admin_File = nullptr;
char* CM_connected = nullptr;
int Is_Administrator = 0;
int NameService = 0;
const char* OfficialHostname = "";

namespace {

// Each flag turns 1 at the first fill of its structure, so that only a refill releases earlier
// contents.
int config_read_before = 0;
int user_read_before = 0;
int builder_read_before = 0;

// A null-terminated array of copies of the names.
char** copies(const std::vector<std::string>& names)
{
    // The extra slot is the terminator: xl_malloc returns zeroed memory, so the slot after the
    // last name is already null. An empty list therefore gives an array holding just a null, not a
    // null pointer.
    char** a = static_cast<char**>(xl_malloc((names.size() + 1) * sizeof(char*)));
    for (size_t i = 0; i < names.size(); i++) a[i] = xl_strdup(names[i].c_str());
    return a;
}

// The pointer comes by reference so that the owner's own field is cleared and no freed array stays
// reachable through it.
void free_array(char**& a)
{
    free_strings(a);
    a = nullptr;
}

// free accepts null, so this also suits fields that the last fill left unset.
void free_text(char*& t)
{
    std::free(t);
    t = nullptr;
}

bool has_name(const std::vector<std::string>& list, const char* name, bool ignoreCase)
{
    for (const std::string& n : list)
        if ((ignoreCase ? strcasecmp(n.c_str(), name) : std::strcmp(n.c_str(), name)) == 0) return true;
    return false;
}

// The names of every stanza of a kind in tree order, "default" left out.
std::vector<std::string> stanza_names(int kind)
{
    std::vector<std::string> out;
    // Each selected stanza is released once its name has been copied into the list, so the result
    // does not depend on the stanzas staying alive.
    for (ConfigStanza* s : ConfigStore::instance().select_tree(kind)) {
        if (std::strcmp(s->name(), "default") != 0) out.push_back(s->name());
        s->rel_ref("stanza_names");
    }
    return out;
}

// Whether a stanza of the kind names the user in its administrator list.
std::vector<std::string> administered(int kind, const char* user)
{
    // The result is the names of the matching stanzas rather than a yes or no; it is empty for a
    // null user.
    std::vector<std::string> out;
    for (ConfigStanza* s : ConfigStore::instance().select_tree(kind)) {
        for (const std::string& a : s->list_value("admin"))
            if (user && a == user) {
                // The break leaves only the inner loop, so the stanza is still released below, and
                // a stanza that lists the user twice is added once.
                out.push_back(s->name());
                break;
            }
        s->rel_ref("administered");
    }
    return out;
}

// The user's stanza, else the "default" user stanza; referenced, or null.
ConfigStanza* user_stanza(const char* user)
{
    ConfigStore& c = ConfigStore::instance();
    // A null or empty user goes straight to the "default" stanza. The caller releases whatever is
    // returned.
    ConfigStanza* s = user && *user ? c.find_stanza(user, STANZA_USER) : nullptr;
    return s ? s : c.find_stanza("default", STANZA_USER);
}

void free_config_info()
{
    ConfigInfo& c = config_info;
    free_text(c.cm_host);
    free_array(c.cm_hosts);
    free_array(c.config_machines);
    free_text(c.cm_record_dir);
    free_text(c.master_path);
    free_array(c.public_schedds);
    free_text(c.scheduler_type);
    free_text(c.admin_group);
    free_text(c.security_mechanism);
    free_text(c.local_cluster);
    free_array(c.cluster_names);
    // The reset clears the counts and flags together with the pointers, so no count outlives its
    // array.
    c = ConfigInfo();
}

// Hands the current default printer to the caller in keep before replacing it; the caller has to
// put it back and then release it.
void library_error_printer(Printer*& keep, Printer* with)
{
    keep = Printer::acquireDefPrinter();
    Printer::setDefPrinter(with);
}

}  // namespace

// Does not return, which is why callers of xl_malloc use its result without a null test.
void xl_no_memory(size_t size)
{
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 154, "2539-043 Unable to malloc() %d bytes of memory.\n",
                   static_cast<int>(size));
    std::exit(1);
}

void* xl_malloc(size_t size)
{
    // A size of zero is the one case that returns null; a failed allocation ends the program
    // instead.
    if (size == 0) {
        xvorax_dprintf(XD_FULLDEBUG, 0, "Calling xl_malloc with size=0.\n");
        return nullptr;
    }
    // Zeroed memory is part of the contract: copies() takes its null terminator from it, and
    // xl_get_stepfields relies on a new account block starting with a null account_no.
    void* p = std::calloc(1, size);
    if (!p) xl_no_memory(size);
    return p;
}

// Null stays null, while an empty text becomes a one-byte allocation, so callers can still tell
// the two apart.
char* xl_strdup(const char* text)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    char* c = static_cast<char*>(xl_malloc(n));
    std::memcpy(c, text, n);
    return c;
}

ApiProcess* read_configuration()
{
    // What the library logs while it reads the configuration is not the
    // console's: a silent printer stands in the meantime.
    static Printer* silent = nullptr;
    // Created on the first call and kept for later ones; the reference taken here is not given
    // back.
    if (!silent) {
        silent = new Printer(nullptr, 0);
        silent->get_ref("read_configuration");
    }
    Printer* keep = nullptr;
    library_error_printer(keep, silent);
    ApiProcess* api = ApiProcess::create(1);
    // The console's printer is made the default again before the reference held in keep is
    // dropped.
    Printer::setDefPrinter(keep);
    if (keep) keep->rel_ref(nullptr);
    return api;
}

// Ends the console when ADMIN_FILE is missing or no central manager is known. It can run again:
// earlier texts are released first.
void init_params()
{
    free_text(Admin_File);
    Admin_File = ConfigStore::instance().param("ADMIN_FILE");
    if (!Admin_File) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 152,
                       "2539-039 No ADMIN_FILE specified in Vorax_config.  Cannot start xvorax.\n");
        std::exit(1);
    }
    if (config_read_before) free_config_info();
    config_read_before = 1;
    // The reset matters even on the first pass, because the test of cm_host below tells success
    // from failure by whether the field was filled.
    config_info = ConfigInfo();
    xl_get_config(MyUserName);
    // Covers two cases at once: xl_get_config returned early with -1 and filled nothing, or
    // CENTRAL_MANAGER_LIST was empty. In both cm_host is still null.
    if (!config_info.cm_host) {
        xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, catd, 33, 153,
                       "2539-041 Can not get configuration information.  xvorax cannot continue\n");
        std::exit(1);
    }
    std::free(CM_connected);
    // The recorded central manager wins over the configured one. Without a record directory, or
    // when the record is missing or empty, the first host of CENTRAL_MANAGER_LIST is taken, so
    // CM_connected is not null from here on.
    CM_connected = config_info.cm_record_dir ? ReadCmRec(config_info.cm_record_dir) : nullptr;
    if (CM_connected && !*CM_connected) free_text(CM_connected);
    if (!CM_connected) CM_connected = xl_strdup(config_info.cm_host);
    Is_Administrator = config_info.administrator != 0;
    NameService = config_info.name_service;
    // Comes last because it copies Is_Administrator into this_user.
    set_user_info();
}

// Returns -1 before touching config_info when the library cannot start, otherwise 0. The fields
// are assigned without releasing old values, so the caller has to free and reset config_info
// first, as init_params does.
int xl_get_config(const char* user)
{
    ApiProcess* api = read_configuration();
    if (!api || api->startupStatus() < 0) return -1;
    OfficialHostname = api->officialHostname();

    ConfigStore& cfg = ConfigStore::instance();
    ConfigInfo& c = config_info;
    c.security_mechanism = xl_strdup(cfg.get_string("SECURITY_MECHANISM").c_str());
    const bool bravis = strcasecmp(c.security_mechanism, "BRAVIS") == 0;
    if (bravis) {
        // Under BRAVIS both group keywords are mandatory; the first one found empty is named in
        // the message and ends the console.
        for (const char* keyword : {"SEC_ADMIN_GROUP", "SEC_SERVICES_GROUP"})
            if (cfg.get_string(keyword).empty()) {
                xvorax_dprintf(XD_ALWAYS | XD_NOHEADER | XD_NLS, 0, catd, 8, 35,
                               "%1$s: 2512-191 %2$s is enabled for this Vorlane cluster. The %3$s keyword of the "
                               "configuration file must be assigned a value.\n",
                               MyName, c.security_mechanism, keyword);
                std::exit(1);
            }
    }
    c.dce_enabled = 0;
    if (cfg.get_int("DCE_ENABLEMENT", 0) == 1) {
        // This system has no DCE: no user ever has a DCE identity.
        xvorax_dprintf(XD_ALWAYS | XD_NOHEADER | XD_NLS, 0, catd, 8, 28,
                       "%1$s: 2512-190 DCE is enabled for this Vorlane cluster. However, %2$s is unable to determine "
                       "your DCE identity. Your DCE credentials may have expired.\n",
                       MyName, MyName);
        std::exit(1);
    }

    // Every machine of the machine list takes part in the cluster; the job
    // queue and execution daemons run where the configuration says so (its
    // settings hold for every machine that reads it), and no machine's job
    // queue daemon is known to be down before the first machine query.
    std::vector<std::string> machines = cfg.get_list("MACHINE_LIST");
    // Two lists are built from the same machines: listed holds those running either daemon,
    // candidates those running the job queue daemon. With SCHEDD_RUNS_HERE false and
    // STARTD_RUNS_HERE true, listed gets each machine while candidates stays empty, and so the
    // public schedds below come out empty too.
    std::vector<std::string> candidates;
    const bool daemons = cfg.get_bool("SCHEDD_RUNS_HERE", 1) || cfg.get_bool("STARTD_RUNS_HERE", 1);
    std::vector<std::string> listed;
    for (const std::string& m : machines) {
        if (daemons) listed.push_back(m);
        if (cfg.get_bool("SCHEDD_RUNS_HERE", 1)) candidates.push_back(m);
    }
    c.config_machines = copies(listed);
    c.config_machine_count = static_cast<int>(listed.size());

    std::vector<std::string> cms = cfg.get_list("CENTRAL_MANAGER_LIST");
    // An empty list leaves cm_host null, which init_params treats as a fatal lack of
    // configuration.
    if (!cms.empty()) c.cm_host = xl_strdup(cms[0].c_str());
    c.cm_count = static_cast<int>(cms.size());
    c.cm_hosts = copies(cms);
    c.cm_port = api->negotiatorPort();

    c.cm_record_dir = xl_strdup(cfg.get_string("LOG").c_str());
    c.name_service = 0;
    c.master_path = xl_strdup(ControlCommand(string("xvorax")).masterPath().c_str());

    // BRAVIS: an administrator until a machine query says otherwise.
    if (bravis) c.administrator = 1;
    else c.administrator = user && has_name(cfg.get_list("VORAX_ADMIN"), user, false) ? 1 : 0;

    // Keeps the order of PUBLIC_SCHEDDS but drops names that are not job queue candidates. The
    // comparison is case-sensitive, so a name has to be spelled as in MACHINE_LIST.
    std::vector<std::string> publics;
    for (const std::string& p : cfg.get_list("PUBLIC_SCHEDDS"))
        if (has_name(candidates, p.c_str(), false)) publics.push_back(p);
    c.public_schedds = copies(publics);
    c.public_schedd_count = static_cast<int>(publics.size());

    c.scheduler_type = xl_strdup(kw_scheduler_type_name(cfg.scheduler_type()));
    // No setting of this system switches resource use reporting off.
    c.resource_use_enabled = 1;
    c.consumable_cpus_check = cfg.get_int("CONSUMABLE_CPUS_CHECK", 0);

    // Without a multicluster record the list stays empty and local_cluster null. Members beyond
    // CLUSTER_NAMES_MAX are left out without a message.
    std::vector<std::string> clusters;
    if (KwCluster* cl = KwConfig::this_cluster) {
        if (KwMCluster* mc = cl->getMCluster()) {
            c.local_cluster = xl_strdup(mc->name.chars());
            AttributedList<KwMCluster, KwMClusterUsage>::cursor_t cur = nullptr;
            while (auto* a = mc->memberClusters.associations.next(cur))
                if (a->object && clusters.size() < CLUSTER_NAMES_MAX) clusters.push_back(a->object->name.chars());
            // Released only after the member names have been copied out of the record.
            mc->rel_ref("xl_get_config");
        }
    }
    c.cluster_names = copies(clusters);
    c.cluster_count = static_cast<int>(clusters.size());
    c.hexaspan_enabled = cfg.get_bool("MACHINE_LINE_SUPPORT", 0) ? 1 : 0;
    return 0;
}

// Releases the previous user's texts before the reset. The xl_set_user_ functions called below
// only assign their pointers, so calling one of them on its own would lose the array already held.
void set_user_info()
{
    if (user_read_before) {
        free_text(this_user.name);
        free_array(this_user.admin_classes);
        free_array(this_user.admin_groups);
        free_text(this_user.dce_name);
    }
    user_read_before = 1;
    this_user = ThisUser();
    this_user.name = xl_strdup(MyUserName);
    this_user.is_admin = Is_Administrator;
    xl_set_user_class(MyUserName);
    xl_set_user_group(MyUserName);
    xl_set_user_dce_name();
}

void xl_set_user_class(const char* user)
{
    std::vector<std::string> classes = administered(STANZA_CLASS, user);
    // class_admin is 1 exactly when at least one class stanza lists the user, so it agrees with
    // the count below.
    this_user.class_admin = classes.empty() ? 0 : 1;
    this_user.admin_classes = copies(classes);
    this_user.admin_class_count = static_cast<int>(classes.size());
}

void xl_set_user_group(const char* user)
{
    std::vector<std::string> groups = administered(STANZA_GROUP, user);
    this_user.group_admin = groups.empty() ? 0 : 1;
    this_user.admin_groups = copies(groups);
    this_user.admin_group_count = static_cast<int>(groups.size());
}

void xl_set_user_dce_name()
{
    // DCE is never in force here (xl_get_config ends the console when it
    // is enabled): no DCE name.
    this_user.dce_name = nullptr;
}

// Refills builder_info from the stanzas and the cluster record; the result is always 0. Fields
// with no configured value stay null or zero from the reset.
int xl_get_builder_config(const char* user)
{
    BuilderInfo& b = builder_info;
    if (builder_read_before) {
        free_text(b.arch);
        free_text(b.opsys);
        free_text(b.default_class);
        free_array(b.features);
        free_array(b.pools);
        free_array(b.networks);
        free_array(b.resource_names);
        // A plain array of integers, so it is freed directly and not as an array of strings.
        std::free(b.resource_flags);
        free_array(b.groups);
    }
    builder_read_before = 1;
    b = BuilderInfo();

    std::vector<std::string> features = stanza_names(STANZA_FEATURE);
    b.features = copies(features);
    b.feature_count = static_cast<int>(features.size());
    std::vector<std::string> pools = stanza_names(STANZA_POOL);
    b.pools = copies(pools);
    b.pool_count = static_cast<int>(pools.size());

    // Either text is null when the official host has no machine stanza or the stanza leaves the
    // keyword empty.
    b.arch = xl_get_arch(OfficialHostname);
    b.opsys = xl_get_opsys(OfficialHostname);

    ConfigStanza* us = user_stanza(user);
    // Holds its own copy of the group name, because the stanza that supplies it is released before
    // the group list is built.
    std::string defaultGroup;
    if (us) {
        std::vector<std::string> classes = us->list_value("default_class");
        // Only the first class of the user's list becomes the default.
        if (!classes.empty()) b.default_class = xl_strdup(classes[0].c_str());
        if (const char* g = us->value("default_group")) defaultGroup = g;
        us->rel_ref("xl_get_builder_config");
    }

    // Adapter names made of "sn" and a digit are left out: "sn0" is dropped, while "snow" and a
    // bare "sn" stay. Names from the network list are not filtered.
    std::vector<std::string> networks;
    for (const std::string& n : stanza_names(STANZA_ADAPTER_LIST))
        if (!(n.size() >= 3 && n.compare(0, 2, "sn") == 0 && n[2] >= '0' && n[2] <= '9')) networks.push_back(n);
    for (const std::string& n : stanza_names(STANZA_NETWORK_LIST)) networks.push_back(n);
    // These two choices are added unconditionally, so the network list is never empty.
    networks.push_back("sn_all");
    networks.push_back("sn_single");
    b.networks = copies(networks);
    b.network_count = static_cast<int>(networks.size());

    std::vector<std::string> resources;
    std::vector<int> flags;
    if (KwCluster* cl = KwConfig::this_cluster) {
        // The order of the lists decides the flag: a resource found in both is met first in
        // scheduleByResources and keeps flag 1. With "CpuA" there and "cpua" and "Lic" in
        // floatingNames, the names become CpuA, Lic and the flags 1, 0.
        const Vector<string>* lists[] = {&cl->scheduleByResources, &cl->floatingNames};
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < lists[l]->size(); i++) {
                const char* n = (*lists[l])[i].chars();
                // Duplicates are recognised without regard to case, and RDMA is not offered as a
                // resource. Skipping both vectors together keeps names and flags at matching
                // indexes.
                if (strcasecmp(n, "RDMA") == 0 || has_name(resources, n, true)) continue;
                resources.push_back(n);
                flags.push_back(l == 0 ? 1 : 0);
            }
    }
    b.resource_names = copies(resources);
    b.resource_count = static_cast<int>(resources.size());
    // One element more than needed keeps the size above zero, since xl_malloc returns null for a
    // size of zero.
    b.resource_flags = static_cast<int*>(xl_malloc((flags.size() + 1) * sizeof(int)));
    for (size_t i = 0; i < flags.size(); i++) b.resource_flags[i] = flags[i];

    // The group choices: the configured groups, the user's default group
    // when it is not among them, and one blank (no choice).
    if (ConfigStore::instance().stanza_count(STANZA_GROUP) > 0) {
        // With no group stanza this part is skipped and groups stays null with a count of 0. With
        // one group "dev" and a default group "ops" the choices are "dev", "ops" and the blank, a
        // count of 3.
        std::vector<std::string> groups = stanza_names(STANZA_GROUP);
        if (!defaultGroup.empty() && !has_name(groups, defaultGroup.c_str(), false)) groups.push_back(defaultGroup);
        groups.push_back(" ");
        b.groups = copies(groups);
        b.group_count = static_cast<int>(groups.size());
    }
    return 0;
}

// The library rereads first so that init_params sees the new values; the builder's facts come last
// because they need the host name set there.
void reconfig_console()
{
    read_configuration()->reconfig();
    init_params();
    xl_get_builder_config(MyUserName);
}

// Appends copies of the class names to the caller's list, starting at *count, so calls for several
// machines can gather into one list. Kind 't' selects the draining classes and any other kind the
// rest. Returns 4, with the list untouched, when the element is not a machine or has no run
// policy.
int xl_GetClasses(Element* machine, const char* name, int kind, char*** list, int* count, int* capacity)
{
    KwMachine* m = dynamic_cast<KwMachine*>(machine);
    if (!m || !m->currentRunpolicy) {
        xvorax_dprintf(XD_FULLDEBUG, 0,
                       "KwMachine object associated with %s does not contain KwRunpolicy object.\n",
                       name ? name : "");
        return 4;
    }
    KwRunpolicy* p = m->currentRunpolicy;
    for (int i = 0; i < p->classCount(); i++) {
        KwRunclass* rc = p->runclass(i);
        if (!rc) continue;
        const bool drained = (rc->flags & KwRunclass::DRAINING) != 0;
        // Skips a class when the wanted state and its own differ: for 't' a draining class gives
        // true against true and is kept, for another kind false against true and is passed over.
        if ((kind == 't') != drained) continue;
        // Room is made just before it is needed, on a null list or when the count has reached the
        // capacity.
        if (!*list || *count >= *capacity) {
            void* grown = gui_list_realloc(*list, *count, capacity, 10, sizeof(char*));
            if (!grown) xl_no_memory(sizeof(char*) * static_cast<size_t>(*capacity + 11));
            *list = static_cast<char**>(grown);
        }
        (*list)[(*count)++] = xl_strdup(rc->name.chars());
    }
    return 0;
}

// Copies a step record into the console's own fields, so the texts stay valid without the record.
// A null argument or an element that is not a step leaves r unchanged; a step without variables
// gives empty texts and zero for the hold date and image size.
void xl_get_stepfields(Element* step, BuilderStep* r)
{
    Step* s = dynamic_cast<Step*>(step);
    if (!s || !r) return;
    StepVars* v = s->stepVars();
    Job* j = s->job();
    r->hold_date = v ? v->startdate : 0;
    r->dispatch_date = s->dispatchTime;
    r->step_start_date = s->startTime;
    r->group = xl_strdup(v ? v->group.chars() : "");
    const bool mpich = v && (v->flags & StepVars::MPICH);
    // The MPICH mark counts only for a parallel step; a mode other than parallel or Hexaspan stays
    // "Serial".
    const char* type = "Serial";
    if (s->mode == Step::PARALLEL) type = mpich ? "MPICH" : "Parallel";
    else if (s->mode == Step::HEXASPAN) type = "Hexaspan_One";
    r->job_type_text = xl_strdup(type);
    r->host_count = s->machineCount();
    r->task_count = -1;
    r->completion_date = s->completionDate;
    r->completion_code = s->completionCode;
    // A block made here is zeroed, so the free that follows sees a null account_no; a block kept
    // from an earlier call gives up its old text there.
    if (!r->account) r->account = static_cast<AccountBlock*>(xl_malloc(sizeof(AccountBlock)));
    std::free(r->account->account_no);
    r->account->account_no = xl_strdup(v ? v->account.chars() : "");
    // A negative size is shown as 0.
    r->virtual_image_size = v && v->imageSize > 0 ? v->imageSize : 0;
    r->step_flags = static_cast<int>(s->stepFlags);
    r->submit_host = xl_strdup(j ? j->submitHost().chars() : "");
    r->dispatch_priority = s->q_sysprio;
}

void xl_get_machine(Element* machine, StatusLine* line)
{
    KwMachine* m = dynamic_cast<KwMachine*>(machine);
    if (!m || !line) return;
    line->free_windows = -1;
    line->swap = m->swap_space;
    line->memory = m->real_memory;
    line->free_disk = m->disk;
    // -1 stands for a machine without a run policy, which keeps it apart from a real limit of 0.
    line->max_tasks = m->currentRunpolicy ? m->currentRunpolicy->max_starters : -1;
    line->custom_metric = m->custom_metric;
}

namespace {

char* machine_keyword(const char* name, const char* key)
{
    ConfigStanza* s = name && *name ? ConfigStore::instance().get_stanza(name, STANZA_MACHINE) : nullptr;
    if (!s) return nullptr;
    const char* v = s->value(key);
    // Copied before the stanza is released, since the value belongs to the stanza. An empty value
    // counts as missing and gives null.
    char* copy = v && *v ? xl_strdup(v) : nullptr;
    s->rel_ref("machine_keyword");
    return copy;
}

}  // namespace

char* xl_get_arch(const char* name) { return machine_keyword(name, "arch"); }
char* xl_get_opsys(const char* name) { return machine_keyword(name, "opsys"); }

// Returns a heap copy even for these fixed words, so the caller frees each result in the same way.
// States without a case, such as 5 and 6, give "Unknown".
char* xl_ScheddStateToChar(int state)
{
    switch (state) {
    case 0: return xl_strdup("Avail");
    case 1: return xl_strdup("Drained");
    case 2: return xl_strdup("Draining");
    case 3: return xl_strdup("Flushed");
    case 4: return xl_strdup("Flushing");
    case 7: return xl_strdup("Down");
    default: return xl_strdup("Unknown");
    }
}

char* xl_get_class_ckpt_dir(const char* className)
{
    ConfigStanza* s = className ? ConfigStore::instance().get_stanza(className, STANZA_CLASS) : nullptr;
    if (!s) return nullptr;
    const char* v = s->value("ckpt_dir");
    // Unlike machine_keyword, an empty value is returned as an empty text; null means that the
    // class or the keyword is absent.
    char* copy = v ? xl_strdup(v) : nullptr;
    s->rel_ref("xl_get_class_ckpt_dir");
    return copy;
}

int xl_get_dce_cred_life()
{
    // No DCE: no credential lifetime.
    return 0;
}

int xl_get_administrator(KwQuery* query) { return kw_query_administrator(query); }

void xl_trunc_reservation_id(char* id, int length)
{
    if (!id || length <= 0) return;
    std::string shortened = trunc_reservation_id(id, length);
    // Written back in place only when it fits the current text: for an id of 12 characters a
    // result of 8 or 12 is copied, while one of 14 would overrun and leaves the id as it was.
    if (shortened.size() <= std::strlen(id)) std::strcpy(id, shortened.c_str());
}
