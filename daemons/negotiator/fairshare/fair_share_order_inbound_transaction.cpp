/*
 * Answers a fair-share order by checking the requester, decoding the request and sending back one
 * integer. do_command makes the checks and owns the stream in both directions, while serve does
 * the work on the negotiator's shared table and returns the reply code. A save runs entirely here,
 * but a reset or restore also queues one outbound transaction for each job queue daemon that is
 * up. The table is cleared before those transactions are queued, and a restored table reaches it
 * again only through the transaction that carries it.
 */
#include "fairshare/fair_share_order_inbound_transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cm/cm.h"
#include "fairshare/cm_fair_share.h"
#include "fairshare/fair_share_order_outbound_transaction.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "model/cm_machine.h"
#include "records/command/cmd_parms.h"
#include "records/machine/kw_cluster.h"

namespace {

const char* const kFn = "virtual void FairShareOrderInboundTransaction::do_command()";

// Names the scheduler for the refusal message. A missing cluster record is passed as 0 and so
// falls into the default text.
const char* scheduler_text(int t)
{
    switch (t) {
    case 1: return "BACKFILL";
    case 2: return "API";
    case 3: return "GANG";
    default: return "Hold_and_Defer";
    }
}

}  // namespace

FairShareOrderInboundTransaction::~FairShareOrderInboundTransaction()
{
    // The next cycle sees the changed usage.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
    if (request) request->rel_ref(kFn);
}

// Splits savefile into the directory and a plain name, then creates that name relative to the
// opened directory. With savedir "/var/fs/" and savefile "/var/fs/a.sav", dir becomes "/var/fs",
// its 7 characters plus the slash are compared, and base is "a.sav".
FILE* FairShareOrderInboundTransaction::openSaveFile(const char* savedir, const char* savefile)
{
    std::string dir(savedir ? savedir : ""), file(savefile ? savefile : "");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The slash is part of the comparison, so "/var/fs2/a.sav" does not pass as being inside
    // "/var/fs".
    if (dir.empty() || dir[0] != '/' || file.compare(0, dir.size() + 1, dir + "/") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    std::string base = file.substr(dir.size() + 1);
    // A further slash would name a subdirectory: "/var/fs/x/a.sav" leaves "x/a.sav" and is
    // refused.
    if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    // The descriptor pins the directory, so openat creates the file in the directory opened here
    // even if the path is renamed in between.
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) return nullptr;
    int fd = openat(d, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // close may change errno, and the caller logs it, so the value from openat is kept across the
    // call.
    int err = errno;
    close(d);
    if (fd < 0) {
        errno = err;
        return nullptr;
    }
    FILE* f = fdopen(fd, "w");
    // fdopen takes over the descriptor only when it succeeds; after a failure it still has to be
    // closed here.
    if (!f) close(fd);
    return f;
}

FILE* FairShareOrderInboundTransaction::openRestoreFile(const char* savefile)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
    // below then refuses it.
    int fd = open(savefile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    // The check is made on the open descriptor, so it describes the very file that will be read.
    // The limit is inclusive: 67108864 bytes pass, one more is refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > cmFairShareHashtable::MAX_SAVE_FILE) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    FILE* f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

// Returns the reply code for the requester: 0 when done, negative when refused. The order of steps
// for a reset or restore matters, because each check that can fail comes before the table is
// cleared.
int FairShareOrderInboundTransaction::serve(KwFairShareParms& p)
{
    p.printData();
    cmFairShareHashtable* global = cm::thecm ? cm::thecm->fairShareTable : nullptr;
    if (!global) return -1;
    if (p.operation == 1) {
        if (p.savedir.length() == 0) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not specified.\n");
            return -43;
        }
        if (p.savefile.length() == 0) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not generated.\n");
            return -43;
        }
        FILE* f = openSaveFile(p.savedir.chars(), p.savefile.chars());
        if (!f) {
            dprintfx(D_ALWAYS, 0,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to open %s for write, errno=%d\n",
                     p.savefile.chars(), errno);
            return -43;
        }
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n",
                 p.savefile.chars());
        int rc = global->saveToFile(f);
        // Closing can report a late write error, which makes the save fail too; an earlier error
        // from saveToFile is kept.
        if (fclose(f) != 0 && rc == 0) rc = errno ? errno : EIO;
        if (rc != 0) {
            // The file was created by this order, since O_EXCL refuses an existing one, so
            // removing the partial save destroys no older data.
            unlink(p.savefile.chars());
            dprintfx(D_ALWAYS, 0,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to %s, errno=%d\n",
                     p.savefile.chars(), rc);
            return -43;
        }
        return 0;
    }
    if (p.operation != 0) return 0;
    Vector<cmMachine*> up(0, 5);
    Vector<string> down(0, 5);
    global->checkSchedds(up, down);
    dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n", kFn, up.size(),
             down.size());
    // The references on the machines in up are dropped here; every return after this point with a
    // non-empty up has to call it.
    auto release_up = [&] {
        for (int i = 0; i < up.size(); i++) up[i]->rel_ref(kFn);
    };
    if (down.size() > 0) {
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is down. The request can't "
                 "be processed.\n",
                 down.size());
        release_up();
        return -38;
    }
    // Without a daemon to send to, the order ends before the savefile is opened and the table
    // keeps its records.
    if (up.size() == 0) {
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right now. The request "
                 "can't be processed.\n");
        return 0;
    }
    FairShareHashtable* restored = nullptr;
    if (p.savefile.length() > 0) {
        FILE* f = openRestoreFile(p.savefile.chars());
        if (!f) {
            dprintfx(D_ALWAYS, 0,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s for read, errno=%d\n",
                     p.savefile.chars(), errno);
            release_up();
            return -42;
        }
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n",
                 p.savefile.chars());
        string name("FairShareHashtableWithDataRestoredFrom");
        name += p.savefile;
        // The whole file is parsed into a separate table first, so a malformed line ends the order
        // with the current usage untouched.
        restored = global->restoreFromFile(f, name);
        fclose(f);
        if (!restored) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data from %s\n",
                     p.savefile.chars());
            release_up();
            return -42;
        }
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESTORE.\n");
    } else {
        dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET.\n");
    }
    global->clear(kFn);
    for (int i = 0; i < up.size(); i++) {
        cmMachine* m = up[i];
        // A record's usage is the sum over the daemons, so only one may receive the restored
        // table. With three daemons, 100 seconds sent to each would count as 300.
        bool restore = restored != nullptr && i == 0;
        // The transaction takes ownership of restored and deletes it in its destructor. Since up
        // is not empty here, the first pass hands it over, and this function must not delete it.
        FairShareOrderOutboundTransaction* t = new FairShareOrderOutboundTransaction(
            restore ? FairShareOrderOutboundTransaction::RESTORE : FairShareOrderOutboundTransaction::RESET, m->name,
            restore ? restored : nullptr);
        m->scheddQueueFor()->enQueue(t, m);
        if (restore)
            dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: RESTORE order has been sent to Schedd %s\n", kFn,
                     m->name.chars());
        else
            dprintfx(0, D_FAIRSHARE_HI, "FAIRSHARE: %s: RESET order has been sent to Schedd %s\n", kFn,
                     m->name.chars());
    }
    release_up();
    return 0;
}

// The checks run from requester to scheduler to the fair-share switch, and the first that fails
// sets the reply. The request body is decoded only after all three pass.
void FairShareOrderInboundTransaction::do_command()
{
    dprintfx(D_ALWAYS, 0, "FAIRSHARE: Got FairShareOrderCmd from API\n");
    dprintfx(0, D_PERF_HI, "@@@ FairShareOrder\n");
    const char* user = stream->userName() ? stream->userName() : "";
    int admin = requesterIsAdministrator();
    dprintfx(D_ALWAYS, 0, "FAIRSHARE: FairShareOrderCmd: requestor=%s, isKWadmin=%s, securityId=%s\n", user,
             admin ? "true" : "false", stream->getIdentity() ? stream->getIdentity() : "");
    KwCluster* c = KwConfig::this_cluster;
    int reply;
    if (!admin) {
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Vorlane administrator.\n", user);
        reply = -41;
    } else if (!c || c->schedulerType != 1) {
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling does not support the "
                 "%s scheduler.\n",
                 scheduler_text(c ? c->schedulerType : 0));
        reply = -39;
    } else if (!FairShare::isOn) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is not turned on.\n");
        reply = -40;
    } else {
        stream->decode();
        request = new KwFairShareParms();
        // This reference keeps the request alive until the destructor releases it.
        request->get_ref(kFn);
        Element* const e = request;
        if (!stream->route(e)) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive fair_share_request.\n");
            reply = -6;
        } else {
            stream->skiprecord();
            reply = serve(*request);
        }
    }
    // Every branch arrives here with reply set, so a refused requester gets an answer as well.
    stream->encode();
    if (stream->route(reply)) stream->endofrecord(TRUE);
}
