// The library calls of the reservation commands: the request record of a
// new reservation, its start-time and recurrence forms, and the request
// itself, which a job queue daemon numbers and hands to the central
// manager (MakeReservation, 123).
#ifndef VORAX_KWAPI_CLIENT_KW_RESERVATION_API_H
#define VORAX_KWAPI_CLIENT_KW_RESERVATION_API_H

#include <ctime>
#include <string>
#include <vector>

class CmdParms;
class string;

// A parsed crontab rule "minute hour day_of_month month day_of_week"
// (the text, checked to be a rule).
struct KW_crontab_time {
    char* rule;
};

// The request record of kwmkres. The command owns it and what it puts in
// it; ids is the library's answer (the caller frees each text and the
// array).
struct KW_reservation_param {
    char** ids;
    char* start_time;
    int duration;               // minutes
    int reserve_by;             // 9 job step, 4 nodes, 6 hosts, 10 job command file, 21 c-nodes, 22 host file
    void* reserve_data;
    int mode;                   // 1 shared, 2 remove on idle, 4 firm, 8 soft
    char** users;
    char** groups;
    char* owner_group;
    int reserved;               // kept as the initialisation left it
    char* expiration;
    KW_crontab_time* recurrence;
};

// Negative for a text that is no start time, 0 for "[mm/dd[/[cc]yy] ]HH:MM",
// positive for a crontab rule (five blank-separated fields, optionally
// followed by a one-time start).
int isRecurringReservation(const char* text);
// Splits a recurring text into its crontab part and its start part. 0
// when it could.
int parseCmdTimeInput(string& crontab, string& start, const char* text);
// The parsed rule (new, released with free_crontab) and *err 0, or null
// and *err non-zero for a text that is no rule.
KW_crontab_time* cvt_string_to_crontab(char* text, int* err);
void free_crontab(KW_crontab_time* c);
// 0 when the start (one-time form) is a time the rule produces.
int compareFirstOccurrence(const char* start, KW_crontab_time* c);
// The one-time form in local time as seconds since the epoch, the next
// such time when no date is given; -1 for a text that is not that form.
time_t cvt_dateTime_to_utc(const char* text, time_t now);

// Fills the record with the library's defaults.
int kw_init_reservation_param(int version, void** err, KW_reservation_param** p);
// Sends the request to this machine's job queue daemon (SCHEDD_RUNS_HERE)
// or the first of PUBLIC_SCHEDDS. 0 made (ids holds "host.number.r"), -5
// no answer in time, another reservation return code on failure (-18 a
// request the library cannot form: a start that is no time, a job step
// that is no step id, a job command file that could not be submitted, a
// host file that names no host; messages in *err).
int kw_make_reservation(int version, void** err, KW_reservation_param** p);

// The selection record of kwrmres: null-ended text lists (null when not
// given) and the occurrence window as "[mm/dd[/[cc]yy] ]HH:MM" texts.
struct KW_remove_reservation_param {
    char** ids;               // "[host.]rid[.r[.oid]]", or the single text "all"
    char** users;
    char** groups;
    char** hosts;             // may hold "all"
    char** base_partitions;   // may hold "all"
    char* begin;
    char* end;
};

// The request record of kwbind.
struct KW_bind_param {
    char** steps;             // "[host.]jobid[.stepid]"; without a step number every step of the job
    char* reservation_id;     // null for an unbind
    int unbind;               // 1 unbind, 0 bind
    int binding_method;       // 4 firm, 8 soft, 0 not given
};

// The kind of a reservation identifier "[host.]rid[.r[.oid]]": 1 a whole
// reservation, 3 one occurrence (it carries an occurrence number), 4 a text
// that is no reservation identifier.
int parseReservationIdType(const char* text);
// The full form "host.rid.r" or "host.rid.r.oid" of an identifier; 0, or
// -1 for a text that is no reservation identifier.
int formFullReservationId(const char* text, std::string& full);

// Clears the record; 0.
int kw_init_remove_reservation_param(int version, KW_remove_reservation_param* p);
// Sends the selection to the central manager (RemoveReservation, 125). 0
// accepted (the outcome per reservation shows in kwqres), -5 no answer in
// time, -18 a selection this library cannot form (messages in *err),
// another reservation return code when the central manager refused it.
int kw_remove_reservation_xtnd(int version, void** err, KW_remove_reservation_param* p);
// Sends the bind or unbind request to the central manager (JobBind, 126);
// results as for kw_remove_reservation_xtnd.
int kw_bind(int version, void** err, KW_bind_param** p);

// What the reservation calls of this library share. A message for the
// command is appended to the chain in *err (nothing without err).
void kw_reservation_message(void** err, const char* text);
// Submits the job command file for a reservation request of the program
// to the job queue daemon kwsubmit would use, every step asking for the
// reservation of the request ("MAKERES"; bound together when recurring);
// the job's first step in firstStep and the job's id among the messages.
// 0, or -1 when the job was not submitted (messages in *err).
int kw_reservation_job(const char* path, const char* program, int recurring, std::string& firstStep, void** err);
// The full form "host.jobid.stepid" of "[host.]jobid.stepid"; -1 for a
// text that names no step.
int kw_reservation_step_id(const char* text, string& full);
// The host names of a host file in their full form, one a line (blank
// lines and lines starting with "#" skipped). 0, or -1 when the file
// cannot be read, is not a regular file, holds more than KW_HOST_FILE_MAX
// bytes or names no host (a message in *err).
enum : long long { KW_HOST_FILE_MAX = 16LL * 1024 * 1024 };
int kw_reservation_host_file(const char* path, const char* program, std::vector<std::string>& hosts, void** err);
// Minutes into the seconds a request carries: 0, or -1 when they do not
// fit ("<program>: <minutes> minutes is out of range." in *err).
int kw_reservation_seconds(int minutes, const char* program, int& seconds, void** err);
// Reads the configuration once and takes the request's reference.
void kw_reservation_start(CmdParms* r, const char* tag);
// Sends the request to the central manager, which answers one int: 0
// accepted, a reservation return code otherwise; -5 without an answer.
int kw_reservation_request(int code, const char* name, CmdParms* p);

#endif
