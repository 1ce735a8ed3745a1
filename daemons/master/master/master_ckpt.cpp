/*
 * Carries out checkpoint orders for job steps by running a helper program as the step's user and
 * queueing reports to the execution daemon. do_command validates an order, queues the start report
 * and hands the work to a detached thread, which starts the helper, collects its standard error
 * and exit status, and queues the end report. An abort order takes a shorter path: it interrupts a
 * running helper or marks an order whose helper is not listed yet. Both paths meet in the master's
 * lists of user processes and of orders in flight, which userProcessListLock guards. Reference
 * counts keep the transaction, the process object and the reports alive across threads.
 */
#include "master/master_ckpt.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/ckpt/ckpt_files.h"
#include "kwapi/ckpt/ckpt_task.h"
#include "kwapi/config/config_store.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/status.h"
#include "records/machine/machine.h"
#include "master/master.h"

namespace {

const char* const kHelper = "kw_tavr-checkpoint";

const char* program() { return dprintf_command(); }

// The start and start-failure reports give up after their first attempt
// fails; the end report is tried three times.
const CkptTransValues kStartReport = {0, -1, 0};
const CkptTransValues kEndReport = {0, 3, 0};

// The entry of order in the list of orders in flight, or null; the caller
// holds userProcessListLock exclusively.
Master::CkptOrderInFlight* inFlight(Master* m, const void* order)
{
    // Entries are matched by the transaction's address, not by step id, so two orders for the same
    // step keep separate entries and separate abort marks.
    for (Master::CkptOrderInFlight& f : m->ckptOrdersInFlight)
        if (f.order == order) return &f;
    return nullptr;
}

// Takes order off the list of orders in flight (the lock as above).
void leaveInFlight(Master* m, const void* order)
{
    // Erasing invalidates the iterator, hence the immediate return. An order that is not listed
    // leaves the list as it was.
    for (auto it = m->ckptOrdersInFlight.begin(); it != m->ckptOrdersInFlight.end(); ++it)
        if (it->order == order) {
            m->ckptOrdersInFlight.erase(it);
            return;
        }
}

void logAbort(const string& step, pid_t pid)
{
    dprintfx(D_CKPT, 0, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n", step.chars(),
             static_cast<int>(pid));
}

// Joins the arguments with single spaces for the log line, without quoting. The helper itself is
// started from the separate strings, so a blank inside an argument matters here to the reader
// alone.
std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------- user processes

MasterUserProcess::MasterUserProcess(Credential* cred, const char* program, const string& step)
    : credential(cred), programName(program), stepId(step), refCount(0)
{
    // The credential may be null. When there is one, this reference lasts as long as the process
    // object and is paired with the release in the destructor.
    if (credential) credential->get_ref("MasterUserProcess");
}

MasterUserProcess::~MasterUserProcess()
{
    if (credential) credential->rel_ref("MasterUserProcess");
}

int MasterUserProcess::get_ref()
{
    std::lock_guard<std::mutex> g(refLock);
    return ++refCount;
}

// The count starts at 0, not 1, so whoever creates the object must call get_ref before anything
// can release it. The release that brings the count to 0 destroys the object, and the caller must
// not touch it afterwards.
int MasterUserProcess::rel_ref()
{
    int left;
    {
        std::lock_guard<std::mutex> g(refLock);
        // A release without a matching get_ref is logged and changes nothing: the count does not
        // go negative and the object is not deleted by it.
        if (refCount <= 0) {
            dprintfx(D_ALWAYS, 0, "%s: reference released without one held (step %s)\n", programName.chars(),
                     stepId.chars());
            return 0;
        }
        left = --refCount;
    }
    // The deletion waits until the inner block has unlocked refLock. The mutex is a member, so
    // deleting inside the block would have the guard unlock a destroyed mutex.
    if (left == 0) delete this;
    return left;
}

int MasterUserProcess::display_ref()
{
    std::lock_guard<std::mutex> g(refLock);
    return refCount;
}

// Puts the process in a process group of its own and, for a checkpoint helper, writes its pid into
// the environment room reserved by runCkptProcess. Returns 0, or the errno of setpgid.
int MasterUserProcess::initialize()
{
    // Async-signal-safe only: the master has threads.
    if (setpgid(0, ::getpid()) != 0) return errno;
    if (type() == 1 && pidInEnvironment != nullptr) {
        char digits[20];
        int n = 0;
        // The digits come out lowest first, and the n == 0 test gives even a zero one digit. Pid
        // 4711 fills digits with 1, 1, 7, 4, and the next loop copies them backwards as 4711.
        for (unsigned long v = static_cast<unsigned long>(::getpid()); n == 0 || v != 0; v /= 10)
            digits[n++] = static_cast<char>('0' + v % 10);
        for (int i = 0; i < n; ++i)
            pidInEnvironment[i] = digits[n - 1 - i];
        // Ends the environment string right after the pid, so the unused rest of the 20 bytes is
        // not part of the value.
        pidInEnvironment[n] = '\0';
    }
    return 0;
}

void MasterUserProcess::exec_failure(int err, const char* step)
{
    dprintfx(D_ALWAYS, 0, "%s: Unable to exec. errno=%d [%s].\n", programName.chars(), err, strerror(err));
}

// ---------------------------------------------------------------- the order

MasterCkptOrderInboundTransaction::MasterCkptOrderInboundTransaction(KwStream& s, Machine* m)
    : CkptOrderInboundTransaction(s, m), ckptStartTime(0), parms(new ReplikonCkptParms())
{
    parms->get_ref("MasterCkptOrderInboundTransaction");
}

MasterCkptOrderInboundTransaction::~MasterCkptOrderInboundTransaction()
{
    parms->rel_ref("MasterCkptOrderInboundTransaction");
}

// Builds the helper's argument list, with the program itself as argument zero. CKPT_NONE and
// CKPT_DEFAULT give three arguments; another order type adds -k as the fourth.
std::vector<std::string> MasterCkptOrderInboundTransaction::helperArguments(const std::string& program,
                                                                            const std::string& jobId,
                                                                            const std::string& generationDir,
                                                                            int orderType)
{
    std::vector<std::string> args = {program, jobId, generationDir};
    if (orderType != CkptParms::CKPT_NONE && orderType != CkptParms::CKPT_DEFAULT) args.push_back("-k");
    return args;
}

// Alternates between two directories below base, chosen by the tag read from it. With base
// /data/c, tag 0 gives /data/c/ckpt_1, and any other tag value gives /data/c/ckpt_0.
std::string MasterCkptOrderInboundTransaction::nextGeneration(const char* base)
{
    return std::string(base) + (getReplikonCkptTag(base) == 0 ? "/ckpt_1" : "/ckpt_0");
}

// Looks for the helper beside the configured STARTER program, and in BIN when STARTER is not an
// absolute path. If the directory comes out empty, the bare helper name is returned.
std::string MasterCkptOrderInboundTransaction::helperPath()
{
    const ConfigStore& c = ConfigStore::instance();
    std::string dir = c.get_string("STARTER");
    std::string::size_type slash = dir.rfind('/');
    // For /opt/x/starter the cut at the last slash leaves /opt/x. For /starter the slash is at
    // position 0 and one character is kept, so the root directory does not become an empty string.
    if (slash != std::string::npos && dir[0] == '/') dir.erase(slash == 0 ? 1 : slash);
    else dir = c.get_string("BIN");
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + kHelper;
}

// The error text affects the log line and its level, not the report: what the daemon is to read
// must already be in d->messages. Without a master the call logs and queues nothing.
void MasterCkptOrderInboundTransaction::queueUpdate(CkptUpdateData* d, CkptTransValues v, const char* error)
{
    Master* m = Master::theMaster;
    const char* host = parms->requesterHost.chars();
    if (error != nullptr)
        dprintfx(D_ALWAYS, 0, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s\n",
                 CkptUpdateData::eventName(d->event), host, error);
    else
        dprintfx(D_CKPT, 0, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
                 CkptUpdateData::eventName(d->event), host);
    if (m == nullptr) return;
    m->queueToDaemon(Master::STARTD, new CkptUpdateOutboundTransaction(d, v, KW_ROUTE_MASTER, KW_ROUTE_STARTD));
}

void MasterCkptOrderInboundTransaction::do_command()
{
    static const char* const fn = "virtual void MasterCkptOrderInboundTransaction::do_command()";
    // Created before the order is read because both outcomes use it, as the start report or as the
    // start-failure report. The reference taken here is dropped at the end of the method.
    CkptUpdateData* update = new CkptUpdateData();
    update->event = CkptUpdateData::STARTED;
    update->get_ref(fn);
    dprintfx(D_CKPT, 0, "CKPT: Received CkptOrder.\n");
    dprintfx(0, D_PERF_HI, "@@@ CkptOrder\n");
    Master* m = Master::theMaster;

    // A null reason means the order is accepted. Each refusal sets reason together with line, and
    // both go into the error message below.
    const char* reason = nullptr;
    int line = 0;
    // A report can go back only once the step and its machine are known.
    int reportable = 0;
    // Whether this order is in the list of orders in flight.
    int listed = 0;
    // The checks run from the most basic to the most specific, and the first that fails decides
    // the reason. Those that fail before reportable is set lead to a log entry without a report.
    if (receiveData(parms) != 0) {
        reason = "Unable to receive CkptParms object.";
        line = __LINE__;
    } else if (parms->stepId.empty()) {
        reason = "Unable to receive job step id.";
        line = __LINE__;
    } else {
        // The look-up hands over a reference. Only whether a machine was found matters here, so
        // the reference is released as soon as that is known.
        Machine* requester = Machine::find_machine(parms->requesterHost.chars());
        // Only this machine's execution daemon orders checkpoints here: the
        // command's class holds the connection to this machine, and the
        // machine the order names must be this one, where the report goes.
        int local = requester != nullptr && m != nullptr && m->isLocalMachine(parms->requesterHost.chars());
        if (requester != nullptr) requester->rel_ref(fn);
        // The execution daemon runs as root: another privileged account of
        // this machine (the administrative one) does not order helpers to
        // run as users.
        if (local && stream->identity().uid() != 0) {
            dprintfx(D_ALWAYS, 0, "CKPT: CkptOrder from %s refused: only root's execution daemon orders checkpoints here.\n",
                     stream->identity().getIdentity());
            local = 0;
        }
        if (local && parms->orderType != CkptParms::CKPT_ABORT) {
            // Listed before the checks below (the user's look-up can take
            // a while): an abort that comes after this order finds it,
            // listed helper or not.
            TracedHold g(m->userProcessListLock, 1, __PRETTY_FUNCTION__, "user_process_list_lock");
            // The transaction's address is the key under which the helper thread later finds and
            // removes this entry. Both abort marks start at 0.
            m->ckptOrdersInFlight.push_back({this, parms->stepId, 0, 0});
            listed = 1;
        }
        if (!local) {
            reason = "Unable to receive requesting machine.";
            line = __LINE__;
        } else if (parms->replikonJobId.empty()) {
            reportable = 1;
            reason = "Unable to receive Replikon jobid.";
            line = __LINE__;
        } else if (parms->orderType != CkptParms::CKPT_ABORT && !CkptTask::plainAbsolute(parms->ckptDir.chars())) {
            // The helper writes the generation below this directory: a
            // relative one would be the master's working directory's.
            reportable = 1;
            reason = "Unable to receive checkpoint directory.";
            line = __LINE__;
        } else if (parms->orderType != CkptParms::CKPT_ABORT) {
            // The helper runs as the step's user, as this machine's user
            // database knows them, and never as root.
            reportable = 1;
            Credential* c = new Credential();
            c->get_ref(fn);
            // The look-up runs only for a non-empty name, and the uid is tested only after it
            // succeeds. A name that maps to uid 0 is refused just like an unknown one.
            if (parms->userName.empty() || !c->getCredentials(parms->userName.chars()) || c->uid == 0) {
                reason = "Unable to receive user credential.";
                line = __LINE__;
            } else {
                parms->setCredential(c);
            }
            c->rel_ref(fn);
        }
    }

    // Reaching this branch implies that local was true, which required a master, so m is used
    // below without another null test.
    if (reason == nullptr) {
        dprintfx(D_CKPT, 0, "CKPT: CkptOrder: step=%s, startd=%s.\n", parms->stepId.chars(),
                 parms->requesterHost.chars());
        if (parms->orderType == CkptParms::CKPT_ABORT) {
            // The step's running helper is interrupted; an order of the step
            // whose helper is not listed yet is marked, and its thread
            // interrupts the helper once it lists it.
            TracedHold g(m->userProcessListLock, 1, __PRETTY_FUNCTION__, "user_process_list_lock");
            MasterUserProcess* helper = nullptr;
            // Type 1 marks the checkpoint helpers among the user processes, which is what makes
            // the cast below valid. The list's own reference keeps the helper alive while the lock
            // is held.
            for (MasterUserProcess* p : m->userProcesses)
                if (p->type() == 1 && strcmp(p->stepId.chars(), parms->stepId.chars()) == 0) {
                    helper = p;
                    break;
                }
            if (helper != nullptr) {
                logAbort(parms->stepId, helper->getpid());
                // Set before the signal goes out, so that the thread waiting for the helper finds
                // the mark when it turns the exit status into a message.
                if (parms->softLimitAbort) static_cast<MasterUserTavrCheckpointProcess*>(helper)->softLimitAbort = 1;
                helper->kill(SIGINT);
            } else {
                // Reached when no helper of the step is listed. Only the first matching order is
                // marked; without a match the abort has no effect.
                for (Master::CkptOrderInFlight& f : m->ckptOrdersInFlight) {
                    if (strcmp(f.stepId.chars(), parms->stepId.chars()) != 0) continue;
                    dprintfx(D_CKPT, 0, "CKPT: ABORT checkpoint for step %s. Its helper is not running yet: it is "
                             "interrupted when it starts.\n", parms->stepId.chars());
                    f.abortPending = 1;
                    if (parms->softLimitAbort) f.softLimitAbort = 1;
                    break;
                }
            }
        } else {
            // Kept in the transaction so that the start report and the end report carry the same
            // start time.
            ckptStartTime = static_cast<int>(::time(nullptr));
            update->event = CkptUpdateData::STARTED;
            update->stepId = parms->stepId;
            update->startTime = ckptStartTime;
            // Queued before the thread exists, so the end report cannot get into the queue ahead
            // of the start report.
            queueUpdate(update, kStartReport, nullptr);
            // This reference belongs to the new thread and must be taken before it starts: the
            // thread is detached, and the transaction could otherwise be gone while it still runs.
            // ckptProcessThread releases it, or the handler below if no thread could be created.
            int refs = get_ref(fn);
            dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n", fn, refs);
            try {
                std::thread(&MasterCkptOrderInboundTransaction::ckptProcessThread, this).detach();
                dprintfx(D_THREAD, 0, "%s: Allocated new thread for step %s\n", fn, parms->stepId.chars());
            } catch (const std::system_error& e) {
                dprintfx(D_ALWAYS, 0, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                         0, e.what());
                {
                    TracedHold g(m->userProcessListLock, 1, __PRETTY_FUNCTION__, "user_process_list_lock");
                    leaveInFlight(m, this);
                }
                rel_ref(fn);
                // The execution daemon holds the step as checkpointing until
                // an end comes: report one, failed.
                CkptUpdateData* end = new CkptUpdateData();
                end->get_ref(fn);
                end->event = CkptUpdateData::ENDED;
                end->stepId = parms->stepId;
                end->startTime = ckptStartTime;
                end->endTime = static_cast<int>(::time(nullptr));
                end->returnCode = -1;
                end->messages.sprintf("%s: Unable to allocate thread for the checkpoint of job step %s.", program(),
                                      parms->stepId.chars());
                queueUpdate(end, kEndReport, end->messages.chars());
                end->rel_ref(fn);
            }
        }
    } else {
        // A refused order may already be in the list, for example when the user look-up failed.
        // Its entry holds the address of this transaction and must not outlive it.
        if (listed) {
            TracedHold g(m->userProcessListLock, 1, __PRETTY_FUNCTION__, "user_process_list_lock");
            leaveInFlight(m, this);
        }
        string msg;
        dprintfToBuf(msg, 0x82, 6, 30,
                     "%1$s: 2512-753 Checkpoint of job step %2$s failed due to an internal error (\"%3$s\", File: "
                     "%4$s, Line: %5$d).",
                     program(), parms->stepId.empty() ? "<unknown>" : parms->stepId.chars(), reason, __FILE__, line);
        if (parms->orderType != CkptParms::CKPT_ABORT) {
            if (reportable) {
                // The object prepared as a start report is reused, with its event changed. No
                // start report was queued on this path, so the daemon gets the failure alone.
                update->event = CkptUpdateData::START_FAILED;
                update->stepId = parms->stepId;
                update->messages += msg;
                queueUpdate(update, kStartReport, msg.chars());
            } else {
                dprintfx(D_ALWAYS, 0, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s\n",
                         msg.chars());
            }
        }
    }
    update->rel_ref(fn);
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(MasterCkptOrderInboundTransaction* t)
{
    static const char* const fn = "static void MasterCkptOrderInboundTransaction::ckptProcessThread()";
    t->runCkptProcess();
    // The count to log is worked out before the release, because the transaction may be deleted by
    // rel_ref and cannot be asked afterwards.
    int left = t->display_ref() - 1;
    dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", fn, left);
    t->rel_ref(fn);
}

// Runs in the detached thread from start to end of one checkpoint. Whether or not the helper could
// be started, the order leaves the in-flight list and exactly one end report is queued.
void MasterCkptOrderInboundTransaction::runCkptProcess()
{
    static const char* const fn = "void MasterCkptOrderInboundTransaction::runCkptProcess()";
    Master* m = Master::theMaster;
    const std::string generation = nextGeneration(parms->ckptDir.chars());
    const std::string path = helperPath();
    const std::vector<std::string> args = helperArguments(path, parms->replikonJobId.chars(), generation,
                                                          parms->orderType);
    dprintfx(D_CKPT, 0, "CKPT: Invoking \"%s\".\n", joined(args).c_str());
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which therefore has to stay unchanged until the
    // helper has been spawned.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    CkptUpdateData* end = new CkptUpdateData();
    end->get_ref(fn);
    end->event = CkptUpdateData::ENDED;
    end->stepId = parms->stepId;
    end->startTime = ckptStartTime;

    MasterUserTavrCheckpointProcess* p = new MasterUserTavrCheckpointProcess(parms->credential, parms->stepId);
    // This thread's own reference, held to the end of the method. It lets the wait status and
    // softLimitAbort be read after the process has left the list.
    p->get_ref();
    Credential* c = parms->credential;
    // The helper gets an environment of its own user, not the master's
    // (which may hold what a non-root invoker set), nothing on its
    // standard input and output, and a pipe for its standard error, which
    // is read to its end.
    std::vector<std::string> env;
    std::vector<char*> envp;
    if (c != nullptr) {
        env = {"HOME=" + std::string(c->homeDir.chars()), "USER=" + std::string(c->uname.chars()),
               "LOGNAME=" + std::string(c->uname.chars()), "PATH=/usr/local/bin:/usr/bin:/bin"};
        // While checkpoints are traced the helper traces into the log
        // directory, in a file named after its own pid, which the child
        // writes into the room kept for it.
        const std::string logDir = ConfigStore::instance().get_string("LOG");
        // The explicit length makes the 20 null characters part of the string, so the room lies
        // within its buffer. With LOG set to /var/log, pid 4711 turns the value into
        // /var/log/ckptlog.4711.
        if (dprintf_flag_is_set(D_CKPT, 0) && !logDir.empty())
            env.push_back("KW_TAVR_LOG=" + logDir + "/ckptlog." + std::string(20, '\0'));
        // Pointers are taken only after the last push_back, since a growing vector may move its
        // strings and leave earlier pointers dangling.
        for (std::string& e : env) envp.push_back(&e[0]);
        // The trace variable, if present, is the last entry, and its prefix is 12 characters long.
        // The room for the pid is the final 20 characters of that entry.
        if (env.back().compare(0, 12, "KW_TAVR_LOG=") == 0)
            p->pidInEnvironment = &env.back()[env.back().size() - 20];
    }
    envp.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int errPipe[2] = {-1, -1};
    FileDesc* errRead = nullptr;
    // Preset for the case where the conditions below stop at a missing credential or uid 0: no
    // system call has then set errno, and the failure is reported as -1 with EPERM.
    int rc = -1;
    errno = EPERM;
    // Never as root, whatever the record says.
    if (c != nullptr && c->uid != 0 && devnull >= 0 && pipe2(errPipe, O_CLOEXEC) == 0 &&
        p->setIds(c->uid, c->gid, c->uname.chars()) == 0) {
        const int fds[3] = {devnull, devnull, errPipe[1]};
        rc = p->spawnve(nullptr, fds, path.c_str(), argv.data(), envp.data());
    }
    // Saved at once, because the close calls that follow may overwrite errno before the message is
    // built.
    int err = errno;
    if (devnull >= 0) ::close(devnull);
    // The master's copy of the write end has to go before the pipe is read: while it stays open,
    // the reader would not see end of file even after the helper has exited.
    if (errPipe[1] >= 0) ::close(errPipe[1]);
    if (errPipe[0] >= 0) errRead = new FileDesc(errPipe[0]);
    string text;
    if (rc == 0) {
        if (m != nullptr) {
            TracedHold g(m->userProcessListLock, 1, __PRETTY_FUNCTION__, "user_process_list_lock");
            // A second reference, owned by the list and released when the entry is erased.
            p->get_ref();
            m->userProcesses.push_back(p);
            // An abort that came while the helper was being started.
            const Master::CkptOrderInFlight* f = inFlight(m, this);
            // Listing the helper and testing the mark happen under one hold of the lock. An abort
            // therefore either came earlier and left its mark, or comes later and finds the helper
            // in the list.
            if (f != nullptr && f->abortPending) {
                logAbort(parms->stepId, p->getpid());
                if (f->softLimitAbort) p->softLimitAbort = 1;
                p->kill(SIGINT);
            }
        }
        string errText;
        // Standard error is drained before the wait. In the other order a helper that fills the
        // pipe would block on writing while this thread waits for it to exit.
        p->reportStdErr(errRead, kHelper, 0, errText);
        p->wait_for_child(-1);
        if (m != nullptr) {
            // The helper and the order leave together: a later abort of the
            // step finds neither and does nothing.
            TracedHold g(m->userProcessListLock, 1, __PRETTY_FUNCTION__, "user_process_list_lock");
            for (auto it = m->userProcesses.begin(); it != m->userProcesses.end(); ++it)
                if (*it == p) {
                    m->userProcesses.erase(it);
                    p->rel_ref();
                    break;
                }
            leaveInFlight(m, this);
        }
        end->endTime = static_cast<int>(::time(nullptr));
        const int ws = p->waitStatus();
        dprintfx(D_CKPT, 0, "CKPT: kw_tavr-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n",
                 WIFEXITED(ws) ? WEXITSTATUS(ws) : 0, WIFSIGNALED(ws) ? WTERMSIG(ws) : 0,
                 WIFSIGNALED(ws) && WCOREDUMP(ws) ? 1 : 0);
        if (WIFEXITED(ws)) {
            end->returnCode = WEXITSTATUS(ws);
            // Exit code 1 after a soft-limit abort is explained by the limit message instead of
            // the helper's own output. Any other exit code, or a 1 without that mark, passes on
            // what the helper wrote to standard error.
            if (end->returnCode == 1 && p->softLimitAbort)
                dprintfToBuf(text, 0x82, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld",
                             program(), parms->limits.name(), parms->limits.soft, parms->limits.hard);
            else
                text = errText;
        } else {
            // No exit code exists here, so -1 stands in the report. A helper killed by SIGKILL
            // yields exit code = 0 and signal = 9 in the text.
            end->returnCode = -1;
            dprintfToBuf(text, 0x82, 6, 16,
                         "%1$s: 2512-841 Checkpoint operation failed because the process initiating the checkpoint "
                         "terminated abnormally (exit code = %2$d signal = %3$d).",
                         program(), WIFEXITED(ws) ? WEXITSTATUS(ws) : 0, WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
        }
    } else {
        // No helper was started, so nothing was added to the process list and only the order has
        // to be removed.
        if (m != nullptr) {
            TracedHold g(m->userProcessListLock, 1, __PRETTY_FUNCTION__, "user_process_list_lock");
            leaveInFlight(m, this);
        }
        end->endTime = static_cast<int>(::time(nullptr));
        end->returnCode = rc;
        char buf[128];
        snprintf(buf, sizeof buf, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]", program(),
                 kHelper, static_cast<long>(err), strerror(err));
        text = buf;
    }
    end->messages += text;
    // Null if the pipe was never made, which delete accepts.
    delete errRead;
    p->rel_ref();
    // Passing null keeps the short log form even for a failed checkpoint; the error text travels
    // in end->messages, filled in above.
    queueUpdate(end, kEndReport, nullptr);
    end->rel_ref(fn);
}
