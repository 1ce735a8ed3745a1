// The command object of kwctl: the daemon control request (the CtlParms
// record) to the master of a machine, or its purge form to the job queue
// daemon, and what kwctl needs of the configuration.
//
// The request is the routed CtlParms under code 71; the daemon answers one
// XDR int: 0 accepted, -1 refused for lack of rights (decided on the
// connection's identity), anything else failed.
#ifndef VORAX_KWAPI_CLIENT_CONTROL_COMMAND_H
#define VORAX_KWAPI_CLIENT_CONTROL_COMMAND_H

#include <string>
#include <vector>

#include "kwapi/client/kw_command.h"

class CtlParms;

// Set by kwctl's -q: only error messages are printed.
extern int silent;

class ControlCommand : public KwCommand {
public:
    explicit ControlCommand(const string& name);

    // 0 when the configuration was read and names administrators; -1 no
    // configuration; -2 no VORAX_ADMIN; -3 the caller is not one of them
    // (only an early answer: the daemons decide).
    int verifyConfig();
    // Sends the record to the master (3) or job queue daemon (1) of host:
    // 1 when it was answered, with status 0 accepted or -3 refused; 0 not
    // sent (status -1).
    int sendTransaction(CtlParms* parms, int daemon, const char* host);
    // The class check of "drain startd" and "resume startd" with classes:
    // every class of the record's class list must be one that the machines
    // offer (the CLASS setting, "No_Class" while it is unset) or one that
    // has a class stanza. The machines share the configuration read here,
    // so mode 1 (the classes of the listed machines) and mode 0 (those of
    // the target, or of the cluster without hosts) check the same list;
    // the message names the first host, or the cluster.
    // 1 when every class is known; 0 when one is not (a message naming it
    // is printed); -1 no class named; -2 CLASS cannot be read.
    int verifyClasses(CtlParms* parms, int mode, char** hosts);
    // The master program to start.
    std::string masterPath() const;
    // The remote command ("default": ssh) and the machines of the cluster.
    std::string remoteShell() const;
    std::vector<std::string> getClusterMachineNames() const;

    int status = 0;
};

#endif
