// The scale-across scheduling operations of the negotiator that belong to
// no record: the log form of a cluster's share.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_SCHEDULER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_SCHEDULER_H

class MetaResourceAllocation;

class MetaScheduler {
public:
    // One line per node-set entry of the record, under the flags.
    static void dprintf_MetaResourceAllocation(long long flags, MetaResourceAllocation* r, const char* prefix);
};

#endif
