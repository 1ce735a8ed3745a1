/*
 * Appends checksummed records to a file, reads them back and concatenates whole files of them. The
 * writer builds each record in memory, appends it and cuts the file back when the write or the
 * sync fails. The reader refills one buffer through fill(), joins the fragments of a record in a
 * second buffer and hands out a pointer into that one, so each next() overwrites the result before
 * it. The merge feeds a reader into a writer attached to the caller's descriptor. Both classes
 * need open() or attach() first and close only a descriptor that they opened themselves.
 */
#include "kwapi/history/history_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/spool/spool_crc.h"
#include "kwapi/spool/spool_file.h"

namespace {

// Writer and reader share this limit: append() refuses a longer fragment, and next() treats a
// longer header length as the end of the usable file.
const size_t MAX_FRAGMENT = 256u * 1024 * 1024;   // larger means broken framing

void putBe32(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
unsigned getBe32(const unsigned char* p) {
    return ((unsigned)p[0] << 24) | ((unsigned)p[1] << 16) | ((unsigned)p[2] << 8) | p[3];
}

}  // namespace

// ---- writer ----

HistoryRecordWriter::HistoryRecordWriter() : desc(-1), owned(0) {}

HistoryRecordWriter::~HistoryRecordWriter() { close(); }

// The old descriptor is closed before the new path is tried, so after a failure the writer is
// closed and append() returns EBADF.
int HistoryRecordWriter::open(const char* path, mode_t mode) {
    close();
    if (!path) { errno = EINVAL; return -1; }
    int fd;
    do {
        fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    desc = fd;
    owned = 1;
    return 0;
}

void HistoryRecordWriter::attach(int fd) {
    close();
    desc = fd;
    owned = 0;
}

void HistoryRecordWriter::close() {
    if (desc >= 0 && owned) ::close(desc);
    desc = -1;
    owned = 0;
}

// The fragment length covers the mark and the checksum as well as the body: for a body of 100
// bytes the header is 0x80000000 | 108 and the record takes 112 bytes in the file.
int HistoryRecordWriter::append(unsigned mark, const void* body, size_t len, int sync) {
    if (desc < 0) { errno = EBADF; return -1; }
    if (len > MAX_FRAGMENT - 8) { errno = EFBIG; return -1; }
    std::vector<unsigned char> rec(12 + len);
    putBe32(&rec[0], 0x80000000u | (unsigned)(8 + len));
    putBe32(&rec[4], mark);
    putBe32(&rec[8], kw_crc32(0, body, len));
    if (len) memcpy(&rec[12], body, len);
    struct stat st;
    if (fstat(desc, &st) != 0) return -1;
    // The point to cut back to on failure. It holds only while nobody else appends to the file,
    // since the cut drops everything after this length.
    off_t before = st.st_size;
    ControlGivenUp disk;   // the write and its sync: nothing the control guards
    int rc = kw_write_all(desc, rec.data(), rec.size());
    // A failed sync counts as a failed append, so the record is then cut off even though all its
    // bytes were written.
    if (rc == 0 && sync && fdatasync(desc) != 0) rc = -1;
    if (rc != 0) {
        // Leave no part of the record behind.
        int e = errno;
        if (ftruncate(desc, before) == 0) (void)fdatasync(desc);
        errno = e;
        return -1;
    }
    return 0;
}

// ---- reader ----

HistoryRecordReader::HistoryRecordReader()
    : desc(-1), owned(0), name(nullptr), buf(nullptr), cap(0), have(0), pos(0), fileOffset(0),
      body(nullptr), bodyCap(0), torn(0), bad(0), atEnd(0), openError(0), notRegular(0) {}

HistoryRecordReader::~HistoryRecordReader() {
    close();
    free(buf);
    free(body);
}

int HistoryRecordReader::open(const char* path) {
    close();
    int fd = kw_open_regular(path, O_RDONLY | O_NOFOLLOW, -1, nullptr);
    if (fd < 0) {
        openError = errno;
        // EINVAL for a given path is reported as "not a regular file"; for a null path failure()
        // gives the text of errno instead.
        notRegular = path && openError == EINVAL;
        return -1;
    }
    openError = notRegular = 0;
    attach(fd, path);
    // Must come after attach(), which marks the descriptor as not owned.
    owned = 1;
    return 0;
}

const char* HistoryRecordReader::failure() const {
    return notRegular ? "not a regular file" : strerror(openError);
}

void HistoryRecordReader::attach(int fd, const char* n) {
    close();
    desc = fd;
    owned = 0;
    name = strdupx(n ? n : "");
    off_t o = lseek(fd, 0, SEEK_CUR);
    // On a descriptor that cannot seek, lseek gives -1 and offsets count from where reading began.
    fileOffset = o > 0 ? o : 0;
    have = pos = 0;
    torn = 0;
    bad = 0;
    atEnd = 0;
}

void HistoryRecordReader::close() {
    if (desc >= 0 && owned) ::close(desc);
    desc = -1;
    owned = 0;
    std::free(name);
    name = nullptr;
}

// Makes at least want unread bytes available at buf + pos. A 0 does not promise them: at the end
// of the file fewer may be there, so callers must check have - pos again.
int HistoryRecordReader::fill(size_t want) {
    if (have - pos >= want) return 0;
    // Moves the unread bytes to the front and advances fileOffset by the same amount, so
    // fileOffset + pos still names the same byte of the file. Pointers into buf do not survive a
    // call.
    if (pos > 0) {
        memmove(buf, buf + pos, have - pos);
        have -= pos;
        fileOffset += (long long)pos;
        pos = 0;
    }
    if (want > cap) {
        size_t ncap = cap ? cap : 65536;
        while (ncap < want) ncap *= 2;
        char* nb = (char*)realloc(buf, ncap);
        if (!nb) { errno = ENOMEM; return -1; }
        buf = nb;
        cap = ncap;
    }
    while (!atEnd && have < want) {
        // Reads as much as the buffer has room for, not just want, so that small records do not
        // cost a system call each.
        ssize_t n = ::read(desc, buf + have, cap - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) { atEnd = 1; break; }
        have += (size_t)n;
    }
    return 0;
}

int HistoryRecordReader::next(HistoryRecord& rec) {
    if (desc < 0) { errno = EBADF; return -1; }
    for (;;) {
        // Kept as a file offset, not as a buffer position, because fill() may shift the buffer
        // while the record is being read.
        long long start = fileOffset + (long long)pos;
        size_t used = 0;
        bool last = false;
        while (!last) {
            if (fill(4) != 0) return -1;
            if (have - pos < 4) {
                size_t rest = have - pos;
                // The end is clean only when no byte is left over and no fragment data has been
                // gathered for the current record.
                if (rest == 0 && used == 0) return 0;   // clean end
                torn += fileOffset + (long long)have - start;
                dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 5,
                         "%1$s: 2512-974 History file %2$s: %3$lld byte(s) of an incomplete last record are ignored.\n",
                         dprintf_command(), name, (long long)(fileOffset + (long long)have - start));
                pos = have;
                return 0;
            }
            unsigned hdr = getBe32((const unsigned char*)buf + pos);
            last = (hdr & 0x80000000u) != 0;
            size_t flen = hdr & 0x7fffffffu;
            if (flen > MAX_FRAGMENT) flen = MAX_FRAGMENT + 1;   // cannot be whole
            if (flen <= MAX_FRAGMENT && fill(4 + flen) != 0) return -1;
            if (flen > MAX_FRAGMENT || have - pos < 4 + flen) {
                // The file ends inside this record, or its framing is
                // broken: nothing after it can be trusted.
                while (!atEnd) {
                    // Marks all buffered bytes as consumed and reads on to the end, only so that
                    // the message and tornBytes() can give the full count.
                    pos = have;
                    if (fill(1) != 0) return -1;
                }
                torn += fileOffset + (long long)have - start;
                dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 5,
                         "%1$s: 2512-974 History file %2$s: %3$lld byte(s) of an incomplete last record are ignored.\n",
                         dprintf_command(), name, (long long)(fileOffset + (long long)have - start));
                pos = have;
                return 0;
            }
            // Doubles from 4096 until the joined fragments fit: 10000 bytes get a buffer of 16384.
            if (used + flen > bodyCap) {
                size_t nc = bodyCap ? bodyCap : 4096;
                while (nc < used + flen) nc *= 2;
                char* nb = (char*)realloc(body, nc);
                if (!nb) { errno = ENOMEM; return -1; }
                body = nb;
                bodyCap = nc;
            }
            memcpy(body + used, buf + pos + 4, flen);
            used += flen;
            pos += 4 + flen;
        }
        const char* why = nullptr;
        // With fewer than 8 bytes there is no complete mark and checksum to read, and body may
        // still be null.
        unsigned mark = used >= 8 ? getBe32((const unsigned char*)body) : 0;
        if (used < 8) why = "shorter than its header";
        else if (mark != HISTORY_JOB_MARK && mark != HISTORY_RESERVATION_MARK) why = "unknown version mark";
        else if (kw_crc32(0, body + 8, used - 8) != getBe32((const unsigned char*)body + 4))
            why = "checksum does not match";
        if (why) {
            // The framing was whole, so pos already stands at the next record and reading can go
            // on from there.
            bad++;
            dprintfx(D_ALWAYS | D_CATALOG, 0, 47, 4,
                     "%1$s: 2512-973 History file %2$s: the record at offset %3$lld is damaged (%4$s) and is skipped.\n",
                     dprintf_command(), name, start, why);
            continue;
        }
        rec.mark = mark;
        rec.body = body + 8;
        rec.length = used - 8;
        rec.offset = start;
        return 1;
    }
}

// ---- merge ----

int kw_history_merge(const char* src, int destFd, long long* bytes) {
    if (bytes) *bytes = 0;
    HistoryRecordReader in;
    if (in.open(src) != 0) return -1;
    HistoryRecordWriter out;
    out.attach(destFd);
    int count = 0;
    HistoryRecord r;
    int rc;
    while ((rc = in.next(r)) == 1) {
        if (out.append(r.mark, r.body, r.length, 0) != 0) return -1;
        count++;
        // Each record is written again as a single fragment, so it takes 12 bytes plus its body
        // here, even if the source had split it into more fragments.
        if (bytes) *bytes += (long long)(12 + r.length);
    }
    if (rc < 0) return -1;
    ControlGivenUp disk;
    // Nothing is synced when no record was copied.
    if (count && fdatasync(destFd) != 0) return -1;
    return count;
}

// The stamp is local time down to the minute, so two calls for the same dir and kind within one
// minute give the same name.
string kw_global_history_name(const char* dir, time_t t, int reservation) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tmv);
    string s;
    s.sprintf("%s/%s%s", dir ? dir : ".", reservation ? "reservation_globalhist." : "globalhist.", stamp);
    return s;
}
