// DaemonInfoParms: a request for a daemon's own information (DaemonInfo,
// command 82). Its data type selects what the daemon answers; bit
// PERFORMANCE_DATA asks for the daemon's performance record.
#ifndef VORAX_RECORDS_COMMAND_DAEMON_INFO_PARMS_H
#define VORAX_RECORDS_COMMAND_DAEMON_INFO_PARMS_H

#include "foundation/objects/context.h"
#include "foundation/objects/field_io_fwd.h"

class DaemonInfoParms : public Context {
public:
    enum DataType : int { PERFORMANCE_DATA = 0x80 };

    DaemonInfoParms() : dataType(0) {}
    KW_Type sub_type() const override;
    const char* type_name() const override { return "DaemonInfoParms"; }
    JOBCODEC_DECLARE();
    static Context* createNew() { return new DaemonInfoParms(); }

    int dataType;
};

#endif
