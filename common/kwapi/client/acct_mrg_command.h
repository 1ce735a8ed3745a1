// The command object of kwacctmrg: collects the history file of a job
// queue daemon (GetHistory, 49) into the merged global history file.
//
// Exchange: the request int (0 job history, 1 reservation history), then
// the record end; the daemon answers one int: 1 followed in the same
// record by the file (NetFile form), -1 the file is empty, -2 there is
// none, -3 the sender may not have it. After a file the requester answers
// one int: 1 when the merged file holds the records (the daemon then
// empties its file), 0 otherwise (the daemon keeps them).
#ifndef VORAX_KWAPI_CLIENT_ACCT_MRG_COMMAND_H
#define VORAX_KWAPI_CLIENT_ACCT_MRG_COMMAND_H

#include <string>
#include <vector>

#include "kwapi/client/kw_command.h"

class AcctMrgCommand : public KwCommand {
public:
    AcctMrgCommand(const string& name, bool reservations);

    // 0 when the configuration permits the command; -1 no configuration;
    // -2 no VORAX_ADMIN; -3 the caller is not one of them (an early answer
    // only: the daemon decides on the connection's identity).
    int verifyConfig();
    // The machines of the cluster (MACHINE_LIST) into hosts; the other two
    // lists are left empty. 0, or -1 when there is no machine.
    int getClusterMachineNames(std::vector<std::string>& hosts, std::vector<std::string>& second,
                               std::vector<std::string>& third, int mode);
    // Completes the host name in place.
    void formFullHostname(std::string& host);
    // Names the merged file in the output directory by the present time.
    void buildFileName();
    // Collects the history of the daemon of the selector (1, the job queue
    // daemon) on host and appends its whole records to the merged file.
    // Sets result: 1 transferred (bytes received), -1 the request failed
    // or was refused, -2 no space for the merged file, -3 an empty file,
    // -4 no file, -5 a failure receiving or storing it, 0 no connection.
    // The daemon's file is acknowledged, and so emptied, only after the
    // records were appended to the merged file and synced to disk.
    int sendTransaction(int daemon, const char* host);

    bool reservations;
    std::string outputDir;   // GLOBAL_HISTORY, or -d
    std::string fileName;    // the merged file, by buildFileName
    int result = 0;
    unsigned long long bytes = 0;
};

#endif
