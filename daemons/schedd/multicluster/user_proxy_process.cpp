/*
 * Works on a user's files through a child process, kwuserproxy, reached over pipes. An operation
 * normally runs spawnChild, giveChildIdentity, a list of names, the file data with its ready
 * flags, receiveAck and then childTermination; the transmit methods also pass flags and data
 * between the child and the transaction stream. pipeOk and streamOk record whether each side can
 * still be used, and errorText gathers the message. Results are 0 for success and negative for
 * failure, the lower the worse where two are combined. The object is reference counted, because a
 * thread that waits for the child's end may outlive the caller's interest in it.
 */
#include "multicluster/user_proxy_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "daemon/kv_daemon.h"
#include "foundation/concurrency/event.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/objects/element.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_protocol.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "kwapi/file/piped_net_file.h"
#include "queue/kv_job.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/machine/cluster_info.h"

namespace {

// Guards the program path below, which setProgramForTests writes and init reads in every
// constructor.
std::mutex g_program_mtx;
std::string g_program_for_tests;

const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;

// The seconds a pipe may stay silent (MULTICLUSTER_TIMEOUT).
int pipe_timeout_ms()
{
    int s = ConfigStore::instance().get_int("MULTICLUSTER_TIMEOUT", 300);
    // Zero and negative settings fall back to 300 seconds: 0 gives 300000 milliseconds, 20 gives
    // 20000.
    return (s > 0 ? s : 300) * 1000;
}

}  // namespace

// Null or an empty path returns to the configured program. Only objects built afterwards see the
// change, as init takes its own copy of the path.
void UserProxyProcess::setProgramForTests(const char* path)
{
    std::lock_guard<std::mutex> g(g_program_mtx);
    g_program_for_tests = path ? path : "";
}

// The reference count starts at 0, so a creator must take a reference before it uses the object.
// Without one, the reference that childTermination takes for its thread is the only one, and its
// release (1 to 0) deletes the object.
UserProxyProcess::UserProxyProcess(KwStream* tx, const std::vector<std::string>& mode, KvJob* j, string& err,
                                   int route)
    : errorText(err), refLock(1, 0), refCount(0), termination(nullptr), fds{nullptr, nullptr, nullptr}, job(j),
      routeCommand(route), transaction(tx), writeStream(nullptr), readStream(nullptr), pipeOk(1), streamOk(1),
      started(0), terminated(0)
{
    init(mode, j);
}

// Without a transaction stream the object serves only work between daemon and child: copying,
// deleting and mergeJobObjects. The transmit methods dereference transaction, so sendFiles and
// receiveFiles need the other constructor.
UserProxyProcess::UserProxyProcess(const std::vector<std::string>& mode, KvJob* j, string& err)
    : errorText(err), refLock(1, 0), refCount(0), termination(nullptr), fds{nullptr, nullptr, nullptr}, job(j),
      routeCommand(-1), transaction(nullptr), writeStream(nullptr), readStream(nullptr), pipeOk(1), streamOk(1),
      started(0), terminated(0)
{
    init(mode, j);
}

void UserProxyProcess::init(const std::vector<std::string>& mode, KvJob*)
{
    modeArgs = mode;
    KvDaemon* d = KvDaemon::theKvDaemon;
    localHost = d ? d->hostName() : "";
    {
        std::lock_guard<std::mutex> g(g_program_mtx);
        if (!g_program_for_tests.empty()) program = g_program_for_tests.c_str();
    }
    // BIN is consulted only when no test program was set.
    if (program.empty()) program = (ConfigStore::instance().get_string("BIN") + "/kwuserproxy").c_str();
}

UserProxyProcess::~UserProxyProcess()
{
    // The streams own the first two pipes; the standard-error pipe is ours.
    delete writeStream;
    delete readStream;
    // After makeStreams the first two entries are null and only the standard-error pipe is deleted
    // here. If the spawn failed before that, the loop frees whatever pipes are in the array.
    for (FileDesc*& f : fds) {
        delete f;
        f = nullptr;
    }
    delete termination;
}

int UserProxyProcess::get_ref(const char*)
{
    refLock.p();
    int n = ++refCount;
    refLock.v();
    return n;
}

// The decision rests on n, the copy taken under the lock: refCount may change as soon as the lock
// is released, and only the thread that saw 0 may delete. A caller must not touch the object after
// its release, and one release too many aborts the daemon.
int UserProxyProcess::rel_ref(const char* label)
{
    refLock.p();
    int n = --refCount;
    refLock.v();
    if (n < 0) {
        dprintfx(D_ALWAYS, 0, "%s: User proxy process reference count below 0.\n", label ? label : "");
        std::abort();
    }
    if (n == 0) delete this;
    return n;
}

int UserProxyProcess::initialize()
{
    // The daemon is root: the child starts as root for its identity step.
    if (geteuid() != 0 && seteuid(0) != 0) {
        // An errno of 0 becomes EPERM, since a returned 0 would read as success.
        int e = errno ? errno : EPERM;
        char m[128];
        int n = snprintf(m, sizeof m, "%s: Unable to SET_EFFECTIVE_ID(%d)\n", "UserProxyProcess::initialize", 0);
        if (n > 0) {
            // snprintf returns the length the whole message needed, which can exceed the buffer. A
            // needed length of 200 writes 127 bytes, the text without its terminator.
            ssize_t w = ::write(2, m, static_cast<size_t>(n) < sizeof m ? n : sizeof m - 1);
            (void)w;
        }
        return e;
    }
    return 0;
}

void UserProxyProcess::exec_failure(int err, const char* step)
{
    (void)step;
    dprintfx(D_ALWAYS, 0, "%s: Error: exec of %s process failed, errno = %d.\n", "UserProxyProcess::exec_failure",
             program.chars(), err);
}

// Must follow a successful open, which fills fds: entry 0 is written to the child, entry 1 is read
// from it, and entry 2 is its standard error and stays in the array.
void UserProxyProcess::makeStreams()
{
    writeStream = new KwStream(fds[0], XDR_ENCODE);
    readStream = new KwStream(fds[1], XDR_DECODE);
    // The streams own the two pipes from here on.
    fds[0] = fds[1] = nullptr;
    // No version is negotiated over the pipes; the child is taken to speak the daemon's own
    // protocol version.
    writeStream->setPeerVersion(KW_PROTOCOL_VERSION);
    readStream->setPeerVersion(KW_PROTOCOL_VERSION);
    // The limit on both streams turns a child that stays silent into a failed read or write, so a
    // thread of the daemon is not held for good.
    int ms = pipe_timeout_ms();
    if (writeStream->socket()) writeStream->socket()->setTimeout(ms);
    if (readStream->socket()) readStream->socket()->setTimeout(ms);
}

// The child's arguments are the program, -i and then the mode words. 0 means it runs and the
// streams exist; -2 means errorText says why not.
int UserProxyProcess::spawnChild()
{
    static const char* const fn = "int UserProxyProcess::spawnChild()";
    ArgList args;
    int bad = args.add(program.chars()) || args.add("-i");
    for (const std::string& a : modeArgs) bad = bad || args.add(a.c_str());
    if (bad) {
        errorText.sprintf("%s The Schedd on %s cannot prepare arguments necessary to spawn the user proxy child process.\n",
                          "", localHost.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, errorText.chars());
        return -2;
    }
    // Created before open, which takes it as an argument; it belongs to this object and goes in
    // the destructor.
    termination = new Event();
    if (open(termination, fds, program.chars(), args.argv()) != 0) {
        // Copied at once, because the formatting and logging calls below may overwrite errno.
        int e = errno;
        dprintfToBuf(errorText, kMsg, 56, 59, "%s2539-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n",
                     "", localHost.chars(), program.chars(), e, std::strerror(e));
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, errorText.chars());
        return -2;
    }
    // Set only once the child exists, so childTermination after a failed spawn does nothing.
    started = 1;
    makeStreams();
    return 0;
}

// Returns 1 with the value, or 0 with v at 0 and pipeOk cleared. The rest of the record is left
// unread on purpose: after some flags a reason follows in the same record, so each caller skips to
// its end when it has taken what it needs.
int UserProxyProcess::readChildInt(int& v)
{
    readStream->decode();
    v = 0;
    if (!xdr_int(readStream->xdr(), &v)) {
        pipeOk = 0;
        return 0;
    }
    return 1;
}

int UserProxyProcess::childIsReady()
{
    dprintfx(0, D_MUSTER_HI, "Receiving ready flag from kwuserproxy child.\n");
    int flag = 0;
    if (!readChildInt(flag)) {
        dprintfToBuf(errorText, kMsg, 56, 61, "%s2539-886 The Schedd on %s cannot read the ready flag from the kwuserproxy child process.\n",
                     "", localHost.chars());
        return 0;
    }
    // Any flag but 0 means ready, and nothing more of the record is wanted.
    if (flag != 0) {
        readStream->skiprecord();
        return 1;
    }
    dprintfToBuf(errorText, kMsg, 56, 62, "%s2539-887 The kwuserproxy child process cannot continue on %s.\n", "",
                 localHost.chars());
    string reason;
    // After a 0 the child's reason stands in the same record, so it must be read before skiprecord
    // throws the remainder away. If it cannot be read, a message saying so takes its place.
    if (readStream->route(reason)) {
        errorText += reason;
    } else {
        string t;
        dprintfToBuf(t, kMsg, 56, 63, "%s2539-888 The Schedd on %s cannot read the error message from the kwuserproxy child process.\n",
                     "", localHost.chars());
        errorText += t;
    }
    readStream->skiprecord();
    return 0;
}

// This must be the first exchange with a new child, and happens once for each child; later work on
// a kept child leaves it out. 0 means the child took the credential and is ready for the list, -2
// anything else.
int UserProxyProcess::giveChildIdentity()
{
    static const char* const fn = "int UserProxyProcess::giveChildIdentity()";
    Credential* c = job ? job->credential() : nullptr;
    const char* user = c ? c->uname.chars() : "";
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Writing user %s credential to kwuserproxy child process.\n", fn, user);
    writeStream->encode();
    Element* e = c;
    // A missing job or credential ends as a write failure too. The record is flushed by TRUE: left
    // in the buffer, it would have the child waiting for it while this side waits for the child's
    // flag.
    int ok = c != nullptr && writeStream->route(static_cast<Element* const&>(e)) && writeStream->endofrecord(TRUE);
    if (!ok) {
        pipeOk = 0;
        dprintfToBuf(errorText, kMsg, 56, 60, "%s2539-885 The Schedd on %s cannot write the user %s credentials to the kwuserproxy child process.\n",
                     "", localHost.chars(), user);
        return -2;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Reading ready to read list flag from kwuserproxy process.\n", fn);
    return childIsReady() ? 0 : -2;
}

void UserProxyProcess::childTermination()
{
    static const char* const fn = "void UserProxyProcess::childTermination()";
    // Makes the call harmless when no child was started and when it is repeated, so the signal is
    // sent and the waiting thread started at most once.
    if (!started || terminated) return;
    terminated = 1;
    kill(SIGTERM);
    // The signal goes out before this read, so the standard error is not awaited from a child that
    // would otherwise run on; the timeout bounds the read in any case.
    if (fds[2] != nullptr) {
        fds[2]->setTimeout(pipe_timeout_ms());
        reportStdErr(fds[2], fn, 1, errorText);
    }
    // Taken here and not in the new thread: the caller might drop the last reference before that
    // thread runs. waitAndDeRef gives it back.
    int n = get_ref(fn);
    dprintfx(0, D_REFCOUNT_HI, "%s: User proxy process reference count incremented to %d\n", fn, n);
    int rc = Thread::start(Thread::default_attrs, &UserProxyProcess::waitAndDeRef, this, 0,
                           "UserProxyProcess::waitAndDeRef");
    // No thread will release the reference, so it is returned here. This can delete the object, so
    // only locals are used after it.
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n", rc);
        n = rel_ref(fn);
        dprintfx(0, D_REFCOUNT_HI, "%s: User proxy process reference count decremented to %d\n", fn, n);
    }
}

// Runs on a thread of its own, so the caller of childTermination does not have to stay until the
// child has ended.
void UserProxyProcess::waitAndDeRef(void* arg)
{
    static const char* const fn = "static void UserProxyProcess::waitAndDeRef(void*)";
    UserProxyProcess* p = static_cast<UserProxyProcess*>(arg);
    // A child that does not end on SIGTERM is killed.
    if (p->wait_for_child(10000) == 0) {
        // The bounded wait gave 0, the child has not ended. SIGKILL cannot be caught or ignored,
        // so the second wait can count on an end.
        p->kill(SIGKILL);
        p->wait_for_child(-1);
    }
    // Comes after the last use of p, which may be deleted by it.
    int n = p->rel_ref(fn);
    dprintfx(0, D_REFCOUNT_HI, "%s: User proxy process reference count decremented to %d\n", fn, n);
}

// Sends the file at path to a child that already has its identity. 0 means sent; -1 covers a file
// that cannot be opened, a child that is not ready and a failed transfer.
int UserProxyProcess::sendUsersJCF(const string& path)
{
    static const char* const fn = "int UserProxyProcess::sendUsersJCF(String&)";
    dprintfx(0, D_MUSTER_HI, "%s: Creating FileDesc for JCF file %s.\n", fn, path.chars());
    // The daemon opens the file itself, and O_NOFOLLOW makes the open fail when the last part of
    // the path is a symbolic link.
    FileDesc* f = FileDesc::open(path.chars(), O_RDONLY | O_NOFOLLOW, 0);
    if (f == nullptr) {
        dprintfToBuf(errorText, kMsg, 56, 51, "%s2539-876 The Schedd on %s cannot start the kwuserproxy process.\n", "",
                     localHost.chars());
        dprintfx(D_ALWAYS, D_MUSTER_HI, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n", fn,
                 localHost.chars(), path.chars());
        return -1;
    }
    dprintfx(0, D_MUSTER_HI, "%s: Creating PipedNetFile for JCF file %s.\n", fn, path.chars());
    PipedNetFile p(path.chars(), f, nullptr, readStream, writeStream);
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Reading ready to receive file flag from kwuserproxy process.\n", fn);
    int ready = 0;
    int read = readChildInt(ready);
    // Only a flag that was read has a record to finish; after a failed read the pipe is no longer
    // used here.
    if (read) readStream->skiprecord();
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Received ready = %d\n", fn, ready);
    int rc = 0;
    if (!read || ready == 0) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error occured reading the ready flag from kwuserproxy. Received ready = %d\n",
                 fn, ready);
        dprintfToBuf(errorText, kMsg, 56, 51, "%s2539-876 The Schedd on %s cannot start the kwuserproxy process.\n", "",
                     localHost.chars());
        rc = -1;
    } else {
        dprintfx(0, D_MUSTER_HI, "%s: Calling sendFile.\n", fn);
        try {
            p.sendFile();
        } catch (KwError* e) {
            dprintfx(D_ALWAYS, 0, "%s: Caught error from sendFile.\n", fn);
            dprintfToBuf(errorText, kMsg, 56, 52, "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit the file %s:\n",
                         "", localHost.chars(), path.chars());
            errorText += e->text();
            // The error arrives as a pointer and is ours to delete once its text is copied. Part
            // of the file may already be on the pipe, so pipeOk is cleared as well.
            delete e;
            pipeOk = 0;
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s.\n", fn, errorText.chars());
            rc = -1;
        }
    }
    delete f;
    return rc;
}

// The flag picks the outcome: 1 is followed by the job object, 2 reports a parse error, 3
// differing step counts. Other values return 0 without an object being read.
int UserProxyProcess::getJobObject()
{
    static const char* const fn = "int UserProxyProcess::getJobObject()";
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Reading ready to receive job object flag from kwuserproxy process.\n", fn);
    int ready = 0;
    if (!readChildInt(ready)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error occurred reading ready flag from kwuserproxy process.\n", fn);
        dprintfToBuf(errorText, kMsg, 56, 53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
                     "", localHost.chars());
        return -1;
    }
    readStream->skiprecord();
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Received ready = %d\n", fn, ready);
    switch (ready) {
    case 1: return routeJobObject();
    case 2:
        dprintfx(D_ALWAYS, 0,
                 "(MUSTER) %s: kwuserproxy process returned ready flag %d indicating an error occurred during parse.\n",
                 fn, ready);
        // For flag 2 the explanation comes over the standard-error pipe and not in the record, so
        // it is collected here, under the usual time limit.
        if (fds[2] != nullptr) {
            fds[2]->setTimeout(pipe_timeout_ms());
            reportStdErr(fds[2], fn, 1, errorText);
        }
        return -1;
    case 3:
        dprintfx(D_ALWAYS, 0,
                 "(MUSTER) %s: kwuserproxy process returned ready flag %d indicating the step counts do not match "
                 "between reparsed job object and submitting cluster's job object.\n",
                 fn, ready);
        dprintfToBuf(errorText, kMsg, 56, 53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n",
                     "", localHost.chars());
        return -1;
    default: return 0;
    }
}

// The child's numbers run opposite to this method's results: 1 (or any value but 0 and -1) gives
// 0, -1 stays -1, and 0 gives -2 with the child's reason added. An acknowledgement that cannot be
// read is -2 too.
int UserProxyProcess::receiveAck(const char* op)
{
    static const char* const fn = "int UserProxyProcess::receiveAck(const char*)";
    int ack = 0;
    if (!readChildInt(ack)) {
        dprintfToBuf(errorText, kMsg, 56, 64, "%s2539-889 The Schedd on %s cannot read the acknowledgement from the kwuserproxy child process.\n",
                     "", localHost.chars());
        return -2;
    }
    dprintfx(0, D_MUSTER_HI, "%s: received ack = %d from kwuserproxy.\n", fn, ack);
    if (ack == -1) {
        readStream->skiprecord();
        return -1;
    }
    if (ack != 0) {
        readStream->skiprecord();
        return 0;
    }
    // op chooses only the heading of the message; null or another word adds none. The text is
    // appended, so an earlier message in errorText is kept.
    string text;
    if (op && std::strcmp(op, "copy") == 0)
        dprintfToBuf(text, kMsg, 56, 65, "%s2539-890 The kwuserproxy child process of the Schedd on %s could not copy all files.\n",
                     "", localHost.chars());
    else if (op && std::strcmp(op, "delete") == 0)
        dprintfToBuf(text, kMsg, 56, 69, "%s2539-894 The kwuserproxy child process of the Schedd on %s could not delete all files.\n",
                     "", localHost.chars());
    errorText += text;
    string reason;
    // The reason shares the record with the 0, as in childIsReady, so the skip comes last.
    if (readStream->route(reason)) {
        errorText += reason;
    } else {
        string t;
        dprintfToBuf(t, kMsg, 56, 63, "%s2539-888 The Schedd on %s cannot read the error message from the kwuserproxy child process.\n",
                     "", localHost.chars());
        errorText += t;
    }
    readStream->skiprecord();
    return -2;
}

// Expects a child that spawnChild has already started. -2 means the identity step failed, -1 the
// transfer of the file, -3 the job object that should come back; each step runs only if the one
// before returned 0.
int UserProxyProcess::mergeJobObjects(const char* path, int keepChild)
{
    static const char* const fn = "int UserProxyProcess::mergeJobObjects(char*, int)";
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: calling giveChildIdentity, users_jcf = %s\n", fn, path);
    int rc = giveChildIdentity();
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: giveChildIdentity returned rc = %d\n", fn, rc);
    if (rc != 0) {
        // Saved first, so that the general message can lead and the particular reason follow it.
        string why = errorText;
        dprintfToBuf(errorText, kMsg, 56, 51, "%s2539-876 The Schedd on %s cannot start the kwuserproxy process.\n", "",
                     localHost.chars());
        errorText += why;
    } else {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: calling sendUsersJCF\n", fn);
        rc = sendUsersJCF(string(path));
        if (rc == 0) {
            dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: calling getJobObject\n", fn);
            if (getJobObject() != 0) rc = -3;
        }
    }
    // A nonzero keepChild leaves the child running with its identity, for a further operation
    // called with spawn 0.
    if (keepChild == 0) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Calling childTermination.\n", fn);
        childTermination();
    }
    return rc;
}

// Unlike the methods around it, this returns nonzero for success. Both lists go out in one record,
// the second only when given; the parameters are const, so copies are routed.
int UserProxyProcess::writeNames(const Vector<string>* first, const Vector<string>* second)
{
    writeStream->encode();
    Vector<string> a = *first;
    int ok = a.route(*writeStream);
    if (ok && second) {
        Vector<string> b = *second;
        ok = b.route(*writeStream);
    }
    ok = ok && writeStream->endofrecord(TRUE);
    if (!ok) {
        pipeOk = 0;
        dprintfToBuf(errorText, kMsg, 56, 54, "%s2539-879 The Schedd on %s cannot write lists of file names to the kwuserproxy child process.\n",
                     "", localHost.chars());
    }
    return ok;
}

int UserProxyProcess::doDeleteFiles(const Vector<string>& names)
{
    static const char* const fn = "int UserProxyProcess::doDeleteFiles(Vector<String>&)";
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Writing list of file names.\n", fn);
    if (!writeNames(&names, nullptr)) return -2;
    // Every acknowledgement other than success, the child's -1 included, comes back as -2.
    return receiveAck("delete") == 0 ? 0 : -2;
}

int UserProxyProcess::doCopyLocalFiles(const Vector<string>& sources, const Vector<string>& destinations, int spawned)
{
    static const char* const fn = "int UserProxyProcess::doCopyLocalFiles(Vector<String>&, Vector<String>&, int)";
    // A child that was kept already has the credential, and writing it again would put it where
    // the child expects names.
    if (spawned) {
        int rc = giveChildIdentity();
        if (rc != 0) return rc;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Writing lists of file names.\n", fn);
    if (!writeNames(&sources, &destinations)) return -2;
    if (receiveAck("copy") != 0) return -2;
    // Reached only when the whole copy was acknowledged, so a failed one records nothing. A
    // destination equal to its source is left out, as no new file was made: of a to b and c to c,
    // only b is recorded. The lists must be of equal length, since one index serves both.
    for (int i = 0; i < destinations.size(); i++)
        if (!(sources[i] == destinations[i])) written.insert(destinations[i]);
    return 0;
}

// For each file the child's flag is read and passed to the peer, the peer's flag is read, and only
// then does data flow from the pipe to the transaction stream. The order matters, since each side
// waits for the other's flag. 0 means all went, -1 the peer declined a file, -2 a failure; the
// first bad file ends the loop. The transaction stream must not be null.
int UserProxyProcess::transmitFilesFromChild(const Vector<string>& names)
{
    static const char* const fn = "int UserProxyProcess::transmitFilesFromChild(Vector<String>&)";
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Writing lists of file names to kwuserproxy child.\n", fn);
    if (!writeNames(&names, nullptr)) return -2;
    int result = 0;
    KwStream& tx = *transaction;
    for (int i = 0; i < names.size() && result == 0; i++) {
        const char* name = names[i].chars();
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Step 1: Reading ready to send file flag from kwuserproxy process for file %s.\n",
                 fn, name);
        int ready = 0;
        if (!readChildInt(ready)) {
            dprintfToBuf(errorText, kMsg, 56, 66, "%s2539-891 The Schedd on %s cannot read the ready to send flag from the kwuserproxy child process for file %s.\n",
                         "", localHost.chars(), name);
            ready = 0;
        } else {
            readStream->skiprecord();
        }
        if (ready == 0) {
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Child kwuserproxy process is NOT READY to send file %s.\n", fn, name);
            result = -2;
        } else {
            dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Child kwuserproxy process is READY to send file %s.\n", fn, name);
        }
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Step 1a: Sending ready to send flag on transaction stream for file %s.\n",
                 fn, name);
        // Sent even when the flag is 0, so the peer learns that no file follows instead of waiting
        // for one; the loop ends just after.
        tx.encode();
        if (!xdr_int(tx.xdr(), &ready) || !tx.endofrecord(TRUE)) {
            dprintfToBuf(errorText, kMsg, 56, 67, "%s2539-892 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n",
                         "", localHost.chars(), name);
            result = -2;
            streamOk = 0;
        }
        if (result == -2) break;
        dprintfx(0, D_MUSTER_HI, "%s: Step 2: Receiving ready to receive file flag from transaction stream for file %s.\n", fn,
                 name);
        tx.decode();
        int peer = 0;
        if (!xdr_int(tx.xdr(), &peer) || !tx.skiprecord()) {
            dprintfToBuf(errorText, kMsg, 56, 55, "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n",
                         "", localHost.chars(), name);
            result = -2;
            streamOk = 0;
            break;
        }
        // The peer declined: -1, and the remaining names are not tried.
        if (peer == 0) {
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Receiver is NOT READY to transmit file %s.\n", fn, name);
            if (result >= 0) result = -1;
            break;
        }
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Receiver is READY to transmit file %s.\n", fn, name);
        dprintfx(D_ALWAYS, 0, "Step 3: Receiving file %s from child kwuserproxy process, and transmitting on transaction stream.\n",
                 name);
        try {
            PipedNetFile p(name, nullptr, transaction, readStream, writeStream);
            p.forwardFileToSocket();
            // Moves past the end of the file's record, so that the next flag is read from a new
            // one.
            readStream->skiprecord();
        } catch (KwError* e) {
            dprintfToBuf(errorText, kMsg, 56, 68, "%s2539-893 The Schedd on %s cannot read files over the pipe from the kwuserproxy process for file %s.\n",
                         "", localHost.chars(), name);
            errorText += e->text();
            delete e;
            // The transfer may have stopped midway on either side, so neither stream can be
            // trusted to stand at a record boundary, and the closing acknowledgement is not read.
            pipeOk = 0;
            streamOk = 0;
            return -2;
        }
    }
    // One acknowledgement covers the whole list, and the lower code wins: a declined file (-1)
    // with an acknowledgement of 0 stays -1, with -2 it becomes -2.
    if (sound()) {
        int a = receiveAck("copy");
        return a < result ? a : result;
    }
    return result;
}

// The opposite direction: the peer's flag comes first, then the child's, which is passed to the
// peer before data flows from the transaction stream to the pipe. Here the child acknowledges each
// file and then the list as a whole. The transaction stream must not be null.
int UserProxyProcess::transmitFilesToChild(const Vector<string>& names, int spawned)
{
    static const char* const fn = "int UserProxyProcess::transmitFilesToChild(Vector<String>&, int)";
    if (spawned) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Calling getChildIdentity.\n", fn);
        int rc = giveChildIdentity();
        if (rc != 0) return rc;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Writing lists of file names.\n", fn);
    if (!writeNames(&names, nullptr)) return -2;
    int result = 0;
    KwStream& tx = *transaction;
    for (int i = 0; i < names.size() && result == 0; i++) {
        const char* name = names[i].chars();
        dprintfx(0, D_MUSTER_HI, "%s: Step 1: Receiving ready to send file flag from transaction stream for file %s.\n", fn,
                 name);
        tx.decode();
        int sender = 0;
        if (!xdr_int(tx.xdr(), &sender) || !tx.skiprecord()) {
            dprintfToBuf(errorText, kMsg, 56, 55, "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n",
                         "", localHost.chars(), name);
            result = -2;
            streamOk = 0;
            break;
        }
        // The sender has nothing to give for this name. The child is not asked about it, so no
        // acknowledgement for the file is due, only the one after the loop.
        if (sender == 0) {
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Sender is NOT READY to transmit file %s.\n", fn, name);
            result = -1;
            break;
        }
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Sender is READY to transmit file %s.\n", fn, name);
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Step 2: Reading ready to receive file flag from kwuserproxy process for file %s.\n",
                 fn, name);
        int ready = 0;
        if (!readChildInt(ready)) {
            dprintfToBuf(errorText, kMsg, 56, 56, "%s2539-881 The Schedd on %s cannot read the ready to receive flag from the kwuserproxy child process for file %s.\n",
                         "", localHost.chars(), name);
            result = -2;
        } else {
            readStream->skiprecord();
        }
        // Negative flags count as not ready too, as does the 0 left by a failed read.
        if (ready < 1) {
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Child kwuserproxy process is NOT READY to receive file %s.\n", fn, name);
            result = -2;
        } else {
            dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Child kwuserproxy process is READY to receive file %s.\n", fn, name);
        }
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Step 2a: Sending ready to receive flag on transaction stream for file %s.\n",
                 fn, name);
        tx.encode();
        // The peer gets a plain 0 for any refusal: a flag of -3 is sent as 0, a flag of 1 as 1.
        int sent = ready < 1 ? 0 : ready;
        if (!xdr_int(tx.xdr(), &sent) || !tx.endofrecord(TRUE)) {
            dprintfToBuf(errorText, kMsg, 56, 57, "%s2539-882 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n",
                         "", localHost.chars(), name);
            result = -2;
            streamOk = 0;
        }
        // A refused file still has its own acknowledgement, which brings the child's reason. It is
        // taken here, ahead of the one for the list, or the two would be confused.
        if (result < 0) {
            if (sound()) {
                int a = receiveAck("copy");
                if (a < result) result = a;
            }
            break;
        }
        dprintfx(D_ALWAYS, 0, "%s: Step 3: Receiving file %s from transaction stream, and transmitting to child kwuserproxy process.\n",
                 fn, name);
        try {
            PipedNetFile p(name, nullptr, transaction, readStream, writeStream);
            p.forwardFileToPipe();
            tx.skiprecord();
        } catch (KwError* e) {
            dprintfToBuf(errorText, kMsg, 56, 58, "%s2539-883 The Schedd on %s cannot forward the file %s from the transaction stream to the kwuserproxy process.\n",
                         "", localHost.chars(), name);
            errorText += e->text();
            delete e;
            result = -2;
            // The file may be partly read from the transaction stream, so that stream is given up;
            // the name is not recorded as written.
            streamOk = 0;
            break;
        }
        if (sound()) {
            // The name enters written only when the child confirms the file. Any other
            // acknowledgement lowers result, which stops the loop at its condition.
            int a = receiveAck("copy");
            if (a == 0) written.insert(names[i]);
            if (a < result) result = a;
        }
    }
    // The acknowledgement for the list, read after a normal end and after a break alike as long as
    // sound() holds. The lower of the two codes is returned.
    if (sound()) {
        int a = receiveAck("copy");
        return a < result ? a : result;
    }
    return result;
}

// ---------------------------------------------------------------- the levels above

int UserProxyProcess::sendFiles(const Vector<string>& names)
{
    static const char* const fn = "int UserProxyProcess::sendFiles(Vector<String>&)";
    int rc = spawnChild();
    if (rc != 0) {
        if (rc == -2) dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, errorText.chars());
        return rc;
    }
    rc = transmitFilesFromChild(names);
    // Runs whatever the transfer returned, so a started child is always told to end. errorText is
    // read after it, so the caller must hold a reference of its own across the call.
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, errorText.chars());
    return rc;
}

// With spawn 0 the child must be running and have its identity already, left so by mergeJobObjects
// with keepChild set. The same value tells transmitFilesToChild whether to give the identity.
int UserProxyProcess::receiveFiles(const Vector<string>& names, int spawn)
{
    static const char* const fn = "int UserProxyProcess::receiveFiles(Vector<String>&, int)";
    if (spawn) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Calling spawnChild\n", fn);
        int rc = spawnChild();
        if (rc != 0) {
            if (rc == -2) dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, errorText.chars());
            return rc;
        }
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Calling transmitFilesToChild\n", fn);
    int rc = transmitFilesToChild(names, spawn);
    // A kept child is ended too, so this is the last operation it can serve.
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, errorText.chars());
    return rc;
}

// spawn has the same meaning as in receiveFiles, and here too the child ends with the call,
// whether it was started here or kept.
int UserProxyProcess::copyLocalFiles(const Vector<string>& sources, const Vector<string>& destinations, int spawn)
{
    static const char* const fn = "int UserProxyProcess::copyLocalFiles(Vector<String>&, Vector<String>&, int)";
    if (spawn) {
        int rc = spawnChild();
        if (rc != 0) {
            if (rc == -2) dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, errorText.chars());
            return rc;
        }
    }
    int rc = doCopyLocalFiles(sources, destinations, spawn);
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, errorText.chars());
    return rc;
}

int UserProxyProcess::deleteFiles(const Vector<string>& names)
{
    static const char* const fn = "int UserProxyProcess::deleteFiles(Vector<String>&)";
    int rc = spawnChild();
    if (rc != 0) {
        if (rc == -2) dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, errorText.chars());
        return rc;
    }
    // Always a child of its own: deleting never reuses one that was kept.
    rc = doDeleteFiles(names);
    childTermination();
    if (rc == -2) dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, errorText.chars());
    return rc;
}

namespace {

// Whether the job's local cluster is this one (the submitting cluster of
// its record, or no record).
int on_local_cluster(KvJob* job)
{
    // No job, no cluster record and an unnamed local cluster all count as local, so a setup
    // without clusters works with the local names.
    ClusterInfo* ci = job ? job->clusterInfo() : nullptr;
    return ci == nullptr || isThisMyLocalCluster(ci->submitting_cluster) || localClusterName().empty();
}

}  // namespace

// The two lists are pairs by position, and the shorter one sets the limit: 3 local and 2 remote
// names send 2 files. The submitting cluster reads its own local names, another cluster the remote
// names under which it holds the files. job must not be null.
int UserProxyProcess::sendInputFiles()
{
    Vector<string> names;
    int local = on_local_cluster(job);
    for (int i = 0; i < job->clusterInputLocal.size() && i < job->clusterInputRemote.size(); i++)
        names.insert(local ? job->clusterInputLocal[i] : job->clusterInputRemote[i]);
    return sendFiles(names);
}

// Output files are read under their remote names; receiveOutputFiles stores them under the local
// ones.
int UserProxyProcess::sendOutputFiles()
{
    Vector<string> names;
    for (int i = 0; i < job->clusterOutputRemote.size(); i++) names.insert(job->clusterOutputRemote[i]);
    return sendFiles(names);
}

// Input files are stored under their remote names. For a pair /a/in and /b/in, the submitting
// cluster sends /a/in and this method writes /b/in.
int UserProxyProcess::receiveInputFiles(int spawn)
{
    Vector<string> names;
    for (int i = 0; i < job->clusterInputRemote.size(); i++) names.insert(job->clusterInputRemote[i]);
    return receiveFiles(names, spawn);
}

int UserProxyProcess::receiveOutputFiles()
{
    Vector<string> names;
    for (int i = 0; i < job->clusterOutputLocal.size(); i++) names.insert(job->clusterOutputLocal[i]);
    return receiveFiles(names, 1);
}

int UserProxyProcess::copyInputFiles(int spawn)
{
    Vector<string> src, dst;
    for (int i = 0; i < job->clusterInputLocal.size() && i < job->clusterInputRemote.size(); i++) {
        // Equal names mean the file is already where it should be, and a copy would read and write
        // the same file.
        if (job->clusterInputLocal[i] == job->clusterInputRemote[i]) continue;
        src.insert(job->clusterInputLocal[i]);
        dst.insert(job->clusterInputRemote[i]);
    }
    // Called even when every pair was equal and the lists are empty, so a kept child is still
    // ended here.
    return copyLocalFiles(src, dst, spawn);
}

// Copies the other way from copyInputFiles, from the remote name back to the local one, and always
// with a new child.
int UserProxyProcess::copyOutputFiles()
{
    Vector<string> src, dst;
    for (int i = 0; i < job->clusterOutputLocal.size() && i < job->clusterOutputRemote.size(); i++) {
        if (job->clusterOutputLocal[i] == job->clusterOutputRemote[i]) continue;
        src.insert(job->clusterOutputRemote[i]);
        dst.insert(job->clusterOutputLocal[i]);
    }
    return copyLocalFiles(src, dst, 1);
}

int UserProxyProcess::deleteFiles()
{
    Vector<string> names;
    int local = on_local_cluster(job);
    // The input copies this cluster wrote, never a file of the user's it
    // did not.
    if (job->clusterFileFlags & KvJobStructure::INPUT_COPIES)
        for (int i = 0; i < job->clusterInputCopies.size(); i++) names.insert(job->clusterInputCopies[i]);
    // Outputs are removed only when the job's flags say that copies exist. On the local cluster an
    // output with the same local and remote name is the user's own result and stays: /u/out paired
    // with /u/out is kept, while /t/out paired with /u/out is deleted.
    if (job->clusterFileFlags & KvJobStructure::OUTPUT_COPIES)
        for (int i = 0; i < job->clusterOutputRemote.size(); i++) {
            if (local && i < job->clusterOutputLocal.size() && job->clusterOutputLocal[i] == job->clusterOutputRemote[i])
                continue;
            names.insert(job->clusterOutputRemote[i]);
        }
    // With nothing to remove, no child is started and the result is success.
    if (names.size() == 0) return 0;
    return deleteFiles(names);
}
