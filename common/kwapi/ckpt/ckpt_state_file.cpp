// The cooperating task's state file.
#include "kwapi/ckpt/ckpt_state_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/spool/spool_file.h"

namespace {

const char MAGIC[8] = {'V', 'R', 'X', 'C', 'K', 'P', 'T', '\0'};

// Most significant byte first, whatever the host's byte order: 1 is stored as 00 00 00 01. get32
// must mirror this, as get64 must mirror put64.
void put32(unsigned char* p, unsigned int v)
{
    for (int i = 3; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v & 0xff);
}

void put64(unsigned char* p, unsigned long long v)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v & 0xff);
}

unsigned int get32(const unsigned char* p)
{
    unsigned int v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | p[i];
    return v;
}

unsigned long long get64(const unsigned char* p)
{
    unsigned long long v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

KwError* fileError(int number, const char* text, const std::string& path)
{
    // The order of the arg calls matters: command and path fill %1$s and %2$s here, and callers
    // append whatever their text uses from %3 on. The caller owns the object.
    KwError* e = new KwError(0x80000001, 1, 0, CkptStateFile::MSG_SET, number, text);
    e->arg(dprintf_command()).arg(path.c_str());
    return e;
}

KwError* errnoError(int number, const char* text, const std::string& path, int err)
{
    KwError* e = fileError(number, text, path);
    e->arg(static_cast<long long>(err)).arg(strerror(err));
    return e;
}

KwError* unreadable(const std::string& path, int err)
{
    return errnoError(CkptStateFile::MSG_UNREADABLE,
                      "%1$s: 2512-996 Unable to read checkpoint file %2$s. errno=%3$d (%4$s).\n", path, err);
}

KwError* unwritable(const std::string& path, int err)
{
    return errnoError(CkptStateFile::MSG_UNWRITABLE,
                      "%1$s: 2512-999 Unable to write checkpoint file %2$s. errno=%3$d (%4$s).\n", path, err);
}

// Bytes read (short at end of file), or -1.
long long readAll(int fd, unsigned char* p, size_t len)
{
    // Loops because one read may return less than asked. Stopping at end of file is no error here;
    // read compares the count with what it expected.
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::read(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long long>(done);
}

}  // namespace

unsigned long long CkptStateFile::checksum(const void* data, size_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    unsigned long long h = 1469598103934665603ull;
    for (size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

KwError* CkptStateFile::write(const std::string& path, const void* data, size_t len)
{
    if (len > MAX_PAYLOAD)
        return unwritable(path, EFBIG);
    unsigned char head[HEADER_SIZE];
    // Clears the whole header first so that bytes 12 to 15, which no field covers, are written as
    // zeros and not as stack contents. The fields are magic at 0, version at 8, payload length at
    // 16 and checksum at 24.
    memset(head, 0, sizeof head);
    memcpy(head, MAGIC, sizeof MAGIC);
    put32(head + 8, VERSION);
    put64(head + 16, len);
    put64(head + 24, checksum(data, len));
    // The pid keeps processes that write the same path from sharing a temporary file. It lies in
    // the same directory as the target, so it can be renamed into place.
    std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = kw_create_file(temp.c_str(), O_WRONLY, 0600, 0);
    if (fd < 0)
        return unwritable(temp, errno);
    int err = 0;
    if (kw_write_all(fd, head, sizeof head) != 0 || kw_write_all(fd, data, len) != 0)
        err = errno ? errno : EIO;
    // The data must reach the disk before the file takes its final name; otherwise a crash could
    // leave an incomplete file at path.
    if (!err && fsync(fd) != 0)
        err = errno;
    // The descriptor is closed even after a failure, but the first error is the one kept for the
    // report.
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && kw_install_synced_file(temp.c_str(), path.c_str(), 1) != 0)
        err = errno;
    // err was saved beforehand, so unlink may change errno without spoiling the message.
    if (err) {
        unlink(temp.c_str());
        return unwritable(path, err);
    }
    return nullptr;
}

KwError* CkptStateFile::read(const std::string& path, std::string& data)
{
    data.clear();
    // With O_NONBLOCK, opening a FIFO that has no writer does not hang; the file type is checked
    // on the open descriptor below.
    int fd = kw_open_existing(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return unreadable(path, errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return unreadable(path, err);
    }
    // Checking the descriptor and not the path means the file examined is the one read. Another
    // owner's regular file reports EPERM, anything not regular EINVAL.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return unreadable(path, S_ISREG(st.st_mode) ? EPERM : EINVAL);
    }
    unsigned char head[HEADER_SIZE];
    long long got = readAll(fd, head, sizeof head);
    if (got < 0) {
        int err = errno;
        close(fd);
        return unreadable(path, err);
    }
    if (got < HEADER_SIZE) {
        close(fd);
        KwError* e = fileError(MSG_TRUNCATED, "%1$s: 2512-997 Checkpoint file %2$s is truncated (%3$d of %4$d bytes).\n",
                               path);
        e->arg(got).arg(static_cast<long long>(HEADER_SIZE));
        return e;
    }
    unsigned long long len = get64(head + 16);
    // Bounding len here also keeps HEADER_SIZE + len below from overflowing.
    if (memcmp(head, MAGIC, sizeof MAGIC) != 0 || get32(head + 8) != VERSION || len > MAX_PAYLOAD) {
        close(fd);
        return fileError(MSG_BAD_FORMAT, "%1$s: 2512-998 File %2$s is not a checkpoint file of this system.\n", path);
    }
    // Compared before the resize, so a header claiming a huge payload in a short file causes no
    // huge allocation. With len 100, a file of 120 bytes is truncated because 132 are needed;
    // bytes beyond the payload are ignored.
    if (static_cast<unsigned long long>(st.st_size) < HEADER_SIZE + len) {
        close(fd);
        KwError* e = fileError(MSG_TRUNCATED, "%1$s: 2512-997 Checkpoint file %2$s is truncated (%3$d of %4$d bytes).\n",
                               path);
        e->arg(static_cast<long long>(st.st_size)).arg(static_cast<long long>(HEADER_SIZE + len));
        return e;
    }
    data.resize(static_cast<size_t>(len));
    got = len ? readAll(fd, reinterpret_cast<unsigned char*>(&data[0]), static_cast<size_t>(len)) : 0;
    // Saved before close, which may change errno; it is used only when got is negative.
    int err = errno;
    close(fd);
    if (got < 0) {
        data.clear();
        return unreadable(path, err);
    }
    // The size was sufficient at fstat, so this catches a file that shrank before or during the
    // read.
    if (static_cast<unsigned long long>(got) < len) {
        data.clear();
        KwError* e = fileError(MSG_TRUNCATED, "%1$s: 2512-997 Checkpoint file %2$s is truncated (%3$d of %4$d bytes).\n",
                               path);
        e->arg(static_cast<long long>(HEADER_SIZE + got)).arg(static_cast<long long>(HEADER_SIZE + len));
        return e;
    }
    // Covers the payload only. On a mismatch data is emptied, so the caller never receives bytes
    // that failed the comparison.
    if (checksum(data.data(), data.size()) != get64(head + 24)) {
        data.clear();
        return fileError(MSG_BAD_FORMAT, "%1$s: 2512-998 File %2$s is not a checkpoint file of this system.\n", path);
    }
    return nullptr;
}
