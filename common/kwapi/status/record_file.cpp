#include "kwapi/status/record_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/concurrency/thread.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/spool/spool_crc.h"
#include "kwapi/spool/spool_file.h"

namespace {

void put32(std::string& out, unsigned int v)
{
    char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    out.append(b, 4);
}

unsigned int get32(const unsigned char* p)
{
    return (unsigned int)p[0] << 24 | (unsigned int)p[1] << 16 | (unsigned int)p[2] << 8 | p[3];
}

std::string dirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int refuse(int err, std::string& why, const std::string& text)
{
    why = text;
    errno = err;
    return -1;
}

}  // namespace

RecordFile::RecordFile(const char* path, const char* magic) : filePath(path ? path : "")
{
    memcpy(magicBytes, magic, 4);
}

RecordFile::Value RecordFile::intValue(int v)
{
    Value r;
    r.type = T_INT;
    r.bytes.assign((const char*)&v, 4);
    return r;
}

RecordFile::Value RecordFile::int64Value(long long v)
{
    Value r;
    r.type = T_INT64;
    r.bytes.assign((const char*)&v, 8);
    return r;
}

RecordFile::Value RecordFile::textValue(const char* s)
{
    Value r;
    r.type = T_TEXT;
    r.bytes = s ? s : "";
    return r;
}

RecordFile::Value RecordFile::bytesValue(const void* p, size_t n)
{
    Value r;
    r.type = T_BYTES;
    r.bytes.assign((const char*)p, n);
    return r;
}

int RecordFile::listItems(const Value& v, std::vector<std::string>& out)
{
    out.clear();
    const unsigned char* b = (const unsigned char*)v.bytes.data();
    size_t n = v.bytes.size(), pos = 0;
    while (pos < n) {
        if (n - pos < 4) return 0;
        unsigned int len = get32(b + pos);
        pos += 4;
        if (len > n - pos) return 0;
        std::string t((const char*)b + pos, len);
        if (t.find('\0') != std::string::npos) return 0;
        out.push_back(t);
        pos += len;
    }
    return 1;
}

void RecordFile::listAppend(Value& v, const std::string& text)
{
    v.type = T_LIST;
    put32(v.bytes, (unsigned int)text.size());
    v.bytes += text;
}

int RecordFile::load(Records& out, std::string& why) const
{
    out.clear();
    const std::string& p = filePath;
    struct stat ls;
    if (lstat(p.c_str(), &ls) != 0) return refuse(errno, why, p + ": " + strerror(errno));
    if (!S_ISREG(ls.st_mode)) return refuse(EPERM, why, p + " is not a regular file");
    int fd = kw_open_existing(p.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return refuse(errno, why, p + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return refuse(e, why, p + ": " + strerror(e));
    }
    std::string bad;
    if (!S_ISREG(st.st_mode) || st.st_ino != ls.st_ino || st.st_dev != ls.st_dev) bad = "is not a regular file";
    else if (st.st_nlink != 1) bad = "has more than one link";
    else if (st.st_uid != 0 && st.st_uid != geteuid()) bad = "is not owned by root";
    else if ((st.st_mode & 07777) != 0600) bad = "does not have mode 0600";
    if (!bad.empty()) {
        close(fd);
        return refuse(EPERM, why, p + " " + bad + "; refused");
    }
    if (st.st_size > (off_t)MAX_FILE) {
        close(fd);
        return refuse(EFBIG, why, p + " is larger than allowed; refused");
    }
    // One byte more than the size, to see a file that grew meanwhile.
    std::vector<unsigned char> buf((size_t)st.st_size + 1);
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return refuse(e, why, p + ": " + strerror(e));
        }
        if (n == 0) break;
        have += (size_t)n;
        if (have == buf.size()) break;
    }
    close(fd);
    if (have != (size_t)st.st_size) return refuse(EBADMSG, why, p + " changed while it was read; refused");
    const unsigned char* b = buf.data();
    const std::string damaged = p + " is damaged; refused";
    if (have < 16 || memcmp(b, magicBytes, 4) != 0 || get32(b + 4) != VERSION)
        return refuse(EBADMSG, why, damaged);
    if (get32(b + have - 4) != kw_crc32(0, b, have - 4)) return refuse(EBADMSG, why, damaged);
    unsigned int n = get32(b + 8);
    if (n > MAX_RECORDS) return refuse(EBADMSG, why, damaged);
    size_t pos = 12, end = have - 4;
    long long last = -1;
    for (unsigned int i = 0; i < n; i++) {
        if (end - pos < 12) return refuse(EBADMSG, why, damaged);
        unsigned int code = get32(b + pos), type = get32(b + pos + 4), len = get32(b + pos + 8);
        pos += 12;
        if ((long long)code <= last || len > MAX_VALUE || len > end - pos) return refuse(EBADMSG, why, damaged);
        if ((type == T_INT && len != 4) || (type == T_INT64 && len != 8) || type < T_INT || type > T_LIST)
            return refuse(EBADMSG, why, damaged);
        Value v;
        v.type = (int)type;
        if (type == T_INT) {
            int x = (int)get32(b + pos);
            v.bytes.assign((const char*)&x, 4);
        } else if (type == T_INT64) {
            long long x = (long long)((unsigned long long)get32(b + pos) << 32 | get32(b + pos + 4));
            v.bytes.assign((const char*)&x, 8);
        } else {
            v.bytes.assign((const char*)b + pos, len);
            if (type == T_TEXT && v.bytes.find('\0') != std::string::npos) return refuse(EBADMSG, why, damaged);
            std::vector<std::string> items;
            if (type == T_LIST && !listItems(v, items)) return refuse(EBADMSG, why, damaged);
        }
        out[code] = v;
        pos += len;
        last = code;
    }
    if (pos != end) return refuse(EBADMSG, why, damaged);
    return 0;
}

int RecordFile::store(const Records& recs, int exclusive, std::string& why) const
{
    if (recs.size() > MAX_RECORDS) return refuse(E2BIG, why, filePath + ": too many records");
    std::string out(magicBytes, 4);
    put32(out, VERSION);
    put32(out, (unsigned int)recs.size());
    for (const auto& r : recs) {
        const Value& v = r.second;
        if (v.bytes.size() > MAX_VALUE) return refuse(E2BIG, why, filePath + ": a record is too large");
        put32(out, r.first);
        put32(out, (unsigned int)v.type);
        put32(out, (unsigned int)v.bytes.size());
        if (v.type == T_INT) {
            int x;
            memcpy(&x, v.bytes.data(), 4);
            put32(out, (unsigned int)x);
        } else if (v.type == T_INT64) {
            long long x;
            memcpy(&x, v.bytes.data(), 8);
            put32(out, (unsigned int)((unsigned long long)x >> 32));
            put32(out, (unsigned int)x);
        } else {
            out += v.bytes;
        }
    }
    put32(out, kw_crc32(0, out.data(), out.size()));
    if (out.size() > MAX_FILE) return refuse(EFBIG, why, filePath + ": the records are too large");
    // The writing, syncs and renames below touch nothing the thread
    // control guards.
    ControlGivenUp disk;
    if (exclusive) {
        // A file of the name already there is the answer the rename below
        // would give: a second creator (the starter of a step whose file
        // the execution daemon made) writes and syncs nothing. No entry,
        // or another kind of entry, goes on to the create, which decides.
        struct stat st;
        if (lstat(filePath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return 1;
    }

    string tmp;
    // A hidden name, so a scan of the directory for the files' own names
    // never takes a temporary file left by a crash for a step's file.
    size_t slash = filePath.rfind('/');
    std::string base = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
    int fd = kw_make_temp_file((dirOf(filePath) + "/.tmp." + base + ".XXXXXX").c_str(), 0600, tmp);
    if (fd < 0) return refuse(errno, why, "cannot create a temporary file for " + filePath + ": " + strerror(errno));
    int rc = kw_write_all(fd, out.data(), out.size());
    int e = errno;
    if (rc == 0 && fsync(fd) != 0) {
        rc = -1;
        e = errno;
    }
    close(fd);
    if (rc != 0) {
        unlink(tmp.chars());
        return refuse(e, why, "cannot write " + filePath + ": " + strerror(e));
    }
    if (exclusive) {
        // A rename that never replaces: the first creator wins, and the
        // file never has a second name (link() and unlink() would leave
        // one behind after a crash in between). A file system without it
        // gets the link.
        int r = -1;
        // An entry of the name that goes away between the rename and the
        // look at it (its owner moved it on) leaves the name free: the
        // rename is tried again, a few times at most.
        for (int attempt = 0; attempt < 3; attempt++) {
            r = renameat2(AT_FDCWD, tmp.chars(), AT_FDCWD, filePath.c_str(), RENAME_NOREPLACE);
            if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
                r = link(tmp.chars(), filePath.c_str());
                if (r == 0) unlink(tmp.chars());
            }
            if (r == 0) break;
            e = errno;
            if (e != EEXIST) break;
            // Only a file of the name is there already; anything else
            // in its place (a directory, a link) is no such file and
            // cannot become one.
            struct stat st;
            if (lstat(filePath.c_str(), &st) == 0) {
                unlink(tmp.chars());
                if (S_ISREG(st.st_mode)) return 1;
                return refuse(e, why, "cannot create " + filePath + ": another kind of entry has the name");
            }
            if (errno != ENOENT) break;
        }
        if (r != 0) {
            unlink(tmp.chars());
            return refuse(e, why, "cannot create " + filePath + ": " + strerror(e));
        }
        int dfd = open(dirOf(filePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            (void)fsync(dfd);
            close(dfd);
        }
        return 0;
    }
    // The temporary file is synced already: no second sync before the
    // rename; the directory is synced after it.
    if (kw_install_synced_file(tmp.chars(), filePath.c_str(), 1) != 0) {
        e = errno;
        unlink(tmp.chars());
        return refuse(e, why, "cannot replace " + filePath + ": " + strerror(e));
    }
    return 0;
}

int RecordFile::exists() const
{
    struct stat st;
    return lstat(filePath.c_str(), &st) == 0 ? 1 : 0;
}

int RecordFile::remove() const { return unlink(filePath.c_str()); }

RecordFile::DirLock::DirLock(const std::string& path) : fd(-1)
{
    fd = open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    // Another thread or process holds the directory: wait without the
    // thread control, which that thread may need to finish.
    ControlGivenUp waiting;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        close(fd);
        fd = -1;
        return;
    }
}

RecordFile::DirLock::~DirLock()
{
    if (fd >= 0) close(fd);
}

RecordFile::FileLock::FileLock(const std::string& path) : fd(-1)
{
    // A writer that renames its new file over the one locked here lets the
    // lock go with the old file: the lock is taken again on the file the
    // path names now. Each retry follows another writer's finished change.
    for (int tries = 0; tries < 1000; tries++) {
        int f = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (f < 0) {
            if (errno == EINTR) continue;
            break;
        }
        int rc;
        while ((rc = flock(f, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat held, named;
        if (rc == 0 && fstat(f, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            fd = f;
            return;
        }
        close(f);
        if (rc != 0) break;
    }
    // No file (or none that holds still): the directory's lock.
    dir.reset(new DirLock(path));
}

RecordFile::FileLock::~FileLock()
{
    if (fd >= 0) close(fd);
}
