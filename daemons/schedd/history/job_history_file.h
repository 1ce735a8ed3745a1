// JobHistoryFile: the job history file. Each record holds the job of one
// finished step, routed for the history (route flag 0x27000000) with that
// step alone, written whole and synced (a failed write leaves no part of
// the record in the file).
#ifndef VORAX_DAEMONS_SCHEDD_HISTORY_JOB_HISTORY_FILE_H
#define VORAX_DAEMONS_SCHEDD_HISTORY_JOB_HISTORY_FILE_H

#include "history/history_file.h"

class HistoryRecordWriter;
class Job;
class Step;

class JobHistoryFile : public HistoryFile {
public:
    explicit JobHistoryFile(const char* path);
    ~JobHistoryFile() override;

    void open() override;
    void close() override;
    // The argument is a step of the daemon; a step already written is not
    // written again.
    void append(Context* item) override;
    // Whether the file holds a record of that step (a record is looked
    // into only when it carries the id's text).
    int holdsRecordOf(const string& stepId);
    int acctEnabled() override;

    // Debug dumps of the usage of a job's steps and of one step.
    static void display_job_usage(Job* job);
    static void display_step_usage(Step* step);

    // The record writer over the open file; null while closed.
    HistoryRecordWriter* historyStream;

private:
    // The failure report: the log lines (the step whose record is lost
    // named), accounting bit 0 cleared, and the administrators' mail.
    void failed(Job* job, Step* step, int err);
};

#endif
