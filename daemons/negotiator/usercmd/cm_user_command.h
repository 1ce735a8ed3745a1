// The negotiator's side of the user requests: the selections that turn the
// names of a request into referenced steps, the sending of the jobs of a
// step list and the ending integer that closes every query reply.
//
// The request base itself (lists, found marker, host filter) is the
// layer's UserCommand; what needs the negotiator's step model is here.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_CM_USER_COMMAND_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_CM_USER_COMMAND_H

#include "kwapi/trans/user_command.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/wire/vector.h"
#include "usercmd/cm_scan_steps.h"
#include "usercmd/scale_across_forwards.h"

class CmdParms;
class cmJob;
class cmStep;
class Job;
class KwStream;
class KwMachine;

class cmUserCommand : public UserCommand {
public:
    cmUserCommand(KwStream& s, KwMachine* m) : UserCommand(s, m) {}

    // For each job of the job list in order: clears the found marker,
    // appends the job's steps that check_step accepts (each with a
    // reference) and logs "Job %s does not exist" when the marker stayed
    // clear.
    void scan_cmdjoblist(Vector<cmStep*>* out);
    // Looks every step identifier up in the global step index; appends the
    // accepted ones with the lookup's reference, releases the others.
    void scan_cmdsteplist(Vector<cmStep*>* out);
    // Every step (in global_steppath's order) whose job's owner is a user
    // of the user list and that check_step accepts, once per matching
    // entry, each with a reference. The index is held only while its
    // steps are referenced; names are matched and check_step runs after.
    void scan_userlist(Vector<cmStep*>* out);
    // For each host of the host list up to the first empty name: the
    // steps the negotiator holds for that machine's job queue daemon that
    // check_step accepts. Unknown hosts are skipped.
    void scan_hostlist(Vector<cmStep*>* out);
    // Every step of a class (group) of the class (group) list, up to the
    // first empty name; no check_step.
    void scan_classlist(Vector<cmStep*>* out);
    void scan_grouplist(Vector<cmStep*>* out);
    // Every step of every job the negotiator knows, without check_step and
    // without references: such a list is never processed or released.
    void scan_joblist(Vector<cmStep*>* out);
    // Routes the job of every step (full objects); 1 when all went, 0 at
    // the first that did not ("Cannot send step %s").
    int route_steplist(Vector<cmStep*>* steps);
    // Drops one reference of every step of the list; the list stays.
    void release_refs(Vector<cmStep*>* steps);
    // The ScanSteps operations of the negotiator (cmScanSteps) over this
    // request's check_step and process_step.
    void process_step_list(Vector<cmStep*>* steps) { cmScanSteps::process_step_list(*this, steps); }
    void check_for_recurring_steps(Vector<cmStep*>* steps) { cmScanSteps::check_for_recurring_steps(*this, steps); }
    void check_for_coschedule_steps(Vector<cmStep*>* steps) { cmScanSteps::check_for_coschedule_steps(*this, steps); }

    // The host filter of the job commands: 1 unless host_filter is set and
    // the machine holding the step's job is none of the host list's (read
    // up to the first empty name).
    int passes_host_filter(cmStep* s);
    // Whether the connection is a job queue daemon's: a privileged
    // identity (root, the administrative account, the daemon's own user)
    // speaking from the named host.
    int fromScheddOn(const char* host);
    // Whether the connection's identity is privileged (see fromScheddOn).
    int connectionIsPrivileged();
    // Whether the connection's identity is root or in VORAX_ADMIN.
    int requesterIsRootOrAdministrator();
    // Sends the one-integer answer of a request and ends the record; the
    // send result (also stored as the transaction's status).
    int send_answer(int value);
    // Decodes the request record from the stream and takes the requester
    // from the connection (initialize_for_usercommand); 0 when either
    // fails (the caller logs it and sends no answer).
    int decode_request(CmdParms* p);
    // The selection of the job commands, each candidate through
    // check_step: by the user list when it has names (restricted to the
    // host list's machines when that has names too), else by the job and
    // then the step list (restricted the same way), else by the host
    // list. 0 when the request names nothing.
    int select_steps(Vector<cmStep*>* steps);
    // The owner's or an administrator's right to the step, refused with
    // the text given (the requester and the step identifier fill it), then
    // a step not finished ("Step %s is completed or removed"). 1 accepts;
    // 0 refuses, with *permitted cleared when the right was missing.
    int check_right_and_state(cmStep* s, const char* refusal, int* permitted = nullptr);
    // The start of a request for administrators only (the ordering
    // requests): the record decoded and the requester taken, else the
    // readFailure line and no answer; then the answer, 0 for an
    // administrator, else -1 after the refusal line. The answer sent, or
    // NO_ANSWER.
    enum { NO_ANSWER = 1 };
    int answer_administrator_request(CmdParms* p, const char* readFailure, const char* refusal);
    // Copies a record's list into a request list.
    static void take_list(Vector<string>& to, const SimpleVector<string>& from);
    // Sends the job of every step once (jobs in the order of their first
    // step), each with route word 0x3100001f, carrying only the steps of
    // the list; each job is held by a reference while it is sent, and a
    // job that has ended meanwhile is left out. 1 when every job went, 0
    // at the first failure.
    int route_joblist(Vector<cmStep*>* steps);
    // Routes the ending integer (1 for an administrator, 0 otherwise) and
    // ends the record.
    void send_ending_integer();
    // Whether the connection's authenticated user is in VORAX_ADMIN. The
    // names a request carries are never consulted.
    int requesterIsAdministrator();

    // Steps are routed only when listed while a job goes out.
    int enableRoute(Element* e) override;

    // The forwards of distributed scale-across copies this request met
    // (process_scale_across_step); run by run_scale_across_forwards.
    ScaleAcrossForwards scale_across_forwards;
    // Runs the collected forwards, each waited for at most
    // SCALE_ACROSS_TIMEOUT. Called after the Update Queues lock is
    // released.
    void run_scale_across_forwards();

protected:
    // Routes one job with the route word given; logs "Cannot send job %s"
    // on failure. The caller holds a reference on the job.
    int route_job(Job* job, unsigned int word);
    // The job of the step as the job index holds it, with a reference for
    // the caller (who gives it back once the job is sent), or null when
    // the job has left the index. A step held by a query does not keep
    // its job: the inactive queue's interval may end the job meanwhile.
    cmJob* indexed_job(cmStep* s);
};

// With queue tracing on (D_QUEUE): the text before, the heading (its own
// line end), the queues of the step's records, then the text after when
// one is given. A request that moves a step prints it around the move.
void trace_step_queues(const char* before, const char* heading, cmStep* s, const char* after = nullptr);

// The states in which a step has finished or is being removed (Remove
// Pending, Completed, Removed, Canceled, Not Run).
int step_is_finished(int state);

// A distributed copy of a scale-across step: the request is repeated at
// the main cluster by the command program (kwcancel or kwhold) with the
// option given (may be null), -X and the main cluster's name, queued on out and run once the caller's Update
// Queues lock is released. Without RELEASEDIR, multicluster operation or
// a main cluster it is logged and nothing is run; the local copy is never
// changed here.
void process_scale_across_step(cmStep* s, const char* program, ScaleAcrossForwards& out,
                               const char* option = nullptr);

#endif
