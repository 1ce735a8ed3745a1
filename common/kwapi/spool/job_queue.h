// Spool stores: keyed record files in the spool directory that keep jobs,
// steps, reservations and fair-share entries across restarts.
//
// A store named P is the dbm pair P.dir and P.pag (for the job store
// "job_queue.dir" and "job_queue.pag"); nothing else is kept beside
// them. While the file is rebuilt (by compress() and on every open, which
// also completes an update a crash interrupted) a temporary pair whose
// name begins with ".compress." exists; leftovers are removed on open.
//
// Records are byte blobs (a datum), normally produced by a memory stream
// routing an object under the spool route code 0x26000000. Each record on
// disk carries a format mark, its length and a CRC-32 over its key and
// bytes, so a record damaged by a crash is recognised, logged and skipped
// instead of being handed to a decoder.
//
// Durability: store, update, terminate, getCluster and the other writes
// return only after the data file has been synced to disk (fdatasync); a
// result of -1 means the write did not happen or is not known to be on
// disk, and the error callback has been called. A record is never
// rewritten in place: a new version is written under a new key and synced
// before the old version is removed, so a crash at any point leaves either
// the old or the new version whole.
//
// Failures: a write the file system refuses (a full disk) or a sync that
// does not complete leaves the dbm file refusing every later access. An
// update of the file that failed is undone before the call returns (the
// file's header and directory are put back as they were), so the records
// stored before it stay in the file, for this run and the next. The
// store then gets going again by itself: the next call makes a synced
// probe write beside the store and, when that works, opens the file
// again, indexes what is on disk and rebuilds it, as at open. Until that
// works every call fails and reports its failure; nothing a call reported
// stored is lost.
//
// Numbers: getCluster() writes the advanced counter to the file and syncs
// it before it returns the number, so no number is ever handed out twice,
// even across a crash; numbers are not reused (clearJobQueueKey only drops
// what the number left behind).
//
// All operations are safe to call from several threads; the store
// serialises them internally. storeLock() is the lock the daemon's
// shutdown takes for writing before it deletes the store.
#ifndef VORAX_KWAPI_SPOOL_JOB_QUEUE_H
#define VORAX_KWAPI_SPOOL_JOB_QUEUE_H

#include <gdbm.h>   // datum

#include <utility>
#include <vector>

class string;
class Job;
class Step;
class Reservation;
class Semaphore;

// Called with the store's handler argument and the name of the access
// function that failed, whenever a read or write of the store fails.
typedef void (*JobQueueErrorFcn)(void* arg, const char* accessFunction);

class JobQueue {
public:
    // Opens (creating when flags hold O_CREAT) the store at path with the
    // given mode. On failure error() is true and JobQueue::err holds the
    // reason (errText()); the caller turns that into its own error report.
    JobQueue(const char* path, int flags, int mode, JobQueueErrorFcn fcn, void* arg);
    virtual ~JobQueue();

    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // The last error of any store ("path: what failed: errno text"). A
    // failing operation sets it on whatever thread runs it, with or without
    // the thread control (a caller that runs without it, such as the job
    // number's draw, fails without it): read it through errText().
    static string err;
    // A copy of err, taken under the lock its writers hold.
    static string errText();

    const char* path() const;
    // 1 while the store is unusable. A store in error tries to get going
    // again here, as every other call does; 0 once that worked.
    int error();

    // ---- numbering ----
    // The next free number (1 or more); -1 when the advance could not be
    // written. Numbers with records in the store are skipped.
    int getCluster();
    // Makes sure getCluster never hands out n or anything below it again
    // (used before storing an object numbered elsewhere). 0 or -1.
    int setCluster(int n);
    // How many numbers one durable advance of the counter reserves (64 for
    // jobs; 1 makes every number durable on its own, as reservations are).
    void setNumberBlock(int n);
    // Frees a number (n >= 1) whose job never arrived: drops any step
    // records left under it. A number whose job record exists is refused
    // (-1, logged). The number itself is not handed out again.
    int clearJobQueueKey(int n);

    // ---- jobs and steps as bytes ----
    // The job record under key (the jobqueue_key). -1 on failure.
    int storeJob(int key, const datum& bytes);
    int updateJob(int key, const datum& bytes) { return storeJob(key, bytes); }
    // One step record of job key.
    int storeStep(int key, int step, const datum& bytes);
    // The job record and the given step records of job key, durable with
    // one group sync (see commitJob). 0 or -1. With wait 0 the records are
    // written and the call returns without a sync of its own: they are
    // provisional, promised nothing, and the next write of each replaces it
    // where it is (no second version), so a crash before that write has
    // ended may lose it whole; when they supersede records already stored
    // (not provisional ones), it waits for the sync as commitJob does and
    // the records are not provisional. With leaveControl a caller that
    // holds the thread control gives it up once the records have their
    // turn for the store (drawn under the control, as every operation's)
    // and does not take it back: it returns without it.
    int commitJobRecords(int key, const datum& job, const std::vector<std::pair<int, datum>>& steps,
                         int wait = 1, int leaveControl = 0);
    int updateStep(int key, int step, const datum& bytes) { return storeStep(key, step, bytes); }
    // Copies a record's bytes into out (malloc'ed; the caller frees
    // out.dptr). 1 found, 0 not present, -1 failure (damaged or unreadable).
    int fetchJob(int key, datum& out);
    int fetchStep(int key, int step, datum& out);
    // Removes the job record and every step record of key. 0 or -1.
    int terminate(int key);

    // Calls fcn for every whole job record, in the order the jobs were
    // first stored, with its step records in step order. Damaged records
    // are logged and skipped. The datums are valid during the call only.
    // Returns the number of jobs passed, or -1 when the store is unusable.
    typedef void (*JobScanFcn)(void* arg, int key, const datum& job, int stepCount,
                               const int* stepNumbers, const datum* steps);
    int scanJobs(JobScanFcn fcn, void* arg);

    // ---- typed forms, over the object model's spool encoding ----
    // (jobs and steps are routed on a memory stream with route code
    // 0x26000000; a job's key is its jobqueue_key). store(Job&) writes the
    // job record and one record per step; scan builds each job through
    // the job factory, applies its step records, and passes it to fcn,
    // which owns it from then on. Results: 0 (scan: the number of jobs)
    // or -1; fetch: 1 found, 0 absent, -1 failure.
    int store(Job& job, int newJob);
    // Writes the job record and every step record and makes them durable
    // with one sync, shared with every other commit that queued while the
    // previous sync ran (group commit). Returns after the sync: 0, or -1
    // (nothing of it is known to be on disk). With leaveControl the job is
    // encoded under the caller's thread control, which is then given up for
    // the write and the sync and not taken back: the caller goes on
    // without it (a caller that does not hold it is not changed).
    int commitJob(Job& job, int leaveControl = 0);
    // commitJob without waiting for the sync (see commitJobRecords): for a
    // new job's first records, provisional until the later commitJob that
    // replaces them in place and makes them durable; a crash before that
    // commit has returned may lose them whole. leaveControl as commitJob's.
    int writeJob(Job& job, int leaveControl = 0);
    int update(Job& job);
    int update(Step& step);
    int store(Step& step);
    int fetch(Step& step);
    int terminate(Job& job);
    int scan(void (*fcn)(Job*));
    // Every whole job record, decoded as scan does, in stored order; the
    // caller owns the jobs. Empty when the store is unusable (error()
    // tells that apart from an empty store).
    std::vector<Job*> scan_all();

    // ---- space ----
    // Rewrites the file holding only the live records. 0 or -1.
    int compress();
    // Per cent (0 to 100) of the file that holds live records.
    int efficiency();
    // Bytes of the live records (keys, headers and data).
    long long dataSize();
    // Bytes of the store's files.
    long long fileSize();

    Semaphore& storeLock();

    // Spool route code of the records.
    enum { SPOOL_ROUTE = 0x26000000 };

protected:
    // Generic keyed records: the key's first byte names the kind of the
    // record ('J' job, 'S' step, 'R' reservation, 'F' fair share; 'M' is
    // the store's own).
    int putRecord(const char* ukey, int ukeyLen, const datum& bytes, const char* fn);
    int getRecord(const char* ukey, int ukeyLen, datum& out, const char* fn);
    int removeRecord(const char* ukey, int ukeyLen, const char* fn);
    // Every whole record whose key starts with kind, in first-stored order.
    typedef void (*RecordScanFcn)(void* arg, const char* ukey, int ukeyLen, const datum& bytes);
    int scanRecords(char kind, RecordScanFcn fcn, void* arg, const char* fn);
    // Removes every record whose key starts with kind. 0 or -1.
    int removeKind(char kind, const char* fn);
    // Records keyed by a text after the kind letter (reservations by id,
    // fair-share entries by name). Storing under a null or empty text
    // fails (-1); the other calls take it as the empty text.
    int putText(char kind, const char* text, const datum& bytes, const char* fn);
    int getText(char kind, const char* text, datum& out, const char* fn);
    int removeText(char kind, const char* text, const char* fn);
    // Every record of the kind with its text, in first-stored order.
    typedef void (*TextScanFcn)(void* arg, const char* text, const datum& bytes);
    int scanTexts(char kind, TextScanFcn fcn, void* arg, const char* fn);

private:
    int commitJobBytes(Job& job, int wait, int leaveControl);

    struct Impl;
    Impl* impl;
};

// Reservations, keyed by their id text.
class ReservationQueue : public JobQueue {
public:
    // Reservations are made seldom and their ids are shown to their
    // owners: each number is made durable on its own, so even a crash
    // leaves no gap in them.
    ReservationQueue(const char* path, int flags, int mode, JobQueueErrorFcn fcn, void* arg)
        : JobQueue(path, flags, mode, fcn, arg) { setNumberBlock(1); }

    int storeReservation(const char* id, const datum& bytes);
    int updateReservation(const char* id, const datum& bytes) { return storeReservation(id, bytes); }
    int eliminateReservation(const char* id);
    int fetchReservation(const char* id, datum& out);
    typedef void (*ReservationScanFcn)(void* arg, const char* id, const datum& bytes);
    int scanReservations(ReservationScanFcn fcn, void* arg);

    // Typed forms over the object model's spool encoding.
    int store(Reservation* r);
    int update(Reservation* r);
    int eliminate(Reservation* r);
    int scan(void (*fcn)(Reservation*));
    // Every whole reservation record, decoded, in stored order; the caller
    // owns them. Empty when the store is unusable.
    std::vector<Reservation*> scan_all();
};

// Fair-share entries, keyed by their name (user or group entry name).
class FairShareQueue : public JobQueue {
public:
    FairShareQueue(const char* path, int flags, int mode, JobQueueErrorFcn fcn, void* arg)
        : JobQueue(path, flags, mode, fcn, arg) {}

    int storeEntry(const char* name, const datum& bytes);
    int removeEntry(const char* name);
    int fetchEntry(const char* name, datum& out);
    // Removes every entry. 0 or -1.
    int clearAll();
    typedef void (*EntryScanFcn)(void* arg, const char* name, const datum& bytes);
    int scanEntries(EntryScanFcn fcn, void* arg);
};

#endif
