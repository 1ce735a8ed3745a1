// Query parameters: the flag word, the text lists (1 users, 2 hosts,
// 3 classes, 4 groups, 5 job ids, 6 step ids, 7 reservations, 8 base
// partitions (or, with QUERY_QX_PARTITION, partitions), 9 process ids (decimal), 10 open), four ints (-1), an option word and the
// attribute numbers wanted (none: every attribute).
#ifndef VORAX_RECORDS_COMMAND_QUERY_PARMS_H
#define VORAX_RECORDS_COMMAND_QUERY_PARMS_H

#include "records/command/cmd_parms.h"

class QueryParms : public CmdParms {
public:
    enum QueryFlags {
        QUERY_ALL = 0x1, QUERY_JOBID = 0x2, QUERY_STEPID = 0x4, QUERY_USER = 0x8, QUERY_GROUP = 0x10,
        QUERY_CLASS = 0x20, QUERY_HOST = 0x40, QUERY_PERF = 0x80, QUERY_PROCID = 0x400, QUERY_RESERVATION_ID = 0x800,
        QUERY_PARALLEL_MACHINE = 0x2000, QUERY_QX_BASE_PARTITION = 0x4000, QUERY_QX_PARTITION = 0x8000,
        QUERY_TOP_DOGS = 0x10000
    };
    enum Options { OPTION_CLASS_LIMITS = 0x1, OPTION_USERS_JCF = 0x2 };
    enum List { USERS = 0, HOSTS = 1, CLASSES = 2, GROUPS = 3, JOBS = 4, STEPS = 5, RESERVATIONS = 6,
                BASE_PARTITIONS = 7, PROCS = 8, LIST_COUNT = 10 };

    explicit QueryParms(CmdType t = 0);
    KW_Type sub_type() const override { return KWT_QUERY_PARMS; }
    const char* type_name() const override { return "QueryParms"; }
    void visit(jobcodec::FieldIO& io) override;
    static Context* createNew() { return new QueryParms(); }

    SimpleVector<int>& specificationVector() { return specs; }
    SimpleVector<string>& list(int i) { return lists[i >= 0 && i < LIST_COUNT ? i : 0]; }

    int queryFlags;
    int zero;
    SimpleVector<string> lists[LIST_COUNT];
    int ints[4];
    int option;               // 0x1: refresh the class-limit indicator; 0x2: the job
                              // command file of each of the requester's own jobs
    SimpleVector<int> specs;
    string requester;
};

#endif
