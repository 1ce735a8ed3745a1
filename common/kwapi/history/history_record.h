// History records: the one record format of the job history file, the
// reservation history file and the merged global history files, shared by
// the daemon that writes them, the accounting merge that concatenates them
// and the summary command that reads them.
//
// A history file is a sequence of records in XDR record marking: each
// record is one or more fragments, a fragment being a 4-byte big-endian
// header (top bit set on the last fragment of the record, low 31 bits the
// fragment's length) followed by that many bytes. Our writer puts every
// record in one last fragment. The record's content is
//     4 bytes  version mark: "VHJ1" (a job record) or "VHR1" (a
//              reservation history text)
//     4 bytes  CRC-32 of the body
//     body     a job record: the XDR bytes of the routed Job element
//              (route flag 0x27000000, only the step being written);
//              a reservation record: the reservation's history text.
// All numbers big-endian.
//
// Appends are durable: the writer appends the whole record with one
// write, syncs the file, and cuts the file back to its previous length if
// the write failed part way, so a failed append leaves no partial record.
// A reader skips a record whose mark or checksum is wrong and stops, with a
// logged message, at an incomplete record at the end of the file (the tail
// torn by a crash). The merge copies only whole records, so a torn tail of
// one daemon's file never corrupts what follows it in the global file.
#ifndef VORAX_KWAPI_HISTORY_HISTORY_RECORD_H
#define VORAX_KWAPI_HISTORY_HISTORY_RECORD_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

class string;

enum {
    HISTORY_JOB_MARK = 0x56484A31,          // "VHJ1"
    HISTORY_RESERVATION_MARK = 0x56485231,  // "VHR1"
    HISTORY_ROUTE = 0x27000000              // route flag of history writes
};

class HistoryRecordWriter {
public:
    HistoryRecordWriter();
    ~HistoryRecordWriter();
    HistoryRecordWriter(const HistoryRecordWriter&) = delete;
    HistoryRecordWriter& operator=(const HistoryRecordWriter&) = delete;

    // Opens path for appending (O_RDWR | O_CREAT | O_APPEND, never through
    // a symbolic link), creating it with mode. 0, or -1 with errno.
    int open(const char* path, mode_t mode);
    // Appends through an already open descriptor (not owned).
    void attach(int fd);
    void close();
    int fd() const { return desc; }

    // Appends one record (mark is HISTORY_JOB_MARK or
    // HISTORY_RESERVATION_MARK) and syncs it to disk. 0, or -1 with errno;
    // after -1 the file holds no part of the record. With sync 0 the
    // caller syncs later (the merge syncs once at its end).
    int append(unsigned mark, const void* body, size_t len, int sync = 1);

private:
    int desc;
    int owned;
};

struct HistoryRecord {
    unsigned mark;        // the version mark
    const char* body;     // valid until the next call of next()
    size_t length;
    long long offset;     // where the record starts in the file
};

class HistoryRecordReader {
public:
    HistoryRecordReader();
    ~HistoryRecordReader();
    HistoryRecordReader(const HistoryRecordReader&) = delete;
    HistoryRecordReader& operator=(const HistoryRecordReader&) = delete;

    // Opens path for reading (never through a symbolic link), when it is a
    // regular file: a device or a FIFO is refused at once, so that no
    // reader waits for a writer or reads without end. 0 or -1 with errno.
    int open(const char* path);
    // Why the last open failed: "not a regular file", or errno's text.
    const char* failure() const;
    // Reads from an open descriptor, from its current offset (not owned).
    void attach(int fd, const char* name);
    void close();

    // 1 a record was read into rec; 0 the end (after whole records, or at
    // a torn tail, which is logged and counted in tornBytes); -1 a read
    // error. Damaged whole records are logged, counted and skipped.
    int next(HistoryRecord& rec);

    long long tornBytes() const { return torn; }
    int damaged() const { return bad; }

private:
    int fill(size_t want);
    int desc;
    int owned;
    char* name;
    char* buf;
    size_t cap, have, pos;
    long long fileOffset;   // offset of buf[0]
    char* body;
    size_t bodyCap;
    long long torn;
    int bad;
    int atEnd;
    int openError;    // errno of the last failed open (0: none)
    int notRegular;   // the last open found no regular file
};

// Appends every whole record of the file src to the open descriptor
// destFd (in one write per record, synced at the end); *bytes (when given)
// receives the number of bytes appended. Returns the number of records
// copied, or -1 with errno on a read or write failure (what was appended
// before the failure stays; no partial record is left).
int kw_history_merge(const char* src, int destFd, long long* bytes);

// The merged file name in dir for the time t: "globalhist.YYYYMMDDHHmm",
// or "reservation_globalhist.YYYYMMDDHHmm" for reservations.
string kw_global_history_name(const char* dir, time_t t, int reservation);

#endif
