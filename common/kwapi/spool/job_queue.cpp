// Spool stores over the dbm pair (gdbm's ndbm interface).
//
// On-disk key:   the record key (kind byte, then the kind's key bytes)
//                followed by a 4-byte big-endian version number.
// On-disk value: "VXQ1" format mark, 4-byte length of the data, 4-byte
//                CRC-32 over (on-disk key, order, data), 8-byte order
//                number (when the record key was first stored), the data.
// All numbers big-endian. The store keeps an index of the live keys in
// memory, built when the file is opened; at that time damaged records and
// superseded versions left by a crash are removed.
#include "kwapi/spool/job_queue.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
extern "C" {
#include <ndbm.h>
}
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/thread.h"
#include "kwapi/spool/spool_crc.h"

string JobQueue::err;

namespace {

std::mutex errMutex;

const uint32_t RECORD_MARK = 0x56585131u;   // "VXQ1"
const int HEADER_SIZE = 20;
const char META_CLUSTER[] = "Mcluster";

void putBe32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
uint32_t getBe32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
void putBe64(unsigned char* p, uint64_t v) {
    putBe32(p, (uint32_t)(v >> 32));
    putBe32(p + 4, (uint32_t)v);
}
uint64_t getBe64(const unsigned char* p) {
    return ((uint64_t)getBe32(p) << 32) | getBe32(p + 4);
}

std::string jobKey(int key) {
    unsigned char b[5];
    b[0] = 'J';
    putBe32(b + 1, (uint32_t)key);
    return std::string((const char*)b, 5);
}
std::string stepPrefix(int key) {
    unsigned char b[5];
    b[0] = 'S';
    putBe32(b + 1, (uint32_t)key);
    return std::string((const char*)b, 5);
}
std::string stepKey(int key, int step) {
    unsigned char b[4];
    putBe32(b, (uint32_t)step);
    return stepPrefix(key) + std::string((const char*)b, 4);
}

// Printable form of a record key for messages.
std::string showKey(const std::string& k) {
    std::string out;
    if (k.empty()) return out;
    out += k[0];
    const unsigned char* p = (const unsigned char*)k.data();
    if ((k[0] == 'J' || k[0] == 'S') && k.size() >= 5) {
        out += std::to_string((int)getBe32(p + 1));
        if (k[0] == 'S' && k.size() >= 9) out += "." + std::to_string((int)getBe32(p + 5));
        return out;
    }
    for (size_t i = 1; i < k.size(); i++) {
        unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f) out += (char)c;
        else out += '?';
    }
    return out;
}

struct Entry {
    uint32_t version;
    uint64_t order;
    long long bytes;   // on-disk key and value
    // Written by a write that promised no durability (writeJob's first
    // records) and not rewritten since: the next write of the key replaces
    // it under the same disk key instead of adding a version, since a
    // crash may lose such a record whole anyway.
    bool provisional = false;
};

// Reads len bytes at off into p, or (out) writes them from p: true when
// all of them were.
bool transferAll(int fd, char* p, size_t len, off_t off, bool out) {
    while (len > 0) {
        ssize_t n = out ? pwrite(fd, p, len, off) : pread(fd, p, len, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, len -= (size_t)n, off += n;
    }
    return true;
}

}  // namespace

struct JobQueue::Impl {
    std::string path;      // base name given by the caller
    std::string pagPath;
    std::string dirPath;
    int flags = 0;
    int mode = 0;
    JobQueueErrorFcn fcn = nullptr;
    void* arg = nullptr;
    DBM* db = nullptr;
    bool broken = true;
    std::recursive_mutex mu;
    Semaphore lock{1, 0};
    std::map<std::string, Entry> index;
    uint64_t nextOrder = 1;
    int nextNumber = 1;
    // The counter as last written: every number below it may have been
    // handed out. Numbers are reserved numberBlock at a time, so most
    // grants write and sync nothing; counterSeq is the write of the last
    // reservation, which a grant out of it waits for. An orderly close
    // writes nextNumber back, so only a crash leaves a gap.
    int storedNumber = 0;
    uint64_t counterSeq = 0;
    int numberBlock = 64;
    long long liveBytes = 0;
    // Group commit: writes numbered by writeSeq; syncedSeq is the last
    // write known to be on disk; one sync runs at a time.
    uint64_t writeSeq = 0;
    uint64_t syncedSeq = 0;
    bool syncing = false;
    uint64_t failedSeq = 0;   // writes up to here were in a failed sync
    std::condition_variable_any syncDone;
    // Failures and reopens so far: a sync that gave mu up for committers
    // on their way in is failed when the store failed or was reopened
    // meanwhile, as what was written then is not known to be on disk.
    uint64_t failures = 0;
    // Committers on their way in (from before they wait for mu until their
    // records are written): a sync about to start waits for them, a few
    // milliseconds at most, so that their writes share it with the ones
    // before. Without this a commit that queued for mu behind a sync
    // would only write once that sync was done, and every commit of
    // concurrent callers would get a sync of its own. enterMu is taken
    // after mu or alone, never before it.
    std::mutex enterMu;
    std::condition_variable entered;
    int entering = 0;

    // The order in which threads that are not inside an operation of the
    // store take mu: a ticket is drawn under the caller's thread control
    // and mu is taken in ticket order, so operations made one after
    // another under the control reach the store in that order even when
    // they have to wait for it. Only the thread whose turn it is waits for
    // mu; it passes the turn on once it holds it. turnMu is a leaf.
    std::mutex turnMu;
    std::condition_variable turnCv;
    uint64_t nextTicket = 0;
    uint64_t serving = 0;
    uint64_t drawTicket() {
        std::lock_guard<std::mutex> g(turnMu);
        return nextTicket++;
    }
    void awaitTurn(uint64_t t) {
        std::unique_lock<std::mutex> g(turnMu);
        turnCv.wait(g, [&] { return serving == t; });
    }
    void passTurn() {
        {
            std::lock_guard<std::mutex> g(turnMu);
            serving++;
        }
        turnCv.notify_all();
    }
    enum { GROUP_WAIT_MS = 2 };

    // One committer's stay among those on their way in; left once its
    // records are written (before it waits for the sync), or on its way
    // out otherwise.
    class Entering {
    public:
        explicit Entering(Impl* i) : impl(i) {
            std::lock_guard<std::mutex> g(impl->enterMu);
            impl->entering++;
        }
        ~Entering() { leave(); }
        void leave() {
            if (left) return;
            left = true;
            {
                std::lock_guard<std::mutex> g(impl->enterMu);
                impl->entering--;
            }
            impl->entered.notify_all();
        }
        Entering(const Entering&) = delete;
        Entering& operator=(const Entering&) = delete;

    private:
        Impl* impl;
        bool left = false;
    };

    // The store's mutex for one operation. The thread gives the thread
    // control up for the whole hold, its wait for the mutex included: what
    // the store does under it (the writes, their checksums, the dbm's
    // buckets, the syncs) touches only the store and the caller's bytes,
    // so the daemon's other threads run meanwhile. The control is taken
    // back after the mutex is let go, so no holder of the control ever
    // waits for a holder of the mutex, and one slow sync stops no other
    // thread of the daemon (and lets the commits of other connections
    // queue for it and share the next one). The mutex is taken in the
    // order of the tickets drawn under the control (see drawTicket), so
    // two callers that stored one record one after the other write it in
    // that order. A thread that holds the mutex already takes it again at
    // once.
    struct Hold : std::unique_lock<std::recursive_mutex> {
        explicit Hold(Impl* i) : std::unique_lock<std::recursive_mutex>(i->mu, std::defer_lock)
        {
            if (std::find(held.begin(), held.end(), i) != held.end()) {
                lock();
            } else {
                const uint64_t ticket = i->drawTicket();
                gaveUp = Thread::suspend_control();
                i->awaitTurn(ticket);
                lock();
                i->passTurn();
            }
            held.push_back(i);
            outerGaveUp = freed;
            if (gaveUp) freed = true;
            keepsControlUp = leaveNext;
            leaveNext = false;
        }
        ~Hold()
        {
            held.pop_back();
            if (owns_lock()) unlock();
            freed = outerGaveUp;
            if (!keepsControlUp) Thread::resume_control(gaveUp);
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // The holds of the calling thread (of any store): a group commit
        // gives mu up and waits for other threads that need it, which only
        // a thread holding it once may do.
        static int depth() { return static_cast<int>(held.size()); }
        // Whether a hold of the calling thread gave the control up: the
        // owner's failure callback runs with it taken back.
        static thread_local bool freed;
        // The stores whose operation the calling thread is in, one entry
        // per hold.
        static thread_local std::vector<const Impl*> held;
        // Set by a caller that leaves the control (commitJobRecords'
        // leaveControl): the next hold of the thread gives it up after its
        // ticket is drawn, as every hold does, and does not take it back.
        static thread_local bool leaveNext;
        int gaveUp = 0;
        bool outerGaveUp = false;
        bool keepsControlUp = false;
        static void take(std::unique_lock<std::recursive_mutex>& lk) {
            if (lk.try_lock()) return;
            ControlGivenUp waiting;
            lk.lock();
        }
    };

    // Lets the committers on their way in write before the sync starts:
    // mu is given up meanwhile (the caller holds it once), as a wait for
    // a running sync gives it up.
    void admitEntering(std::unique_lock<std::recursive_mutex>& lk) {
        {
            std::lock_guard<std::mutex> g(enterMu);
            if (entering == 0) return;
        }
        lk.unlock();
        {
            ControlGivenUp waiting;
            std::unique_lock<std::mutex> g(enterMu);
            entered.wait_for(g, std::chrono::milliseconds(GROUP_WAIT_MS), [&] { return entering == 0; });
        }
        Hold::take(lk);
    }

    // The daemon's code, run from inside an operation (the owner's
    // callback, the setting of JobQueue::err): with the control taken
    // back when the operation gave it up. An operation of a caller that
    // runs without the control runs them without it, so err is read
    // through errText(), under the lock its setting holds.
    struct ControlBack {
        ControlBack() : retake(Hold::freed) {
            if (retake) Thread::resume_control(1);
        }
        ~ControlBack() {
            if (retake) Thread::suspend_control();
        }
        ControlBack(const ControlBack&) = delete;
        ControlBack& operator=(const ControlBack&) = delete;
        const bool retake;
    };

    void setErr(const char* what, int e) {
        string t;
        t.sprintf("%s: %s failed, errno = %d [%s]", path.c_str(), what, e, strerror(e));
        ControlBack control;
        std::lock_guard<std::mutex> g(errMutex);
        JobQueue::err = t;
    }

    // A failed access: log, remember, tell the owner.
    void fail(const char* fn, int e) {
        setErr(fn, e);
        dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 2,
                 "%1$s: 2512-971 Spool store %2$s: %3$s failed, errno = %4$d [%5$s].\n",
                 dprintf_command(), path.c_str(), fn, e, strerror(e));
        broken = true;
        failures++;
        if (fcn) {
            ControlBack control;
            fcn(arg, fn);
        }
        errno = e;   // the caller's -1 comes with the failure's errno
    }

    static std::string diskKey(const std::string& ukey, uint32_t version) {
        unsigned char b[4];
        putBe32(b, version);
        return ukey + std::string((const char*)b, 4);
    }

    static uint32_t recordCrc(const std::string& dkey, const unsigned char* orderAndData, size_t len) {
        uint32_t c = kw_crc32(0, dkey.data(), dkey.size());
        return kw_crc32(c, orderAndData, len);
    }

    // Checks one value; on success sets data/len/order. why names the fault.
    static bool validate(const std::string& dkey, const datum& v, const unsigned char** data,
                         uint32_t* len, uint64_t* order, const char** why) {
        const unsigned char* p = (const unsigned char*)v.dptr;
        if (!p || v.dsize < HEADER_SIZE) { *why = "shorter than its header"; return false; }
        if (getBe32(p) != RECORD_MARK) { *why = "unknown format mark"; return false; }
        uint32_t n = getBe32(p + 4);
        if ((long long)n != (long long)v.dsize - HEADER_SIZE) { *why = "length does not match"; return false; }
        if (recordCrc(dkey, p + 12, (size_t)v.dsize - 12) != getBe32(p + 8)) {
            *why = "checksum does not match";
            return false;
        }
        *data = p + HEADER_SIZE;
        *len = n;
        *order = getBe64(p + 12);
        return true;
    }

    void logDamaged(const std::string& ukey, const char* why) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 1,
                 "%1$s: 2512-970 Spool store %2$s: the record under key %3$s is damaged (%4$s) and is skipped.\n",
                 dprintf_command(), path.c_str(), showKey(ukey).c_str(), why);
    }

    // gdbm_sync, failed as well when an earlier write of the dbm file
    // failed (gdbm then wants recovery and what is on disk is not known).
    int syncDb() {
        ControlGivenUp disk;
        errno = 0;
        if (gdbm_sync(db->file) != 0) return errno ? errno : EIO;
        if (gdbm_needs_recovery(db->file)) return EIO;
        return 0;
    }

    // The group commit's sync, with mu given up while the disk works, so
    // that the commits that come meanwhile write their records and share
    // the next sync instead of queueing for mu. Every update writes its
    // buckets, directory and header through write(2) before it returns
    // (no mapping, no cache held back), so syncing the file is all that
    // gdbm_sync does here. The file's data is synced with what finds it
    // again (its size and blocks, fdatasync): its times are not needed to
    // read a record back, and leaving them out spares each commit the
    // separate write of the file's inode. The file is synced through a
    // descriptor of its own: a reopen meanwhile closes the store's, and
    // the caller fails the sync then. lk holds mu once; it holds it again
    // on return.
    int syncOutsideMu(std::unique_lock<std::recursive_mutex>& lk) {
        int fd = ::fcntl(dbm_pagfno(db), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return syncDb();   // no descriptor to spare: under mu
        lk.unlock();
        int e = 0;
        {
            ControlGivenUp disk;
            if (::fdatasync(fd) != 0) e = errno ? errno : EIO;
            ::close(fd);
        }
        Hold::take(lk);
        if (e == 0 && db && gdbm_needs_recovery(db->file)) e = EIO;
        return e;
    }

    int sync(const char* fn) {
        int e = syncDb();
        if (e != 0) {
            fail(fn, e);
            return -1;
        }
        return 0;
    }

    // Every write made so far on disk when it returns, through the group
    // commit (see commit). 0, or -1 with the failure reported as one of fn.
    int durable(std::unique_lock<std::recursive_mutex>& lk, const char* fn) {
        uint64_t seq = ++writeSeq;
        return commit(lk, seq, fn);
    }

    // The header block and the directory of the dbm file as they were
    // before the update under way. gdbm writes an update's new buckets at
    // the end of its space and then rewrites the directory and the header
    // in place; when a bucket's write fails (a full disk, the file size
    // limit) it still writes the directory and the header, which then lead
    // to buckets that are not in the file, and every record of the bucket
    // that was split, stored and synced long before, is lost. An update
    // that failed is therefore undone: the header and the directory are
    // written back as they were (the update only freed the bucket a split
    // replaced, it did not overwrite it), and the reopen that follows every
    // failure finds what was there before the update. Only the 64-bit header form that this gdbm
    // writes is kept (see repairHeader; the directory's offset is at byte 8
    // and its size at byte 16).
    struct Before {
        bool kept = false;
        off_t dirAt = 0;
        std::vector<char> header, dir;
    } before;

    void keepBefore() {
        before.kept = false;
        int fd = dbm_pagfno(db);
        unsigned char h[24];
        if (!transferAll(fd, (char*)h, sizeof h, 0, false)) return;
        uint32_t magic;
        int32_t block, dirSize;
        int64_t dirAt;
        memcpy(&magic, h, 4);
        memcpy(&block, h + 4, 4);
        memcpy(&dirAt, h + 8, 8);
        memcpy(&dirSize, h + 16, 4);
        if (magic != 0x13579acfu || block < 512 || (block & (block - 1)) != 0 || dirAt < block || dirSize <= 0)
            return;
        before.header.resize((size_t)block);
        before.dir.resize((size_t)dirSize);
        before.dirAt = (off_t)dirAt;
        before.kept = transferAll(fd, before.header.data(), before.header.size(), 0, false) &&
                      transferAll(fd, before.dir.data(), before.dir.size(), before.dirAt, false);
    }

    // After an update of the dbm file failed: the directory, then the
    // header, back as keepBefore read them, and synced. Both are rewritten
    // in place, which needs no new space.
    void undoFailedUpdate() {
        if (!before.kept) return;
        before.kept = false;
        int fd = dbm_pagfno(db);
        bool done = transferAll(fd, before.dir.data(), before.dir.size(), before.dirAt, true) &&
                    transferAll(fd, before.header.data(), before.header.size(), 0, true) && fsync(fd) == 0;
        if (!done)
            dprintfx(D_ALWAYS, 0, "%s: the update that failed could not be undone: errno = %d\n", path.c_str(),
                     errno);
    }

    // dbm_store or dbm_delete of key (val null) as one update: 0, or the
    // errno of its failure, the update undone. A key that is not there is
    // no failure of a delete.
    int update(datum key, const datum* val) {
        keepBefore();
        errno = 0;
        int rc = val ? dbm_store(db, key, *val, DBM_REPLACE) : dbm_delete(db, key);
        int e = errno ? errno : EIO;
        bool failed = gdbm_needs_recovery(db->file) || (rc != 0 && (val || dbm_error(db)));
        if (!failed) return 0;
        undoFailedUpdate();
        dbm_clearerr(db);
        return e;
    }

    static void syncDirOf(const std::string& file) {
        std::string d = file;
        size_t slash = d.rfind('/');
        d = (slash == std::string::npos) ? "." : (slash == 0 ? "/" : d.substr(0, slash));
        int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            (void)fsync(fd);
            ::close(fd);
        }
    }

    bool openDb(int oflags) {
        std::vector<char> p(path.begin(), path.end());
        p.push_back('\0');
        errno = 0;
        db = dbm_open(p.data(), oflags, mode);
        if (!db) {
            setErr("open", errno ? errno : EIO);
            return false;
        }
        // Writes go through write(2), never through a shared mapping, so a
        // process killed in the middle of an update cannot leave half a
        // bucket behind.
        int off = 0;
        (void)gdbm_setopt(db->file, GDBM_SETMMAP, &off, sizeof off);
        (void)fsync(dbm_pagfno(db));
        (void)fsync(dbm_dirfno(db));
        syncDirOf(pagPath);
        return true;
    }

    void closeDb() {
        if (db) dbm_close(db);
        db = nullptr;
    }

    // Builds the index; removes damaged records and superseded versions.
    bool load() {
        const int position = nextNumber;
        index.clear();
        liveBytes = 0;
        nextOrder = 1;
        nextNumber = 1;
        std::vector<std::string> keys;
        for (datum k = dbm_firstkey(db); k.dptr; k = dbm_nextkey(db))
            keys.push_back(std::string(k.dptr, k.dsize));
        if (dbm_error(db)) {
            // The file's structure is damaged: the keys read so far are not
            // all there is.
            setErr("open", EIO);
            dbm_clearerr(db);
            return false;
        }
        std::vector<std::string> drop;
        int storedNext = 0;
        int maxKey = 0;
        for (const std::string& dk : keys) {
            if (dk.size() < 5) {
                logDamaged(dk, "key too short");
                drop.push_back(dk);
                continue;
            }
            std::string ukey = dk.substr(0, dk.size() - 4);
            uint32_t version = getBe32((const unsigned char*)dk.data() + dk.size() - 4);
            datum key = {(char*)dk.data(), (int)dk.size()};
            datum v = dbm_fetch(db, key);
            const unsigned char* data;
            uint32_t len;
            uint64_t order;
            const char* why = "";
            if (!validate(dk, v, &data, &len, &order, &why)) {
                logDamaged(ukey, why);
                drop.push_back(dk);
                continue;
            }
            auto it = index.find(ukey);
            if (it != index.end()) {
                // Two versions: a crash came between writing the new one
                // and removing the old one. The newer one wins.
                if (it->second.version >= version) { drop.push_back(dk); continue; }
                drop.push_back(diskKey(ukey, it->second.version));
                liveBytes -= it->second.bytes;
            }
            Entry e{version, order, (long long)dk.size() + v.dsize};
            index[ukey] = e;
            liveBytes += e.bytes;
            if (order >= nextOrder) nextOrder = order + 1;
            if (ukey == META_CLUSTER && len == 4) storedNext = (int)getBe32(data);
            if ((ukey[0] == 'J' || ukey[0] == 'S') && ukey.size() >= 5) {
                int n = (int)getBe32((const unsigned char*)ukey.data() + 1);
                if (n > maxKey) maxKey = n;
            }
        }
        for (const std::string& dk : drop) {
            datum key = {(char*)dk.data(), (int)dk.size()};
            if (update(key, nullptr) != 0) break;   // the rebuild after the load leaves them out
        }
        if (!drop.empty()) (void)gdbm_sync(db->file);
        nextNumber = storedNext > 0 ? storedNext : 1;
        if (maxKey < INT_MAX && maxKey + 1 > nextNumber) nextNumber = maxKey + 1;
        storedNumber = storedNext;
        counterSeq = 0;
        // A reload of the running store (a compression, a recovery) keeps
        // its place inside the reserved block: every number below it was
        // handed out, none above it. A first open starts past the block.
        // (Numbers that own records are skipped when granted.)
        if (position > 1 && position <= storedNumber) nextNumber = position;
        return true;
    }

    // Writes a new version of ukey and syncs it; then removes the old one.
    int put(std::unique_lock<std::recursive_mutex>& lk, const std::string& ukey, const unsigned char* data,
            size_t len, const char* fn) {
        std::string old;
        if (write(ukey, data, len, fn, &old) != 0) return -1;
        if (durable(lk, fn) != 0) return -1;
        dropOld(old, ukey, fn);
        return 0;
    }

    // Writes a new version of ukey without syncing; old gets the disk key
    // of the version it supersedes (empty for a new key, and for a
    // provisional record, which is replaced in place), which may be removed
    // only once the new one is on disk. With provisional, a new key's
    // record is marked provisional (see Entry).
    int write(const std::string& ukey, const unsigned char* data, size_t len, const char* fn, std::string* old,
              bool provisional = false) {
        old->clear();
        if (!db) { fail(fn, EBADF); return -1; }
        if (len > (size_t)INT_MAX - HEADER_SIZE - 64) { fail(fn, EFBIG); return -1; }
        auto it = index.find(ukey);
        const bool inPlace = it != index.end() && it->second.provisional;
        uint32_t version = it == index.end() ? 0 : (inPlace ? it->second.version : it->second.version + 1);
        uint64_t order = it == index.end() ? nextOrder : it->second.order;
        std::string dk = diskKey(ukey, version);
        std::vector<unsigned char> v(HEADER_SIZE + len);
        putBe32(&v[0], RECORD_MARK);
        putBe32(&v[4], (uint32_t)len);
        putBe64(&v[12], order);
        if (len) memcpy(&v[HEADER_SIZE], data, len);
        putBe32(&v[8], recordCrc(dk, &v[12], v.size() - 12));
        datum key = {(char*)dk.data(), (int)dk.size()};
        datum val = {(char*)v.data(), (int)v.size()};
        if (int e = update(key, &val)) {
            fail(fn, e);
            return -1;
        }
        if (it == index.end()) {
            nextOrder++;
        } else {
            if (!inPlace) *old = diskKey(ukey, it->second.version);
            liveBytes -= it->second.bytes;
        }
        Entry e{version, order, (long long)dk.size() + (long long)v.size()};
        e.provisional = provisional && (it == index.end() || inPlace);
        index[ukey] = e;
        liveBytes += e.bytes;
        return 0;
    }

    // Whether a write of ukey replaces a record that is not provisional.
    bool supersedes(const std::string& ukey) const {
        auto it = index.find(ukey);
        return it != index.end() && !it->second.provisional;
    }

    void dropOld(const std::string& old, const std::string& ukey, const char* fn) {
        if (old.empty() || !db) return;
        datum ok = {(char*)old.data(), (int)old.size()};
        if (update(ok, nullptr) != 0) {
            // Left for the next open, which keeps the newer version.
            dprintfx(D_FULLDEBUG, 0, "%s: old version of %s not removed from %s\n", fn, showKey(ukey).c_str(),
                     path.c_str());
        }
    }

    // Waits until write number seq is on disk. When no sync is under way
    // the caller runs one for every write made so far, so writers that
    // queued while a sync ran share the next one. lk holds mu once.
    int commit(std::unique_lock<std::recursive_mutex>& lk, uint64_t seq, const char* fn) {
        if (Hold::depth() > 1) {
            // Held more than once: mu cannot be given up, so neither waited
            // for nor shared. A sync of its own covers every write so far.
            const uint64_t target = writeSeq;
            if (failedSeq >= seq) return -1;
            if (int e = syncDb()) {
                failedSeq = std::max(failedSeq, target);
                fail(fn, e);
                return -1;
            }
            syncedSeq = std::max(syncedSeq, target);
            return 0;
        }
        while (syncedSeq < seq) {
            if (failedSeq >= seq) return -1;
            if (syncing) {
                ControlGivenUp waiting;
                syncDone.wait(lk);
                continue;
            }
            syncing = true;
            const uint64_t failuresBefore = failures;
            admitEntering(lk);
            uint64_t target = writeSeq;
            int e = failures != failuresBefore || broken || !db ? EIO : syncOutsideMu(lk);
            // A failure, or the reopen after one, while mu was given up:
            // what this sync covered is not known to be on disk, and the
            // failure was reported when it happened.
            const bool reported = failures != failuresBefore;
            if (reported) e = EIO;
            syncing = false;
            if (e != 0) {
                failedSeq = std::max(failedSeq, target);
                if (reported)
                    errno = EIO;
                else
                    fail(fn, e);
            } else {
                syncedSeq = std::max(syncedSeq, target);
            }
            syncDone.notify_all();
        }
        return 0;
    }

    // 1 found, 0 absent, -1 damaged or unreadable. out is malloc'ed.
    int get(const std::string& ukey, datum& out, const char* fn) {
        out.dptr = nullptr;
        out.dsize = 0;
        auto it = index.find(ukey);
        if (it == index.end()) return 0;
        if (!db) { fail(fn, EBADF); return -1; }
        std::string dk = diskKey(ukey, it->second.version);
        datum key = {(char*)dk.data(), (int)dk.size()};
        datum v = dbm_fetch(db, key);
        if (!v.dptr) {
            if (dbm_error(db)) { dbm_clearerr(db); fail(fn, EIO); return -1; }
            logDamaged(ukey, "missing from the file");
            return -1;
        }
        const unsigned char* data;
        uint32_t len;
        uint64_t order;
        const char* why = "";
        if (!validate(dk, v, &data, &len, &order, &why)) {
            logDamaged(ukey, why);
            return -1;
        }
        out.dptr = (char*)malloc(len ? len : 1);
        if (!out.dptr) { fail(fn, ENOMEM); return -1; }
        if (len) memcpy(out.dptr, data, len);
        out.dsize = (int)len;
        return 1;
    }

    // Removes without syncing; the caller syncs.
    int removeNoSync(const std::string& ukey, const char* fn) {
        auto it = index.find(ukey);
        if (it == index.end()) return 0;
        if (!db) { fail(fn, EBADF); return -1; }
        std::string dk = diskKey(ukey, it->second.version);
        datum key = {(char*)dk.data(), (int)dk.size()};
        if (int e = update(key, nullptr)) {
            fail(fn, e);
            return -1;
        }
        liveBytes -= it->second.bytes;
        index.erase(it);
        return 0;
    }

    std::vector<std::string> keysWithPrefix(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto it = index.lower_bound(prefix); it != index.end(); ++it) {
            if (it->first.compare(0, prefix.size(), prefix) != 0) break;
            out.push_back(it->first);
        }
        return out;
    }

    // Keys of one kind sorted by first-stored order.
    std::vector<std::string> keysInOrder(char kind) {
        std::vector<std::pair<uint64_t, std::string>> v;
        for (auto& kv : index)
            if (!kv.first.empty() && kv.first[0] == kind) v.push_back({kv.second.order, kv.first});
        std::sort(v.begin(), v.end());
        std::vector<std::string> out;
        for (auto& p : v) out.push_back(p.second);
        return out;
    }

    bool numberInUse(int n) {
        if (index.count(jobKey(n))) return true;
        return !keysWithPrefix(stepPrefix(n)).empty();
    }

    // Writes every current record into a fresh pair and renames it over
    // the store's: the live data, with fresh free-space tables.
    int rebuild(const char* fn) {
        std::string dir, base;
        size_t slash = path.rfind('/');
        dir = slash == std::string::npos ? "." : path.substr(0, slash);
        base = slash == std::string::npos ? path : path.substr(slash + 1);
        // A fresh, exclusively created temporary pair; its name does not begin
        // with "job", so the spool cleanup never mistakes it for a job file.
        std::string tmp;
        int fd = -1;
        for (int i = 0; i < 100 && fd < 0; i++) {
            char suffix[32];
            static std::atomic<unsigned> serial{0};
            snprintf(suffix, sizeof suffix, ".%d.%u", (int)getpid(), serial++);
            tmp = dir + "/.compress." + base + suffix;
            fd = ::open((tmp + ".pag").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) { fail(fn, errno); return -1; }
        ::close(fd);
        (void)unlink((tmp + ".dir").c_str());
        std::vector<char> tp(tmp.begin(), tmp.end());
        tp.push_back('\0');
        DBM* nd = dbm_open(tp.data(), O_RDWR | O_CREAT, mode);
        auto cleanup = [&]() {
            if (nd) dbm_close(nd);
            nd = nullptr;
            (void)unlink((tmp + ".pag").c_str());
            (void)unlink((tmp + ".dir").c_str());
        };
        if (!nd) { int e = errno ? errno : EIO; cleanup(); fail(fn, e); return -1; }
        int off = 0;
        (void)gdbm_setopt(nd->file, GDBM_SETMMAP, &off, sizeof off);
        for (auto& kv : index) {
            std::string dk = diskKey(kv.first, kv.second.version);
            datum key = {(char*)dk.data(), (int)dk.size()};
            datum v = dbm_fetch(db, key);
            if (!v.dptr) continue;
            // dbm_fetch's buffer is reused by the next fetch: copy it.
            std::vector<char> copy(v.dptr, v.dptr + v.dsize);
            datum val = {copy.data(), (int)copy.size()};
            if (dbm_store(nd, key, val, DBM_REPLACE) != 0) {
                int e = errno ? errno : EIO;
                cleanup();
                fail(fn, e);
                return -1;
            }
        }
        errno = 0;
        if (gdbm_sync(nd->file) != 0 || gdbm_needs_recovery(nd->file)) {
            int e = errno ? errno : EIO;
            cleanup();
            fail(fn, e);
            return -1;
        }
        dbm_close(nd);
        nd = nullptr;
        closeDb();
        // The rename is the switch: before it the old file is whole, after it
        // the new one (already synced) is.
        if (rename((tmp + ".pag").c_str(), pagPath.c_str()) != 0) {
            int e = errno;
            cleanup();
            if (openDb(flags & ~O_CREAT)) load();
            fail(fn, e);
            return -1;
        }
        (void)unlink((tmp + ".dir").c_str());
        syncDirOf(pagPath);
        if (!openDb(flags & ~O_CREAT)) { fail(fn, errno ? errno : EIO); return -1; }
        load();
        broken = false;
        return 0;
    }

    void splitPath(std::string& dir, std::string& base) const {
        size_t slash = path.rfind('/');
        dir = slash == std::string::npos ? "." : path.substr(0, slash);
        base = slash == std::string::npos ? path : path.substr(slash + 1);
    }

    // Removes the temporary pairs a crash in the middle of a rebuild left.
    void removeStaleTemps() {
        std::string dir, base;
        splitPath(dir, base);
        // Ours, and the salvage's temporary file ("<base>.pag.XXXXXX").
        std::string prefix = ".compress." + base + ".";
        std::string salvageTmp = base + ".pag.";
        DIR* d = opendir(dir.c_str());
        if (!d) return;
        std::vector<std::string> stale;
        while (struct dirent* e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 ||
                (strncmp(e->d_name, salvageTmp.c_str(), salvageTmp.size()) == 0 &&
                 strlen(e->d_name) == salvageTmp.size() + 6))
                stale.push_back(e->d_name);
        closedir(d);
        for (const std::string& n : stale) (void)unlink((dir + "/" + n).c_str());
    }

    // gdbm's own salvage of a file whose structure is damaged: every record
    // that can still be read is copied into a fresh file.
    bool salvage() {
        closeDb();
        GDBM_FILE g = gdbm_open(pagPath.c_str(), 0, GDBM_WRITER | GDBM_NOMMAP, mode, nullptr);
        if (!g) return false;
        gdbm_recovery rc;
        memset(&rc, 0, sizeof rc);
        int r = gdbm_recover(g, &rc, GDBM_RCVR_FORCE);
        dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 13,
                 "%1$s: 2512-982 Spool store %2$s was damaged: %3$lu record(s) recovered, %4$lu record(s) and %5$lu bucket(s) lost.\n",
                 dprintf_command(), path.c_str(), (unsigned long)rc.recovered_keys,
                 (unsigned long)rc.failed_keys, (unsigned long)rc.failed_buckets);
        gdbm_close(g);
        return r == 0;
    }

    // An update of the dbm file writes its header (with the end of the
    // allocated space) last, and then pads the file with zeros to that end.
    // When a crash came before that, blocks past the recorded end are
    // already in use by buckets and records of the update, and a bucket's
    // free-space table may list the unused tail of the last new block,
    // which lies past the end of the file; gdbm refuses such a bucket, and
    // every record in it would be lost. The update's new space is whole
    // blocks from the recorded end, so the real end is the file's size
    // rounded up to the block size: the file is padded to it and it is
    // recorded as the end (the file is rebuilt right after, so nothing is
    // allocated from the stale header). Only the 64-bit header form that
    // this gdbm writes (magic 0x13579acf, block size at byte 4, end of
    // space at byte 32) is touched.
    void repairHeader() {
        int fd = ::open(pagPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        unsigned char h[40];
        struct stat st;
        if (pread(fd, h, sizeof h, 0) == (ssize_t)sizeof h && fstat(fd, &st) == 0) {
            uint32_t magic;
            int32_t block;
            int64_t end;
            memcpy(&magic, h, 4);
            memcpy(&block, h + 4, 4);
            memcpy(&end, h + 32, 8);
            bool blockOk = block >= 512 && (block & (block - 1)) == 0;
            int64_t size = (int64_t)st.st_size;
            if (magic == 0x13579acfu && blockOk && end > 0 && end < size) {
                int64_t real = (size + block - 1) / block * block;
                if (ftruncate(fd, (off_t)real) == 0 && pwrite(fd, &real, 8, 32) == 8 && fsync(fd) == 0)
                    dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 14,
                             "%1$s: 2512-983 Spool store %2$s: an interrupted update is completed (end of space %3$lld, file size %4$lld).\n",
                             dprintf_command(), path.c_str(), (long long)end, (long long)real);
            }
        }
        ::close(fd);
    }

    // Opens the file, indexes it and rebuilds it. A crash may have left
    // gdbm's free-space tables on disk listing blocks that live records
    // use (the tables are written last in an update); starting every run
    // from a rebuilt file discards them before anything is written.
    bool openAndLoad(int oflags) {
        removeStaleTemps();
        repairHeader();
        if (!openDb(oflags)) {
            struct stat st;
            if (stat(pagPath.c_str(), &st) != 0 || st.st_size == 0) return false;
            if (!salvage() || !openDb(oflags)) return false;
        }
        if (!load()) {
            if (!salvage() || !openDb(oflags) || !load()) {
                closeDb();
                return false;
            }
        }
        if (rebuild("open") != 0) {
            closeDb();
            return false;
        }
        return true;
    }

    // A synced write of a small file beside the store: 0 when the file
    // system takes writes, else the errno of what failed. Its name is one
    // of the temporary names removeStaleTemps clears.
    int probe() {
        std::string dir, base;
        splitPath(dir, base);
        std::string name = dir + "/.compress." + base + ".probe." + std::to_string((int)getpid());
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errno ? errno : EIO;
        char block[4096];
        memset(block, 0, sizeof block);
        int e = 0;
        size_t done = 0;
        while (done < sizeof block && e == 0) {
            ssize_t w = ::write(fd, block + done, sizeof block - done);
            if (w > 0) done += (size_t)w;
            else if (w < 0 && errno == EINTR) continue;
            else e = (w < 0 && errno) ? errno : ENOSPC;
        }
        if (e == 0 && fsync(fd) != 0) e = errno ? errno : EIO;
        ::close(fd);
        (void)unlink(name.c_str());
        return e;
    }

    // Makes a store that failed usable again before it is used: after a
    // write the file system refused (a full disk) or a sync that did not
    // complete, the dbm file takes no more accesses until it is opened
    // again. A synced probe write shows that the file system takes writes
    // again; then the file is opened, indexed from what is on disk and
    // rebuilt, as at open. 0 usable, else -1 with errno set; with report,
    // a failure is reported as a failure of fn.
    int usable(const char* fn, bool report) {
        if (!broken) return 0;
        int e = probe();
        if (e == 0) {
            closeDb();
            JobQueueErrorFcn f = fcn;
            fcn = nullptr;
            errno = 0;
            bool ok = openAndLoad(flags & ~O_CREAT);
            e = ok ? 0 : (errno ? errno : EIO);
            fcn = f;
            if (ok) {
                broken = false;
                failures++;
                // Every write made so far is either on disk, and indexed
                // again, or was reported as failed; but the writes of a
                // sync that gave mu up meanwhile are not known to be on
                // disk and fail with it.
                if (syncing)
                    failedSeq = writeSeq;
                else
                    syncedSeq = failedSeq = writeSeq;
                dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 16,
                         "%1$s: 2512-985 Spool store %2$s takes writes again after a failure.\n",
                         dprintf_command(), path.c_str());
                return 0;
            }
        }
        if (report) {
            fail(fn, e);
        } else {
            setErr(fn, e);
            errno = e;
        }
        return -1;
    }

    int writeCounter(std::unique_lock<std::recursive_mutex>& lk, int next, const char* fn) {
        unsigned char b[4];
        putBe32(b, (uint32_t)next);
        return put(lk, META_CLUSTER, b, 4, fn);
    }

    // The counter's advance as part of a group commit: durable when commit
    // returns, sharing the sync with concurrent commits.
    int commitCounter(std::unique_lock<std::recursive_mutex>& lk, int next, const char* fn, Entering& in) {
        unsigned char b[4];
        putBe32(b, (uint32_t)next);
        std::string old;
        if (write(META_CLUSTER, b, 4, fn, &old) != 0) return -1;
        uint64_t seq = ++writeSeq;
        storedNumber = next;
        counterSeq = seq;
        in.leave();
        if (commit(lk, seq, fn) != 0) return -1;
        dropOld(old, META_CLUSTER, fn);
        return 0;
    }

    // At an orderly close the counter goes back to the next free number,
    // so the numbering runs on without the rest of the reserved block.
    void returnReservedNumbers(std::unique_lock<std::recursive_mutex>& lk) {
        if (broken || !db || storedNumber <= nextNumber || nextNumber < 1) return;
        if (writeCounter(lk, nextNumber, "close") == 0) storedNumber = nextNumber;
    }
};

thread_local bool JobQueue::Impl::Hold::freed = false;
thread_local std::vector<const JobQueue::Impl*> JobQueue::Impl::Hold::held;
thread_local bool JobQueue::Impl::Hold::leaveNext = false;

JobQueue::JobQueue(const char* path, int flags, int mode, JobQueueErrorFcn fcn, void* arg)
    : impl(new Impl) {
    impl->path = path ? path : "";
    impl->pagPath = impl->path + ".pag";
    impl->dirPath = impl->path + ".dir";
    impl->flags = flags & ~(O_TRUNC | O_EXCL);
    impl->mode = mode;
    impl->fcn = fcn;
    impl->arg = arg;
    if (impl->path.empty()) {
        impl->setErr("open", EINVAL);
        return;
    }
    // No callbacks while the constructor runs: a failure is the result.
    impl->fcn = nullptr;
    bool ok = impl->openAndLoad(impl->flags);
    impl->fcn = fcn;
    impl->broken = !ok;
}

JobQueue::~JobQueue() {
    {
        Impl::Hold g(impl);
        impl->returnReservedNumbers(g);
    }
    impl->closeDb();
    delete impl;
}

const char* JobQueue::path() const { return impl->path.c_str(); }

string JobQueue::errText() {
    std::lock_guard<std::mutex> g(errMutex);
    return err;
}

int JobQueue::error() {
    Impl::Hold g(impl);
    // A store in error tries to get going again, as every access does.
    return impl->usable("open", false) == 0 ? 0 : 1;
}

Semaphore& JobQueue::storeLock() { return impl->lock; }

int JobQueue::getCluster() {
    Impl::Entering in(impl);
    Impl::Hold lk(impl);
    if (impl->usable("getCluster", true) != 0) return -1;
    int n = impl->nextNumber > 0 ? impl->nextNumber : 1;
    // Skip numbers that still own records (a counter rebuilt after damage).
    for (int tries = 0; impl->numberInUse(n) && tries < 1000000; tries++)
        n = (n >= INT_MAX - 1) ? 1 : n + 1;
    int next = (n >= INT_MAX - 1) ? 1 : n + 1;
    int prev = impl->nextNumber;
    impl->nextNumber = next;
    // Inside the reserved block: durable once the reservation's write is,
    // which a grant made while it is being synced waits for.
    if (next > n && next <= impl->storedNumber) {
        in.leave();
        if (impl->commit(lk, impl->counterSeq, "getCluster") != 0) {
            if (impl->nextNumber == next) impl->nextNumber = prev;
            return -1;
        }
        return n;
    }
    // A new block. The number is taken at once, so a concurrent caller
    // waiting for the same sync gets the next one; it is handed out only
    // once the reservation is on disk.
    int reserve = next;
    const int block = impl->numberBlock;
    if (next > n) reserve = n >= INT_MAX - 1 - block ? INT_MAX - 1 : n + block;
    if (impl->commitCounter(lk, reserve, "getCluster", in) != 0) {
        if (impl->nextNumber == next) impl->nextNumber = prev;
        return -1;
    }
    return n;
}

void JobQueue::setNumberBlock(int n) {
    Impl::Hold g(impl);
    impl->numberBlock = n < 1 ? 1 : n;
}

int JobQueue::setCluster(int n) {
    Impl::Hold g(impl);
    if (n < 1 || n >= INT_MAX - 1 || n < impl->nextNumber) return 0;
    if (impl->usable("setCluster", true) != 0) return -1;
    if (n + 1 < impl->storedNumber) {
        // Already inside the reserved block.
        impl->nextNumber = n + 1;
        return 0;
    }
    if (impl->writeCounter(g, n + 1, "setCluster") != 0) return -1;
    impl->nextNumber = n + 1;
    impl->storedNumber = n + 1;
    return 0;
}

int JobQueue::clearJobQueueKey(int n) {
    if (n < 1) return 0;
    Impl::Hold g(impl);
    if (impl->usable("clearJobQueueKey", true) != 0) return -1;
    if (impl->index.count(jobKey(n))) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 3,
                 "%1$s: 2512-972 Spool store %2$s: job number %3$d still has a job record and is not freed.\n",
                 dprintf_command(), impl->path.c_str(), n);
        return -1;
    }
    std::vector<std::string> steps = impl->keysWithPrefix(stepPrefix(n));
    if (steps.empty()) return 0;
    for (const std::string& k : steps)
        if (impl->removeNoSync(k, "clearJobQueueKey") != 0) return -1;
    return impl->durable(g, "clearJobQueueKey");
}

int JobQueue::commitJobRecords(int key, const datum& job, const std::vector<std::pair<int, datum>>& steps,
                               int wait, int leaveControl) {
    const char* fn = "store";
    Impl::Entering in(impl);
    Impl::Hold::leaveNext = leaveControl != 0;
    Impl::Hold lk(impl);
    if (impl->usable(fn, true) != 0) return -1;
    std::vector<std::pair<std::string, std::string>> olds;   // (old disk key, record key)
    std::string old;
    std::string jk = jobKey(key);
    // Records written without waiting are provisional only when the call
    // supersedes no stored record: otherwise it waits for the sync as a
    // commit does, and what it wrote is then durable like a commit's.
    bool provisional = !wait && !impl->supersedes(jk);
    for (const auto& st : steps) provisional = provisional && !impl->supersedes(stepKey(key, st.first));
    if (impl->write(jk, (const unsigned char*)job.dptr, job.dptr ? job.dsize : 0, fn, &old, provisional) != 0)
        return -1;
    olds.emplace_back(old, jk);
    for (const auto& st : steps) {
        std::string sk = stepKey(key, st.first);
        if (impl->write(sk, (const unsigned char*)st.second.dptr, st.second.dptr ? st.second.dsize : 0, fn, &old,
                        provisional) != 0)
            return -1;
        olds.emplace_back(old, sk);
    }
    uint64_t seq = ++impl->writeSeq;
    in.leave();
    if (!wait) {
        bool superseding = false;
        for (const auto& o : olds) superseding = superseding || !o.first.empty();
        if (!superseding) return 0;
    }
    if (impl->commit(lk, seq, fn) != 0) return -1;
    for (const auto& o : olds) impl->dropOld(o.first, o.second, fn);
    return 0;
}

int JobQueue::storeJob(int key, const datum& bytes) {
    Impl::Hold g(impl);
    if (impl->usable("store", true) != 0) return -1;
    return impl->put(g, jobKey(key), (const unsigned char*)bytes.dptr, bytes.dptr ? bytes.dsize : 0,
                     "store");
}

int JobQueue::storeStep(int key, int step, const datum& bytes) {
    Impl::Hold g(impl);
    if (impl->usable("update", true) != 0) return -1;
    return impl->put(g, stepKey(key, step), (const unsigned char*)bytes.dptr,
                     bytes.dptr ? bytes.dsize : 0, "update");
}

int JobQueue::fetchJob(int key, datum& out) {
    Impl::Hold g(impl);
    out.dptr = nullptr;
    out.dsize = 0;
    if (impl->usable("fetch", true) != 0) return -1;
    return impl->get(jobKey(key), out, "fetch");
}

int JobQueue::fetchStep(int key, int step, datum& out) {
    Impl::Hold g(impl);
    out.dptr = nullptr;
    out.dsize = 0;
    if (impl->usable("fetch", true) != 0) return -1;
    return impl->get(stepKey(key, step), out, "fetch");
}

int JobQueue::terminate(int key) {
    Impl::Hold g(impl);
    if (impl->usable("terminate", true) != 0) return -1;
    // The job record goes first: a crash part way leaves only step
    // records, which no scan hands out and clearJobQueueKey removes.
    if (impl->removeNoSync(jobKey(key), "terminate") != 0) return -1;
    for (const std::string& k : impl->keysWithPrefix(stepPrefix(key)))
        if (impl->removeNoSync(k, "terminate") != 0) return -1;
    return impl->durable(g, "terminate");
}

int JobQueue::scanJobs(JobScanFcn fcn, void* arg) {
    struct Item {
        int key;
        datum job;
        std::vector<int> numbers;
        std::vector<datum> steps;
    };
    std::vector<Item> items;
    {
        Impl::Hold g(impl);
        if (impl->usable("scan", true) != 0 || !impl->db) return -1;
        for (const std::string& jk : impl->keysInOrder('J')) {
            Item it;
            it.key = (int)getBe32((const unsigned char*)jk.data() + 1);
            if (impl->get(jk, it.job, "scan") != 1) continue;   // logged
            for (const std::string& sk : impl->keysWithPrefix(stepPrefix(it.key))) {
                datum d;
                if (impl->get(sk, d, "scan") != 1) continue;
                it.numbers.push_back((int)getBe32((const unsigned char*)sk.data() + 5));
                it.steps.push_back(d);
            }
            items.push_back(std::move(it));
        }
    }
    // The callback runs without the store's mutex, so it may use the store.
    for (Item& it : items) {
        if (fcn)
            fcn(arg, it.key, it.job, (int)it.steps.size(), it.numbers.data(), it.steps.data());
        free(it.job.dptr);
        for (datum& d : it.steps) free(d.dptr);
    }
    return (int)items.size();
}

int JobQueue::putRecord(const char* ukey, int ukeyLen, const datum& bytes, const char* fn) {
    Impl::Hold g(impl);
    if (impl->usable(fn, true) != 0) return -1;
    return impl->put(g, std::string(ukey, ukeyLen), (const unsigned char*)bytes.dptr,
                     bytes.dptr ? bytes.dsize : 0, fn);
}

int JobQueue::getRecord(const char* ukey, int ukeyLen, datum& out, const char* fn) {
    Impl::Hold g(impl);
    out.dptr = nullptr;
    out.dsize = 0;
    if (impl->usable(fn, true) != 0) return -1;
    return impl->get(std::string(ukey, ukeyLen), out, fn);
}

int JobQueue::removeRecord(const char* ukey, int ukeyLen, const char* fn) {
    Impl::Hold g(impl);
    if (impl->usable(fn, true) != 0) return -1;
    std::string k(ukey, ukeyLen);
    if (!impl->index.count(k)) return 0;
    if (impl->removeNoSync(k, fn) != 0) return -1;
    return impl->durable(g, fn);
}

int JobQueue::removeKind(char kind, const char* fn) {
    Impl::Hold g(impl);
    if (impl->usable(fn, true) != 0) return -1;
    std::vector<std::string> keys = impl->keysInOrder(kind);
    if (keys.empty()) return 0;
    for (const std::string& k : keys)
        if (impl->removeNoSync(k, fn) != 0) return -1;
    return impl->durable(g, fn);
}

int JobQueue::scanRecords(char kind, RecordScanFcn fcn, void* arg, const char* fn) {
    std::vector<std::pair<std::string, datum>> items;
    {
        Impl::Hold g(impl);
        if (impl->usable(fn, true) != 0 || !impl->db) return -1;
        for (const std::string& k : impl->keysInOrder(kind)) {
            datum d;
            if (impl->get(k, d, fn) != 1) continue;
            items.push_back({k, d});
        }
    }
    for (auto& it : items) {
        if (fcn) fcn(arg, it.first.data(), (int)it.first.size(), it.second);
        free(it.second.dptr);
    }
    return (int)items.size();
}

int JobQueue::compress() {
    Impl::Hold g(impl);
    if (impl->usable("compress", true) != 0) return -1;
    if (!impl->db) { impl->fail("compress", EBADF); return -1; }
    return impl->rebuild("compress");
}

long long JobQueue::dataSize() {
    Impl::Hold g(impl);
    return impl->liveBytes;
}

long long JobQueue::fileSize() {
    Impl::Hold g(impl);
    struct stat st;
    long long n = 0;
    if (stat(impl->pagPath.c_str(), &st) == 0) n += st.st_size;
    if (stat(impl->dirPath.c_str(), &st) == 0) n += st.st_size;
    return n;
}

int JobQueue::efficiency() {
    long long f = fileSize();
    long long d = dataSize();
    if (f <= 0) return 100;
    long long e = d * 100 / f;
    return (int)(e < 0 ? 0 : (e > 100 ? 100 : e));
}

// ---- text-keyed records: reservation and fair-share stores ----

namespace {
std::string textKey(char kind, const char* text) {
    std::string k(1, kind);
    if (text) k += text;
    return k;
}
struct TextScan {
    void (*fcn)(void*, const char*, const datum&);
    void* arg;
};
void textScanThunk(void* a, const char* ukey, int ukeyLen, const datum& bytes) {
    TextScan* ts = (TextScan*)a;
    std::string name(ukey + 1, ukeyLen - 1);
    ts->fcn(ts->arg, name.c_str(), bytes);
}
}  // namespace

int JobQueue::putText(char kind, const char* text, const datum& bytes, const char* fn) {
    if (!text || !*text) return -1;
    std::string k = textKey(kind, text);
    return putRecord(k.data(), (int)k.size(), bytes, fn);
}

int JobQueue::getText(char kind, const char* text, datum& out, const char* fn) {
    std::string k = textKey(kind, text);
    return getRecord(k.data(), (int)k.size(), out, fn);
}

int JobQueue::removeText(char kind, const char* text, const char* fn) {
    std::string k = textKey(kind, text);
    return removeRecord(k.data(), (int)k.size(), fn);
}

int JobQueue::scanTexts(char kind, TextScanFcn fcn, void* arg, const char* fn) {
    TextScan ts{fcn, arg};
    return scanRecords(kind, textScanThunk, &ts, fn);
}

int ReservationQueue::storeReservation(const char* id, const datum& bytes) { return putText('R', id, bytes, "store"); }

int ReservationQueue::eliminateReservation(const char* id) { return removeText('R', id, "eliminate"); }

int ReservationQueue::fetchReservation(const char* id, datum& out) { return getText('R', id, out, "fetch"); }

int ReservationQueue::scanReservations(ReservationScanFcn fcn, void* arg) { return scanTexts('R', fcn, arg, "scan"); }

int FairShareQueue::storeEntry(const char* name, const datum& bytes) { return putText('F', name, bytes, "store"); }

int FairShareQueue::removeEntry(const char* name) { return removeText('F', name, "remove"); }

int FairShareQueue::fetchEntry(const char* name, datum& out) { return getText('F', name, out, "fetch"); }

int FairShareQueue::clearAll() { return removeKind('F', "clear"); }

int FairShareQueue::scanEntries(EntryScanFcn fcn, void* arg) { return scanTexts('F', fcn, arg, "scan"); }
