// KwMachine: the object-model record of one machine: its configuration
// (architecture, operating system, features, pools, adapters, run policy)
// and its reported status (memory, paging, load, the execution daemon's
// state and version). The daemons derive their own machine classes from it
// (installed through Machine::_allocFcn).
//
// The status setters store their argument and take no lock: callers hold
// the machine's lock as their daemon's machine handling requires.
#ifndef VORAX_RECORDS_MACHINE_KW_MACHINE_H
#define VORAX_RECORDS_MACHINE_KW_MACHINE_H

#include "foundation/concurrency/semaphore.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/wire/outbound_queue.h"
#include "foundation/wire/vector.h"
#include "records/machine/machine.h"
#include "foundation/containers/ui_list.h"

class KwAdapter;
class KwAdapterManager;
class KwSwitchAdapter;
class KwRunpolicy;
class KwResource;
class AdapterReq;
class CpuManager;
class McmManager;
class PCoreManager;

// The SMT state of a machine (KwMachine::smt_state).
enum SmtStateType { SMT_OFF = 0, SMT_ON = 1, SMT_NOT_SUPPORTED = 2 };
// "SMT_OFF", "SMT_ON", "SMT_NOT_SUPPORTED"; "UNKNOWN" for other values.
const char* enum_to_string(SmtStateType s);

class KwMachine : public Machine {
public:
    KwMachine();
    ~KwMachine() override;

    KW_Type type() const override { return KWT_CONTEXT; }
    KW_Type sub_type() const override { return KWT_MACHINE; }
    const char* type_name() const override { return "KwMachine"; }

    // Stream form (see kw_machine.cpp): the members as (number, element)
    // pairs; decode takes them back one by one.
    JOBCODEC_DECLARE_TOLERANT();
    // Expression variables by name (case ignored): Machine, Arch, OpSys,
    // Memory, FreeRealMemory, TotalMemory, VirtualMemory, Disk, Tmp, Cpus,
    // LoadAvg, Speed, KeyboardIdle, CustomMetric, Feature, Pool, State;
    // other names are the record's added attributes.
    Element* fetch(const char* n) override;
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }

    // True once the configuration has built the default machine record.
    int default_is_initialized() override { return default_values != nullptr; }
    // Re-reads the machine's configuration (hybrid records need nothing).
    int reInit() override;

    // -------- setters, in slot order --------
    virtual void set_architecture(const string& a) { architecture = a; }
    virtual void set_cpus(int n) { cpus = n; }
    virtual void set_custom_metric(int n) { custom_metric = n; }
    virtual void set_disk(long long n) { disk = n; }
    virtual void set_free_real_memory(long long n) { free_real_memory = n; }
    virtual void set_large_page_size(long long n) { large_page_size = n; }
    virtual void set_large_page_count(long long n) { large_page_count = n; }
    virtual void set_large_page_free(long long n) { large_page_free = n; }
    virtual void set_large_page_real_memory(long long n) { large_page_real_memory = n; }
    virtual void set_total_real_memory(long long n) { total_real_memory = n; }
    virtual void set_load_average(double d) { load_average = d; }
    virtual void set_machine_speed(double d) { machine_speed = d; }
    virtual void set_master_node_exclusive(int n) { master_node_exclusive = n; }
    virtual void set_opsys(const string& o) { opsys = o; }
    virtual void set_mach_operating_system(int n) { mach_operating_system = n; }
    virtual void set_pages_freed(long long n) { pages_freed = n; }
    virtual void set_pages_paged_in(long long n) { pages_paged_in = n; }
    virtual void set_pages_paged_out(long long n) { pages_paged_out = n; }
    virtual void set_pages_scanned(long long n) { pages_scanned = n; }
    virtual void set_real_memory(long long n) { real_memory = n; }
    virtual void set_subnet(const string& s) { subnet = s; }
    virtual void set_swap_space(long long n) { swap_space = n; }
    virtual Vector<string>* get_reservation_list() { return &reservationList; }
    virtual void set_startd_configtime(int n) { startd_configtime = n; }
    virtual void set_startd_microsec_time(int n) { startd_microsec_time = n; }
    virtual void set_startd_enteredstate(int n) { startd_enteredstate = n; }
    virtual void set_startd_running(int n) { startd_running = n; }
    virtual void set_startd_state(const string& s) { startd_state = s; }
    virtual void set_startd_kwversion(const string& s) { startd_kwversion = s; }
    virtual void set_startd_ckptversion(int n) { startd_ckptversion = n; }
    virtual void set_keyboard_idle(int n) { keyboard_idle = n; }
    virtual void set_tmp(long long n) { tmp = n; }
    // Stores values above 0.0; 0.0 for 0, negative values and NaN.
    virtual void set_hierarchical_level_delay(double d) { hierarchical_level_delay = d > 0.0 ? d : 0.0; }
    virtual void set_feature_list(Element* e);
    virtual void append_feature_list(Element* e);
    virtual int append_feature(const string& f);
    virtual void set_pool_list(Element* e);
    virtual void append_pool_list(Element* e);
    virtual void append_pool(int n);
    virtual void setCurrentRunpolicy(KwRunpolicy* p);
    virtual void addCurrentRunpolicy(KwRunpolicy* p);
    virtual void set_step_list(Element* e);
    virtual void append_step_list(Element* e);
    virtual void append_step(const string& s);
    virtual void initAdapters() {}
    virtual void cancelTransactions();

    // Setters of members carried in machine updates.
    virtual void set_level(const string& l) { level = l; }
    virtual void set_schedd_runs_here(int n) { schedd_runs_here = n; }
    virtual void set_startd_runs_here(int n) { startd_runs_here = n; }

    // -------- multicluster roles (the local cluster's stanza) --------
    // Whether this machine is an inbound or an outbound job queue daemon
    // of the local cluster for the named cluster (its name in the local
    // stanza's inbound_hosts or outbound_hosts, for every cluster or for
    // that one), and whether it is either for some cluster. False while
    // multicluster is off.
    int amIInboundMachine(const string& cluster);
    int amIOutboundMachine(const string& cluster);
    int amIGatewayMachine();

    // -------- adapters --------
    // The machine owns its adapters (one reference each).
    void addAdapter(KwAdapter* a);
    KwAdapter* get_adapter_by_ifname(const string& ifname);
    // The first adapter on the requirement's network (the adapters'
    // network test), or null.
    KwAdapter* get_adapter(AdapterReq& req);
    int adapterCount() const { return adapterList.count; }
    // The machine's switch adapters in its order, the members of adapter
    // managers in their manager's place (appended to out).
    void getSwitchAdapters(SimpleVector<KwSwitchAdapter*>& out);
    // Every adapter (an adapter manager's members too) marked current, and
    // each multi-chip module given the switch adapters whose module id
    // names it, in the machine's order (an adapter of an id no module has
    // hangs off none).
    void makeAdaptersCurrent();
    // Each switch adapter takes the id of the module its device hangs off,
    // as the MCM manager tells it (McmManager::getDeviceMcmId of its
    // interface; -1 unknown); without a manager nothing changes. 1 when an
    // adapter's id changed.
    int assignAdapterMcms();
    UiList<KwAdapter>& adapters() { return adapterList; }
    // The adapters of a decoded record (see kw_machine.cpp).
    void decodeAdapters(jobcodec::FieldIO& io);

    // -------- processor topology --------
    // The CPU, MCM and processor-core managers (null until made; the
    // machine holds one reference on each). They travel as records under
    // 25155, 25156 and 25164 when present.
    CpuManager* cpuMgr() const { return cpuManager; }
    McmManager* mcmMgr() const { return mcmManager; }
    PCoreManager* pcoreMgr() const { return pcoreManager; }
    // Makes the managers that are missing, of the registered classes.
    void createTopologyManagers();
    // CPUs are a consumable, exclusive resource here: the cluster schedules
    // by ConsumableCpus (SCHEDULE_BY_RESOURCES) and the machine offers a
    // ConsumableCpus resource.
    int isConsumableCpusEnabled();
    // The RDMA windows the known jobs (their job keys) hold on this
    // machine's adapters: 0 while no adapter of this machine offers RDMA.
    virtual int getRDMA(const SimpleVector<int>& jobKeys);

    // -------- consumable resources --------
    // The machine owns its resources.
    void addResource(KwResource* r);
    // The resource of that name (a KwResource), or null; not referenced.
    Element* getResource(const char* n, int) override;
    KwResource* findResource(const char* n);
    KwResource* getFirstResource(UiList<KwResource>::cursor_t& cursor);
    KwResource* getNextResource(UiList<KwResource>::cursor_t& cursor);
    // Every resource of the type (KwResource::_resource_type) gives back
    // what the named usage (a step id) holds; the amount given back.
    unsigned long long releaseResources(const string& usage, int type);
    void scrubResourceList() override;
    // Takes the consumable resources of the machine's stanza (its
    // "resources" keyword, the "default" machine stanza's when it sets
    // none) from the configuration in force: a resource configured anew is
    // made with the configured amount; one already known keeps what steps
    // hold of it and takes the configured amount; ConsumableCpus(ALL) is
    // marked ALL-specified and stands at the reported CPU count. A resource
    // the stanza no longer names goes, or offers nothing while steps hold
    // some of it; the resources are marked FLAG_CONFIGURED, and one the
    // execution daemon reported without the stanza naming it is left
    // alone. 1 when a resource changed. (Defined with the configuration
    // code.)
    int configureResources();
    // Takes master_node_exclusive and max_jobs_scheduled from the machine's
    // stanza in the configuration in force: the stanza's own values, else
    // the "default" machine stanza's (also for a machine without a stanza
    // of its own), else 0 and -1. Marks the record's settings configured,
    // so that a report of the machine's own daemons leaves them alone.
    // Nothing changes while no configuration has been read. 1 when a value
    // changed. (Defined with the configuration code.)
    int configureSettings();
    // Moves the resource list into out (the machine has none then), and
    // back: mergeResources takes the records of kept as the machine's list
    // again, with what the list held meanwhile (a daemon's report) merged
    // in by name: a resource the configuration names stays as it is; one
    // that was only reported before takes the reported amounts and ALL
    // bit and keeps what steps hold of it; a new one is added. A resource
    // the report leaves out stays.
    void takeResources(UiList<KwResource>& out);
    void mergeResources(UiList<KwResource>& kept);

    // -------- list decoding (ContextList / AttributedList) --------
    // Finds the registered machine the key names, with a reference for
    // the caller, or null.
    static KwMachine* locate(Element& key);
    // Finds or creates (and registers) the machine the key names; the
    // registry holds it, the caller gets no reference of its own.
    static KwMachine* allocate(Element& key);

    // The default machine record (null until the configuration built it).
    static KwMachine* default_values;

    // Creation (or lookup) of the configuration stanza a feature (type 4)
    // or pool (type 8) names; the configuration code installs it. Answers
    // the stanza with a reference that the caller gives back, or null.
    typedef KwConfig* (*StanzaFcn)(const string& name, int type);
    static StanzaFcn add_stanza_fcn;

    // Bounds on lists received from a peer.
    enum { MAX_ROUTED_ADAPTERS = 4096, MAX_ROUTED_RESOURCES = 4096 };

    // -------- members, in record order --------
    Vector<string> reservationList;
    string architecture;
    int cpus;
    int custom_metric;
    long long disk;
    Vector<string> featureList;
    double load_average;
    double machine_speed;
    int mach_operating_system;
    int master_node_exclusive;
    string opsys;
    Vector<int> poolList;
    long long real_memory;
    Vector<string> stepList;
    string subnet;
    long long swap_space;
    double hierarchical_level_delay;
    int keyboard_idle;
    long long tmp;
    int startd_configtime;
    int startd_microsec_time;
    int startd_enteredstate;
    int startd_running;
    string startd_state;
    string startd_kwversion;
    int startd_ckptversion;
    long long free_real_memory;
    long long pages_paged_in;
    long long pages_paged_out;
    long long pages_freed;
    long long pages_scanned;
    long long large_page_size;
    long long large_page_count;
    long long large_page_free;
    long long large_page_real_memory;
    long long total_real_memory;

    // Further members used by the daemons.
    string level;
    int schedd_state;           // 0 up, 7 down
    // Step counts of a job queue daemon's own record, in the order of its
    // machine report; they travel only under route code 0x23.
    int completed_steps, held_steps, idle_steps, not_run_steps, pending_steps, remove_pending_steps,
        removed_steps, running_steps, starting_steps, total_steps, unexpanded_steps;
    int status_time;
    int schedd_runs_here;
    int startd_runs_here;
    int max_jobs_scheduled;
    int reservation_permitted;
    // 1 once configureSettings gave the record master_node_exclusive and
    // max_jobs_scheduled (not sent).
    int settings_configured;
    int machine_flags;
    int smt_state;              // 0 off, 1 on, 2 not supported (SmtStateType)
    int rdma_count;             // RDMA windows in use (25150)
    int get_smt_state() const { return smt_state; }
    int get_rset_support_type() const { return rset_support_type; }
    int rset_support_type;
    string cpu_affinity_mode;   // "PHYSICAL", "LOGICAL" or none
    int update_suppressed;      // quiet: no wake-ups, no update events
    string custom_metric_command;
    string execute_dir;
    KwRunpolicy* currentRunpolicy;
    // A run policy received with the record (item 25034); the record
    // holds one reference on it and makes it the current one.
    KwRunpolicy* receivedRunpolicy;
    // Guards the two run policy pointers while a received policy replaces
    // the current one: an encoder takes a reference on the policy it
    // writes under it, so a record decoded meanwhile never frees the
    // policy being written.
    Semaphore runpolicyLock;

protected:
    UiList<KwAdapter> adapterList;
    UiList<KwResource> resourceList;
    CpuManager* cpuManager;
    McmManager* mcmManager;
    PCoreManager* pcoreManager;

public:
    // -------- outbound queues to the daemons on this machine --------
    // Queues t for this machine on its queue to the daemon named name
    // (for log lines) at port, over the socket type; the queue is made on
    // first use and kept for the record's life. options: none are defined,
    // callers pass 0. 1 queued; 0 not queued (logged, and the transaction
    // released: the caller never touches it after the call).
    int queueTransaction(const char* name, int port, OutboundTransAction* t, SocketType type, int options);
    // One connection attempt to the daemon named name (for log lines) at
    // port of this machine, closed again at once: 1 when it was accepted,
    // 0 otherwise (the reason logged under D_FULLDEBUG); an attempt waits at
    // most 2 s for the peer. Only stream sockets are tried; options: none
    // are defined, callers pass 0.
    int attemptConnection(const char* name, int port, SocketType type, int options);
    // Takes the queue to the daemon named name (for log lines) at port over
    // the socket type from the record; what it holds is still sent before
    // it goes. 1 when the record had that queue.
    int deleteQueue(const char* name, int port, SocketType type);
    // Queues t on the stream queue to this machine's master daemon (at
    // masterStreamPort).
    int queueStreamMaster(OutboundTransAction* t);
    // The master daemons' stream port, set from the configuration
    // (MASTER_STREAM_PORT, 9616 until then).
    static void setMasterStreamPort(int port);
    static int getMasterStreamPort();

protected:
    OutboundQueueSet outboundQueues;
};

#endif
