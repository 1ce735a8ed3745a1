// The step starter process: started by the execution daemon for one step
// (or prestarted and handed one later), it checks its options, protocol
// and directory, gets its job, makes the job manager for it and serves,
// in its one event loop, its Unix-domain listeners, its timers, its
// children and the order signals of the daemon.
#ifndef VORAX_DAEMONS_STARTER_STARTER_STARTER_H
#define VORAX_DAEMONS_STARTER_STARTER_STARTER_H

#include <unistd.h>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/config/daemon_names.h"
#include "kwapi/net/kw_single_net_process.h"
#include "records/job/step.h"

class Identity;
class Job;
class JobMgr;
class MachineQueue;
class OutboundTransAction;
class Starter;

// The orphan timer's event: holds the starter (without owning it); when
// the timer runs out it runs the orphan check.
class OrphanTimerEvent : public SynchronizationEvent {
public:
    explicit OrphanTimerEvent(Starter* s) : starter(s) {}
    void post_ready() override;

private:
    Starter* starter;
};

// Every step the starter decodes.
class StarterStep : public Step {
public:
    static Step* createStarterStep();
    int verify_content() override;
};

class Starter : public KwSingleNetProcess {
public:
    explicit Starter(int kind);
    ~Starter() override;

    static Starter* theStarter;
    static string step_id;
    // The program's base name (the first argument of its messages).
    static const char* programName();

    // ---- hooks ----
    int initialize(int argc, char** argv) override;
    int config() override;
    int init_userid() override;
    void set_sigs() override;
    void startThreads() override;
    int init_printer() override;
    void form_logfilename(string& name) override;
    int allocateConfig() override { return 0; }
    // Reads the starter's settings (the communication directory, the debug
    // flags, the host name, the execute directory).
    int init_params() override;
    void usage() override;
    void exit(int code) override;
    const char* myName() override { return starterName; }
    const char* myDebugName() override { return "kwnetprocess_debug"; }
    const char* netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return 0; }
    const char* netprocessUnixPath() override { return unixListenPath.chars(); }
    const char* get_debugflags() override;
    void check_orphan() override;

    // ---- the job ----
    // A prestarted starter's job (128): it names the step to run by
    // carrying that step alone; a job of no step or of several is refused.
    void assignJob(Job* job);
    // Runs the step given by id (-s, or the one step of a job given with
    // 128), never merely the job's first.
    void processJob();
    // The step of the job whose id is id, made the job's only step (any
    // other the job carries is let go, so that whatever reads the job's
    // steps sees the step to run); null, the job unchanged, when the job
    // does not hold it.
    static Step* keepOnlyStep(Job& job, const string& id);
    int setVoraxlUid();
    void jobLimitExceeded(int type);
    JobMgr* jobManager() const { return jobMgr; }
    Job* assignedJob() const { return job; }

    // ---- channels ----
    // Carries the transaction to the execution daemon: true when it failed.
    bool enqueueToStartd(OutboundTransAction* t);
    // The pause before the second attempt to the execution daemon, doubled
    // for each further one up to the maximum.
    static const int STARTD_BACKOFF_INITIAL_MS = 1000;
    static const int STARTD_BACKOFF_MAX_MS = 4000;
    // How long the connection to the execution daemon stays open after a
    // report for the next one (the step's reports follow one another
    // closely at its start and at its end).
    static const int STARTD_HOLD_MS = 1000;
    // Carries the transaction to the machine's job queue daemon (81, 59):
    // it has been carried out or given up when the call returns.
    void enqueueToSchedd(OutboundTransAction* t, const char* host);
    int childListenSocket(Step* step, string& msg);
    // The starter's own socket "<COMM>/.<pid>_startd_sun" (root's, 0600),
    // on which the execution daemon sends its orders; startThreads opens
    // it. 0, or 1 with msg.
    int enableCommandSocket(string& msg);
    // The descriptor-passing socket "<COMM>/.<pid>_pos_sun" (the
    // administrative user's, 0600): the execution daemon passes the
    // connections of a parallel step's clients there. 0, or 1 with msg.
    int enableBaseUnixSocket(string& msg);
    // One connection of that socket: the command code, then the passed
    // descriptor, which goes to the job manager.
    void startBaseUnixConnection();
    void receiveOpenSocket(int connFd, int code);
    const string& baseSocketPath() const { return baseListenPath; }
    // The master starter's TCP listener of an MPICH step, on the record's
    // port (0: any): the other machines' starters send their tasks' ends
    // there. The bound port, or -1.
    int enableMasterListenSocket(InetListenInfo* li);
    void setOutboundResult(int r) { outboundResult = r; }
    int getOutboundResult() const { return outboundResult; }
    const string& childSocketPath() const { return childListenPath; }
    const string& unixPath() const { return unixListenPath; }
    const string& commDirectory() const { return commDir; }
    const string& coreDirectory() const { return coreDir; }
    const string& programPath() const { return argv0; }
    // The administrative identity.
    uid_t adminUid() const { return adminUidValue; }
    gid_t adminGid() const { return adminGidValue; }
    const string& adminHome() const { return adminHomeDir; }
    const string& hostName() const { return localHost; }

    // ---- signal hooks ----
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigtstp() override;
    void handleSigusr1() override;
    void handleSigusr2() override;
    void handleSigcont() override;

    // ---- who may send what ----
    // Every inbound command has a class on the command table, which the
    // library checks before the transaction is built: the execution
    // daemon's orders are daemon-only from this machine, the step's own
    // reports and the job query are served to an authenticated user and
    // checked by their handlers with mayActOnStep. Each socket also admits
    // only its own peers when it accepts a connection: the starter's
    // socket root and the administrative account, the child socket root
    // and the job's user, the descriptor-passing socket root and the
    // administrative account.
    //
    // Privileged: root, the administrative account and the starter's own
    // (real) user; never a job's user the starter works as for a moment.
    int privilegedUid(unsigned int uid) override;
    // A daemon's order comes on the starter's own socket: on the child
    // socket only root's fits; elsewhere the library's rule.
    int commandPeerFits(CommandPrivilege::Peer rule, KwStream& s, Machine* m) override;
    // Whether the authenticated sender may act on the step this starter
    // runs: a privileged user, the job's owner, or an administrator of
    // VORAX_ADMIN. A sender with no identity never may.
    int mayActOnStep(const Identity& who) const;
    // Whether the connection being served came on the child socket.
    int peerOnChild;

    void enableOrphanTimer();
    void reportCommDirError();

    // ---- fields, in declared order ----
    int orphanTimer;          // the orphan timer's id in the event loop (0: none)
    OrphanTimerEvent orphanTimerEvent;
    JobMgr* jobMgr;
    Job* job;
    string protocolVersion;
    string stepIdOption;
    string logFileName;
    int recovery;
    UnixListenInfo childListen;
    UnixListenInfo baseListen;
    string childListenPath;
    string unixListenPath;
    int outboundResult;
    int reconfigAdapters;
    int dynamicAdapters;

private:
    // privilegedUid's answer, which mayActOnStep shares.
    int isPrivileged(unsigned int uid) const;
    // The event loop's callback of the orphan timer: posts its event.
    static void orphanTimerFired(void* event);
    static void unixListenReady(void* self);
    static void childListenReady(void* self);
    static void baseUnixSocketReady(void* self);
    static void masterListenReady(void* self);
    void closeListener(int& fd, const string& path);
    void acceptOn(int listenFd, int childSocket);

    string argv0;
    string baseName;
    string coreDir;
    string commDir;
    string commOption;
    int haveProtocol;
    int haveComm;
    uid_t adminUidValue;
    gid_t adminGidValue;
    string adminName;
    string adminGroup;
    string adminHomeDir;
    string localHost;
    string debugFlags;
    int unixListenFd;
    int childListenFd;
    int baseListenFd;
    string baseListenPath;
    int masterListenFd = -1;
    // The process that started this one (the execution daemon); an idle
    // starter whose parent is no longer it is orphaned.
    pid_t startParentPid = getppid();
};

#endif
