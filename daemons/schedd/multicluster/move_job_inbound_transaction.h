// The two ends of a job's move to another cluster at the job queue daemon
// that holds it.
//
// MoveJob (143), from this cluster's central manager: the job's steps are
// checked and marked as being moved (each step's flag word saved in its
// step variables), the job's multicluster record is aimed at the target
// cluster, and the job goes there (RemoteJobCmd 137 from here, or
// ForwardRemoteJobCmd 138 through a local outbound job queue daemon). A
// failure is told to the waiting move command, the marked steps get their
// saved flag words back, and the central manager is asked to release the
// move mark (hold type 3).
//
// RemoveMovedJobCmd (144), from a job queue daemon of this cluster that
// heard the target cluster's answer: 0 removes the moved job here and
// mails its user; anything else releases it. Only a job whose steps carry
// the move mark and whose multicluster record names a move is touched.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_MOVE_JOB_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_MOVE_JOB_INBOUND_TRANSACTION_H

#include "daemon/schedd_commands.h"

class ScheddJob;

class MoveJobInboundTransaction : public InboundCmTransAction {
public:
    MoveJobInboundTransaction(KwStream& s, Machine* m) : InboundCmTransAction(s, m) {}
    void do_command() override;
};

class RemoveMovedJobInboundTransaction : public InboundTransAction {
public:
    RemoveMovedJobInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// Every step of the job whose flag word carries the move mark gets the
// word its step variables saved, and is rewritten in the job queue file.
// The number of steps restored.
int restoreMovedSteps(ScheddJob* sj, const char* caller);

// Whether every step of the job carries the move mark and its
// multicluster record names a move (request kind 1).
int isJobBeingMoved(ScheddJob* sj, const char* caller);

// The cancellation note of a step removed for another cluster: for an
// interactive job "The job step was cancelled by vorax at: <time>", else
// the bare "vorax". Step lock held.
void noteClusterCancel(ScheddJob* sj, class KvStep* st, const char* caller);

// The mail of a job removed for another cluster: to the first step's
// notify_user (host empty) when it names one, else to the submitting user
// of the job's multicluster record at the job's submit host, delivered on
// the submitting cluster; body logged as "(MUSTER) <fn>: <body>" first and
// as it stands after. A job without a multicluster record gets no mail.
void mailClusterRemoval(ScheddJob* sj, string& body, const char* fn);

// Removes every step of the job as an order of the central manager would,
// each with its cancellation note.
void removeJobSteps(ScheddJob* sj, const char* caller);

#endif
