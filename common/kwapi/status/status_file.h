// The step status file: "<directory>/job_status.<step id>", written by the
// execution daemon and by the step's starter, read back after either of
// them restarts. The file is a RecordFile ("VXST"); each save rewrites it
// whole, so it is always either the old or the new file.
//
// A record's code fixes its kind:
//   - numbers (save/restore with int or long long): the value replaces the
//     record; restoring a 32-bit value from a 64-bit record, or the other
//     way, is a failure;
//   - texts (string): replace the record, except for the kinds that
//     collect (USER_VARS 102, PROLOG_ENV 103, VIRTUAL_INTERFACE_NAMES 110),
//     where each save appends one text and restoring into a vector gives
//     them all in order;
//   - lists (SimpleVector<string>): replace the record.
//   - adapter windows (_adapter_window, WINDOW_LIST 104): each save appends
//     one window, kept as the text "<window id> <lid>"; restoring into a
//     vector gives them all in order.
//   - usage (Rusage): STARTER_USAGE 2 and STEP_USAGE 3.
#ifndef VORAX_KWAPI_STATUS_STATUS_FILE_H
#define VORAX_KWAPI_STATUS_STATUS_FILE_H

#include <functional>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"
#include "kwapi/status/record_file.h"

class Rusage;
class Status;

class StatusFile {
public:
    enum status_data {
        UID = 0,
        STATE = 1,               // the Status's state (saveStatus)
        STARTER_USAGE = 2,
        STEP_USAGE = 3,
        EXIT_STATUS = 4,         // the Status's exit status (saveStatus)
        MESSAGES = 5,            // the Status's messages, a list (saveStatus)
        STARTER_PID = 6,
        MESSAGE_LEVEL = 7,       // the Status's message level (saveStatus)
        EPILOG_PENDING = 8,
        UE_EPILOG_PENDING = 9,
        SWITCH_TABLE_FLAG = 10,
        INITIATORS = 13,
        TASK_CPU_HARD_LIMIT = 14,
        TASK_CPU_SOFT_LIMIT = 15,
        DISPATCH_TIME = 18,
        CHECKPOINTING = 19,
        CKPT_START_TIME = 20,
        CKPT_END_TIME = 21,
        CKPT_RETURN_CODE = 22,
        IS_PRIMARY_NODE = 23,
        JOB_KEY = 24,
        RSET_FLAG = 25,
        TREE_LEVEL = 26,
        HIER_STATE = 27,
        CHILD_COUNT = 28,
        VIRTUAL_INTERFACE_FLAG = 29,
        STARTER_START_TIME = 30, // the starter's start (field 22 of its stat), beside STARTER_PID
        MESSAGE = 101,
        USER_VARS = 102,
        PROLOG_ENV = 103,
        WINDOW_LIST = 104,
        JOB_CLASS = 105,
        RSET_NAMES = 106,
        SCHEDD_HOST = 107,
        PARENT_NODE = 108,
        CHILDREN = 109,
        VIRTUAL_INTERFACE_NAMES = 110,
    };
    // One adapter window a step holds: the switch window id and the
    // logical id of the adapter that holds it.
    struct _adapter_window {
        int window;
        int lid;
    };
    // Results of save and restore: 0 done, 2 failure, 4 nothing stored
    // under the code (create: 0 created, 1 exists, 2 I/O).
    enum { OK = 0, NOT_PRESENT = 4, FAILED = 2 };

    // The directory of files built from a step id (the execution
    // daemon's execute directory); set once at configuration.
    static void setDirectory(const char* dir);
    static const char* directory();

    // From a step id: "<directory>/job_status.<step id>".
    explicit StatusFile(const string& stepId);
    // From a file name, bare ("job_status.<id>", in directory()) or with
    // a directory. The id's parts are taken from the name; a name that
    // does not have the form leaves them empty (valid() 0).
    explicit StatusFile(const char* fileName);
    ~StatusFile();   // the file stays on disk
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    // 1 when the name had the form "<host>.<job number>.<step number>".
    int valid() const { return nameValid; }
    const string& stepId() const { return id; }
    const string& scheddHost() const { return host; }
    int jobNumber() const { return job; }
    int stepNumber() const { return step; }
    const string& fileName() const { return full; }

    // Makes the file, empty or with the records given, in one write that
    // never replaces a file of the name: a crash leaves no file or the
    // whole one, synced with its directory before create returns.
    int create();
    int create(const RecordFile::Records& recs);
    int save(int code, const int* v);
    int save(int code, const long long* v);
    int save(int code, const string* v);
    int save(int code, const SimpleVector<string>* v);
    int save(int code, const Rusage* v);
    int save(int code, const _adapter_window* v);
    int restore(int code, int* v);
    int restore(int code, long long* v);
    int restore(int code, string* v);
    int restore(int code, SimpleVector<string>* v);
    int restore(int code, Rusage* v);
    int restore(int code, SimpleVector<_adapter_window>* v);

    // Several records in one write, each replacing its record (none of
    // the collecting kinds).
    int saveRecords(const RecordFile::Records& recs);

    // Several texts added to a collecting record (USER_VARS, PROLOG_ENV,
    // VIRTUAL_INTERFACE_NAMES) in one write, in order, as that many saves
    // of one text each would leave it; a crash leaves none or all of them.
    int append(int code, const SimpleVector<string>& texts);

    // The starter's pid (STARTER_PID) and its start time
    // (STARTER_START_TIME) in one write: the file never names a starter
    // with another process's start time beside it.
    int saveStarter(int pid, long long startTime);

    // The Status's own records (state, exit status, message level,
    // messages, starter and step usage) in one write; the same back.
    // statusRecords puts them in recs, for a write of the caller's.
    int saveStatus(const Status& s);
    static void statusRecords(const Status& s, RecordFile::Records& recs);
    int restoreStatus(Status& s);

    // Changes made while a Batch of the file is open are held in memory
    // and written as one change when the last Batch closes: one temporary
    // file, one file sync and one directory sync for all of them, in the
    // order they were made. A read of the file, or flush, writes them
    // first. For a writer whose changes follow one another with nothing
    // leaving the process in between: one that reports or answers flushes
    // before it does. A null file makes a Batch that does nothing.
    class Batch {
    public:
        explicit Batch(StatusFile* f);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        // Closes the batch now: OK, or FAILED when the held changes
        // could not be written.
        int close();

    private:
        StatusFile* file;
    };
    // Writes the changes held by an open Batch: OK, or FAILED.
    int flush();
    int holding() const { return static_cast<int>(held.size()); }

    int fileExists() const { return file.exists(); }
    int remove();
    // Why the last operation failed.
    const string& failure() const { return why; }

    // The name prefix of status files.
    static const char* const PREFIX;   // "job_status"

private:
    void setName(const char* name);
    // With append, v is a list whose texts go after the record's own.
    int put(int code, const RecordFile::Value& v, int append);
    int get(int code, RecordFile::Value& v, int wantType);
    typedef std::function<void(RecordFile::Records&)> Change;
    // One change of the file, or held while a Batch is open.
    int change(const Change& c, const char* what);

    string full, id, host;
    int job = -1, step = -1, nameValid = 0;
    RecordFile file;
    string why;
    int batches = 0;
    std::vector<Change> held;
};

#endif
