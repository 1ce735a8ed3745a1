// Step variables: defaults, enumeration texts and attribute access.
#include "records/job/step_vars.h"

#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

namespace {
// Constructing the single static object registers the creators during static initialization, so
// the factory can build these three record types from their type codes.
struct RegisterStepVars {
    RegisterStepVars() {
        context_factory().add_context_allocator(KWT_STEP_VARS, StepVars::createNew);
        context_factory().add_context_allocator(KWT_ENV_REF, EnvRef::createNew);
        context_factory().add_context_allocator(KWT_USER_SPECIFIED_STEP_DATA, UserSpecifiedStepData::createNew);
    }
} registerStepVars;

// Turns a member's 1-based position into its item id: account is JS_STEPVARS_MEMBER + 1,
// userStepData is JS_STEPVARS_MEMBER + 66.
inline int member(int k) { return JS_STEPVARS_MEMBER + k; }
}  // namespace

// ---------------------------------------------------------------------

void EnvRef::visit(jobcodec::FieldIO& io) {
    io.item(JS_ENVREF_INDEX, index);
    if (io.mode == jobcodec::FieldIO::ENCODE && !environment)
        return;   // no environment: the item is left out
    // A fetch with no environment reports the vector's id through wants() and leaves before the
    // allocation below.
    if (io.mode == jobcodec::FieldIO::FETCH && !environment) {
        io.wants(JS_ENVREF_VECTOR, 0);
        return;
    }
    // Remembers whether anything was found before the vector item, so the test below can tell that
    // this item was the one matched.
    int before = io.found;
    // With no environment yet, the item is read into a temporary vector, so the null that means
    // "none recorded" survives unless data really arrives. An existing environment is passed to
    // the item directly.
    Vector<string>* fresh = environment ? nullptr : new Vector<string>(0, 5);
    io.item(JS_ENVREF_VECTOR, environment ? *environment : *fresh, jobcodec::S_NO_CLIENT);
    if (fresh) {
        // The record takes ownership of the new vector only if found went from zero to nonzero
        // across this item and rc is nonzero. With found at 0 before and 1 after, the vector is
        // kept; with found already 1 before, it is deleted and environment stays null.
        if (!before && io.found && io.rc)
            environment = fresh;
        else
            delete fresh;
    }
}
JOBCODEC_DEFINE(EnvRef)

void UserSpecifiedStepData::visit(jobcodec::FieldIO& io) {
    io.item(JS_USD_VALUE, value);
    io.item(JS_USD_DSTG_DEPENDENCY, dstgDependency);
}
JOBCODEC_DEFINE(UserSpecifiedStepData)

// ---------------------------------------------------------------------

StepVars::StepVars()
    : checkpoint(CHECKPOINT_NO), ckptExecDirSrc(0), imageSize(0), largePage(0),
      hold(NO_HOLD), notification(NOTIFY_NEVER), startdate(0), userPriority(50), disk(0), int26(0),
      machine_order(0), blockingFactor(0), blocking(BLOCKING_UNSPECIFIED), rsetValue(0), movedFlags(0),
      flags(ROTATE), coreLimit(limits), cpuLimit(limits), dataLimit(limits), asLimit(limits),
      nprocLimit(limits), memlockLimit(limits), locksLimit(limits), nofileLimit(limits), fileLimit(limits),
      rssLimit(limits), stackLimit(limits), ckptTimeLimit(limits), stepCpuLimit(limits), wallClockLimit(limits),
      initialWallClockLimit(limits), qxSize(0), qxConnection(MESH), int52(0), qxPartitionType(HPC),
      qxUserList(0, 5), smtRequired(SMT_AS_IS), coreLimit2(limits), cpuLimit2(limits), dataLimit2(limits),
      fileLimit2(limits), rssLimit2(limits), stackLimit2(limits), wallClockLimit2(limits) {}

// Nothing to free by hand: the members are held by value, with no raw pointers among them, so
// their own destructors do the work.
StepVars::~StepVars() {}

// One walk serves each mode of the FieldIO. Ids come from the positions 1 to 66, so inserting a
// member in the middle would shift the later ids and break the match with data or programs using
// the present numbers. Plain values go through item(), nested records and limit slots through
// record().
void StepVars::visit(jobcodec::FieldIO& io) {
    io.item(member(1), account);
    io.item(member(2), checkpoint);
    io.item(member(3), ckptDir);
    io.item(member(4), ckptExecuteDir);
    io.item(member(5), ckptExecDirSrc);
    io.item(member(6), ckptFile);
    io.item(member(7), jobClass);
    // The class also answers to a second id, except when encoding, so it is written once, under
    // member 7, yet can be reached under either id.
    if (io.mode != jobcodec::FieldIO::ENCODE)
        io.item(KWS_STEPVARS_CLASS, jobClass);
    io.item(member(8), comment);
    io.record(member(9), envRef);
    io.item(member(10), errorFile);
    io.item(member(11), imageSize);
    io.item(member(12), largePage);
    io.item(member(13), initialDir);
    io.item(member(14), text14);
    io.item(member(15), text15);
    io.item(member(16), shell);
    io.item(member(17), group);
    io.item(member(18), hold);
    io.item(member(19), inputFile);
    io.item(member(20), notification);
    io.item(member(21), notifyUser);
    io.item(member(22), outputFile);
    io.item(member(23), startdate);
    io.item(member(24), userPriority);
    io.item(member(25), disk);
    io.item(member(26), int26);
    io.item(member(27), machine_order);
    io.item(member(28), blockingFactor);
    io.item(member(29), blocking);
    io.item(member(30), rsetValue);
    io.item(member(31), movedFlags);
    io.item(member(32), text32);
    io.item(member(33), flags);
    io.record(member(34), coreLimit);
    io.record(member(35), cpuLimit);
    io.record(member(36), dataLimit);
    io.record(member(37), asLimit);
    io.record(member(38), nprocLimit);
    io.record(member(39), memlockLimit);
    io.record(member(40), locksLimit);
    io.record(member(41), nofileLimit);
    io.record(member(42), fileLimit);
    io.record(member(43), rssLimit);
    io.record(member(44), stackLimit);
    io.record(member(45), ckptTimeLimit);
    io.record(member(46), stepCpuLimit);
    io.record(member(47), wallClockLimit);
    // Same limit kind as wallClockLimit; only the ids, 47 and 48, keep the two apart.
    io.record(member(48), initialWallClockLimit);
    io.item(member(49), qxSize);
    io.record(member(50), qxShape);
    io.item(member(51), qxConnection);
    io.item(member(52), int52);
    io.item(member(53), qxPartitionName);
    io.item(member(54), qxRequirements);
    io.item(member(55), cluster_option);
    io.item(member(56), qxPartitionType);
    io.item(member(57), qxUserList);
    io.item(member(58), smtRequired);
    // The second set covers seven limits, ids 59 to 65. It has its own order and is not a fixed
    // offset from the first: coreLimit is 34 and coreLimit2 is 59, but fileLimit is 42 and
    // fileLimit2 is 62.
    io.record(member(59), coreLimit2);
    io.record(member(60), cpuLimit2);
    io.record(member(61), dataLimit2);
    io.record(member(62), fileLimit2);
    io.record(member(63), rssLimit2);
    io.record(member(64), stackLimit2);
    io.record(member(65), wallClockLimit2);
    io.record(member(66), userStepData);
}
JOBCODEC_DEFINE(StepVars)

const char* StepVars::checkpointName(int v) {
    // Indexed by the CheckpointKind value, so the order must follow the enum; a new kind needs
    // both an entry here and a higher bound below.
    static const char* const n[] = {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO", "CHECKPOINT_YES",
                                    "CHECKPOINT_REF", "CHECKPOINT_INTERVAL"};
    // The range is tested before indexing: 5 gives CHECKPOINT_INTERVAL, while -1 and 6 give
    // UNKNOWN.
    return v >= 0 && v <= 5 ? n[v] : "UNKNOWN";
}
const char* StepVars::holdName(int v) {
    // Entries sit at their HoldKind values, 0 to 4, and the bound below must grow with the table.
    static const char* const n[] = {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"};
    return v >= 0 && v <= 4 ? n[v] : "UNKNOWN";
}
const char* StepVars::notificationName(int v) {
    // Follows the Notification values; the constructor's default, 3, reads as NOTIFY_NEVER.
    static const char* const n[] = {"NOTIFY_ALWAYS", "NOTIFY_ERROR", "NOTIFY_START", "NOTIFY_NEVER",
                                    "NOTIFY_COMPLETE", "NOTIFY_REF"};
    return v >= 0 && v <= 5 ? n[v] : "UNKNOWN";
}
const char* StepVars::ckptExecDirSrcName(int v) {
    // The enum starts at 1, so the constructor's 0 falls through to NOT_SET, as does any other
    // value.
    return v == FROM_CONFIG ? "FROM_CONFIG" : v == FROM_JOB ? "FROM_JOB" : "NOT_SET";
}
// Only 1 and 2 have letters of their own; the default 0 and anything else read as N.
const char* StepVars::largePageName(int v) { return v == 1 ? "Y" : v == 2 ? "M" : "N"; }
const char* StepVars::blockingName(int v) {
    // Every value other than 0 and 1 reads as FACTOR, and the text does not carry the number.
    return v == BLOCKING_UNSPECIFIED ? "UNSPECIFIED" : v == BLOCKING_UNLIMITED ? "UNLIMITED" : "FACTOR";
}
// Any nonzero value selects CPUS, not just 1.
const char* StepVars::machineOrderName(int v) { return v ? "CPUS" : "MACHPRIO"; }
const char* StepVars::qxConnectionName(int v) {
    // Compared value by value because the enum skips 2: 3 gives PREFER TORUS, written with a
    // space, and 2 gives UNKNOWN.
    return v == MESH ? "MESH" : v == TORUS ? "TORUS" : v == PREFER_TORUS ? "PREFER TORUS" : "UNKNOWN";
}
const char* StepVars::qxPartitionTypeName(int v) {
    // In QxPartitionType order, with HPC, the default, at 0 and HTC_LINUX_SMP at 4, the last index
    // the test below lets through.
    static const char* const n[] = {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"};
    return v >= 0 && v <= 4 ? n[v] : "UNKNOWN";
}
