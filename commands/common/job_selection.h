// The selection that the cancel and hold commands read: job words, "-h"
// host lists, "-u" user lists and the "-X" cluster; the checks and the
// default selection they share.
#ifndef VORAX_COMMANDS_COMMON_JOB_SELECTION_H
#define VORAX_COMMANDS_COMMON_JOB_SELECTION_H

#include <string>

#include "kwapi/client/api_process.h"

class CmdFrame;
class CmdParms;
class KwCommand;
class KwGetOpt;

class JobSelection {
public:
    JobSelection();
    ~JobSelection();
    JobSelection(const JobSelection&) = delete;
    JobSelection& operator=(const JobSelection&) = delete;

    // Handles the option just returned by the reader when it is one of the
    // selection ('@', 'h', 'u', 'X'); 1 when handled, 0 otherwise. Ends the
    // command (usage with status 1 through usage) on a refusal.
    int take(int c, KwGetOpt& opt, void (*usage)(int));
    // Checks and completes the selection after the scan; kwcancel requires
    // a host list when there is no user list and fills the user list with
    // the caller's name. The remote text is the one of the "hostlist"
    // check for "-X".
    void finish(int cancel, const char* remoteText, void (*usage)(int));
    // The step and job lists of the identifiers read.
    void makeLists();
    // Sends the request to the central manager (the connection layer's
    // log lines are not the command's output); the command object's result.
    int send(KwCommand& cmd, CmdParms* parms, CmdFrame& frame);

    PROC_ID* ids = nullptr;
    char** hosts = nullptr;
    char** plainHosts = nullptr;
    char** users = nullptr;
    char** steps = nullptr;
    char** jobs = nullptr;
    std::string cluster;
    int remote = 0;
    int selected = 0;
};

#endif
