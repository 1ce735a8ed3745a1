// Cluster records. KwCluster is the local cluster's configuration record
// (one per process); KwMCluster one cluster of a multicluster set as the
// local cluster sees it: its central manager, whether it is up, and its
// role in scale-across scheduling. KwMClusterUsage is the attribute of a
// (cluster, member cluster) pairing.
#ifndef VORAX_RECORDS_MACHINE_KW_CLUSTER_H
#define VORAX_RECORDS_MACHINE_KW_CLUSTER_H

#include "foundation/objects/attributed_list.h"
#include "foundation/objects/kw_config.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/containers/ui_list.h"
#include "foundation/wire/vector.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/wire/outbound_queue.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class KwMCluster;
class KwMachine;
class KwResource;
class OutboundTransAction;
template <class Object>
class ContextList;
class QuillonVipClient;
class Node;
struct StartClassRule;
struct PreemptClassRule;

class KwMClusterUsage : public Context {
public:
    KW_Type sub_type() const override { return KWT_MCLUSTER_USAGE; }
    const char* type_name() const override { return "KwMClusterUsage"; }
    JOBCODEC_DECLARE_TOLERANT();
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }

    // The configured hosts through which the member cluster is entered.
    Vector<string> inbound_hosts;
};

class KwMCluster : public Context {
public:
    enum {
        SCALE_ACROSS_MAIN = 0x1,
        SCALE_ACROSS_LOCAL = 0x2,
        CLUSTER_UP = 0x4,
        CM_CONTACT_KNOWN = 0x8,
        NOT_IN_QUERY_ANSWER = 0x10,
    };

    KwMCluster();
    ~KwMCluster() override;

    KW_Type sub_type() const override { return KWT_MCLUSTER; }
    const char* type_name() const override { return "KwMCluster"; }
    int get_ref(const char* label) override { return Context::get_ref(label); }
    int rel_ref(const char* label) override { return Context::rel_ref(label); }

    JOBCODEC_DECLARE_TOLERANT();
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }
    // Name, flags, central manager, inbound and outbound hosts, SSL
    // setting, then the two ports, the six user, group and class lists and
    // the cipher list.
    int routeFastPath(KwStream& s) override;

    // Slots of list members.
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element* e);
    int enableRoute() override { return 1; }

    // Sets or clears the up bit under the cluster lock; 1 when it changed.
    int set_cluster_up(int up);
    // Whether flags and mask share a bit (read lock).
    int flagIsSet(int mask);
    // The flags read once under the lock, for a test of several bits.
    int readFlags();
    void setFlags(int f);
    // Replaces the bits of mask with those of bits, the others unchanged
    // (write lock).
    void setFlagBits(int mask, int bits);

    // Asks for contact with the central manager of the target cluster
    // (one whose stanza names it, other than this record's own) while its
    // contact is not known. A process that makes the exchange itself (a
    // central manager) has installed contactExchange: the target is
    // marked contact known only when its side answers, and one exchange
    // per target is under way at a time. Any other process (a job queue
    // daemon) asks on its central manager's word, which brought the
    // request: the target is marked contact known at once. The up mark is
    // never changed here.
    virtual void requestRemoteCMContact(KwMCluster* target);
    // Makes the contact exchange from this process's record (from) with
    // the target's central manager; the exchange ends with endContact.
    typedef void (*ContactExchange)(KwMCluster* from, KwMCluster* target);
    static ContactExchange contactExchange;
    // A contact exchange with this cluster ends (its answer, if any, has
    // already marked the contact known); a later request may start a new
    // exchange.
    void endContact();
    // Whether a contact exchange with this cluster is under way.
    int contactUnderWay();
    // Starts an exchange with this cluster's central manager unless one is
    // under way (write lock); 1 when started, to be ended with endContact.
    int beginContact();

    // ---- the cluster's central manager (cmName at cmPort) ----
    // Queues the transaction to the central manager while the cluster is
    // marked up; forceQueueCM also when it is not. Non-zero when queued;
    // either way the transaction is the queue's (or released here).
    int queueCM(OutboundTransAction* t);
    int forceQueueCM(OutboundTransAction* t);
    // Contact with the central managers of the local cluster's set, while
    // scale-across scheduling is on: requestRemoteCMContact on the local
    // record for every member.
    static void requestRemoteCMContacts();
    // Appends to out (one reference each) the members of this record's
    // set that take part in scale-across scheduling (main or local role),
    // are marked up and whose contact is known, in member order; with
    // names, only those named there.
    void getActiveScaleAcrossClusters(ContextList<KwMCluster>& out, Vector<string>* names);

    // ---- the process's multicluster records by name ----
    // Registers the record (the registry takes a reference); 0 when another
    // record already has the name.
    static int add(KwMCluster* c);
    static int remove(const char* name);
    // The named record with a reference for the caller, or null.
    static KwMCluster* find(const char* name);
    // List decoding: locate by key (referenced), or null.
    static KwMCluster* locate(Element& key);
    // Main cluster of a scale-across set (referenced), or null.
    static KwMCluster* getMainCluster();
    // Every registered record, each with a reference for the caller, in
    // name order.
    static std::vector<KwMCluster*> allRegistered();

    // Whether a host list of the stanza names the host for the cluster: a
    // word "host" names it for every cluster, "host(cluster)" for that one
    // cluster only (host names compare as machine names do, cluster names
    // exactly). An empty cluster takes every word.
    static int listNames(const Vector<string>& hosts, const char* host, const char* forCluster);
    // The host of one list word (the word without its "(cluster)").
    static string hostOfWord(const string& word);
    int isInboundHost(const char* host, const char* forCluster) const
    {
        return listNames(inbound_hosts, host, forCluster);
    }
    int isOutboundHost(const char* host, const char* forCluster) const
    {
        return listNames(outbound_hosts, host, forCluster);
    }
    // The stanza's port for connections of that kind: SSL ones go to
    // secure_schedd_port, the others to inbound_schedd_port.
    int scheddPortFor(int useSsl) const { return useSsl ? secure_schedd_port : inbound_schedd_port; }

    enum { DEFAULT_SECURE_SCHEDD_PORT = 9607 };

    string name;
    int flags;
    Semaphore clusterCmLock;
    // A contact exchange is under way (under clusterCmLock).
    int contactPending;
    // The cluster's central manager: the host and the port of its
    // negotiator (the stanza's central_manager_host and
    // central_manager_port; NEGOTIATOR_STREAM_PORT by default).
    string cmName;
    int cmPort;
    OutboundQueueSet cmQueues;
    Vector<string> outbound_hosts;
    Vector<string> inbound_hosts;
    int ssl;
    string sslCipherList;
    string sslLibraryPath;
    // The job queue daemons' port for jobs and commands of other clusters
    // (the plain connection; SCHEDD_STREAM_PORT unless the stanza sets it)
    // and the port of their TLS listener (9607 unless set).
    int inbound_schedd_port;
    int secure_schedd_port;
    // Who and what the cluster admits from other clusters: a non-empty
    // include list admits only its names; otherwise an excluded name is
    // refused (names compare exactly).
    Vector<string> include_users;
    Vector<string> exclude_users;
    Vector<string> include_groups;
    Vector<string> exclude_groups;
    Vector<string> include_classes;
    Vector<string> exclude_classes;
    AttributedList<KwMCluster, KwMClusterUsage> memberClusters;
    // Set by a command's cluster information query on the answering job
    // queue daemon's own cluster; not routed.
    int answeringLocal = 0;
};

class KwCluster : public KwConfig {
public:
    // The machine and system priority expressions of the cluster
    // configuration (owned; freed with free_expr when replaced).
    struct EXPR* machprioExpr = nullptr;
    struct EXPR* sysprioExpr = nullptr;
    // What commands are told of the configuration: the MACHPRIO and
    // SYSPRIO texts, the SCHEDULE_BY_RESOURCES names and the floating
    // resources (FLOATING_RESOURCES) with their totals and the amounts
    // available (the configured totals: nothing is booked against the
    // cluster's floating resources in this release).
    string machprioText, sysprioText;
    Vector<string> scheduleByResources;
    // Whether SCHEDULE_BY_RESOURCES names the resource (letter case
    // ignored).
    bool schedulesBy(const char* resource) const;
    Vector<string> floatingNames;
    Vector<unsigned long long> floatingTotals, floatingAvailable;
    // What a status summary of the cluster reads (a command of another
    // cluster has only this record): the central manager in charge (set by
    // the job queue daemon that relays the record), MACHINE_LIST,
    // CENTRAL_MANAGER_LIST and NEGOTIATOR_INTERVAL.
    string cmName;
    Vector<string> machineList;
    Vector<string> centralManagers;
    int negotiatorInterval = -1;
    // The file mode of the history files from the history permission
    // setting's text (0660 when it is empty).
    static int CheckSetHistoryPermission(const char* text);
    KwCluster();
    ~KwCluster() override;

    KW_Type sub_type() const override { return KWT_CLUSTER; }
    const char* type_name() const override { return "KwCluster"; }

    JOBCODEC_DECLARE_TOLERANT();
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }

    // Scale-across role of the local cluster (false while multicluster is
    // off or without a multicluster record).
    int isScaleAcrossLocal();
    int isScaleAcrossMain();
    // Copies the network ids when there is at least one.
    void get_networkid_list_copy(Vector<unsigned long long>& out);
    // Appends a network id (one fabric) the list does not hold yet.
    void addNetworkId(unsigned long long id);
    void setNetworkIds(const Vector<unsigned long long>& ids);
    // Forwards to the local multicluster record, when there is one.
    void requestRemoteCMContact(KwMCluster* target);

    // The local multicluster record with a reference, or null.
    KwMCluster* getMCluster();
    // Installs the local multicluster record (the cluster takes a reference).
    void setLocalMCluster(KwMCluster* c);
    // Another cluster of the set by name (referenced), or null.
    KwMCluster* getRemoteCluster(const string& n);
    // The cluster of the set whose central manager runs on the machine
    // (referenced), or null.
    KwMCluster* getRemoteCluster(KwMachine* m);
    // KwMCluster::getActiveScaleAcrossClusters on the local record, under
    // this record's lock.
    void getActiveScaleAcrossClusters(ContextList<KwMCluster>& out, Vector<string>* names);

    // ---- from the configuration ----
    // Refills the record from the process's configuration (called after
    // every reading): SCHEDULER_TYPE, PREEMPTION_SUPPORT,
    // SCALE_ACROSS_ENABLED, SCALE_ACROSS_TIMEOUT, NETWORK_IDS,
    // NEGOTIATOR_CYCLE_TIME_LIMIT, and the
    // cluster stanzas of the administration file. Each cluster stanza
    // other than "default" becomes (or updates) the multicluster record of
    // its name; the one with "local = true" is this cluster: its name
    // becomes the record's name, its multicluster record the local one
    // (whose member list then holds every configured cluster, itself
    // included, each with its inbound hosts), and multiclusterIndicator 1.
    // Stanza keywords: local, main_scale_across_cluster (flag 0x1),
    // allow_scale_across_jobs (flag 0x2 for a cluster that is not the main
    // one; both roles only while SCALE_ACROSS_ENABLED is on),
    // inbound_hosts, outbound_hosts, multicluster_security ("SSL": ssl 1),
    // ssl_cipher_list, ssl_library_path, inbound_schedd_port,
    // secure_schedd_port, central_manager_host, central_manager_port,
    // include_users, exclude_users, include_groups,
    // exclude_groups, include_classes, exclude_classes. The run-time flags (up, contact
    // known, left out of answers) of a record are kept; records of
    // clusters that a reread no longer names leave the registry.
    // 1, or 0 while no configuration has been read.
    int configure();

    // The START_CLASS / PREEMPT_CLASS rule of a class, as a new object the
    // caller deletes; null when the class has none.
    StartClassRule* getCMStartclass(const char* className);
    StartClassRule* getCMStartclass(const string& className) { return getCMStartclass(className.chars()); }
    PreemptClassRule* getPreemptclass(const char* className);
    PreemptClassRule* getPreemptclass(const string& className) { return getPreemptclass(className.chars()); }
    // Every class reached from a class through PREEMPT_CLASS rules, each
    // once, the class itself first (appended to out); the count appended.
    int preemptClassClosure(const char* className, Vector<string>& out);

    // ---- the checkpoint product's virtual-IP server ----
    // The client of the server that serves the network (a name of
    // REPLIKON_VIPSERVER_NETWORKS, exact comparison; the server at
    // REPLIKON_VIPSERVER_HOST and REPLIKON_VIPSERVER_PORT), or null when
    // none is configured for it. The clients belong to the configuration
    // (they follow its rereads) and are shared; one a caller may hold is
    // never freed. Defined with the client (kwapi/ckpt).
    QuillonVipClient* findVipserver(const string& net);

    // ---- floating resources (held by the cluster, not a machine) ----
    // The cluster owns the resources added (one reference each).
    void addResource(KwResource* r);
    KwResource* findResource(const char* n);
    UiList<KwResource>& floatingResources() { return resourceList; }
    Element* getResource(const char* n, int) override;
    // Walks the floating resources in the order they were added: the
    // cursor starts empty; null at the end.
    KwResource* getFirstResource(UiList<KwResource>::cursor_t& cursor);
    KwResource* getNextResource(UiList<KwResource>::cursor_t& cursor);
    // Every floating resource of the type gives back what the step (by
    // its id) holds; the amount given back.
    unsigned long long releaseResources(const string& stepId, int type);
    void scrubResourceList() override;
    // ---- consumable resources of a node (ConsumableResolver's rule; the
    // members are defined with it in records/job/consumable_resolver.cpp
    // since they read the node's tasks) ----
    // The one scratch state is the per-task requirements of the node being
    // resolved: initializeResourceReqState reads them afresh, a resolution
    // of another node reads that node's, initResolveResources drops them.
    // Modes: 0 free now over the current range of planning spaces, 1 the
    // configured totals. A machine context is a KwMachine; no context means
    // the cluster's floating resources, of which none are kept in this
    // release (2147483647 tasks).
    enum { RESOLVE_NOW = 0, RESOLVE_CONFIGURED = 1 };
    void initializeResourceReqState(Node* n, int resourceType);
    // Tasks of the node the resources allow (0 or less: none).
    int resolveHowManyResources(Node* n, int mode, Context* machine, int mpl, int resourceType);
    // The same over every planning space of the current range.
    int resolveHowManyResourcesAllMpls(Node* n, int mode, Context* machine);
    // 0 when the resources cover one instance of the node (its initiators),
    // -1 when one falls short. Nothing is set aside by a resolution.
    int resolveResources(Node* n, int mode, Context* machine, int mpl, int resourceType);
    int resolveResourcesAllMpls(Node* n, int mode, Context* machine);
    // Gives back what resolveResources set aside for the node: nothing.
    void undoResolveResources(Node* n, Context* machine);
    // Books instances of the node on the machine's resources in the real
    // layer under the usage name (a step identifier): 0, or -1 with nothing
    // booked when one resource falls short.
    int useResources(Node* n, int instances, Context* machine, int space, const string& usage);
    void initResolveResources() override;
    void initFuture() override;

    int multiclusterIndicator;
    int schedulerType;          // 0 hold-and-defer (default), 1 backfill, 2 API, 3 gang
    // PREEMPTION_SUPPORT: 0 and 1 no preemption, 2 preemption that gives
    // a suspended step's adapters back, 3 preemption that keeps them.
    int preemptionSupport;
    int scale_across_enabled;   // non-zero: the cluster takes part in scale-across scheduling
    int scale_across_timeout;   // seconds a scale-across exchange waits
    int negotiator_cycle_time_limit;   // NEGOTIATOR_CYCLE_TIME_LIMIT: seconds, 0 none
    int reservation_overrun;   // RESERVATION_OVERRUN: non-zero, firmly bound steps may outlive their reservation

    // ---- the parallel machine line ----
    // MACHINE_LINE_SUPPORT, MACHINE_LINE_PARTITION_REUSE and
    // MACHINE_LINE_MIN_PARTITION_SIZE (c-nodes), from the configuration.
    // The active indicator is the bridge's: set by a successful load of the
    // bridge (QxManager::initializeQx), cleared when a snapshot of the
    // machine cannot be read; MACHINE_LINE_ACTIVE is accepted and sets
    // nothing. The support and active indicators travel with the record
    // (the commands read them); reuse and minimum size do not.
    int qxSupported() const { return qx_supported; }
    int qxActive() const { return qx_active.load(); }
    void qxActive(int on) { qx_active.store(on ? 1 : 0); }
    int qxPartitionReuse() const { return qx_partition_reuse; }
    int qxMinPartitionSize() const { return qx_min_partition_size; }
    int qx_supported = 0;
    std::atomic<int> qx_active{0};
    int qx_partition_reuse = 0;
    int qx_min_partition_size = 32;

protected:
    KwMCluster* localMCluster;
    Semaphore remoteContactLock;
    Vector<unsigned long long> networkIds;
    Semaphore networkIdLock;
    UiList<KwResource> resourceList;
    // The node whose requirements are prepared, and those requirements.
    std::mutex resolveLock;
    Node* resolveNode = nullptr;
    std::vector<std::pair<std::string, long long> > resolveReqs;
};

// Whether every preempt method gives a step's adapter resources back
// (its switch windows among them): PREEMPTION_SUPPORT 2 on the local
// cluster. False with no local cluster record.
bool isAdptPmpt();

#endif
