// The bond between the execution daemon (Vorax_startd) and its starters
// (Vorax_starter): the starter's command line, the Unix-domain socket
// paths both sides use, the route words of the job on each hand-off, the
// answers of each exchange and what the daemon's signals mean to a
// starter. Both programs include this one header; neither spells these
// values itself.
//
// Exchanges (-> sent by the daemon, <- received by the daemon). Every
// exchange on a queue starts with the command code the queue writes.
//
//   128 CMD_JobStepCmd, daemon -> prestarted starter, on the starter's
//       command socket: -> the Job (route JOB_TO_PRESTARTER); end of
//       record; <- int acknowledgement (ACK_HAS_JOB sets "has the job";
//       anything else is a failed attempt).
//   88  CMD_SendJobStep, new starter -> daemon, on the daemon's stream
//       socket: <- step id (string); -> int FOUND or NOT_FOUND; end of
//       record; after FOUND only: -> the Job (route JOB_TO_STARTER); end
//       of record; <- (next record) int acknowledgement.
//   88  CMD_SendJobStep, daemon -> still-running starter after a daemon
//       restart, on the starter's command socket: -> end of record;
//       <- the Job (route JOB_BACK); <- int starter pid.
//   129 CMD_AvailableStarterCmd, prestarted starter -> daemon: <- int pid.
//       Nothing is answered.
//   63  CMD_JobStatus, starter -> daemon: <- step id (string); <- one
//       counted byte block (XDR opaque) holding the starter's Status
//       routed on a memory stream; -> int ACK_STEP_FOUND or
//       ACK_STEP_UNKNOWN; end of record.
//   117 CMD_UserTasksTerminatedTx, starter -> daemon: <- step id (string);
//       -> int 1; end of record.
//   75  CMD_Ping, daemon -> starter, on the starter's command socket:
//       -> end of record; <- int (any value; its record is skipped).
//
// Status-file records: the codes are StatusFile::status_data (the status
// file's own header); every program gives each code the one meaning given
// there.
#ifndef VORAX_KWAPI_TRANS_STARTER_PROTOCOL_H
#define VORAX_KWAPI_TRANS_STARTER_PROTOCOL_H

#include <csignal>
#include <string>
#include <vector>

#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_protocol.h"

class StarterProtocol {
public:
    // The number of the daemon-starter bond, passed as "-p 194". It is not
    // a wire version: a starter whose own number differs refuses to run.
    enum : int { VERSION = KW_STARTD_STARTER_PROTOCOL };

    // The starter program's name as argv[0].
    static constexpr const char* PROGRAM = "Vorax_starter";

    // Route words (sender kind << 28 | receiver kind << 24 | code) that
    // select what of the Job is encoded on each hand-off.
    enum : unsigned int {
        JOB_TO_PRESTARTER = 0x45000080u,   // 128, daemon to prestarted starter
        JOB_TO_STARTER = 0x45000058u,      // 88, daemon to a spawned starter
        JOB_BACK = 0x54000058u,            // 88, starter back to a restarted daemon
    };

    // Answers.
    enum : int {
        FOUND = 1,              // 88: the job follows
        NOT_FOUND = 0,          // 88: no such live step; no job follows
        ACK_HAS_JOB = 1,        // 128: the starter took the job
        ACK_STEP_FOUND = 1,     // 63
        ACK_STEP_UNKNOWN = -1,  // 63
        ACK_TASKS_ENDED = 1,    // 117
        PASS_SOCKET_UNKNOWN = -8,   // 76, 130, 167: no starter for the step
    };

    // What a signal from the daemon orders a starter to do.
    enum : int {
        SIG_TERMINATE_OK = SIGINT,        // 2: end the step, reported as ok
        SIG_TERMINATE_NOT_OK = SIGQUIT,   // 3: end the step, not ok
        SIG_KILL = SIGKILL,               // 9: a failed start, a dead starter's leftovers
        SIG_SUSPEND = SIGUSR1,            // 10
        SIG_VACATE_FLUSH = SIGUSR2,       // 12: vacate on a flush
        SIG_SHUTDOWN = SIGTERM,           // 15: the daemon shuts down
        SIG_RESUME = SIGCONT,             // 18
        SIG_VACATE = SIGTSTP,             // 20
    };

    // The signals a starter handles: the orders above and SIGHUP. The
    // daemon starts a starter with them blocked and the starter lets them
    // in once its handlers are set, so that an order sent before then waits
    // for them (a vacate's SIGTSTP would otherwise stop it for good).
    static constexpr int ORDER_SIGNALS[] = {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2};
    static void orderSignalSet(sigset_t* set)
    {
        sigemptyset(set);
        for (int sig : ORDER_SIGNALS)
            sigaddset(set, sig);
    }

    // File names in the communication directory.
    // The daemon's Unix-domain stream listener (63, 88, 117, 129 arrive
    // there) and its datagram socket.
    static constexpr const char* STARTD_STREAM_FILE = "Vorax_startd_stream";
    static constexpr const char* STARTD_DGRAM_FILE = "Vorax_startd_dgram";

    // "<comm>/Vorax_startd_stream".
    static std::string startdStreamPath(const std::string& commDir)
    {
        return commDir + "/" + STARTD_STREAM_FILE;
    }
    static std::string startdDgramPath(const std::string& commDir)
    {
        return commDir + "/" + STARTD_DGRAM_FILE;
    }
    // The starter's command socket: "<comm>/.<pid>_startd_sun".
    static std::string starterCommandPath(const std::string& commDir, int pid)
    {
        return commDir + "/." + std::to_string(pid) + "_startd_sun";
    }
    // The starter's descriptor-passing socket: "<comm>/.<pid>_pos_sun". The
    // daemon writes the command code (76, 130 or 167) as 4 bytes in host
    // order, then passes the client's descriptor (SCM_RIGHTS).
    static std::string starterPassSocketPath(const std::string& commDir, int pid)
    {
        return commDir + "/." + std::to_string(pid) + "_pos_sun";
    }

    // The starter's command line, argv[0] included.
    //   prestarted: Vorax_starter -p 194 -c <comm> [-C <core dir>]
    //   for a step: Vorax_starter -p 194 -s <id> -c <comm> [-C <core dir>]
    //   recovery:   Vorax_starter -r -p 194 -s <id> -c <comm> [-C <core dir>]
    // An empty step id gives the prestarted form; "-C" is left out when the
    // core directory is empty.
    static std::vector<std::string> starterArgv(const std::string& stepId,
                                                const std::string& commDir,
                                                const std::string& coreDir,
                                                bool recovery)
    {
        std::vector<std::string> v{PROGRAM};
        if (recovery)
            v.push_back("-r");
        v.push_back("-p");
        v.push_back(std::to_string(static_cast<int>(VERSION)));
        if (!stepId.empty()) {
            v.push_back("-s");
            v.push_back(stepId);
        }
        v.push_back("-c");
        v.push_back(commDir);
        if (!coreDir.empty()) {
            v.push_back("-C");
            v.push_back(coreDir);
        }
        return v;
    }

    // The starter's reading of its command line.
    struct Args {
        int version = -1;      // -p; -1 when missing or not a number
        int recovery = 0;      // -r
        std::string stepId;    // -s; empty for a prestarted starter
        std::string commDir;   // -c
        std::string coreDir;   // -C
    };
    // 1 when the line parses (every option known and with its value), 0
    // otherwise; the caller still checks version == VERSION.
    static int parseArgv(int argc, char* const* argv, Args& out)
    {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "-r") {
                out.recovery = 1;
                continue;
            }
            if (i + 1 >= argc)
                return 0;
            std::string val = argv[++i];
            if (a == "-p") {
                if (val.empty() || val.find_first_not_of("0123456789") != std::string::npos
                    || val.size() > 9)
                    return 0;
                out.version = std::stoi(val);
            } else if (a == "-s") {
                out.stepId = val;
            } else if (a == "-c") {
                out.commDir = val;
            } else if (a == "-C") {
                out.coreDir = val;
            } else {
                return 0;
            }
        }
        return 1;
    }
};

#endif
