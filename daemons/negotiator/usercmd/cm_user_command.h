// The negotiator's side of the user requests: the selections that turn the
// names of a request into referenced steps, the sending of the jobs of a
// step list and the ending integer that closes every query reply.
//
// The request base itself (lists, found marker, host filter) is the
// layer's UserCommand; what needs the negotiator's step model is here.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_CM_USER_COMMAND_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_CM_USER_COMMAND_H

#include "kwapi/trans/user_command.h"
#include "foundation/wire/vector.h"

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
    // Drops one reference of every step of the list; the list stays.
    void release_refs(Vector<cmStep*>* steps);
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

#endif
