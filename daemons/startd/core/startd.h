// Vorax_startd, the execution daemon: one object per process, reached by
// every thread through Startd::theStartd. It reads its configuration,
// keeps the record of its machine current from the kernel and reports it
// to the central manager at its polling pace, serves the commands of the
// job queue daemon, the starters and the administrators, and shuts down in
// order on SIGTERM.
#ifndef VORAX_DAEMONS_STARTD_CORE_STARTD_H
#define VORAX_DAEMONS_STARTD_CORE_STARTD_H

#include <sys/time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/acct_timer.h"
#include "core/context_timer.h"
#include "core/job_acct_limit_timer.h"
#include "core/limit_timer.h"
#include "core/startd_machine.h"
#include "core/status_timer.h"
#include "core/terminated_job_timer.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/ui_list.h"
#include "kwapi/config/daemon_names.h"
#include "kwapi/net/net_process.h"
#include "kwapi/process/process_tracker.h"
#include "protocol/send_context_outbound_transaction.h"
#include "steps/starter_table.h"
#include "steps/step_gate.h"

class KwConfigStartd;
class KwSwitchAdapter;
struct MavridEvent;
class StartdLinuxCpuAffinity;
class Rusage;
class StartdStep;
class StartdPerfData;
struct EXPR;

// The file names of the execution daemon's two Unix-domain sockets in the
// communication directory (its program and service names are the
// library's, kwapi/config/daemon_names.h).
extern const char* const StartdUnixStreamFileName;
extern const char* const StartdUnixDgramFileName;
// The search path a starter is given when the daemon's environment has none.
extern const char* const DefaultPath;

// The daemon's own data of one thread: its error number (-1 until the
// thread stores one).
class StartdSpecific {
public:
    StartdSpecific() : value(-1) {}
    ~StartdSpecific() {}
    int value;
};

class Startd : public KwNetProcess {
public:
    // The argument is the one the program entry passes (1); the base takes
    // none.
    explicit Startd(int arg = 1);
    ~Startd() override;

    static Startd* theStartd;

    // -------- hooks of the daemon skeleton --------
    int initialize(int argc, char** argv) override;
    int config() override;
    int init_params() override;
    void set_sigs() override;
    void usage() override;
    void startThreads() override;
    void shutdown() override;
    const char* netprocessService() override { return StartdService; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* netprocessUnixPath() override;
    const char* netprocessUnixDgramPath() override;
    // The central manager of a command's peer rule is the one in force
    // (cmHost: the master's latest notice or the configuration), not every
    // name of CENTRAL_MANAGER_LIST; the other rules are the layer's. On a
    // local cluster of a scale-across set a daemon of the main cluster is
    // a daemon and a job queue daemon of the cluster too (its job queue
    // daemon starts its steps' shares here and orders them; each order is
    // still taken only from the step's own job queue daemon).
    int commandPeerFits(CommandPrivilege::Peer rule, KwStream& s, Machine* m) override;
    // Whether the peer of s is a daemon of the main cluster of the set and
    // this cluster one of its local clusters.
    int fromScaleAcrossMain(KwStream& s);
    const char* myName() override { return startdName; }
    const char* myDebugName() override { return "startd_debug"; }
    const char* myDCEName() override { return startdName_DCE; }
    // Makes the daemon's configuration object (a KwConfigStartd) once.
    int allocateConfig() override;
    KwConfigStartd* configObject() { return startdConfig; }
    void form_logfilename(string& name) override;
    const char* get_debugflags() override;
    long get_max_log_size() override;
    int get_trunc_on_open() override;
    int init_log() override;
    int init_execute() override;
    int init_queues() override;
    // The central manager has not answered for that many seconds: above
    // the layer's cmTimeoutSeconds, this machine's master is told
    // (CMtimeout, 66).
    void cmRecovery(string cm, int seconds) override;
    void check_orphan() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    // -------- timers --------
    // The periods (milliseconds) of the six timers from the four keywords
    // (seconds; 0 takes the default); 0 stops a timer.
    struct TimerPlan {
        int poll = 0, acct = 0, limit = 0, combined = 0, terminated = 0, status = 0;
        int pollsPerUpdate = 24;
    };
    static TimerPlan planTimers(int freq, int ppu, int acct, int limit, int accountingOn, int msPerSecond,
                                int currentPpu);
    void init_wakeup_timers();
    void cancelAllTimers();
    // The poll: evaluate the machine, send an update when poll_count is 0.
    void updateContext();
    // One evaluation of the machine and its steps: the starter table's, then
    // the machine's load and state; a load that calls for an early update
    // sets poll_count to 0.
    void evaluate_situation();
    void update_central_manager();
    // Sets poll_count to 0 and, unless shutting down, wakes the poll.
    void earlyUpdate();
    // The same for a step's event (a step leaving the table, a starter's
    // end), unless the machine holds its reports back.
    void stepEventUpdate();
    // A notice of the keyboard-idle daemon (28): the console was used now;
    // the next poll comes at once unless updates are suppressed.
    void xEvent();
    // Milliseconds one configured second lasts (1000; less in tests).
    int msPerSecond() const { return msPerSec; }

    // -------- shutdown and drains --------
    void sigShutdown();
    static void startShutdown(void* self);
    static void drainStartd();
    int isShuttingDown() const { return shutting_down.load(); }

    // -------- reconfiguration --------
    // The rereading of the configuration (SIGHUP): do_reconfig.
    void reconfig();
    void do_reconfig();
    // Carries the previous run policy's counters, draining marks and step
    // lists into the current one (its previous link) and drops the
    // previous one; classes gone from the configuration stay while they
    // have steps. Run with the machine lock held for write.
    void merge_runpolicy();
    static void mergeRunpolicy(KwRunpolicy* current);

    // -------- the environment handed to starters --------
    // The environment with ":/etc:/usr/etc" after every entry that begins
    // "PATH", and DefaultPath at the end when no entry does.
    static std::vector<std::string> environWithPath(const std::vector<std::string>& env);
    // Makes environWithPath of the process environment the process
    // environment (the old one is left in place) and logs it.
    void init_environ();

    // -------- questions of other parts of the daemon --------
    // Always 1: every process id is taken as active.
    int IsAnActiveProcess(int pid);
    // Always 0: no second execution daemon is looked for.
    int check_for_multiple_startd();
    // Always null: no step is looked up by its process id.
    StartdStep* getStepFromPID(int pid);
    // The machine's speed: the "speed" of its machine stanza (default 1.0).
    double getMachineSpeed();
    // Whether the machine may be reserved: the "reservation_permitted" of
    // its machine stanza, 1 or 0 (default 0). The machine report carries it
    // to the negotiator.
    int getReservationPermitted();
    // The machine's hardware architecture and operating system: the "arch"
    // and "opsys" of its machine stanza, else the kernel's own names (uname:
    // the machine and the system name). The machine report carries them
    // to the negotiator, whose listings show them.
    std::string getMachineArch();
    std::string getMachineOpsys();
    // The factor CPU times and limits are scaled by: MACHINE_SPEED (1.0
    // when unset or not above 0).
    float getMachineFactor();

    // -------- scaling by the machine speed factor --------
    int limitsUnFactor(int v) const;
    void cpuscaleTimeval(struct timeval* t) const;
    void cpuscaleRusage(Rusage* r) const;

    // -------- step-end counters --------
    void incrJobCount(int state);
    // The answer to 82 with QUERY_PERF: the current job counts, the six
    // step-end counters and the transaction counts of every machine known.
    void fillPerformanceData(StartdPerfData& r);
    void performanceDataRequest(KwStream& s);
    int jobCount(int state);

    // -------- the running thread's error number --------
    // Read and written per thread; a failed tracking command leaves its
    // errno here for the messages that follow.
    int cfgErrno();
    void cfgErrno(int e);

    // -------- process tracking --------
    // Starts the tracking back end of the configuration; a failure with
    // tracking on ends the daemon with status 1. Answers 0. With the
    // module's command file (FILE) it runs the module's own sequence:
    // process_tracking_query_load, process_tracking_load when the module
    // is not loaded, process_tracking_version_check (a refusal mails the
    // administrators, KE_ErrorMail) and process_tracking_register_startd.
    int process_tracking_start();
    int process_tracking_query_load();
    int process_tracking_load();
    int process_tracking_version_check();
    int process_tracking_register_startd();
    // One command on the module's command file (FILE): the result of the
    // last write, above 0 when it was taken, -1 when the file cannot be
    // opened.
    int send_process_tracking_cmd(const char* cmd, int retries);
    // process_tracking_path: the configured extension directory followed by
    // "/proctrk.ko".
    void set_process_tracking_path();
    // The commands on one starter through the tracker in force: 0 done (and
    // always 0 without a tracker), else the tracker's failure. A starter is
    // registered with the token of the group prepared for it before its
    // fork (empty: none).
    int process_tracking_register_job(int pid, const std::string& token = std::string());
    int process_tracking_suspend_job(int pid, int ignore_state);
    int process_tracking_resume_job(int pid, int ignore_state);
    int process_tracking_set_state(int pid, int state);
    // The starters the tracking still follows after a restart, each looked
    // up among the steps rebuilt from the execute directory (run after
    // that rebuild). Always 0.
    int process_tracking_get_starter_list();
    ProcessTracker* tracker() { return processTracker.load(); }
    void KE_ErrorMail();

    // -------- the execute directory --------
    // At start-up: keeps the status files (handed to the rebuild) and what
    // belongs to them, removes the rest as its owners, makes "terminated".
    void cleanup_execute_dir();
    // A top-level entry of the execute directory: a file is unlinked where
    // it is (no link followed), a directory emptied as uid and removed.
    // An owner that is not a known user leaves the entry in place; uid -1
    // stands for the entry's owner (an entry without one stays too).
    void cleanup_file(const char* name, uid_t uid);
    void cleanup_dir(const char* name, uid_t uid);

    // -------- the status road to the job queue daemon --------
    // Queues the step's status (63) for the job's job queue daemon; a final
    // status is preceded by the step's accounting record (60). Takes the
    // step's statusLock.
    void sendStatus(StartdStep* s);
    // The same with the step's statusLock held; withAccounting 0 leaves
    // out the accounting record.
    void queueStatus(StartdStep* s, int withAccounting);
    // 60 for the step's job queue daemon, with the step's statusLock held.
    void queueAccounting(StartdStep* s);
    // The last word of an ended step: its best usage, then its final
    // status (StartdStep::step_dies).
    void finalStatus(StartdStep* s);
    // Removes a step's two files from "terminated".
    void delete_status_files(const string& stepId);
    // A step's error mail to the administrators: the text (also logged,
    // then logLine), the detail line when given, and the tail of the log.
    void stepErrorMail(const string& text, const char* logLine, const char* detail);
    MachineQueue* scheddQueue(const std::string& host);
    // The queue to the execution daemon of host (the node above in a
    // step's tree), at the daemons' stream port; made at first use.
    MachineQueue* startdQueue(const std::string& host);

    // -------- ended steps in "terminated" --------
    // Sends again the final status of every ended step whose status file
    // is at least minutes old; removes usage files without their status
    // file and every other entry.
    void check_terminated_dir(int minutes);
    // Rebuilds an ended step from its files in "terminated" and sends its
    // final status again (1). A file that does not rebuild, or a step that
    // had not ended, is reported as a failed recovery and its files go (0).
    // fromHierarchy is 1 when a job command came down the tree of
    // execution daemons (the step is held in the Hic table while its
    // status goes, and its children are not asked again); newHost, when
    // given, becomes the job queue daemon host of the step's job (the
    // status file keeps the host it holds).
    int reconstruct_terminated_step(const char* statusFile, int fromHierarchy = 0, const char* newHost = nullptr);

    // The central manager in force becomes host: the reports to it go
    // there from now on (KwNetProcess::cmChange turns the collector and
    // negotiator queues). The caller holds the configuration lock for
    // write.
    void centralManagerChange(const std::string& host);

    // -------- the starter log --------
    // The log file of an ended starter ("<STARTER_LOG>.<pid>", and before
    // it the ".old" one) is appended to the starter log and removed.
    void clean_starter_log(int pid);
    // Merges log into the starter log once it exists, trying tries times
    // (100 ms apart).
    void clean_starter_pid(const std::string& log, int tries);
    // The pause before each try of clean_starter_pid (0 ms before the
    // first, 100 before each further one); a test may replace it.
    static void (*starterLogPause)(int ms);

    // -------- I/O and prolog errors --------
    // A step's status file could not be written (or its start failed): the
    // administrators are mailed once per run, the daemon is drained.
    void handleIOerror();
    void ioErrorMail();
    // A prolog or epilog program (kind "job_prolog", "job_epilog") is not
    // accessible: the administrators are mailed.
    void PrologErrorMail(const char* kind, const char* path);

    // -------- switch adapters in error --------
    // The switch-adapter code reports an adapter whose switch table cannot
    // be handled, and its recovery. The first error of a run (until a
    // resume) mails the administrators, runs ACTION_ON_SWITCH_TABLE_ERROR
    // and, with DRAIN_ON_SWITCH_TABLE_ERROR, drains the daemon; the
    // recovery of the last bad adapter resumes a daemon drained for it when
    // RESUME_ON_SWITCH_TABLE_ERROR_CLEAR is set.
    void adapterFailure(KwSwitchAdapter* a) override;
    void adapterRecovery(KwSwitchAdapter* a) override;
    // The once-only reaction; a null adapter sends no mail.
    void handleSWTBLerror(KwSwitchAdapter* a);
    void swtblErrorMail(KwSwitchAdapter* a);
    // After a rereading: adapters whose error test answers 0 leave the
    // list with their bad windows reset; the daemon resumes when none is
    // left, else the error is handled again (without mail).
    void reviewWindows();
    // Every pass: each bad adapter is asked to restore its windows.
    void restoreWindows();
    int get_bad_adapters_size();
    static void drainStartdOnSWTBLerror();
    // The dynamic adapter reconfiguration: a rereading marked as adapter
    // only, run by the periodic evaluation when both marks are set.
    void checkReconfigAdapters();
    void reconfigAdapters();
    // Before a rereading: a machine with a current run policy marks the
    // configuration's category word with this daemon's view (3).
    void markConfigCategories();
    void set_reconfig_adapters() override;
    int get_reconfig_adapters() override;
    void clear_reconfig_adapters() override;
    void set_dynamic_adapters() override;
    int get_dynamic_adapters() override;
    void clear_dynamic_adapters() override;

    // The central manager's answer to 120 names another scheduler.
    void centralManagerMismatch();

    StartdMachine* machine() { return localMachine; }
    // A test's own machine record (the daemon makes its own at its first
    // configuration).
    void setMachine(StartdMachine* m) { localMachine = m; }

    // -------- adapters and their events --------
    // Starts the subscription thread to the adapter events when the
    // dynamic adapter data are ready and no subscription runs; a thread
    // that cannot be started is logged and tried again on the next pass,
    // and so is a processing thread that could not be started.
    void setup_zentik_subscription();
    static void zentik_subscription(void* self);
    // The whole life of one subscription (on its own thread).
    void do_zentik_subscription();
    // The callbacks, on the subscription thread.
    static void zentik_callback_adapter_changed(void* self, MavridEvent* event, void* self2);
    static void zentik_callback_opstate_changed(void* self, MavridEvent* event, void* self2);
    // A burst of adapter changes: the dynamic data are reread, the adapters
    // reconfigured and an update sent early (its own thread).
    static void process_adapter_events(void* self);
    // Marks the changes pending and starts the processing thread; one
    // that cannot be started is logged and left to the next pass. Called
    // with the adapter event lock held.
    void start_adapter_events();
    // The machine's adapter list from the adapter stanzas its machine
    // stanza names, completed by the dynamic adapter data.
    void buildAdapterList();
    // How the adapter threads are started (Thread::start with the default
    // attributes); a test may replace it.
    static int (*adapterThreadStart)(void (*entry)(void*), void* arg, const char* name);

    std::atomic<int> subscription_active{0};
    std::atomic<int> adapter_events_pending{0};
    // A processing thread that could not be started: the next pass starts
    // it, so that the change it was to handle is not lost.
    std::atomic<int> adapter_events_retry{0};
    Semaphore adapter_event_lock{1, 0};     // "adapter_event_lock"
    // The CPU affinity table while the machine's CPU_AFFINITY mode is
    // PHYSICAL or LOGICAL, else null.
    StartdLinuxCpuAffinity* affinityTable();
    // The machine's affinity mode, from cpu_affinity_word.
    std::string cpuAffinityMode();
    // The mode as the configuration set it (0 none, 1 PHYSICAL, 2 LOGICAL):
    // read without the machine's lock, so a thread that holds a step's lock
    // may ask for the table (the machine's lock comes before a step's).
    std::atomic<int> cpu_affinity_word{0};

    // -------- members --------
    string process_tracking_path;
    Semaphore count_lock;       // "count_lock"
    StarterTable starter_table;
    string starter_path;
    string unix_dgram_path;
    string unix_stream_path;
    std::atomic<int> polls_per_update;
    std::atomic<int> poll_count;
    ContextTimer context_timer;
    AcctTimer acct_timer;
    StatusTimer status_timer;
    LimitTimer limit_timer;
    JobAcctLimitTimer job_acct_limit_timer;
    TerminatedJobTimer terminated_job_timer;
    float machine_speed_factor;
    Semaphore shutdown_lock;    // "shutdown_lock"
    // Held for work by a local start from the tree and by a rebuild from
    // "terminated", for a lookup by the orders about a step: per step id.
    StepGate HIC;
    // Queues t, the local start of an order from the tree, on the start
    // queue with the fewest starts waiting or running (the queues are made
    // at first use). 1 queued, 0 dropped (the daemon is going).
    int enQueueLocalStart(OutboundTransAction* t);
    std::atomic<int> shutting_down;
    int pending_count, completed_count, removed_count, vacated_count, rejected_count, suspended_count;
    std::atomic<int> io_error_drained;
    std::atomic<int> _io_error_mailed;   // the I/O-error mail goes once per run
    std::atomic<int> switch_table_drained;   // the switch-table error is handled; cleared by a resume
    UiList<KwSwitchAdapter> bad_adapters;
    Semaphore bad_adapters_lock;   // "bad adapters lock"
    std::atomic<int> reconfig_adapters;
    std::atomic<int> dynamic_adapters;
    std::atomic<int> adapter_reconfig;   // the rereading in progress is an adapter reconfiguration
    int first_configuration;

    // Settings of the configuration.
    string releaseDir;
    // Set by every reading of the configuration, which may come while
    // steps start on other threads: the daemon reads it through
    // executeDirectory(), a copy taken under executeDirLock.
    string executeDir;
    mutable std::mutex executeDirLock;
    string executeDirectory() const
    {
        std::lock_guard<std::mutex> g(executeDirLock);
        return executeDir;
    }
    string jobProlog, jobEpilog;
    // ACTION_ON_SWITCH_TABLE_ERROR as the latest reading set it; read by the
    // switch-table error handling through switchTableErrorAction().
    string switch_table_error_action;
    mutable std::mutex switchTableErrorActionLock;
    // Takes (and logs) the keyword's value; each reading of the
    // configuration calls it.
    void readSwitchTableErrorAction();
    std::string switchTableErrorAction() const
    {
        std::lock_guard<std::mutex> g(switchTableErrorActionLock);
        return switch_table_error_action.chars();
    }
    int accountingFlags;
    int configReadings;       // 1 after the first reading
    std::string cmHost;
    int cmPort;
    int collectorPort;

private:
    int readConfiguration(int atStart);
    void openLog();
    // aborting and draining: the texts of the two outcomes (path, errno and
    // its text); label names the program in the administrators' mail.
    void checkProgram(const string& path, const char* aborting, const char* draining, const char* label);
    // Drains the daemon on a thread of its own; ends the daemon when none
    // can be started.
    void startDrainThread();
    // Under the bad adapters lock: working 0 copies every bad adapter into
    // out with a reference of its own; 1 moves those whose error test
    // answers 0 (with the list's reference). How many stay in the list.
    // The lock trace names the caller.
    int takeBadAdapters(UiList<KwSwitchAdapter>& out, int working, const char* caller);
    // The administrators, each followed by one blank.
    string adminRecipients();
    void makeQueues();

    StartdMachine* localMachine;
    StartdLinuxCpuAffinity* cpu_affinity;   // made with the first configuration
    KwConfigStartd* startdConfig;
    EXPR* startExpr;
    EXPR* policyExprs[StartdMachine::POLICY_COUNT];   // SUSPEND, CONTINUE, VACATE, KILL
    std::atomic<int> msPerSec;   // set by a reread, read by the timers and the shutdown
    int logOpened;
    int startParentPid;
    string logFileName;
    string debugFlagsText;
    MachineQueue* cmCollectorQueue;
    MachineQueue* cmNegotiatorQueue;   // the negotiator's stream port (step limits)
    ShutdownSync shutdownSync;
    // Replaced by a reread while other threads use it: the trackers it
    // replaces are kept until the daemon object goes.
    std::atomic<ProcessTracker*> processTracker;
    // The tracker process_tracking_start is making ready (its steps work
    // on it); null once it is in force.
    ProcessTracker* pendingTracker = nullptr;
    // The tracking module is listed in /proc/modules (FILE).
    bool module_loaded = false;
    StartdSpecific* threadSpecific(const char* fn);
    int process_tracking_order(int (ProcessTracker::*order)(pid_t, int), const char* fn, int pid, int ignore_state,
                               const char* failed, const char* done);
    std::vector<ProcessTracker*> retiredTrackers;
    std::mutex starterLogMutex;   // one merge into the starter log at a time
    std::mutex localQueueMutex;
    // The local starts run side by side, each on one of these queues (one
    // sender thread each); a start's own steps stay in their order.
    enum { START_THREADS = 4 };
    MachineQueue* localStartQueues[START_THREADS];
    std::mutex scheddQueuesMutex;
    std::map<std::string, MachineQueue*> scheddQueues;
    std::atomic<int> scheddPort;   // set by a reread, read by the status road
    std::map<std::string, MachineQueue*> startdQueues;   // under scheddQueuesMutex
    std::atomic<int> startdPort{0};   // set by a reread, read by the reports up a tree
};

#endif
