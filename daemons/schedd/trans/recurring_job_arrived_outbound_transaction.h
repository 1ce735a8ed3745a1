// RecurringJobArrived (171): a job bound to a recurring reservation that
// has run in one occurrence goes to the negotiator again, which answers
// the number of the occurrence it binds the job to; every step takes that
// occurrence's reservation id and is rewritten in the job store.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_RECURRING_JOB_ARRIVED_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_RECURRING_JOB_ARRIVED_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class KvJob;
class ScheddJob;

// The reservation id of occurrence n of the reservation that id (itself
// an occurrence id or not) names: all before its last letter r, then
// "r." and n ("r.<n>" alone when there is no r, or only at the front).
string recurring_occurrence_id(const string& id, int n);

// The job, the ending integer 9; then two ints come back in one record:
// the binding occurrence number (-1: the negotiator knows no such
// reservation and has unbound the steps) and the acknowledgement. Tried
// at most attemptLimit + 1 times, then the link to the negotiator is
// reset.
class RecurringJobArrivedOutboundTransaction : public OutboundTransAction {
public:
    // Takes one reference on the job record for its life.
    RecurringJobArrivedOutboundTransaction(int limit, ScheddJob* j);
    ~RecurringJobArrivedOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    KvJob* job;
    ScheddJob* jobRecord;
    int attempts;
    int attemptLimit;

private:
    // Every step takes the id and is rewritten in the job store.
    void rebind(const string& id);
};

#endif
