// A start order for this node, delivered by a hierarchical message (103):
// the step is checked, accepted into the starter table with its status
// files and handed to a newly spawned starter, or refused with a reason.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_JOB_START_ORDER_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_STARTD_JOB_START_ORDER_H

#include <string>

#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "protocol/inbound_startd.h"

class Job;
class StartdStep;

// 103 on this daemon: the library's handler, with the address of the
// connection it came on kept for the start order's sender check.
class StartdHierarchicalMessageIn : public HierarchicalMessageIn {
public:
    StartdHierarchicalMessageIn(KwStream& s, Machine* m) : HierarchicalMessageIn(s, m) {}
    void do_command() override;
    void lockSharedRecords(int take) override;
    // On a thread of its own, which knows the connection's peer as the
    // connection's thread does (currentPeer).
    void deliverTaken(HierarchicalCommunique* hc) override;
    // The numeric address of the connection the message being delivered on
    // this thread came on (empty when none).
    static std::string currentPeer();
};

class StartdJobStartOrder : public JobStartOrder {
public:
    explicit StartdJobStartOrder(int first) : JobStartOrder(first) {}
    static JobStartOrder* allocStartdJobStartOrder(int first) { return new StartdJobStartOrder(first); }

    // Beyond the results of every start order (JobStartOrder::STARTED ...):
    // an order from neither the job's job queue daemon nor the node above.
    enum { REJECT_SENDER = 0x200 };

    // Keys 111004 and 111005: a scale-across job or credential map buffer,
    // applied to the order's job (a buffer that does not decode whole, or
    // names another job, leaves the job as it was and answers 0); every
    // other key is the start order's own.
    int decode(KW_Specification spec, KwStream& s) override;
    // The map buffer d applied to job; 1 applied, 0 left as it was.
    static int applyMapBuffer(const datum& d, Job* job, const char* what);

    // Checks the order and its sender, then queues its local start
    // (LocalJobStartTransaction) and returns; sem is posted when the
    // start is settled.
    void deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc) override;
    // STARTED when the order names a step id this node may take and came
    // from the job's job queue daemon or the node above; else the result.
    int admit(HierarchicalCommunique& hc);
    // Logs the step taken in (its dispatch time, its job key), before
    // its place in a tree is.
    static void received(StartdStep* s);
    // The two halves of a start, shared with the direct order (3): the
    // step's files (accept_start_job_request's answer), then its entry in
    // the table and its start (1; -2 when the table refused it).
    static int prepare(StartdStep* s);
    static int enter(StartdStep* s);
    // The route word a start order is read under.
    enum : unsigned int { START_ORDER_ROUTE = 0x24000003u };
    // 1 when peer (a numeric address) is an address of host.
    static int isAddressOf(const std::string& peer, const std::string& host);
    // The numeric address of a connection's peer ("" when unknown).
    static std::string numericPeer(int fd);
};

// 3 "JobStart": a start order straight from the job queue daemon (a job
// under the start order's route word, carrying the one step it starts; a
// job of several steps is refused). Answered with one int, the answer
// of accept_start_job_request (1 accepted, 2 a repeat, 0 no status file,
// -1 another dispatch here); an accepted step then enters the table and
// starts, its refusals reported as its status. Only the job's own job
// queue daemon (a privileged, authenticated peer at its host) is heard.
class JobStartInboundTransaction : public InboundStartd {
public:
    JobStartInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
    Job* job = nullptr;
};

#endif
