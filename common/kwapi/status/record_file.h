// The numbered-record file behind the step status file and the step usage
// file: a root-owned regular file of mode 0600 holding records addressed
// by code, always rewritten whole (a temporary file in the same directory,
// synced and renamed over the old one), read with bounds, and refused when
// it could have been planted or damaged.
//
// Layout, every number unsigned 32-bit big-endian:
//   magic (4 bytes: "VXST" status file, "VXUS" usage file), version 1,
//   record count n (at most MAX_RECORDS), then n records in increasing
//   code order: code, type (1 int32, 2 int64, 3 text, 4 bytes, 5 list of
//   texts), length, the value's bytes (int32 4, int64 8, both big-endian;
//   text, bytes and list at most MAX_VALUE; a list is a run of texts, each
//   a length and its bytes, filling the value exactly; texts hold no NUL),
//   and last the CRC-32 of everything before it.
// A file is at most MAX_FILE bytes.
//
// A file is trusted only when lstat and fstat agree that it is a regular
// file (never a link), with one link, owned by root or by this process's
// effective user, mode exactly 0600, within MAX_FILE, and it parses to its
// end with the right magic, version, ascending codes, type lengths and
// checksum. Anything else is refused (EPERM for a file someone else could
// have placed or changed, EBADMSG for damaged contents, EFBIG for size).
//
// Changes from several processes (the execution daemon and the step's
// starter write the same status file) are serialised with an flock on
// the file itself, held from the read to the rename (FileLock); changes to
// other files of the directory go on meanwhile.
#ifndef VORAX_KWAPI_STATUS_RECORD_FILE_H
#define VORAX_KWAPI_STATUS_RECORD_FILE_H

#include <errno.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class string;

class RecordFile {
public:
    enum Type { T_INT = 1, T_INT64 = 2, T_TEXT = 3, T_BYTES = 4, T_LIST = 5 };
    enum : unsigned int {
        VERSION = 1,
        MAX_FILE = 1u << 20,
        MAX_RECORDS = 1024,
        MAX_VALUE = 256u * 1024,
    };
    struct Value {
        int type = 0;
        std::string bytes;   // int32/int64 in host order; text and bytes as they are
        bool operator==(const Value& o) const { return type == o.type && bytes == o.bytes; }
        bool operator!=(const Value& o) const { return !(*this == o); }
    };
    typedef std::map<unsigned int, Value> Records;

    // magic: four characters.
    RecordFile(const char* path, const char* magic);

    const std::string& path() const { return filePath; }
    void setPath(const std::string& p) { filePath = p; }

    // Reads and checks the whole file. 0, or -1 with errno (ENOENT when
    // there is no file) and the reason in why.
    int load(Records& out, std::string& why) const;
    // Writes the records as the new file (a hidden temporary file
    // ".tmp.<name>.XXXXXX" in the same directory, sync, rename; with
    // exclusive, a rename that never replaces: 1 when the name exists).
    // Every store that renames syncs the directory before it returns, so
    // a file the name holds is one a crash keeps. 0, 1, or -1 with errno
    // and why.
    int store(const Records& recs, int exclusive, std::string& why) const;
    // Reads, applies change, writes back, all under the file's lock. A
    // missing file fails (ENOENT) unless create is set. A change that
    // leaves the records as they were writes and syncs nothing: the file
    // already holds them, its bytes and its name synced by the store that
    // wrote it. 0 or -1.
    template <class F> int update(F change, int create, std::string& why) const;

    // 1 when a directory entry of that name exists (whatever it is).
    int exists() const;
    // Removes the entry. 0, or -1 with errno (ENOENT when none).
    int remove() const;

    // The directory lock: flock (exclusive) on the file's directory.
    class DirLock {
    public:
        explicit DirLock(const std::string& filePath);
        ~DirLock();
        DirLock(const DirLock&) = delete;
        DirLock& operator=(const DirLock&) = delete;
        int held() const { return fd >= 0; }

    private:
        int fd;
    };

    // The lock of one file: an flock on the file at the path, taken again
    // when a writer renamed another file over it meanwhile, so that the
    // holder holds the file the path names. While there is no file, the
    // directory lock stands in for it.
    class FileLock {
    public:
        explicit FileLock(const std::string& filePath);
        ~FileLock();
        FileLock(const FileLock&) = delete;
        FileLock& operator=(const FileLock&) = delete;
        int held() const { return fd >= 0 || (dir && dir->held()); }

    private:
        int fd;
        std::unique_ptr<DirLock> dir;
    };

    static Value intValue(int v);
    static Value int64Value(long long v);
    static Value textValue(const char* s);
    static Value bytesValue(const void* p, size_t n);
    // A list value's texts; 0 when the value is no well-formed list.
    static int listItems(const Value& v, std::vector<std::string>& out);
    static void listAppend(Value& v, const std::string& text);

private:
    std::string filePath;
    char magicBytes[4];
};

template <class F> int RecordFile::update(F change, int create, std::string& why) const
{
    FileLock lock(filePath);
    if (!lock.held()) {
        why = "cannot lock " + filePath;
        return -1;
    }
    Records recs, before;
    int loaded = load(recs, why) == 0;
    if (!loaded) {
        if (!(create && errno == ENOENT)) return -1;
        recs.clear();
    } else {
        before = recs;
    }
    change(recs);
    if (loaded && recs == before) return 0;
    return store(recs, 0, why) == 0 ? 0 : -1;
}

#endif
