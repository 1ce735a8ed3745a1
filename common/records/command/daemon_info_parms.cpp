// The daemon-information request.
#include "records/command/daemon_info_parms.h"

#include "foundation/objects/field_io.h"
#include "foundation/objects/job_specs.h"

namespace {
struct RegisterDaemonInfoParms {
    RegisterDaemonInfoParms()
    {
        context_factory().add_context_allocator(jt_type(JT_DAEMON_INFO_PARMS), DaemonInfoParms::createNew);
    }
} registerDaemonInfoParms;
}  // namespace

KW_Type DaemonInfoParms::sub_type() const { return jt_type(JT_DAEMON_INFO_PARMS); }

void DaemonInfoParms::visit(jobcodec::FieldIO& io) { io.item(JS_DINFO_DATA_TYPE, dataType); }

JOBCODEC_DEFINE(DaemonInfoParms)
