// StepVars: one job step's user-chosen settings (the texts and switches of
// the job command file, the process and time limits, the parallel-machine
// request). Every member is owned by the record; the member order and
// defaults are fixed because every program builds the record in line. The
// limits are held in slots (LimitSlot, kw_limit.h): a step sets few of
// them, so each slot is a byte of the record's table of limits (limits),
// which holds only the limits set (read through ->, set through make()). Small records inside it: EnvRef (the environment),
// Size3D (a parallel-machine shape, with the partition records),
// UserSpecifiedStepData (data staging).
#ifndef VORAX_RECORDS_JOB_STEP_VARS_H
#define VORAX_RECORDS_JOB_STEP_VARS_H

#include "foundation/containers/rare_text.h"
#include "foundation/containers/shared_text.h"
#include "foundation/objects/context.h"
#include "records/job/kw_limit.h"
#include "foundation/wire/vector.h"
#include "records/machine/qx_partition.h"   // Size3D
#include "foundation/objects/field_io_fwd.h"
#include "foundation/objects/record_slot.h"

class EnvRef : public Context {
public:
    EnvRef() : index(-1), environment(nullptr) {}
    ~EnvRef() override { delete environment; }
    KW_Type sub_type() const override { return KWT_ENV_REF; }
    const char* type_name() const override { return "EnvRef"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new EnvRef(); }

    // Clears the entries (a re-parse starts from none).
    void clear() override {
        delete environment;
        environment = nullptr;
    }
    // Whether it holds nothing but what a new one holds (every field of
    // visit()): no index, no environment.
    int isUnset() const { return index == -1 && environment == nullptr; }

    int index;                       // -1
    Vector<string>* environment;     // null: no environment recorded
};

class UserSpecifiedStepData : public Context {
public:
    UserSpecifiedStepData() : value(0) {}
    KW_Type sub_type() const override { return KWT_USER_SPECIFIED_STEP_DATA; }
    const char* type_name() const override { return "UserSpecifiedStepData"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new UserSpecifiedStepData(); }
    // Whether it holds nothing but what a new one holds (every field of
    // visit()).
    int isUnset() const { return value == 0 && dstgDependency.empty(); }
    int value;                       // set by move-job, read on arrival
    string dstgDependency;           // data staging dependency
};

class StepVars : public Context {
public:
    enum CheckpointKind { USER_INITIATED = 0, SYSTEM_INITIATED = 1, CHECKPOINT_NO = 2, CHECKPOINT_YES = 3,
                          CHECKPOINT_REF = 4, CHECKPOINT_INTERVAL = 5 };
    enum CkptDirSource { FROM_CONFIG = 1, FROM_JOB = 2 };
    enum HoldKind { NO_HOLD = 0, USER_HOLD = 1, SYSTEM_HOLD = 2, USERSYS_HOLD = 3, REF_HOLD = 4 };
    enum Notification { NOTIFY_ALWAYS = 0, NOTIFY_ERROR = 1, NOTIFY_START = 2, NOTIFY_NEVER = 3,
                        NOTIFY_COMPLETE = 4, NOTIFY_REF = 5 };
    enum Blocking { BLOCKING_UNSPECIFIED = 0, BLOCKING_UNLIMITED = 1 };
    enum QxConnection { MESH = 0, TORUS = 1, PREFER_TORUS = 3 };
    enum QxPartitionType { HPC = 0, HTC_SMP = 1, HTC_DUAL = 2, HTC_VN = 3, HTC_LINUX_SMP = 4 };
    enum Smt { SMT_NO = 0, SMT_YES = 1, SMT_AS_IS = 2 };
    // Bits of flags.
    enum Flag : unsigned int {
        RESTART = 0x1, RESTART_FROM_CKPT = 0x2, RESTART_ON_SAME_NODES = 0x4, ROTATE = 0x10,
        COSCHEDULE = 0x20, MPICH = 0x40, REPLIKON = 0x100, SCALE_ACROSS = 0x200,
        DSTG_APPLICATION = 0x400, DSTG_INBOUND = 0x800, DSTG_OUTBOUND = 0x1000,
        SCALE_ACROSS_COPY = 0x2000   // the step of a copy the main scale-across cluster distributed here
    };

    StepVars();
    ~StepVars() override;
    KW_Type sub_type() const override { return KWT_STEP_VARS; }
    const char* type_name() const override { return "StepVars"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new StepVars(); }
    static StepVars* make() { return new StepVars(); }

    // Texts of the enumerations, for dumps and queries.
    static const char* checkpointName(int v);
    static const char* holdName(int v);
    static const char* notificationName(int v);
    static const char* ckptExecDirSrcName(int v);
    static const char* largePageName(int v);
    static const char* blockingName(int v);
    static const char* machineOrderName(int v);
    static const char* qxConnectionName(int v);
    static const char* qxPartitionTypeName(int v);

    // 1 account .. 66 userStepData, in this order.
    RareText account;
    int checkpoint;
    RareText ckptDir;
    RareText ckptExecuteDir;
    int ckptExecDirSrc;
    RareText ckptFile;
    SharedText jobClass;
    RareText comment;
    RecordSlot<EnvRef> envRef;
    string errorFile;
    long long imageSize;
    int largePage;
    SharedText initialDir;
    RareText text14;
    RareText text15;
    SharedText shell;
    SharedText group;
    int hold;
    SharedText inputFile;
    int notification;
    RareText notifyUser;
    string outputFile;
    int startdate;
    int userPriority;
    int disk;
    int int26;
    int machine_order;
    int blockingFactor;
    int blocking;
    int rsetValue;          // 30: handed to the machine's resource-set check
    int movedFlags;         // 31: the step's flag word before a move marked it
    RareText text32;
    unsigned int flags;
    SlotTable<KwLimit> limits;   // the limits set, of every LimitSlot below
    LimitSlot<ProcessLimit, KwLimit::CORE> coreLimit;
    LimitSlot<ProcessLimit, KwLimit::CPU> cpuLimit;
    LimitSlot<ProcessLimit, KwLimit::DATA> dataLimit;
    LimitSlot<ProcessLimit, KwLimit::ADDRESS_SPACE> asLimit;
    LimitSlot<ProcessLimit, KwLimit::NPROC> nprocLimit;
    LimitSlot<ProcessLimit, KwLimit::MEMLOCK> memlockLimit;
    LimitSlot<ProcessLimit, KwLimit::LOCKS> locksLimit;
    LimitSlot<ProcessLimit, KwLimit::OPEN_FILES> nofileLimit;
    LimitSlot<ProcessLimit, KwLimit::FILE_SIZE> fileLimit;
    LimitSlot<ProcessLimit, KwLimit::RSS> rssLimit;
    LimitSlot<ProcessLimit, KwLimit::STACK> stackLimit;
    LimitSlot<KwLimit, KwLimit::CKPT_TIME> ckptTimeLimit;
    LimitSlot<KwLimit, KwLimit::STEP_CPU> stepCpuLimit;
    LimitSlot<KwLimit, KwLimit::WALL_CLOCK> wallClockLimit;
    LimitSlot<KwLimit, KwLimit::WALL_CLOCK> initialWallClockLimit;
    int qxSize;
    RecordSlot<Size3D> qxShape;
    int qxConnection;
    int int52;
    RareText qxPartitionName;
    RareText qxRequirements;
    RareText cluster_option;
    int qxPartitionType;
    Vector<string> qxUserList;
    int smtRequired;
    LimitSlot<ProcessLimit, KwLimit::CORE> coreLimit2;
    LimitSlot<ProcessLimit, KwLimit::CPU> cpuLimit2;
    LimitSlot<ProcessLimit, KwLimit::DATA> dataLimit2;
    LimitSlot<ProcessLimit, KwLimit::FILE_SIZE> fileLimit2;
    LimitSlot<ProcessLimit, KwLimit::RSS> rssLimit2;
    LimitSlot<ProcessLimit, KwLimit::STACK> stackLimit2;
    LimitSlot<KwLimit, KwLimit::WALL_CLOCK> wallClockLimit2;
    RecordSlot<UserSpecifiedStepData> userStepData;
};

#endif
