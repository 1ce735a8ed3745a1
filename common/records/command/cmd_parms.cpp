// Command parameters.
#include "records/command/cmd_parms.h"

#include <strings.h>

#include "foundation/log/kw_debug.h"
#include "records/command/query_parms.h"
#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

namespace {
// The base kind needs this free function as its allocator, while the derived kinds pass their own
// static createNew. Both have the shape the factory takes: no arguments, and a new object returned
// as a Context pointer.
Context* allocCmdParms() { return new CmdParms(); }
// The constructor does all the work, and the one static object below runs it during static
// initialization, before main in a normally linked program. context_factory() must therefore be
// usable that early. A new kind of parameters needs a line here as well as its class, and the type
// given here has to be the one its sub_type() returns.
struct RegisterCmdParms {
    RegisterCmdParms() {
        ContextFactory& f = context_factory();
        f.add_context_allocator(jt_type(JT_CMD_PARMS), allocCmdParms);
        f.add_context_allocator(KWT_REMOTE_CMD_PARMS, RemoteCmdParms::createNew);
        f.add_context_allocator(KWT_CANCEL_PARMS, KwCancelParms::createNew);
        f.add_context_allocator(KWT_HOLD_PARMS, KwHoldParms::createNew);
        f.add_context_allocator(KWT_PRIO_PARMS, KwPrioParms::createNew);
        f.add_context_allocator(jt_type(JT_FAVORJOB_PARMS), KwFavorjobParms::createNew);
        f.add_context_allocator(jt_type(JT_FAVORUSER_PARMS), KwFavoruserParms::createNew);
        f.add_context_allocator(jt_type(JT_PREEMPT_PARMS), KwPreemptParms::createNew);
        f.add_context_allocator(KWT_MODIFY_PARMS, KwModifyParms::createNew);
        f.add_context_allocator(KWT_START_PARMS, StartParms::createNew);
        f.add_context_allocator(KWT_CKPT_PARMS, CkptParms::createNew);
        f.add_context_allocator(jt_type(JT_REPLIKON_CKPT_PARMS), ReplikonCkptParms::createNew);
        f.add_context_allocator(KWT_QUERY_PARMS, QueryParms::createNew);
        f.add_context_allocator(jt_type(JT_MOVE_JOB_PARMS), KwMoveJobParms::createNew);
        f.add_context_allocator(jt_type(JT_CTL_PARMS), CtlParms::createNew);
        f.add_context_allocator(jt_type(JT_MAKE_RESERVATION_PARMS), KwMakeReservationParms::createNew);
        f.add_context_allocator(jt_type(JT_CHANGE_RESERVATION_PARMS), KwChangeReservationParms::createNew);
        f.add_context_allocator(jt_type(JT_REMOVE_RESERVATION_PARMS), KwRemoveReservationParms::createNew);
        f.add_context_allocator(jt_type(JT_BIND_PARMS), KwBindParms::createNew);
        f.add_context_allocator(jt_type(JT_FAIR_SHARE_PARMS), KwFairShareParms::createNew);
    }
} registerCmdParms;
}  // namespace

// A userId of -1 means no user has been filled in, as 0 would be a real user id. remoteParms
// starts null because both the destructor and remote() test it before giving a reference back.
CmdParms::CmdParms(CmdType t) : commandType(t), transactionCode(0), userId(-1), encryptedData(0, 5),
                                remoteParms(nullptr) {}

// Gives back the single reference that remote() or a decoding visit() left in remoteParms.
CmdParms::~CmdParms() {
    if (remoteParms)
        remoteParms->rel_ref(nullptr);
}

// The object takes a reference of its own on r, so the caller still holds the one it had. Null is
// allowed and just drops the current remote parameters.
void CmdParms::remote(RemoteCmdParms* r) {
    // The new reference is taken before the old one is given back. If r is the object already
    // held, the reverse order could bring its count to zero and leave remoteParms pointing at a
    // destroyed object.
    if (r)
        r->get_ref(nullptr);
    if (remoteParms)
        remoteParms->rel_ref(nullptr);
    remoteParms = r;
}

// One visit() serves every direction: the mode of the FieldIO decides whether the fields are
// encoded, decoded or printed. A field left out here stays in the local object and never reaches
// the other side. The derived kinds call this first and then add their own fields, so the common
// ones are handled in one place.
void CmdParms::visit(jobcodec::FieldIO& io) {
    io.item(JS_CMD_TYPE, commandType);
    io.item(JS_CMD_TRANSACTION, transactionCode);
    io.item(JS_CMD_USER_ID, userId);
    io.item(JS_CMD_ENCRYPTED, encryptedData);
    io.item(JS_CMD_USER_NAME, userName);
    // remoteParms is a pointer that may be null, so the record call is also handed
    // RemoteCmdParms::make as the means to create the object.
    io.record(JS_CMD_REMOTE, remoteParms, &RemoteCmdParms::make);
}
JOBCODEC_DEFINE(CmdParms)

void KwCancelParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_USERS, userList);
    io.item(JS_CMD_HOSTS, hostList);
    io.item(JS_CMD_STEP_IDS, stepList);
    io.item(JS_CMD_JOB_IDS, jobList);
}

// The meaning of the four numbers is not checked here; they pass through as plain ints.
void KwHoldParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_VALUE, value);
    io.item(JS_CMD_HOLD_TYPE, holdType);
    io.item(JS_CMD_NUMBER, number);
    io.item(JS_CMD_TIME, time);
    io.item(JS_CMD_USERS, userList);
    io.item(JS_CMD_HOSTS, hostList);
    // The four lists use consecutive tags, JS_CMD_LISTS + 0 to JS_CMD_LISTS + 3. Those values must
    // stay free of other fields, and changing the order of the array changes which list the
    // receiver fills.
    for (int i = 0; i < 4; i++)
        io.item(JS_CMD_LISTS + i, lists[i]);
}

// value is read according to prioType: 10 with PRIO_SET is the new priority, while -10 with
// PRIO_ADJUST is a change to the current one. The two fields must be set together.
void KwPrioParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_PRIO_TYPE, prioType);
    io.item(JS_CMD_VALUE, value);
    io.item(JS_CMD_STEP_IDS, stepList);
    io.item(JS_CMD_JOB_IDS, jobList);
}

// This is the same key under which RegisterCmdParms adds createNew for the class; the two have to
// change together. The same holds for the other sub_type() methods below.
KW_Type KwFavorjobParms::sub_type() const { return jt_type(JT_FAVORJOB_PARMS); }

void KwFavorjobParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_FAVOR_TYPE, favorType);
    io.item(JS_CMD_STEP_IDS, stepList);
    io.item(JS_CMD_JOB_IDS, jobList);
}

KW_Type KwFavoruserParms::sub_type() const { return jt_type(JT_FAVORUSER_PARMS); }

void KwFavoruserParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_FAVOR_TYPE, favorType);
    io.item(JS_CMD_USERS, userList);
}

KW_Type KwPreemptParms::sub_type() const { return jt_type(JT_PREEMPT_PARMS); }

// The single stepId and the four lists are all visited, whichever of them the request uses;
// choosing between them is left to the receiver.
void KwPreemptParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_STEP_ID, stepId);
    io.item(JS_CMD_REQUEST_KIND, requestKind);
    io.item(JS_CMD_PREEMPT_METHOD, method);
    io.item(JS_CMD_USERS, userList);
    io.item(JS_CMD_HOSTS, hostList);
    io.item(JS_CMD_JOB_IDS, jobList);
    io.item(JS_CMD_STEP_IDS, stepList);
}

// kinds and values travel as two separate lists, and only the index ties a kind to its value.
// verify_content() compares their sizes, so two kinds with one value make it return 0. Add to both
// lists or to neither.
void KwModifyParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_MODIFY_KINDS, kinds);
    io.item(JS_CMD_MODIFY_VALUES, values);
    io.item(JS_CMD_STEP_IDS, stepList);
}

// devices, protocols, subsystems, windows and memory are parallel lists: entry i of each describes
// the same adapter usage. Code that fills them must append to all five in step. hostList is
// indexed separately, by task.
void StartParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_STEP_ID, stepId);
    io.item(JS_CMD_HOSTS, hostList);
    io.item(JS_CMD_START_DEVICES, devices);
    io.item(JS_CMD_START_PROTOCOLS, protocols);
    io.item(JS_CMD_START_SUBSYSTEMS, subsystems);
    io.item(JS_CMD_START_WINDOWS, windows);
    io.item(JS_CMD_START_MEMORY, memory);
}

// The defaults describe a plain user order: the base constructor leaves commandType at 0, which is
// ORIGIN_USER, and orderType is CKPT_DEFAULT. replyPort must be set by a requester that wants an
// answer, even though waitFlag already starts at 1.
CkptParms::CkptParms()
    : limits(KwLimit::CKPT_TIME), replyPort(-1), administrator(0), orderType(CKPT_DEFAULT), flag2(1),
      remoteResult(0), waitFlag(1) {}

// Takes any int, because orderType is a plain int that may have been decoded from a message: 7,
// for example, gives "UNKNOWN". The results are string literals, so the caller must not free them.
// The case numbers have to follow OrderType.
const char* CkptParms::typeName(int order) {
    switch (order) {
    case 0: return "CKPT_NONE";
    case 1: return "CKPT";
    case 2: return "CKPT_AND_TERMINATE";
    case 3: return "CKPT_AND_HOLD";
    case 4: return "CKPT_AND_VACATE";
    case 5: return "CKPT_AND_FLUSH";
    case 6: return "CKPT_ABORT";
    default: return "UNKNOWN";
    }
}

void CkptParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CKPT_TEXT1, text1);
    io.item(JS_CKPT_TEXT2, text2);
    io.record(JS_CKPT_LIMIT, limits);
    io.item(JS_CKPT_STEP_ID, stepId);
    io.item(JS_CKPT_HOST, requesterHost);
    io.item(JS_CKPT_PORT, replyPort);
    io.item(JS_CKPT_ADMIN, administrator);
    io.item(JS_CKPT_ORDER, orderType);
    io.item(JS_CKPT_FLAG2, flag2);
    io.item(JS_CKPT_REMOTE_RESULT, remoteResult);
    io.item(JS_CKPT_WAIT, waitFlag);
}

// Passing null releases the credential, if one was set, through the same path as any replacement.
ReplikonCkptParms::~ReplikonCkptParms() { setCredential(nullptr); }

KW_Type ReplikonCkptParms::sub_type() const { return jt_type(JT_REPLIKON_CKPT_PARMS); }

void ReplikonCkptParms::setCredential(Credential* c)
{
    // Taken before the old reference is released, so that setting the credential already held does
    // not destroy it on the way.
    if (c) c->get_ref("ReplikonCkptParms");
    if (credential) credential->rel_ref("ReplikonCkptParms");
    credential = c;
}

// Builds on CkptParms::visit(), which in turn visits the common command fields. credential is left
// out on purpose of this list: it belongs to the receiving process, which has to set it after
// decoding.
void ReplikonCkptParms::visit(jobcodec::FieldIO& io) {
    CkptParms::visit(io);
    io.item(JS_CKPT_REPLIKON_JOB_ID, replikonJobId);
    io.item(JS_CKPT_DIR, ckptDir);
    io.item(JS_CKPT_SOFT_LIMIT_ABORT, softLimitAbort);
}

// Array members cannot be given per-element constructor arguments in the initializer list, so the
// lists are assigned in the body. The four ints start at -1, which keeps "not set" apart from a
// real 0.
QueryParms::QueryParms(CmdType t) : CmdParms(t), queryFlags(0), zero(0), option(0), specs(0, 5) {
    for (int i = 0; i < LIST_COUNT; i++)
        lists[i] = SimpleVector<string>(0, 5);
    for (int i = 0; i < 4; i++)
        ints[i] = -1;
}

void QueryParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_QUERY_FLAGS, queryFlags);
    io.item(JS_QUERY_ZERO, zero);
    for (int i = 0; i < LIST_COUNT; i++)
        io.item(JS_QUERY_LIST + i, lists[i]);
    // The ints take tags JS_QUERY_INT + 0 to + 3 and option follows at + 4. A fifth int in the
    // array would collide with option unless that tag moves.
    for (int i = 0; i < 4; i++)
        io.item(JS_QUERY_INT + i, ints[i]);
    io.item(JS_QUERY_INT + 4, option);
    io.item(JS_QUERY_SPECS, specs);
    io.item(JS_QUERY_REQUESTER, requester);
}

// ---------------------------------------------------------------------
// Move, control, reservation and bind requests

KW_Type KwFairShareParms::sub_type() const { return jt_type(JT_FAIR_SHARE_PARMS); }

void KwFairShareParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_FS_OPERATION, operation);
    io.item(JS_FS_SAVEDIR, savedir);
    io.item(JS_FS_SAVEFILE, savefile);
}

// Writes one line under the D_FAIRSHARE_HI debug flag. An operation of -1 in it means the request
// was never filled in.
void KwFairShareParms::printData() const {
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: KwFairShareParms: operation=%d, savedir=%s, savefile=%s\n", operation,
             savedir.chars(), savefile.chars());
}

KW_Type KwMoveJobParms::sub_type() const { return jt_type(JT_MOVE_JOB_PARMS); }

void KwMoveJobParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_MOVE_JOB_ID, jobId);
    io.item(JS_MOVE_TARGET_CLUSTER, targetCluster);
}

KW_Type CtlParms::sub_type() const { return jt_type(JT_CTL_PARMS); }

void CtlParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CTL_OPERATION, operation);
    io.item(JS_CTL_SENDER_UID, senderUid);
    io.item(JS_CTL_SENDER_NAME, senderName);
    io.item(JS_CTL_HOSTS, hostList);
    io.item(JS_CTL_CLASSES, classList);
    io.item(JS_CTL_EVENT, eventName);
}

namespace {
// A null on either side counts as no match, so the parser below can compare argv entries without
// testing each one first.
int same(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }
}  // namespace

// The result is worked out in the local op and stored only at the end. The fields are reset first,
// so an object used for a second command keeps nothing from the first. senderUid and senderName
// are not touched; the caller sets them.
int CtlParms::setCtlParms(int argc, char** argv, int index) {
    operation = CTL_UNKNOWN;
    hostList.clear();
    classList.clear();
    eventName = "";
    // The bounds are tested before argv[index] is read. operation is already CTL_UNKNOWN at this
    // point, so the early return leaves the object in the same state as any other failure.
    if (!argv || index < 0 || index >= argc || !argv[index])
        return -1;
    const char* key = argv[index];
    int next = index + 1;
    // For argv {"kwctl", "drain", "startd"} with index 1, argc is 3, next is 2 and rest is 1,
    // which ends in CTL_DRAIN_STARTD. argv[next] may be read only when rest is above 0.
    int rest = argc - next;   // words after the keyword
    int op = CTL_UNKNOWN;
    struct Plain { const char* word; int code; } plain[] = {
        {"stop", CTL_STOP}, {"recycle", CTL_RECYCLE}, {"reconfig", CTL_RECONFIG}, {"flush", CTL_FLUSH},
        {"suspend", CTL_SUSPEND}, {"version", CTL_VERSION}, {"dumplogs", CTL_DUMPLOGS},
    };
    // These keywords take no argument, so "stop" gives CTL_STOP but "stop now" has a rest of 1 and
    // stays CTL_UNKNOWN. None of the words appears in the chain below, so a code found here is not
    // overwritten.
    for (const Plain& p : plain)
        if (same(key, p.word))
            op = rest == 0 ? p.code : CTL_UNKNOWN;
    if (same(key, "start")) {
        if (rest == 0)
            op = CTL_START;
        else if (rest == 1 && same(argv[next], "drained"))
            op = CTL_START_DRAINED;
    } else if (same(key, "drain") || same(key, "resume")) {
        // Both keywords share one grammar, and this flag picks the code of each pair.
        int drain = same(key, "drain");
        if (rest == 0) {
            op = drain ? CTL_DRAIN : CTL_RESUME;
        } else if (same(argv[next], "schedd")) {
            // No argument may follow schedd: "drain schedd x" has a rest of 2 and is refused.
            op = rest == 1 ? (drain ? CTL_DRAIN_SCHEDD : CTL_RESUME_SCHEDD) : CTL_UNKNOWN;
        } else if (same(argv[next], "startd")) {
            if (rest == 1) {
                op = drain ? CTL_DRAIN_STARTD : CTL_RESUME_STARTD;
            } else {
                // Words after startd are class names, and they select a different code from the
                // bare form. With argv {"drain", "startd", "A", "B"} and index 0, next is 1, so
                // the loop starts at 2 and collects A and B under CTL_DRAIN_CLASSES.
                op = drain ? CTL_DRAIN_CLASSES : CTL_RESUME_CLASSES;
                for (int i = next + 1; i < argc; i++)
                    if (argv[i])
                        classList.insert(string(argv[i]));
            }
        }
    } else if (same(key, "purge")) {
        // A purge without machines leaves op at CTL_UNKNOWN and fails, rather than standing for
        // all machines.
        if (rest > 0) {
            op = CTL_PURGE;
            for (int i = next; i < argc; i++)
                if (argv[i])
                    hostList.insert(string(argv[i]));
        }
    } else if (same(key, "capture")) {
        // Exactly one event name is accepted; none, or two, is an error.
        if (rest == 1 && argv[next]) {
            op = CTL_CAPTURE;
            eventName = argv[next];
        }
    }
    operation = op;
    if (op == CTL_UNKNOWN) {
        // A failed call leaves no arguments behind. eventName needs no clearing here, since it is
        // filled only together with CTL_CAPTURE.
        hostList.clear();
        classList.clear();
        return -1;
    }
    return 0;
}

namespace {
// Serves as the printer callback of the FieldIO set up in printFields(), which is why its
// signature is fixed; the value arrives already turned into text.
void printLine(const char* label, const char* what, const string& value) {
    dprintfx(0, D_RESERVATION_HI, "RES: %s: %s = %s\n", label, what, value.chars());
}
// The named fields of a request's visit(), one line each.
template <class P>
void printFields(P& parms, const char* label) {
    // Printing reuses visit(), so a field added there with a name also shows up in the log. The
    // printer and the label must both be set before visit() runs, as the fields are printed during
    // that call.
    jobcodec::FieldIO io(jobcodec::FieldIO::PRINT, 0, nullptr, nullptr);
    io.printer = printLine;
    io.label = label;
    parms.visit(io);
}
}  // namespace

KW_Type KwMakeReservationParms::sub_type() const { return jt_type(JT_MAKE_RESERVATION_PARMS); }

// The name passed beside each tag is the text shown by printData().
void KwMakeReservationParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_MKRES_START, "start_time", start_time);
    io.item(JS_MKRES_DURATION, "duration", duration);
    io.item(JS_MKRES_DATA_TYPE, "data_type", data_type);
    io.item(JS_MKRES_QX_CNODES, "number_of_qx_cnodes", number_of_qx_cnodes);
    io.item(JS_MKRES_NODES, "number_of_nodes", number_of_nodes);
    io.item(JS_MKRES_NODE_LIST, "node_list", node_list);
    io.item(JS_MKRES_JOB_STEP, "job_step", job_step);
    io.item(JS_MKRES_MODE, "mode", mode);
    io.item(JS_MKRES_USERS, "users", users);
    io.item(JS_MKRES_GROUPS, "groups", groups);
    io.item(JS_MKRES_KW_GROUP, "kw_group", kw_group);
    io.item(JS_MKRES_SUBMIT_HOST, "submit_host", submit_host);
    io.item(JS_MKRES_EXPIRATION, "expiration", expiration);
    io.item(JS_MKRES_SCHEDULE, "schedule", schedule);
    io.item(JS_MKRES_NUMBER, "reservation_number", reservation_number);
    io.item(JS_MKRES_SCHEDD_HOST, "schedd_host", schedd_host);
    io.item(JS_MKRES_IS_ADMIN, "is_admin", is_admin);
    io.item(JS_MKRES_OWNER, "owner", owner);
}

// Returns nonzero when the request is acceptable. The four mode flags add up to at most 15, so 5
// (SHARED and firm) passes and 16 does not. Both node counts are checked whatever the data type
// is; the unused one passes because it starts at 0.
int KwMakeReservationParms::verify_content() {
    return mode >= 0 && mode < 16 && duration >= 0 && number_of_nodes >= 0 && number_of_qx_cnodes >= 0;
}

void KwMakeReservationParms::printData(const char* label) {
    printFields(*this, label ? label : "void KwMakeReservationParms::printData(const char*)");
}

KW_Type KwChangeReservationParms::sub_type() const { return jt_type(JT_CHANGE_RESERVATION_PARMS); }

// An input field means nothing without its change field: start_time_input of 0 is a real value
// only if start_time_change is not -1. Keep each such pair together when adding a field.
void KwChangeReservationParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CHRES_ID, "reservation_id", reservation_id);
    io.item(JS_CHRES_START_KIND, "start_time_change", start_time_change);
    io.item(JS_CHRES_START_VALUE, "start_time_input", start_time_input);
    io.item(JS_CHRES_DURATION_KIND, "duration_change", duration_change);
    io.item(JS_CHRES_DURATION_VALUE, "duration_input", duration_input);
    io.item(JS_CHRES_NODE_KIND, "node_change", node_change);
    io.item(JS_CHRES_NODE_NUMBER, "node_number_input", node_number_input);
    io.item(JS_CHRES_QX_CNODES, "number_of_qx_cnodes", number_of_qx_cnodes);
    io.item(JS_CHRES_HOSTS, "node_list_input", node_list_input);
    io.item(JS_CHRES_JOB_STEP, "job_step", job_step);
    io.item(JS_CHRES_SHARED, "shared_mode", shared_mode);
    io.item(JS_CHRES_REMOVE_ON_IDLE, "remove_on_idle_mode", remove_on_idle_mode);
    io.item(JS_CHRES_USER_KIND, "user_list_change", user_list_change);
    io.item(JS_CHRES_USERS, "user_list", user_list);
    io.item(JS_CHRES_GROUP_KIND, "group_list_change", group_list_change);
    io.item(JS_CHRES_GROUPS, "group_list", group_list);
    io.item(JS_CHRES_GROUP_CHANGE, "group_change", group_change);
    io.item(JS_CHRES_NEW_GROUP, "new_group", new_group);
    io.item(JS_CHRES_OWNER_CHANGE, "owner_change", owner_change);
    io.item(JS_CHRES_NEW_OWNER, "new_owner", new_owner);
    io.item(JS_CHRES_EXPIRATION, "expiration", expiration);
    io.item(JS_CHRES_BINDING, "binding_method", binding_method);
    io.item(JS_CHRES_SINGLE, "single_occurrence", single_occurrence);
    // The schedule travels (and is printed) only when the command sets one.
    if ((io.mode != jobcodec::FieldIO::ENCODE && io.mode != jobcodec::FieldIO::PRINT) || has_schedule) {
        // has_schedule has no tag of its own, so decoding has to derive it. It is set only if
        // found went from zero to nonzero during this very item and rc reports success; a match on
        // an earlier field leaves before nonzero and does not count. The flag, not the text, marks
        // presence, so even an empty rule that arrives counts as given.
        int before = io.found;
        io.item(JS_CHRES_SCHEDULE, "recurring_schedule", schedule);
        if (io.mode == jobcodec::FieldIO::DECODE && io.found && !before && io.rc)
            has_schedule = 1;
    }
}

// Checks the two switches and the binding method, with the "unchanged" values -1 and 0 included. A
// binding_method of 12, both bits at once, is refused.
int KwChangeReservationParms::verify_content() {
    return (shared_mode >= -1 && shared_mode <= 1) && (remove_on_idle_mode >= -1 && remove_on_idle_mode <= 1) &&
           (binding_method == 0 || binding_method == 4 || binding_method == 8);
}

// A null label is replaced by the method's own signature, so the log lines still show where they
// come from.
void KwChangeReservationParms::printData(const char* label) {
    printFields(*this, label ? label : "void KwChangeReservationParms::printData(const char*)");
}

KW_Type KwRemoveReservationParms::sub_type() const { return jt_type(JT_REMOVE_RESERVATION_PARMS); }

// The printed names differ from the members here: basePartitionList, for example, appears in the
// log as "bg_bp_list".
void KwRemoveReservationParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_RMRES_HOSTS, "host_list", hostList);
    io.item(JS_RMRES_BASE_PARTITIONS, "bg_bp_list", basePartitionList);
    io.item(JS_RMRES_USERS, "user_list", userList);
    io.item(JS_RMRES_GROUPS, "group_list", groupList);
    io.item(JS_RMRES_IDS, "reservation_list", reservationList);
    io.item(JS_RMRES_BEGIN, "begin_time", beginTime);
    io.item(JS_RMRES_END, "end_time", endTime);
}

void KwRemoveReservationParms::printData(const char* label) {
    printFields(*this, label ? label : "void KwRemoveReservationParms::printData(const char*)");
}

KW_Type KwBindParms::sub_type() const { return jt_type(JT_BIND_PARMS); }

// Binding and unbinding use the same request, and the unbind field tells them apart, so it must be
// set before sending.
void KwBindParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_BIND_JOBS, "job_list", jobList);
    io.item(JS_BIND_STEPS, "step_list", stepList);
    io.item(JS_BIND_RESERVATION, "reservation_id", reservationId);
    io.item(JS_BIND_UNBIND, "unbind", unbind);
    io.item(JS_BIND_METHOD, "binding_method", bindingMethod);
}

void KwBindParms::printData(const char* label) {
    printFields(*this, label ? label : "void KwBindParms::printData(const char*)");
}
