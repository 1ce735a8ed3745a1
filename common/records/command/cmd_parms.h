// Parameters of user commands as they travel to the daemons: the base
// CmdParms (transaction code, user, encrypted data, remote parameters)
// and its kinds (cancel, hold, priority, favour, modify, checkpoint). Query
// parameters are in query_parms.h.
#ifndef VORAX_RECORDS_COMMAND_CMD_PARMS_H
#define VORAX_RECORDS_COMMAND_CMD_PARMS_H

#include "foundation/objects/context.h"
#include "records/job/kw_limit.h"
#include "records/job/credential.h"
#include "records/job/remote_cmd_parms.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/objects/field_io_fwd.h"

class CmdParms : public Context {
public:
    typedef int CmdType;

    explicit CmdParms(CmdType t = 0);
    ~CmdParms() override;
    KW_Type sub_type() const override { return (KW_Type)300; }
    const char* type_name() const override { return "CmdParms"; }
    JOBCODEC_DECLARE();

    // Takes over the remote parameters (the old ones are given back).
    void remote(RemoteCmdParms* r);

    int commandType;
    int transactionCode;
    int userId;
    SimpleVector<int> encryptedData;
    string userName;
    RemoteCmdParms* remoteParms;   // owned (one reference)
};

// A fair-share order of kwfs (FairShareOrder, 155): operation 1 saves the
// central manager's table into savefile, a new file inside savedir;
// operation 0 resets every table (no savefile) or restores them from
// savefile.
class KwFairShareParms : public CmdParms {
public:
    KwFairShareParms() : operation(-1) {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "KwFairShareParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwFairShareParms(); }
    // Logs the request (D_FAIRSHARE).
    void printData() const;
    int operation;
    string savedir;
    string savefile;
};

// Cancel: the user and host lists select by owner and machine; the step
// list names steps ("host.job.step") and the job list whole jobs
// ("host.job"). The cancel command sends identifiers or a user list, never
// both. Under CleanMachCmd (21) only the host list is used: the machines to
// be marked down.
class KwCancelParms : public CmdParms {
public:
    KwCancelParms() : userList(0, 5), hostList(0, 5), stepList(0, 5), jobList(0, 5) {}
    KW_Type sub_type() const override { return KWT_CANCEL_PARMS; }
    const char* type_name() const override { return "KwCancelParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwCancelParms(); }
    SimpleVector<string> userList;
    SimpleVector<string> hostList;
    SimpleVector<string> stepList;
    SimpleVector<string> jobList;
};

class KwHoldParms : public CmdParms {
public:
    KwHoldParms() : value(0), holdType(0), number(0), time(0), userList(0, 5), hostList(0, 5) {
        for (int i = 0; i < 4; i++) lists[i] = SimpleVector<string>(0, 5);
    }
    KW_Type sub_type() const override { return KWT_HOLD_PARMS; }
    const char* type_name() const override { return "KwHoldParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwHoldParms(); }
    int value;
    int holdType;
    int number;
    int time;
    SimpleVector<string> userList;
    SimpleVector<string> hostList;
    SimpleVector<string> lists[4];
};

// User priority change: type 0 sets the priority to the value, type 1 adds
// the (signed) value to the current one; the steps and whole jobs named.
class KwPrioParms : public CmdParms {
public:
    enum PrioType { PRIO_SET = 0, PRIO_ADJUST = 1 };
    KwPrioParms() : prioType(PRIO_SET), value(0), stepList(0, 5), jobList(0, 5) {}
    KW_Type sub_type() const override { return KWT_PRIO_PARMS; }
    const char* type_name() const override { return "KwPrioParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwPrioParms(); }
    int prioType;
    int value;
    SimpleVector<string> stepList;
    SimpleVector<string> jobList;
};

// Favour of jobs (OrderJob, 42): type 0 favours the steps and whole jobs
// named, 1 takes the favour back.
class KwFavorjobParms : public CmdParms {
public:
    enum FavorType { FAVOR = 0, UNFAVOR = 1 };
    KwFavorjobParms() : favorType(FAVOR), stepList(0, 5), jobList(0, 5) {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "KwFavorjobParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwFavorjobParms(); }
    int favorType;
    SimpleVector<string> stepList;
    SimpleVector<string> jobList;
};

// Favour of users (OrderUser, 41): type 0 favours every job of the users
// named, 1 takes the favour back.
class KwFavoruserParms : public CmdParms {
public:
    enum FavorType { FAVOR = 0, UNFAVOR = 1 };
    KwFavoruserParms() : favorType(FAVOR), userList(0, 5) {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "KwFavoruserParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwFavoruserParms(); }
    int favorType;
    SimpleVector<string> userList;
};

// Preempt or resume (PreemptJob, 95) of running steps: the request kind
// (0 preempt, 1 resume, 2 a preemption the system asks for), the method
// (preemptMethodEnum's numbering: 0 suspend, 1 vacate, 2 remove, 3 vacate
// and system hold, 4 vacate and user hold), and the selection: one step
// named alone (it replaces the lists when set), or users, machines, whole
// jobs ("host.job") and steps ("host.job.step").
class KwPreemptParms : public CmdParms {
public:
    enum RequestKind { PREEMPT = 0, RESUME = 1, SYSTEM_PREEMPT = 2 };
    KwPreemptParms() : requestKind(PREEMPT), method(0), userList(0, 5), hostList(0, 5), jobList(0, 5), stepList(0, 5) {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "KwPreemptParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwPreemptParms(); }
    string stepId;
    int requestKind;
    int method;
    SimpleVector<string> userList;
    SimpleVector<string> hostList;
    SimpleVector<string> jobList;
    SimpleVector<string> stepList;
};

// Modify requests: one kind word and one value text per change, paired by
// index; the daemon converts each value for its kind.
class KwModifyParms : public CmdParms {
public:
    KwModifyParms() : kinds(0, 5), values(0, 5), stepList(0, 5) {}
    KW_Type sub_type() const override { return KWT_MODIFY_PARMS; }
    const char* type_name() const override { return "KwModifyParms"; }
    void visit(jobcodec::FieldIO& io) override;
    int verify_content() override { return kinds.size() == values.size(); }
    static Context* createNew() { return new KwModifyParms(); }
    SimpleVector<int> kinds;
    SimpleVector<string> values;
    SimpleVector<string> stepList;
};

// An external scheduler's start of one idle step on machines it names:
// the step, one machine name per task in task order, and, when it chooses
// the adapters itself, the device, protocol, subsystem ("US" user space,
// anything else IP), window and adapter memory of every adapter usage, in
// the order node, node instance, task, usage of the task.
class StartParms : public CmdParms {
public:
    StartParms() : hostList(0, 5), devices(0, 5), protocols(0, 5), subsystems(0, 5), windows(0, 5), memory(0, 5) {}
    KW_Type sub_type() const override { return KWT_START_PARMS; }
    const char* type_name() const override { return "StartParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new StartParms(); }
    string stepId;
    SimpleVector<string> hostList;
    SimpleVector<string> devices;
    SimpleVector<string> protocols;
    SimpleVector<string> subsystems;
    SimpleVector<int> windows;
    SimpleVector<unsigned long long> memory;
};

// Checkpoint orders (CkptOrder, 94). The origin is the command type: 0 a
// user's command, 3 an execution daemon. A daemon's subclass learns through
// ckptOrderFailure that an order it queued was given up undelivered.
class CkptParms : public CmdParms {
public:
    // 0 and 1 go on after the checkpoint; 2 terminates the step, 3 puts it
    // on user hold, 4 vacates it, 5 vacates it whatever the outcome.
    enum OrderType {
        CKPT_NONE = 0, CKPT_DEFAULT = 1, CKPT_AND_TERMINATE = 2, CKPT_AND_HOLD = 3, CKPT_AND_VACATE = 4,
        CKPT_AND_FLUSH = 5, CKPT_ABORT = 6
    };
    enum Origin { ORIGIN_USER = 0, ORIGIN_STARTD = 3 };
    CkptParms();
    KW_Type sub_type() const override { return KWT_CKPT_PARMS; }
    const char* type_name() const override { return "CkptParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new CkptParms(); }
    static const char* typeName(int order);
    const char* typeName() const { return typeName(orderType); }
    // The order carrying these parameters could not be delivered (called
    // by CkptOrderOutboundTransaction on its queue's thread).
    virtual void ckptOrderFailure() {}

    string text1;
    string text2;
    KwLimit limits;          // resource 19
    string stepId;
    string requesterHost;
    int replyPort;           // -1: nobody waits
    int administrator;       // permission mark
    int orderType;           // 1 default
    int flag2;               // 1
    int remoteResult;
    int waitFlag;            // 1: the requester waits for the outcome
};

// An order for a step of the checkpoint product, as the execution daemon
// sends it to a master: the product's job id, the step's checkpoint
// directory and whether it aborts because the soft checkpoint time limit
// passed. The user the helper runs as is the order's user name, resolved
// by the receiver in its own user database into credential (never sent).
class ReplikonCkptParms : public CkptParms {
public:
    ReplikonCkptParms() : softLimitAbort(0), credential(nullptr) {}
    ~ReplikonCkptParms() override;
    KW_Type sub_type() const override;
    const char* type_name() const override { return "ReplikonCkptParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new ReplikonCkptParms(); }
    // Takes one reference on c (null: none) and gives back the old one.
    void setCredential(Credential* c);

    string replikonJobId;
    string ckptDir;
    int softLimitAbort;
    Credential* credential;   // one reference; null until resolved
};

// Move of a job to another cluster: the job and the target cluster (the
// remote parameters say where the request came from).
class KwMoveJobParms : public CmdParms {
public:
    KwMoveJobParms() {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "KwMoveJobParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwMoveJobParms(); }
    string jobId;
    string targetCluster;
};

// Daemon control (kwctl and the master's forwarded orders): the operation
// code, who sent it, and its host, class or event arguments.
class CtlParms : public CmdParms {
public:
    enum Operation {
        CTL_START = 0, CTL_STOP = 1, CTL_RECYCLE = 2, CTL_RECONFIG = 3, CTL_DRAIN = 4, CTL_DRAIN_STARTD = 5,
        CTL_DRAIN_SCHEDD = 6, CTL_DRAIN_CLASSES = 7, CTL_FLUSH = 8, CTL_PURGE = 9, CTL_SUSPEND = 10,
        CTL_RESUME = 11, CTL_RESUME_STARTD = 12, CTL_RESUME_SCHEDD = 13, CTL_RESUME_CLASSES = 14,
        CTL_CAPTURE = 15, CTL_VERSION = 16, CTL_START_DRAINED = 18, CTL_DUMPLOGS = 19, CTL_UNKNOWN = -1
    };
    explicit CtlParms(CmdType t = 0) : CmdParms(t), operation(CTL_UNKNOWN), senderUid(-1), hostList(0, 5),
                                       classList(0, 5) {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "CtlParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new CtlParms(); }

    // Reads the keyword at argv[index] and the words after it: "start
    // [drained]", "stop", "recycle", "reconfig", "dumplogs", "flush",
    // "suspend", "version", "drain [schedd | startd [<classes>]]", "resume
    // [schedd | startd [<classes>]]", "purge <machines>", "capture
    // <event>". Keywords compare without case. 0, or -1 (operation
    // CTL_UNKNOWN) for an unknown keyword, a missing argument or words
    // left over.
    int setCtlParms(int argc, char** argv, int index);

    int operation;
    int senderUid;
    string senderName;
    SimpleVector<string> hostList;
    SimpleVector<string> classList;
    string eventName;
};

// Make-reservation request (command to the job queue daemon, then to the
// negotiator).
class KwMakeReservationParms : public CmdParms {
public:
    enum DataType { RESERVATION_BY_NODE = 4, RESERVATION_BY_HOSTLIST = 6, RESERVATION_BY_JOBSTEP = 9,
                    RESERVATION_BY_QX_CNODE = 21 };
    explicit KwMakeReservationParms(CmdType t = 0)
        : CmdParms(t), start_time(0), duration(0), data_type(0), number_of_qx_cnodes(0), number_of_nodes(0),
          node_list(0, 5), mode(0), users(0, 5), groups(0, 5), expiration(0), reservation_number(0), is_admin(0) {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "KwMakeReservationParms"; }
    void visit(jobcodec::FieldIO& io) override;
    // Mode below 16; the data type's own figure not negative.
    int verify_content() override;
    static Context* createNew() { return new KwMakeReservationParms(); }
    // The request's fields on one line each, under the label.
    void printData(const char* label);
    int isRecurring() const { return schedule.length() > 0; }

    int start_time;
    int duration;
    int data_type;
    int number_of_qx_cnodes;
    int number_of_nodes;
    SimpleVector<string> node_list;
    string job_step;
    int mode;                // 1 SHARED, 2 REMOVE_ON_IDLE, 4 firm, 8 soft
    SimpleVector<string> users;
    SimpleVector<string> groups;
    string kw_group;
    string submit_host;
    int expiration;          // 0: not given
    string schedule;         // recurrence rule in crontab form; empty: one-time
    int reservation_number;
    string schedd_host;
    int is_admin;
    string owner;
};

// Change-reservation request: each field holds its "unchanged" value
// unless the command changes that attribute.
class KwChangeReservationParms : public CmdParms {
public:
    explicit KwChangeReservationParms(CmdType t = 0)
        : CmdParms(t), start_time_change(-1), start_time_input(0), duration_change(-1), duration_input(0),
          node_change(-1), node_number_input(0), number_of_qx_cnodes(0), node_list_input(0, 5), shared_mode(-1),
          remove_on_idle_mode(-1), user_list_change(-1), user_list(0, 5), group_list_change(-1), group_list(0, 5),
          group_change(0), owner_change(0), expiration(0), binding_method(0), single_occurrence(0),
          has_schedule(0) {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "KwChangeReservationParms"; }
    void visit(jobcodec::FieldIO& io) override;
    int verify_content() override;
    static Context* createNew() { return new KwChangeReservationParms(); }
    void printData(const char* label);
    // Sets the new recurrence rule (copied into a transaction only when
    // present).
    void recurringSchedule(const string& rule) { schedule = rule; has_schedule = 1; }
    const string* recurringSchedule() const { return has_schedule ? &schedule : nullptr; }

    string reservation_id;
    int start_time_change;   // -1 unchanged, 0 absolute, 1 relative
    int start_time_input;
    int duration_change;     // -1 unchanged, 2 absolute, 3 relative
    int duration_input;
    int node_change;         // -1 unchanged, 4 .. 9, 21
    int node_number_input;
    int number_of_qx_cnodes;
    SimpleVector<string> node_list_input;
    string job_step;
    int shared_mode;         // -1 unchanged, 0 off, 1 on
    int remove_on_idle_mode;
    int user_list_change;
    SimpleVector<string> user_list;
    int group_list_change;
    SimpleVector<string> group_list;
    int group_change;
    string new_group;
    int owner_change;
    string new_owner;
    int expiration;          // 0 unchanged
    int binding_method;      // 0 unchanged, 4 firm, 8 soft
    int single_occurrence;
    string schedule;
    int has_schedule;
};

// Remove-reservation request: four selection lists, the reservation ids
// ("id[.occurrence]" or "all") and the occurrence window.
class KwRemoveReservationParms : public CmdParms {
public:
    explicit KwRemoveReservationParms(CmdType t = 0)
        : CmdParms(t), hostList(0, 5), basePartitionList(0, 5), userList(0, 5), groupList(0, 5),
          reservationList(0, 5), beginTime(0), endTime(0) {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "KwRemoveReservationParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwRemoveReservationParms(); }
    void printData(const char* label);

    SimpleVector<string> hostList;
    SimpleVector<string> basePartitionList;
    SimpleVector<string> userList;
    SimpleVector<string> groupList;
    SimpleVector<string> reservationList;
    int beginTime;           // 0: not given
    int endTime;
};

// Bind (or unbind) steps to a reservation.
class KwBindParms : public CmdParms {
public:
    explicit KwBindParms(CmdType t = 0) : CmdParms(t), jobList(0, 5), stepList(0, 5), unbind(0), bindingMethod(0) {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "KwBindParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new KwBindParms(); }
    void printData(const char* label);

    SimpleVector<string> jobList;
    SimpleVector<string> stepList;
    string reservationId;
    int unbind;
    int bindingMethod;       // 0 none given, 4 firm, 8 soft
};

#endif
