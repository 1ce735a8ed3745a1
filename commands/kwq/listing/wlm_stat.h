// The workload statistics of running steps ("-w"), asked of the execution
// daemons that run them.
#ifndef VORAX_COMMANDS_KWQ_LISTING_WLM_STAT_H
#define VORAX_COMMANDS_KWQ_LISTING_WLM_STAT_H

class CmdFrame;
class KwQueryJobs;
struct WlmStat;

// The command's printers: the library's own messages are silenced while a
// daemon is asked (none set: left as they are).
extern CmdFrame* query_frame;

// The statistics of the first step text on the first host: 0 after a
// report, -1 after a failure.
int ProcessWlmStat(char** hosts, char** steps);
// The statistics of every running step that the prepared query selects,
// on each machine it runs on.
int ProcessJobsForWlmStat(KwQueryJobs* query);
// One host's statistics; -1 for a null record.
int DisplayWlmStatInfo(const char* host, const WlmStat* stat);

#endif
