// SendJobMapCmd (108): a local cluster's negotiator leaves two encodings
// of a scale-across job that came by distribution with the job queue
// daemon that holds the job, the job map (the job as this negotiator
// holds it) and the credential map; the daemon gives them back after the
// job when it sends its jobs for code 181, and cm::receiveJobMaps applies
// them. The body: this cluster's name, the job id, then for each map a
// flag (1 present, 0 absent) and the buffer when present, end of record;
// the answer is one int whose value does not matter. At most three
// resends. The transaction owns its buffers.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_SEND_JOB_MAP_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_SEND_JOB_MAP_OUTBOUND_TRANSACTION_H

#include <gdbm.h>

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class cmJob;
class cmStep;

class SendJobMapOutboundTransaction : public OutboundTransAction {
public:
    // Route selectors of the maps.
    enum : unsigned int {
        JOB_MAP_ROUTE = 0x3a000069,
        CRED_MAP_ROUTE = 0x3a00006a,
        MAPPED_CRED_MAP_ROUTE = 0x3a00006b
    };

    // Either buffer may be null; both are the transaction's from here on.
    SendJobMapOutboundTransaction(cmJob* job, datum* jobMap, datum* credMap);
    ~SendJobMapOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    // The maps of a distributed job to the job queue daemon that holds
    // it: the job map and, with withCredMap, the credential map (mapped
    // or not as the job's credential says); nothing is sent when a wanted
    // map cannot be made. markScheddUp: the intake of a new job, which
    // takes that daemon for up first.
    static void queueMaps(cmJob* job, bool withCredMap, bool markScheddUp);
    // After a change of a distributed step's job (priority, order,
    // modification): a fresh job map alone.
    static void queueJobMap(cmStep* s);
    // Frees a map buffer: its bytes on a freeing stream, then the record.
    static void freeMap(datum*& d);
    static void freeMapBytes(datum& d);

    int _retry_count;
    int _max_retries;
    datum* _job_map;
    datum* _cred_map;
    string _cluster_name;
    string _job_id;
};

#endif
