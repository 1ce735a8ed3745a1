// Command parameters.
#include "cmd_parms.h"

#include "query_parms.h"
#include "records/job/job_codec.h"
#include "records/job/job_specs.h"

namespace {
// Registers an allocator per parameter type with the context factory, so that an object can be
// made from its type code, and lists the fields of each type for the job codec. A type's visit()
// ties its members to field ids; the derived kinds call CmdParms::visit() first, so the common
// part goes with each of them. A member left out of visit() isn't handed to the codec.
Context* allocCmdParms() { return new CmdParms(); }
// The constructor of the file-scope object below does the registration during static
// initialisation. A new kind needs its own line here.
struct RegisterCmdParms {
    RegisterCmdParms() {
        ContextFactory& f = context_factory();
        // The base class has no createNew(), so the local function serves as its allocator.
        f.add_context_allocator(jt_type(JT_CMD_PARMS), allocCmdParms);
        f.add_context_allocator(KWT_REMOTE_CMD_PARMS, RemoteCmdParms::createNew);
        f.add_context_allocator(KWT_CANCEL_PARMS, KwCancelParms::createNew);
        f.add_context_allocator(KWT_HOLD_PARMS, KwHoldParms::createNew);
        f.add_context_allocator(KWT_PRIO_PARMS, KwPrioParms::createNew);
        f.add_context_allocator(KWT_MODIFY_PARMS, KwModifyParms::createNew);
        f.add_context_allocator(KWT_CKPT_PARMS, CkptParms::createNew);
        f.add_context_allocator(KWT_QUERY_PARMS, QueryParms::createNew);
    }
} registerCmdParms;
}  // namespace

// Ids run from offset 1 to 11, one per member, with the two integers at 9 and 10 inside the same
// range. Keep each offset with its member.
void RemoteCmdParms::visit(jobcodec::FieldIO& io) {
    io.item(JS_RCMD_TEXT + 1, origCluster);
    io.item(JS_RCMD_TEXT + 2, remoteCluster);
    io.item(JS_RCMD_TEXT + 3, text3);
    io.item(JS_RCMD_TEXT + 4, origHostName);
    io.item(JS_RCMD_TEXT + 5, text5);
    io.item(JS_RCMD_TEXT + 6, origSchedd);
    io.item(JS_RCMD_TEXT + 7, remoteSchedd);
    io.item(JS_RCMD_TEXT + 8, text8);
    io.item(JS_RCMD_TEXT + 9, socketPort);
    io.item(JS_RCMD_TEXT + 10, origCmd);
    io.item(JS_RCMD_TEXT + 11, targetSchedd);
}
JOBCODEC_DEFINE(RemoteCmdParms)

CmdParms::CmdParms(CmdType t) : commandType(t), transactionCode(0), userId(-1), encryptedData(0, 5),
                                remoteParms(nullptr) {}

CmdParms::~CmdParms() {
    if (remoteParms)
        remoteParms->rel_ref(nullptr);
}

void CmdParms::remote(RemoteCmdParms* r) {
    // Takes the new reference before dropping the old one: if r is already the held object and
    // this is its last reference, the reverse order would destroy it. Null just clears the member.
    // The caller's own reference stays the caller's.
    if (r)
        r->get_ref(nullptr);
    if (remoteParms)
        remoteParms->rel_ref(nullptr);
    remoteParms = r;
}

void CmdParms::visit(jobcodec::FieldIO& io) {
    io.item(JS_CMD_TYPE, commandType);
    io.item(JS_CMD_TRANSACTION, transactionCode);
    io.item(JS_CMD_USER_ID, userId);
    io.item(JS_CMD_ENCRYPTED, encryptedData);
    io.item(JS_CMD_USER_NAME, userName);
    // The pointer may be null; make() is passed along as the way to create the record.
    io.record(JS_CMD_REMOTE, remoteParms, &RemoteCmdParms::make);
}
JOBCODEC_DEFINE(CmdParms)

void KwCancelParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_USERS, userList);
    io.item(JS_CMD_HOSTS, hostList);
    io.item(JS_CMD_STEP_IDS, stepList);
}

void KwHoldParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_VALUE, value);
    io.item(JS_CMD_HOLD_TYPE, holdType);
    io.item(JS_CMD_NUMBER, number);
    io.item(JS_CMD_TIME, time);
    io.item(JS_CMD_USERS, userList);
    io.item(JS_CMD_HOSTS, hostList);
    // The four lists take the ids JS_CMD_LISTS to JS_CMD_LISTS + 3.
    for (int i = 0; i < 4; i++)
        io.item(JS_CMD_LISTS + i, lists[i]);
}

void KwPrioParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_VALUE, value);
    io.item(JS_CMD_STEP_IDS, stepList);
}

// Kinds and values travel as two separate fields, so nothing here keeps them paired;
// verify_content() compares their sizes.
void KwModifyParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CMD_MODIFY_KINDS, kinds);
    io.item(JS_CMD_MODIFY_VALUES, values);
    io.item(JS_CMD_STEP_IDS, stepList);
}

CkptParms::CkptParms()
    : limits(KwLimit::CKPT_TIME), replyPort(-1), administrator(0), orderType(CKPT_DEFAULT), flag2(1),
      remoteResult(0) {}

// Covers 0 to 6 and gives "UNKNOWN" for the rest, never null. The default order, 1, reads "CKPT".
const char* CkptParms::typeName(int order) {
    switch (order) {
    case 0: return "CKPT_NONE";
    case 1: return "CKPT";
    case 2: return "CKPT_HOLD";
    case 3: return "CKPT_VACATE";
    case 4: return "CKPT_REMOVE";
    case 5: return "CKPT_AND_FLUSH";
    case 6: return "CKPT_ABORT";
    default: return "UNKNOWN";
    }
}

void CkptParms::visit(jobcodec::FieldIO& io) {
    CmdParms::visit(io);
    io.item(JS_CKPT_TEXT1, text1);
    io.item(JS_CKPT_TEXT2, text2);
    // The limit is held by value, so unlike remoteParms it needs no creating function.
    io.record(JS_CKPT_LIMIT, limits);
    io.item(JS_CKPT_STEP_ID, stepId);
    io.item(JS_CKPT_HOST, requesterHost);
    io.item(JS_CKPT_PORT, replyPort);
    io.item(JS_CKPT_ADMIN, administrator);
    io.item(JS_CKPT_ORDER, orderType);
    io.item(JS_CKPT_FLAG2, flag2);
    io.item(JS_CKPT_REMOTE_RESULT, remoteResult);
}

// Array members can't take constructor arguments in the initialiser list, so the lists and
// integers are set in the body. The integers start at -1, but option starts at 0.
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
    for (int i = 0; i < 4; i++)
        io.item(JS_QUERY_INT + i, ints[i]);
    // Follows the four integers, which use offsets 0 to 3; a fifth element in ints would collide
    // with this id.
    io.item(JS_QUERY_INT + 4, option);
    io.item(JS_QUERY_SPECS, specs);
    io.item(JS_QUERY_REQUESTER, requester);
}
