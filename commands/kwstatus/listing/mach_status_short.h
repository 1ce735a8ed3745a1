// The flat records kwstatus builds from the central manager's machines:
// the short record of the standard table, -f, -r, -R and -M, the adapter
// record of -a and the fabric connectivity of the long listing; with the
// state abbreviations, the sort order and the number clamps they share.
#ifndef VORAX_COMMANDS_KWSTATUS_LISTING_MACH_STATUS_SHORT_H
#define VORAX_COMMANDS_KWSTATUS_LISTING_MACH_STATUS_SHORT_H

#include <string>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class KwMachine;

struct MACH_STATUS_SHORT {
    std::string name;
    int scheddAvail = 0, startdAvail = 0;
    std::string scheddState;
    int inq = 0;   // jobs in the machine's job queue
    int act = 0;   // pending, remove-pending, starting and running jobs
    std::string startdState;
    int running = 0;
    double load = 0;
    int idle = 0;
    std::string arch, opsys;
    long long freeVMem = 0, memory = 0, freeDisk = 0;
    int maxTasks = -1;   // -1: the machine has no configuration
    int cpus = 0, customMetric = 0;
    std::string resources, clusterName, mcm;
};

struct ADAPTER_STATUS_LONG {
    std::string name;
    std::string adapters;   // each distinct adapter text, each line ending in "\n"
};

struct KWSTATUS_MACH_CONN {
    unsigned long long networkId = 0;
    int connected = 0;
};

void CreateMachStatusShort(KwMachine& m, MACH_STATUS_SHORT& r, string clusterName);
void CreateAdapterStatusLong(KwMachine& m, ADAPTER_STATUS_LONG& r);
// "<network id>:<connected>" per network of the machine's adapters, joined
// with ","; a null machine leaves text as it is.
void MachineConnectivityInfo(KwMachine* m, string& text);
// The machine's adapters of the aggregate and InfiniBand switch kinds: none
// are reported by the machines of this release.
int MachineHasAggregateAdapter(KwMachine* m);
int isMachineHasIBswitchAdapters(KwMachine* m);
// The resources text of the machine: "name(available,total)" per
// consumable resource, a name outside SCHEDULE_BY_RESOURCES marked "*".
std::string MachineResourcesText(KwMachine& m);
// The machine's MCMs, one after the other; -M gives them a margin of 13
// blanks.
std::string MachineMcmText(KwMachine& m, int margin);

const char* ShortenState(const char* s);
const char* schedd_state_text(int code);
int Name_Comp(const MACH_STATUS_SHORT* a, const MACH_STATUS_SHORT* b);
const char* p_ndec(double v);
// -1 when v is negative, else the smaller of v and u.
long long z_imax64(long long v, long long u);
// The entries joined (with one blank when separate), at most 8190
// characters: joining stops before an entry that would pass it.
std::string VectorStringToChar3(const Vector<string>& v, int separate);

#endif
