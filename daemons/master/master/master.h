// Vorax_master: the daemon that runs as root on every machine, starts the
// daemons that belong there, restarts them when they die, obeys the
// control commands of kwctl and, on the central manager's machine, keeps
// the list of active job queue daemons.
//
// Start-up (NetProcess::main): initialize (options, command table),
// config (environment, parameters, rc file), set_sigs, init_log (the
// start-up checks on standard error, the release of the waiting parent,
// the log file), startThreads (listeners, the daemons, the schedd-list
// timer).
#ifndef VORAX_DAEMONS_MASTER_MASTER_MASTER_H
#define VORAX_DAEMONS_MASTER_MASTER_MASTER_H

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/concurrency/interval_timer.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/config/daemon_names.h"
#include "kwapi/net/net_process.h"
#include "master/daemon_process.h"

class ConfigStore;

class CtlParms;
class FileSystemIntervalTimer;
class FileSystemMonitor;
class Mailer;
class MachineQueue;
class MasterUserProcess;

class RestartTimer : public IntervalTimer {
public:
    ~RestartTimer() override;
    void IntervalAction() override;
};

class ScheddHostTimer : public IntervalTimer {
public:
    ~ScheddHostTimer() override;
    int lock_needed() override { return 1; }
    void IntervalAction() override;
    // The next interval after one of ms: doubled, at most 600000.
    static int nextInterval(int ms);
};

// The alternate central manager's tick: on a stand-by alternate the check
// of the heartbeats of the candidates ranked above it, on the active
// central manager the heartbeats to those ranked below it. Its period is
// the master's cmrInterval (seconds).
class CMRTimer : public IntervalTimer {
public:
    CMRTimer() : lastSent(0), lastCheck(0), now(0) {}
    ~CMRTimer() override;
    void IntervalAction() override;
    int lastSent;    // heartbeats last queued
    int lastCheck;   // heartbeats last checked
    int now;         // time of the current tick
};

// Host names compare without case, and a short name matches its full form.
int sameMachine(const std::string& a, const std::string& b);
// A mail text of the master's catalogue set (20), else its default.
const char* masterMailText(int number, const char* dflt);

class Master : public KwNetProcess {
public:
    explicit Master(int);
    ~Master() override;

    // Daemon indices: the slots of the daemon table and of the run vector.
    enum daemon_index { CM = 0, SCHEDD = 1, STARTD = 2, KBDD = 3, GSMONITOR = 4 };

    static Master* theMaster;
    static int background;
    static int quietmode;
    static const char* DefaultPath;

    // ---- hooks ----
    int main(int argc, char** argv) override;
    void startThreads() override;
    void exit(int code) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    const char* netprocessService() override { return MasterService; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* netprocessUnixPath() override { return nullptr; }
    const char* myName() override { return masterName; }
    void handleOpenReturn(int rc) override;
    int init_printer(int mode) override;
    int init_params() override;
    int transactionOrigin() override { return 9; }
    const char* myDCEName() override { return masterName_DCE; }
    string* commDirectory() override;
    int allocateConfig() override { return 1; }
    void queueNegotiator(OutboundTransAction* t) override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    // The SIGINT restart, run on a thread of its own: every daemon and
    // user process is stopped, then the daemons are moved again.
    static void sigintShutdownRestart(void* master);

    // ---- options ----
    // Parses argv as initialize does; 0, or -1 where usage applies (the
    // caller then calls usage). -v sets versionOnly.
    int parseOptions(int argc, char** argv);

    // ---- environment ----
    // The environment handed to every daemon, built from env: every entry
    // in order, PATH entries kept, DefaultPath appended when no entry
    // begins with "PATH". With clear set (the effective but not the real
    // user is root) only PATH and LANG entries are kept.
    static std::vector<std::string> buildEnvironment(char** env, int clear);
    void init_environ();
    int run_voraxrc();
    // Runs the rc file as user (directory home) when it is a regular file
    // owned by user or root that group and others cannot write; the wait
    // status, or -1 when it is refused or cannot run.
    static int runRcFile(const char* path, const char* user, const char* home);
    // Why the directory cannot be the communication directory, or null;
    // *err (when given) is the error number of a directory that cannot be
    // reached or used, 0 for one refused for its owner or its mode.
    static const char* commDirectoryProblem(const std::string& dir, uid_t adminUid, int* err = nullptr);

    // ---- parameters ----
    static int restartIntervalFor(int restartsPerHour);
    // PUBLISH_OBITUARIES, OBITUARY_LOG_LENGTH and RESTARTS_PER_HOUR (at
    // most 120), read by init_params.
    void supervisionParams(const ConfigStore& c);
    void cmr_init();

    // ---- shutdown ----
    void sigShutdown();
    static void startShutdown(void* master);
    void shutdown() override;
    int isShuttingDown();
    void stopTimers();

    // ---- daemons ----
    void runnableDaemons(std::vector<int>& run);
    int validateRunnableDaemons(std::vector<int>& run);
    int startStopReconfig(std::vector<int>& run, std::vector<DaemonProcess*>& stopped);
    void moveDaemons();
    void terminateDaemons();
    void terminateUserProcesses();
    void decrementRestartCounts();
    void restart_master();
    void shutdownCmd();
    void reconfigCmd();
    static int daemon_running(int port);
    // The daemon in a slot, referenced (the caller releases it), or null.
    DaemonProcess* daemonAt(int index);

    // ---- start-up checks ----
    void write_to_stderr();
    void give_startup_errors(const char* name, int port);

    // ---- mail ----
    void obituary(int status, const string& name, const string& program, const string& log);
    void mail_exceeded_restarts_per_hour(const char* name);
    void mail_to_admin(const char* subject, const char* text, int lines);
    // The mailer the next mail is composed with (a LocalMailer unless a
    // test sets a factory).
    static Mailer* (*mailerFactory)();
    std::string recipients();

    // ---- control ----
    void sendDrainCommand(int destination);
    void sendResumeCommand(int destination);
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendDrainClassCommand(int destination, CtlParms* record);
    void sendResumeClassCommand(int destination, CtlParms* record);
    void sendAcctEventCommand(CtlParms* record);
    void sendDumplogsCommand();
    // 36 to the negotiator, the execution daemon and the job queue daemon
    // (those that run here).
    void reset_protocol(const string& name, int number);
    // Queues t to the daemon of the slot (the execution daemon or the job
    // queue daemon) of this machine; the caller holds daemonListLock.
    void queueToDaemon(int index, OutboundTransAction* t);
    // When set (tests), every transaction for a daemon of this machine is
    // handed here, with its slot, instead of being queued; it takes t over.
    static void (*queueObserver)(int index, OutboundTransAction* t);

    // ---- log, save-log and accounting switches ----
    // 111 to the execution daemon, the job queue daemon and the negotiator
    // (those that run here), then the master's own log printer; 1 when it
    // printed before the call.
    int enableLogs(int on);
    // 112 to the same daemons; the save-logs flag follows.
    void enableSavelogs(int on);
    // 113 and 145 to the job queue daemon.
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // Queues one BinaryControlCommand of the code to each daemon of the
    // slots (in that order) that runs here.
    void sendSwitch(int code, int on, std::initializer_list<int> slots);

    // ---- file-system monitors ----
    // Builds the monitors of the watched directories, their thresholds and
    // the timer; run by every parameter step.
    void start_fs_monitor();
    // The marks "low high" of an FS_ or INODE_ keyword: byte or inode
    // counts with an optional binary suffix (K, M, G, T, also KB ... TB);
    // -1 -1, never reached, when unset or invalid (logged).
    static void fsMarks(const char* key, long long& low, long long& high);
    // One amount of such a pair; 0 when it is not one (below -1, an
    // unknown suffix, past 64 bits).
    static int parseFsAmount(const std::string& text, long long& out);

    // ---- central manager ----
    // One candidate of CENTRAL_MANAGER_LIST, in list order.
    struct CmrEntry {
        std::string name;
        int lastHeartbeat;   // time its last heartbeat arrived
        int alive;           // 1 while its heartbeats arrive in time
    };
    void changeLastKnownCM(const string& name);
    // The local negotiator announced itself: an active central manager
    // names itself, and the notice goes to the cluster.
    void cm_notify_local();
    int isLocalMachine(const char* name);
    // Stand-by: ages the entries above this machine and moves the watch
    // one step, or takes over when the one just above falls silent.
    void check_on_cm(int now);
    void enter_CM_state();
    void exit_CM_state(int index);
    void startCentralManager();
    void stopCentralManager();
    void send_heartbeats();
    void send_CM_requests();
    // 67 with currentCM to the candidates after this machine, the local
    // daemons and the machines of MACHINE_LIST that are no candidates.
    void sendCMnotifications();
    void sendLocalCMnotifications();
    void updateCMRentry(int index);
    void free_cmr_list();
    // The handlers of 68, 67 (from another master), 69, 70 and 66.
    void cm_heartbeat(const string& machine);
    void cm_notify(const string& name);
    void cm_request(const char* machine);
    void cm_retiring(const char* machine);
    void cm_timeout(const string& cm);
    // The position of the machine in cmrList (machine-name comparison), or
    // -1.
    int cmrIndexOf(const std::string& machine) const;
    // cmState changes only through here: cmStateTime follows.
    void setCmState(int state);
    // Queues t to the master of host, on its datagram port when dgram is
    // set, else on its stream port.
    void queueToMaster(const std::string& host, OutboundTransAction* t, int dgram = 0);
    // To the negotiator of currentCM: this machine's, or another's.
    void queueCentralManager(OutboundTransAction* t);
    // When set (tests), every transaction for a daemon of another machine
    // is handed here, with its host, instead of being queued; it takes t
    // over.
    static void (*peerQueueObserver)(const std::string& host, OutboundTransAction* t);

    // ---- active job queue daemons ----
    struct ScheddEntry {
        std::string name;
        int isPublic;
    };
    void setActiveSchedds(const std::vector<std::string>& names);
    std::vector<std::string> getActiveSchedds();
    std::vector<std::string> getActivePublicSchedds();
    // One rotation over list from *index (advanced); the names in order.
    static std::vector<std::string> rotate(const std::vector<ScheddEntry>& list, int& index);

    // ---- fields, in the order of the master's data ----
    int cmState;
    int cmTimeout;
    int cmHeartbeatInterval;
    int reconfigCount;
    int cmStateTime;
    // The processes run for users (the checkpoint helpers); one reference
    // on each.
    std::list<MasterUserProcess*> userProcesses;
    // A checkpoint order whose thread runs: entered by the order before its
    // thread starts, left when the thread's helper has ended (or never
    // started). An abort of the step that comes before the helper is in
    // userProcesses marks the entry, and the thread interrupts its helper
    // as soon as it lists it. An entry belongs to one order: a later order
    // of the same step has an entry of its own, which no earlier abort
    // marked.
    struct CkptOrderInFlight {
        const void* order;     // the order's transaction (identity only)
        string stepId;
        int abortPending;      // an abort came before the helper was listed
        int softLimitAbort;    // that abort was for the soft time limit
    };
    std::list<CkptOrderInFlight> ckptOrdersInFlight;
    // "user_process_list_lock": guards userProcesses and
    // ckptOrdersInFlight (shared to search, exclusive to change either or
    // to mark an entry). Under it only a process's reference lock and the
    // process manager's table lock (inside Process::kill) are taken, both
    // leaves; nothing under it waits.
    Semaphore userProcessListLock;
    DaemonProcess* daemons[5];
    // "daemon_list_lock": read to use a slot, write to change the set.
    Semaphore daemonListLock;
    RestartTimer restartTimer;
    CMRTimer cmrTimer;
    ScheddHostTimer scheddHostTimer;
    string masterExecutable;
    string masterLog;
    string currentCM;
    string binDir;
    string cmRecordDir;
    int cmrInterval;
    std::vector<CmrEntry> cmrList;
    int cmrCount;
    int cmrOwnIndex;
    int cmrActiveIndex;
    int restartInterval;
    int cmrFlags;
    int machineAuthenticate;
    int versionListing;
    int logToTerminal;
    int noDaemons;
    int isPrimaryCM;
    int publishObituaries;
    int restartsPerHour;
    int startdDrained;
    int obituaryLines;
    int startupErrors;
    int recycled;
    int reportSavelogError;
    int saveLogs;                  // SAVELOGS_ENABLED, then enableSavelogs
    int accountingFlags;           // ACCT: 1 accounting, 8 reservation accounting
    FileSystemIntervalTimer* fsIntervalTimer;
    // The monitors of the last set-up: a new set-up's thresholds take over
    // the state of these.
    std::vector<FileSystemMonitor*> fsMonitors;
    std::mutex listeningMtx;
    std::condition_variable listeningCv;
    int listeningCount;
    Semaphore shuttingDownLock;   // "shutting_down_lock": shuttingDown, exitCode
    int shuttingDown;
    int exitCode;
    Semaphore activeScheddLock;   // activeSchedds
    std::vector<ScheddEntry> activeSchedds;
    int publicScheddIndex;
    std::mutex publicScheddMtx;   // one rotation at a time

    // ---- process data ----
    string masterProgramPath;
    string masterProgramName;
    string coreDirOption;
    int foregroundCount;
    int versionOnly;
    int clearEnvironment;          // the effective, not the real, user is root
    int configErrors;              // configuration errors of the last init_params
    std::vector<std::string> administrators;
    std::string localName;
    std::string primaryCM;
    int startDaemons;
    int runsHere[4];               // negotiator (computed), schedd, startd, kbdd
    std::string adminAccount;      // VORAX_USER, else the first administrator

private:
    void terminate(const char* line1, const char* line2 = nullptr);
    MachineQueue* queueFor(int index);
    void queueToPeer(const std::string& host, int port, int dgram, OutboundTransAction* t);
    std::mutex queuesMtx;
    MachineQueue* negotiatorQ;
    MachineQueue* scheddQ;
    MachineQueue* startdQ;
    // The queues to other machines' masters ("host/port/kind").
    std::map<std::string, MachineQueue*> peerQueues;
    std::mutex mailMtx;
};

#endif
