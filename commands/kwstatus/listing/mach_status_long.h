// kwstatus -l: one block per machine, one "label = value" line per
// attribute; and the blocks of -a (the machine's adapters).
#ifndef VORAX_COMMANDS_KWSTATUS_LISTING_MACH_STATUS_LONG_H
#define VORAX_COMMANDS_KWSTATUS_LISTING_MACH_STATUS_LONG_H

#include <string>

#include "foundation/containers/kw_string.h"
#include "listing/mach_status_short.h"

class KwCluster;
class KwMachine;

struct MACH_STATUS_LONG {
    std::string name;
    int running = 0, scheddAvail = 0, startdAvail = 0;
    std::string state, opsys, arch, machine;
    std::string start, suspend, cont, vacate, kill, machineMode;
    std::string machprio, sysprio;
    long long virtualMemory = 0;
    int enteredCurrentState = 0;
    long long disk = 0;
    int keyboardIdle = 0;
    long long tmp = 0;
    double loadAvg = 0;
    long long freeRealMemory = 0;
    long long pagesFreed = 0, pagesScanned = 0, pagesPagedIn = 0, pagesPagedOut = 0;
    long long largePageSize = 0, largePageCount = 0, largePageFree = 0;
    long long totalMemory = 0;
    std::string configuredClasses, availableClasses, drainingClasses, drainedClasses;
    std::string pool, fabricConnectivity, adapter, feature, resources, mcms, rsetSupportType;
    long long memory = 0;
    int maxStarters = 0, maxDstgStarters = 0, prestartedStarters = 0;
    int configTimeStamp = 0;
    int cpus = 0;
    double speed = 0;
    std::string subnet;
    double masterMachPriority = 0;
    int customMetric = 0;
    int scheddRunning = 0, pending = 0, starting = 0, idle = 0, unexpanded = 0, held = 0, removed = 0,
        removedPending = 0, completed = 0, totalJobs = 0;
    std::string scheddState;
    int timeStamp = 0;
    std::string runningSteps, reservations;
    int reservationPermitted = 0;
    std::string clusterName, smt;
};

// A machine without a configuration (no run policy came with it) shows
// empty texts and 0 for what the configuration holds.
void CreateMachStatusLong(KwMachine& m, MACH_STATUS_LONG& r, string clusterName, KwCluster* cluster);
// Null prints the separator line.
void DisplayLongFormat(const MACH_STATUS_LONG* r);
// Null prints the separator line.
void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* r);
// A time as the long listings print it (NLS_Time_r: "UNKNOWN" for 0).
std::string long_listing_time(int when);

#endif
