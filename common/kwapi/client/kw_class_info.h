// The class object of the class query (kw_query type 6): one job class as
// kwclass reads it with kw_get_data, fields 3700-3767.
//
// The central manager's answer (119 QueryClasses) carries for each class
// only its name and three figures: the maximum slots, the free slots and
// the constraint flags. Every other field comes from the class stanza of
// the command's own reading of the administration file (the named stanza,
// else the "default" class stanza), as kwstatus takes its summary settings
// from its own configuration.
//
// Values kw_get_data gives (texts and lists are the caller's to free):
//   text (char**)            3700 name, 3714 comment, 3715 checkpoint
//                            directory, 3740 preempt class, 3741 start class
//   list (char***)           3702-3706 excluded/included users and groups,
//                            administrators; 3759/3760 excluded/included
//                            partitions (always empty here); null-ended,
//                            each entry and the array malloc'd
//   int (int*)               3701 priority, 3711 maximum jobs, 3734 nice,
//                            3735 free slots, 3736 maximum slots, 3737
//                            constraint flags (1 free slots held down by
//                            MAX_STARTERS, 2 maximum slots held down by
//                            MAX_STARTERS, 4 free slots held down by
//                            MAXJOBS), 3739 maximum total tasks, 3742
//                            maximum protocol instances, 3761 scale-across
//                            allowed, 3766 striping over minimum networks,
//                            3767 maximum nodes
//   64-bit (long long*)      the limit pairs (hard, soft): seconds or bytes
//                            or counts; INT64_MAX for unlimited (the
//                            stanza's "unlimited", or no limit set)
//   object (Element**)       3712/3713 first/next resource requirement,
//                            3747/3748 node resources, 3762/3763 maximum
//                            resources, 3764/3765 maximum node resources
//                            (fields 3000 name, 3002 amount, 64-bit; the
//                            memory resources in megabytes); 3743/3744
//                            first/next user substanza (5000 user name,
//                            5001 maxidle, 5002 maxqueued, 5003 maxjobs,
//                            5004 max_total_tasks). The objects belong to
//                            the class object; null after the last one.
#ifndef VORAX_KWAPI_CLIENT_KW_CLASS_INFO_H
#define VORAX_KWAPI_CLIENT_KW_CLASS_INFO_H

#include <string>
#include <vector>

#include "foundation/objects/context.h"

class ConfigStanza;

enum KwClassField {
    KWC_CLASS_NAME = 3700,
    KWC_CLASS_PRIORITY = 3701,
    KWC_CLASS_EXCLUDE_USERS = 3702,
    KWC_CLASS_INCLUDE_USERS = 3703,
    KWC_CLASS_EXCLUDE_GROUPS = 3704,
    KWC_CLASS_INCLUDE_GROUPS = 3705,
    KWC_CLASS_ADMIN = 3706,
    KWC_CLASS_MAXJOBS = 3711,
    KWC_CLASS_FIRST_RESOURCE_REQ = 3712,
    KWC_CLASS_NEXT_RESOURCE_REQ = 3713,
    KWC_CLASS_COMMENT = 3714,
    KWC_CLASS_CKPT_DIR = 3715,
    KWC_CLASS_CKPT_LIMIT_HARD = 3716,
    KWC_CLASS_CKPT_LIMIT_SOFT = 3717,
    KWC_CLASS_WALL_CLOCK_HARD = 3718,
    KWC_CLASS_WALL_CLOCK_SOFT = 3719,
    KWC_CLASS_JOB_CPU_HARD = 3720,
    KWC_CLASS_JOB_CPU_SOFT = 3721,
    KWC_CLASS_CPU_HARD = 3722,
    KWC_CLASS_CPU_SOFT = 3723,
    KWC_CLASS_DATA_HARD = 3724,
    KWC_CLASS_DATA_SOFT = 3725,
    KWC_CLASS_CORE_HARD = 3726,
    KWC_CLASS_CORE_SOFT = 3727,
    KWC_CLASS_FILE_HARD = 3728,
    KWC_CLASS_FILE_SOFT = 3729,
    KWC_CLASS_STACK_HARD = 3730,
    KWC_CLASS_STACK_SOFT = 3731,
    KWC_CLASS_RSS_HARD = 3732,
    KWC_CLASS_RSS_SOFT = 3733,
    KWC_CLASS_NICE = 3734,
    KWC_CLASS_FREE_SLOTS = 3735,
    KWC_CLASS_MAX_SLOTS = 3736,
    KWC_CLASS_CONSTRAINTS = 3737,
    KWC_CLASS_MAX_TOTAL_TASKS = 3739,
    KWC_CLASS_PREEMPT_CLASS = 3740,
    KWC_CLASS_START_CLASS = 3741,
    KWC_CLASS_MAX_PROTOCOL_INSTANCES = 3742,
    KWC_CLASS_FIRST_USER = 3743,
    KWC_CLASS_NEXT_USER = 3744,
    KWC_CLASS_DEF_WALL_CLOCK_HARD = 3745,
    KWC_CLASS_DEF_WALL_CLOCK_SOFT = 3746,
    KWC_CLASS_FIRST_NODE_RESOURCE_REQ = 3747,
    KWC_CLASS_NEXT_NODE_RESOURCE_REQ = 3748,
    KWC_CLASS_AS_HARD = 3749,
    KWC_CLASS_AS_SOFT = 3750,
    KWC_CLASS_NPROC_HARD = 3751,
    KWC_CLASS_NPROC_SOFT = 3752,
    KWC_CLASS_MEMLOCK_HARD = 3753,
    KWC_CLASS_MEMLOCK_SOFT = 3754,
    KWC_CLASS_LOCKS_HARD = 3755,
    KWC_CLASS_LOCKS_SOFT = 3756,
    KWC_CLASS_NOFILE_HARD = 3757,
    KWC_CLASS_NOFILE_SOFT = 3758,
    KWC_CLASS_EXCLUDE_BG = 3759,
    KWC_CLASS_INCLUDE_BG = 3760,
    KWC_CLASS_ALLOW_SCALE_ACROSS = 3761,
    KWC_CLASS_FIRST_MAX_RESOURCE = 3762,
    KWC_CLASS_NEXT_MAX_RESOURCE = 3763,
    KWC_CLASS_FIRST_MAX_NODE_RESOURCE = 3764,
    KWC_CLASS_NEXT_MAX_NODE_RESOURCE = 3765,
    KWC_CLASS_STRIPE_MIN_NETWORKS = 3766,
    KWC_CLASS_MAX_NODE = 3767,

    KWC_RESOURCE_NAME = 3000,
    KWC_RESOURCE_VALUE = 3002,

    KWC_CLASS_USER_NAME = 5000,
    KWC_CLASS_USER_MAXIDLE = 5001,
    KWC_CLASS_USER_MAXQUEUED = 5002,
    KWC_CLASS_USER_MAXJOBS = 5003,
    KWC_CLASS_USER_MAX_TOTAL_TASKS = 5004,
};

// A resource of a class (name and amount) or a user substanza of a class:
// the objects the first/next fields give.
class KwClassItem : public Context {
public:
    const char* type_name() const override { return "KwClassItem"; }
    Element* fetch(KW_Specification item) override;
    using Context::fetch;
    int is_user = 0;
    std::string name;
    long long amount = 0;
    int maxidle = -1, maxqueued = -1, maxjobs = -1, max_total_tasks = -1;
};

class KwClassInfo : public Context {
public:
    // The class as the central manager counted it; the stanza fields are
    // read from the configuration (the named class stanza, else the
    // "default" one; none at all leaves them at their defaults).
    KwClassInfo(const char* name, int maxSlots, int freeSlots, int constraints);
    ~KwClassInfo() override;
    const char* type_name() const override { return "KwClassInfo"; }
    Element* fetch(KW_Specification item) override;
    using Context::fetch;

    // kw_get_data for this object: 0 and *out set, -1 for a field it does
    // not have.
    int get_data(int code, void* out);

    std::string name;
    int maxSlots, freeSlots, constraints;

private:
    void read_stanza(ConfigStanza* st);
    // The next item of a first/next walk, or null.
    KwClassItem* walk(std::vector<KwClassItem*>& items, size_t& cursor, int first);

    int priority = 0, maxjobs = -1, nice = 0, maxTotalTasks = -1, maxProtocolInstances = -1;
    int allowScaleAcross = 1, stripeMinNetworks = 0, maxNode = -1;
    std::string comment, ckptDir, preemptClass, startClass;
    std::vector<std::string> lists[5];   // exclude/include users, groups, admin
    // The limit pairs by their hard field number (the soft one follows it).
    std::vector<std::pair<int, std::pair<long long, long long>>> limits;
    std::vector<KwClassItem*> resources, nodeResources, maxResources, maxNodeResources, users;
    size_t cursors[5] = {0, 0, 0, 0, 0};
};

#endif
