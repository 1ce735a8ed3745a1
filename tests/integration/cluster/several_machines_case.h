// What the cases of several namespaced machines running the built daemons
// share: why such a case cannot run here, and the shortened intervals they
// make their clusters with.
#ifndef VORAX_TESTS_INTEGRATION_CLUSTER_SEVERAL_MACHINES_CASE_H
#define VORAX_TESTS_INTEGRATION_CLUSTER_SEVERAL_MACHINES_CASE_H

#include <unistd.h>

#include <string>
#include <vector>

#include "namespace_cluster.h"

// Machines report every two seconds and are declared down after a silence
// of one machine update interval (six seconds).
inline const char* const kShortIntervals =
    "MACHINE_UPDATE_INTERVAL = 6\n"
    "POLLING_FREQUENCY = 1\n"
    "POLLS_PER_UPDATE = 2\n"
    "NEGOTIATOR_INTERVAL = 2\n"
    "NEGOTIATOR_CYCLE_DELAY = 1\n"
    "SCHEDD_INTERVAL = 2\n";

// Why a case that runs the programs named cannot run here (no namespaced
// cluster, or a program not built yet); "" when it can.
inline std::string several_machines_unrunnable(const std::vector<std::string>& programs)
{
    if (!NamespaceCluster::unavailable().empty())
        return "no namespaced cluster here: " + NamespaceCluster::unavailable();
    for (const std::string& p : programs)
        if (access((std::string(VORAX_BIN_DIR) + "/" + p).c_str(), X_OK) != 0)
            return p + " is not built yet (looked in " + VORAX_BIN_DIR + ")";
    return "";
}

// The job command file of a test job named name: its output and error in
// home, no mail, ten minutes of wall clock; keywords (whole "# @" lines)
// before the queue line, script after it.
inline std::string several_machines_job_file(const std::string& home, const std::string& name,
                                             const std::string& keywords, const std::string& script)
{
    return "#!/bin/sh\n"
           "# @ job_name = " + name + "\n"
           "# @ output = " + home + "/" + name + ".out\n"
           "# @ error = " + home + "/" + name + ".err\n"
           "# @ notification = never\n"
           "# @ wall_clock_limit = 00:10:00\n" + keywords +
           "# @ queue\n" + script + "\n";
}

#endif
