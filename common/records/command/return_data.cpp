// Command answers.
#include "records/command/return_data.h"

#include <ctime>

#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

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
}
JOBCODEC_DEFINE(ReturnData)
