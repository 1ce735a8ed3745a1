// The step usage file: "<directory>/job_usage.<step id>", the dispatch
// usage of a step on this machine, written by the execution daemon's
// accounting and read back when the daemon rebuilds the step. A
// RecordFile ("VXUS") with the same safety as the status file. Records:
// 1 the usage's value (int32), 2 the starter's usage, 3 the step's usage
// (usage values, kwapi/status/usage_codec.h), and one record per usage
// event from 100 on, in order: bytes of the event code and time (signed
// 64-bit big-endian each), the starter's and the step's usage (19 numbers
// each, as in a usage value), then the event's name.
#ifndef VORAX_KWAPI_STATUS_USAGE_FILE_H
#define VORAX_KWAPI_STATUS_USAGE_FILE_H

#include "foundation/containers/kw_string.h"
#include "kwapi/status/record_file.h"

class DispatchUsage;

class UsageFile {
public:
    enum { FIRST_EVENT = 100, MAX_EVENTS = RecordFile::MAX_RECORDS - FIRST_EVENT };

    // For the dispatch usage (not owned here; the usage owns this handle)
    // and the directory its file lives in.
    UsageFile(DispatchUsage* usage, const char* dir);
    ~UsageFile();   // the file stays on disk
    UsageFile(const UsageFile&) = delete;
    UsageFile& operator=(const UsageFile&) = delete;

    // Makes this the usage's file (the usage owns it from then on and
    // deletes it with itself); detach gives it back to the caller.
    void attach();
    void detach();

    // Composes "<directory>/job_usage.<step id>" and keeps it.
    void fileName(const string& stepId);
    const string& fileName() const { return name; }

    // Writes the usage (the newest MAX_EVENTS events when there are more).
    // 0, or -1 (failure() says why).
    int fileWrite();
    // Reads the file into the usage, replacing its usage and events; a
    // refused or damaged file changes nothing. 0, or -1.
    int fileRead();
    int fileExists() const { return file.exists(); }
    int remove();
    const string& failure() const { return why; }

    static const char* const PREFIX;   // "job_usage"

private:
    DispatchUsage* owner;
    string directory;
    string name;
    RecordFile file;
    string why;
};

#endif
