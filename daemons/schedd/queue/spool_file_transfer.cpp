// One whole file on a transaction stream, through the library's file
// transfer (NetFile).
#include "queue/spool_file_transfer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/concurrency/thread.h"
#include "kwapi/file/net_file.h"
#include "kwapi/spool/spool_file.h"

namespace {

// The next file record of s into file, the record ended: 1, or 0 with e.
int receive_record(KwStream& s, FileDesc& file, const char* name, long long maxBytes, unsigned long long& bytes,
                   int& e)
{
    NetFile nf(name, &file, &s);
    if (maxBytes >= 0) nf.setMaxSize(static_cast<unsigned long long>(maxBytes));
    int ok = nf.receiveFile() == 0;
    if (!ok) e = errno;
    bytes = nf.bytesMoved();
    if (ok && !s.skiprecord()) {
        ok = 0;
        e = EPROTO;
    }
    return ok;
}

// The received temporary file fd (named tmp) synced and moved to
// finalName (or, with later, moved and its sync left to later), with
// syncDir the directory synced too; when ok is 0 already or a step fails,
// tmp is removed. 1, or 0 with errno (e when ok came as 0).
int install_received(int fd, const char* tmp, const char* finalName, int syncDir, int ok, int e,
                     SpoolFileTransfer::PendingSyncs* later)
{
    ControlGivenUp disk;
    const bool deferred = ok && later && later->add(fd) == 0;
    if (ok && !deferred && ::fsync(fd) != 0) {
        ok = 0;
        e = errno;
    }
    if (ok && kw_install_synced_file(tmp, finalName, syncDir) != 0) {
        ok = 0;
        e = errno;
        if (deferred) later->dropLast();
    }
    if (!ok) {
        ::unlink(tmp);
        errno = e;
        return 0;
    }
    return 1;
}

}  // namespace

SpoolFileTransfer::PendingSyncs::~PendingSyncs()
{
    for (int fd : fds) ::close(fd);
}

int SpoolFileTransfer::PendingSyncs::add(int fd)
{
    if (fds.size() >= MAX_HELD) return -1;
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return -1;
    fds.push_back(own);
    return 0;
}

void SpoolFileTransfer::PendingSyncs::dropLast()
{
    if (fds.empty()) return;
    ::close(fds.back());
    fds.pop_back();
}

int SpoolFileTransfer::PendingSyncs::covers(const char* path) const
{
    struct stat named;
    if (::stat(path, &named) != 0) return 0;
    for (int fd : fds) {
        struct stat held;
        if (::fstat(fd, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) return 1;
    }
    return 0;
}

int SpoolFileTransfer::PendingSyncs::syncFiles()
{
    int e = 0;
    for (int fd : fds) {
        if (::fsync(fd) != 0 && e == 0) e = errno ? errno : EIO;
        ::close(fd);
    }
    fds.clear();
    return e;
}

int SpoolFileTransfer::PendingSyncs::syncAll(const char* dir, int& dirFailed)
{
    dirFailed = 0;
    ControlGivenUp disk;
    // The directory's sync runs on a thread of its own while this one
    // syncs the files; without a thread, it follows them.
    int dirErr = 0;
    auto syncDir = [dir, &dirErr] {
        if (kw_sync_directory(dir) != 0) dirErr = errno ? errno : EIO;
    };
    std::thread side;
    if (!fds.empty()) {
        try {
            side = std::thread(syncDir);
        } catch (const std::system_error&) {
        }
    }
    const int filesErr = syncFiles();
    if (side.joinable())
        side.join();
    else
        syncDir();
    if (filesErr == 0 && dirErr == 0) return 0;
    dirFailed = filesErr == 0;
    errno = filesErr ? filesErr : dirErr;
    return -1;
}

int SpoolFileTransfer::receive(KwStream& s, const char* tmpTemplate, const char* finalName, long long maxBytes,
                               unsigned long long& bytes, int syncDir, PendingSyncs* later)
{
    bytes = 0;
    s.decode();
    string tmp;
    int fd;
    {
        // Making a file is a blocking file operation: a crowded directory
        // makes it slow, and nothing the thread control guards is touched.
        ControlGivenUp disk;
        fd = kw_make_temp_file(tmpTemplate, 0700, tmp);
    }
    if (fd < 0) return 0;
    FileDesc file(fd);   // closed when the file is installed
    int e = 0;
    int ok = receive_record(s, file, tmp.chars(), maxBytes, bytes, e);
    return install_received(file.fd(), tmp.chars(), finalName, syncDir, ok, e, later);
}

namespace {

// A received file held in memory while it is small; past the limit it
// goes on into a temporary file made from the template, with what was
// held so far. fd() is a descriptor that is never written: the transfer
// checks only that there is one.
class HeldFile : public FileDesc {
public:
    HeldFile(const char* tmpTemplate, size_t limit)
        : FileDesc(::open("/dev/null", O_WRONLY | O_CLOEXEC)), templ(tmpTemplate), limit(limit)
    {
    }
    int write(const void* buf, unsigned int len) override
    {
        if (!spilled() && held.size() + len <= limit) {
            held.insert(held.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
            return static_cast<int>(len);
        }
        if (!spilled() && spill() != 0) return -1;
        ControlGivenUp disk;
        return kw_write_all(file, buf, len) == 0 ? static_cast<int>(len) : -1;
    }
    // Into the temporary file (made now when it is not yet): 0, or -1.
    int spill()
    {
        if (spilled()) return 0;
        ControlGivenUp disk;
        file = kw_make_temp_file(templ, 0700, tmpName);
        if (file < 0) return -1;
        if (!held.empty() && kw_write_all(file, held.data(), held.size()) != 0) return -1;
        held.clear();
        return 0;
    }
    bool spilled() const { return file >= 0; }
    const std::vector<char>& bytes() const { return held; }
    int tempFd() const { return file; }
    const char* tempName() const { return tmpName.chars(); }
    ~HeldFile() override
    {
        if (file >= 0) ::close(file);
    }

private:
    const char* templ;
    size_t limit;
    std::vector<char> held;
    int file = -1;
    string tmpName;
};

// 1 when path holds exactly these bytes.
int same_bytes(const char* path, const std::vector<char>& bytes)
{
    int fd = kw_open_existing(path, O_RDONLY);
    if (fd < 0) return 0;
    struct stat st;
    int same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == bytes.size();
    if (same && !bytes.empty()) {
        std::vector<char> have(bytes.size());
        size_t got = 0;
        while (got < have.size()) {
            ssize_t n = ::pread(fd, have.data() + got, have.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        same = got == have.size() && memcmp(have.data(), bytes.data(), bytes.size()) == 0;
    }
    ::close(fd);
    return same;
}

}  // namespace

int SpoolFileTransfer::receiveOrLink(KwStream& s, const char* tmpTemplate, const char* finalName, long long maxBytes,
                                     unsigned long long& bytes, const char* sameAs, PendingSyncs* later)
{
    bytes = 0;
    s.decode();
    HeldFile file(tmpTemplate, SAME_LIMIT);
    if (file.fd() < 0) return 0;
    int e = 0;
    int ok = receive_record(s, file, finalName, maxBytes, bytes, e);
    ControlGivenUp disk;
    if (ok && !file.spilled() && sameAs && same_bytes(sameAs, file.bytes())) {
        // A stale file of the final name goes, as a rename would replace it.
        // The file's link count is synced with it: without a journal the
        // directory's sync does not write the file's own record. A sync of
        // sameAs still to come (later) writes it.
        if (::link(sameAs, finalName) == 0 ||
            (errno == EEXIST && ::unlink(finalName) == 0 && ::link(sameAs, finalName) == 0)) {
            if (later && later->covers(sameAs)) return 1;
            int fd = kw_open_existing(finalName, O_RDONLY);
            int synced = fd >= 0 && ::fsync(fd) == 0;
            e = errno;
            if (fd >= 0) ::close(fd);
            if (synced) return 1;
            ::unlink(finalName);
            errno = e;
            return 0;
        }
    }
    if (ok && file.spill() != 0) {
        ok = 0;
        e = errno;
    }
    if (!file.spilled()) {
        errno = e;
        return 0;
    }
    return install_received(file.tempFd(), file.tempName(), finalName, 0, ok, e, later);
}

int SpoolFileTransfer::send(KwStream& s, int fd, const char* baseName, unsigned long long& bytes)
{
    bytes = 0;
    s.encode();
    int own = ::dup(fd);
    if (own < 0) return 0;
    FileDesc file(own);
    NetFile nf(baseName, &file, &s);
    int rc = nf.sendFile();
    bytes = nf.bytesMoved();
    return rc == 0 ? 1 : 0;
}
