// kwextRPD's run once its options are read: asks the cluster technology for
// the active peer domain's nodes and their network interfaces, derives the
// machine and adapter stanza values and prints them.
#ifndef VORAX_TOOLS_KWEXTRPD_RPD_EXTRACTOR_H
#define VORAX_TOOLS_KWEXTRPD_RPD_EXTRACTOR_H

#include <cstdio>

#include "foundation/containers/host_list.h"
#include "foundation/containers/kw_string.h"
#include "mavrid_libraries.h"
#include "my_machine.h"
#include "rpd_catalog.h"

struct RpdOptions {
    bool machinesOnly = false;        // -m
    const char* adapter = nullptr;    // -a
    const HostList* hosts = nullptr;  // -h
};

class RpdExtractor {
public:
    RpdExtractor(const RpdOptions& options, const RpdCatalog& cat, const string& localHost, const string& startTime);
    ~RpdExtractor();
    RpdExtractor(const RpdExtractor&) = delete;
    RpdExtractor& operator=(const RpdExtractor&) = delete;

    // Loads the libraries, queries, prints the stanzas to standard output
    // and returns the exit code.
    int run();

private:
    // 1 when the query of the node list failed (nothing is printed).
    int queryNodes(mc_sess_hndl_t session);
    void queryInterfaces(mc_sess_hndl_t session, myMachine* m);
    void readInterface(const mc_query_rsp_t& entry, myAdapter* a) const;
    void derive(myMachine* m, myAdapter* a);
    void print(FILE* out) const;
    void appendMachine(myMachine* m);
    // Prints message number (default def) for a failing call of the
    // libraries: the command name, code and the call's error text.
    void callFailed(int number, const char* def, int code) const;

    const RpdOptions& options;
    const RpdCatalog& cat;
    string localHost;
    string startTime;
    MavridLibraries lib;
    cu_cluster_info_t info{};
    myMachine* machines = nullptr;
    int rc = 0;
};

#endif
