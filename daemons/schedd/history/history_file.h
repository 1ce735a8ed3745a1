// The job queue daemon's history files: the job history file, which gets
// one record for every finished step, and the reservation history file,
// which gets the history text of every ended reservation. Both are append
// only, kept in the one record format of the history layer (see
// kwapi/history/history_record.h), and read back by the accounting merge
// and summary commands.
//
// HistoryFile is what the two have in common: the path, the open file and
// the lock that serialises every use of it. Every append reopens the file
// from its path (a file moved away by a retrieval is made anew), never
// through a symbolic link, and gives it the configured mode through the
// open descriptor.
#ifndef VORAX_DAEMONS_SCHEDD_HISTORY_HISTORY_FILE_H
#define VORAX_DAEMONS_SCHEDD_HISTORY_HISTORY_FILE_H

#include <string>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class Context;
class Element;
class FileDesc;

class HistoryFile {
public:
    // The path is copied; the lock's name is used in its trace lines.
    HistoryFile(const char* path, const char* lockName);
    virtual ~HistoryFile();

    // (Re)opens the file from its path: the one open is closed first, and
    // nothing is opened once the daemon's stop has closed the history. A failed
    // open leaves no file (logged); a failed mode change is reported and
    // the file used. Caller holds the lock.
    virtual void open();
    virtual void close();
    // Writes one item; failures are handled inside (the accounting bit
    // cleared, the administrators mailed).
    virtual void append(Context* item) = 0;
    // For a retrieval: takes the lock (held until complete) and positions
    // the file at its start. 1 the file holds records, -1 it is empty, -2
    // no file could be opened.
    virtual int init();
    // Ends a retrieval: truncate non-zero empties the file; a file whose
    // accounting is now off is closed; the lock is released.
    virtual void complete(int truncate);
    // Whether this kind's accounting bit is on.
    virtual int acctEnabled() = 0;

    const string& path() const { return filePath; }
    // The open descriptor, -1 while closed.
    int fd() const;

    // The file mode the HISTORY_PERMISSION setting gives (0660 when it is
    // empty).
    static int configuredMode();

protected:
    void lock(const char* caller);
    void unlock(const char* caller);
    // The failure mail to the administrators: the subject of the history
    // problem, the lines given, then how to switch accounting on again.
    static void mailFailure(const std::vector<std::string>& lines);

    string filePath;
    FileDesc* file;
    Semaphore fileLock;
    const char* lockName;
};

// The transaction a history write runs under: while it is the thread's
// current transaction, the job being routed carries only the step being
// written. It is never sent.
class HistoryFileTransaction : public TransAction {
public:
    explicit HistoryFileTransaction(const string& id) : stepId(id) {}
    ~HistoryFileTransaction() override {}
    // A null element is not routed; a step only when it is the one being
    // written; every other element is.
    int enableRoute(Element* e) override;
    void do_command() override {}

    string stepId;
};

#endif
