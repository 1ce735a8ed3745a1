// The negotiator's view of the cluster's machines: the machine query (32
// QueryMachines), the cluster query (18 QueryClusters), the names of the
// machines whose job queue daemon is up (14 GetActiveScheddsCmd) and the
// parallel machine line query (150 QueryHexaspanOne). The machine walks
// list only machines of the current configuration that have reported.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_QUERY_MACHINES_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_QUERY_MACHINES_H

#include "usercmd/cm_user_command.h"

class cmMachine;

class QueryMachines : public cmUserCommand {
public:
    QueryMachines(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    void set_thread_control() override;
    void do_command() override;
    // Routes the machine (with query flag 0x40 only when its name is in
    // the host list); 0 after a routing failure.
    static int send_status_all(cmMachine* m, void* self);
};

class QueryClusters : public cmUserCommand {
public:
    QueryClusters(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    void do_command() override;
    // Routes the local cluster record; 0 after a failure.
    static int send_status_all(cmMachine* m, void* self);
};

class GetActiveScheddsInboundTransaction : public cmUserCommand {
public:
    GetActiveScheddsInboundTransaction(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    void do_command() override;
    // Sends the machine's name as a string element when its job queue
    // daemon is up; 0 after a failure.
    static int send_schedd_list(cmMachine* m, void* self);
};

class QueryHexaspanOne : public cmUserCommand {
public:
    QueryHexaspanOne(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    // Value 1: the whole machine-line model, refreshed from the control
    // system (mode 2), with the drain marks, the job counts and the time of
    // the refresh; 0x4000: the same with only the base partitions the list
    // names (all for "all" in any case); 0x8000: a model of the request's
    // own holding the partitions the list names (all for "all"), read under
    // the scheduling model's lock. The answer is the integer 1 and the
    // model (fast path, route flag 0x38000096), or 0 alone: without the
    // line supported and active, after a failed refresh or partition load,
    // without a partition manager and for any other value.
    void do_command() override;
    Vector<string> name_list;
};

#endif
