// Command answers.
#include "records/command/return_data.h"

#include <ctime>

#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/qx_machine.h"

namespace {
struct RegisterReturnData {
    RegisterReturnData() {
        ContextFactory& f = context_factory();
        f.add_context_allocator(KWT_RETURN_DATA, ReturnData::createNew);
        f.add_context_allocator(jt_type(JT_QJOB_RETURN_DATA), QJobReturnData::createNew);
        f.add_context_allocator(jt_type(JT_QMACHINE_RETURN_DATA), QmachineReturnData::createNew);
        f.add_context_allocator(jt_type(JT_QCLASS_RETURN_DATA), QclassReturnData::createNew);
        f.add_context_allocator(jt_type(JT_QQX_RETURN_DATA), QqxReturnData::createNew);
        f.add_context_allocator(jt_type(JT_QCLUSTER_RETURN_DATA), QclusterReturnData::createNew);
        f.add_context_allocator(jt_type(JT_QMCLUSTER_RETURN_DATA), QMclusterReturnData::createNew);
        f.add_context_allocator(jt_type(JT_MODIFY_RETURN_DATA), ModifyReturnData::createNew);
        f.add_context_allocator(jt_type(JT_CKPT_RETURN_DATA), CkptReturnData::createNew);
    }
} registerReturnData;
}  // namespace

ReturnData::ReturnData()
    : rc(1), socketport(-1), cmd(-1), type(0), flags(0), timestamp((int)time(nullptr)), messages(0, 5) {}

ReturnData::~ReturnData() {
    while (Context* c = records.delete_first())
        c->rel_ref(nullptr);
    while (Context* c = fastRecords.delete_first())
        c->rel_ref(nullptr);
}

int ReturnData::route(KwStream& s) {
    if (!Context::route(s))
        return 0;
    if (sub_type() != (KW_Type)JT_QQX_RETURN_DATA)
        return 1;
    if (s.encoding()) {
        int n = fastRecords.count;
        if (!s.route(n))
            return 0;
        UiLink<Context>* cur = nullptr;
        while (Context* c = fastRecords.next(cur))
            if (!c->routeFastPath(s))
                return 0;
        return 1;
    }
    int n = -1;
    if (!s.route(n) || n < 0 || n > 64)
        return 0;
    for (int i = 0; i < n; i++) {
        QxMachine* m = new QxMachine();
        m->get_ref(nullptr);
        fastRecords.insert_last(m);
        if (!m->routeFastPath(s))
            return 0;
    }
    return 1;
}

void ReturnData::addRecord(Context* c) {
    if (!c)
        return;
    c->get_ref(nullptr);
    records.insert_last(c);
}

void ReturnData::visit(jobcodec::FieldIO& io) {
    io.item(JS_RET_RC, rc);
    io.item(JS_RET_HOST, desthostname);
    io.item(JS_RET_TEXT2, text2);
    io.item(JS_RET_PORT, socketport);
    io.item(JS_RET_CMD, cmd);
    io.item(JS_RET_TYPE, type);
    io.item(JS_RET_FLAGS, flags);
    io.item(JS_RET_TIME, timestamp);
    io.item(JS_RET_MESSAGES, messages);
    io.item(JS_RET_JOB_ID, jobId);
    io.item(JS_RET_SCHEDD, scheddHost);
    io.records(JS_RET_RECORDS, records);
    for (int k = 0; k < 2; k++) io.item(JS_RET_VECTOR + k, texts[k]);
    for (int k = 0; k < 3; k++) io.item(JS_RET_INT_VECTOR + k, ints[k]);
    io.item(JS_RET_VERSION, versionLine);
}
JOBCODEC_DEFINE(ReturnData)
