// The canonical forms of a machine's unordered lists that machine groups
// compare: run classes, consumable resources, adapters with their switch
// networks, multi-chip modules with their switch ports, pools and
// features. Two machines configured alike give equal summaries whatever
// the order of their lists; each is sorted or keyed by name (strcmpx) or
// by number.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_MACHINE_SUMMARY_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_MACHINE_SUMMARY_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Texts in the library's order.
struct SummaryTextLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Run class name to (state flags word, maximum starters).
typedef std::map<std::string, std::pair<int, int>, SummaryTextLess> RunclassSummary_t;
// Consumable resource name to its total ("RDMA" left out).
typedef std::map<std::string, unsigned long long, SummaryTextLess> ResourceListSummary_t;

struct AdapterSummary_t {
    // Names of the non-switch and striped adapters, ascending.
    std::vector<std::string> nonSwitchAdapters;
    // Switch network id to (ready adapters, adapters not ready).
    std::map<unsigned long long, std::pair<int, int> > switchFabrics;
    bool operator==(const AdapterSummary_t& o) const;
    bool operator!=(const AdapterSummary_t& o) const { return !(*this == o); }
};

// One multi-chip module: its CPU count and its switch adapters per network.
struct KwMcmSummary {
    KwMcmSummary();
    KwMcmSummary(const KwMcmSummary& o);
    KwMcmSummary& operator=(const KwMcmSummary& o) = default;
    ~KwMcmSummary();
    bool operator<(const KwMcmSummary& o) const;
    bool operator==(const KwMcmSummary& o) const { return numCpus == o.numCpus && netPorts == o.netPorts; }

    int numCpus;
    std::map<unsigned long long, int> netPorts;
};

typedef std::vector<KwMcmSummary> McmMgrSummary_t;
typedef std::vector<int> PoolListSummary_t;
typedef std::vector<std::string> FeatureListSummary_t;

// The owner's line for each summary it frees, in the order below; each
// takes the summary's address and the owner's name ("clean AdapterSummary
// %p on machine %s\n").
struct SummaryCleanTexts {
    const char* resourceList;
    const char* adapter;
    const char* mcmMgr;
    const char* featureList;
    const char* poolList;
    const char* runclass;
};
// Frees the summaries an owner holds, in the order resource list,
// adapters, modules, features, pools, run classes, logging each one
// present with the owner's line for it.
void discard_summaries(std::unique_ptr<ResourceListSummary_t>& rl, std::unique_ptr<AdapterSummary_t>& adp,
                       std::unique_ptr<McmMgrSummary_t>& mcm, std::unique_ptr<FeatureListSummary_t>& fl,
                       std::unique_ptr<PoolListSummary_t>& pl, std::unique_ptr<RunclassSummary_t>& rc,
                       const SummaryCleanTexts& texts, const char* name);

#endif
