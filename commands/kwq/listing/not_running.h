// Why the named job steps are not running ("-s"): what the negotiator
// recorded about each step, completed by the step's own record.
#ifndef VORAX_COMMANDS_KWQ_LISTING_NOT_RUNNING_H
#define VORAX_COMMANDS_KWQ_LISTING_NOT_RUNNING_H

#include "listing/kwq_step.h"

// 1 when the configured scheduler is the external one (API).
extern int scheduler_is_api;

// Asks the central manager for the jobs and steps and reports on each
// step; ends the command when there is nothing to report or the central
// manager cannot be reached.
void Process_KWQDS_Query(char** jobs, int jobCount, char** steps, int stepCount, int longFlag);
// The report of one step (the long listing first with longFlag).
void AnalyseStep(_kwq_step* step, int longFlag);
void Print_KWQDS_SimpleBanner(_kwq_step* step);
// -1 null step, 0 no not-queued reason and no steps to preempt, else 1.
int NegotiatorFlagCheck(_kwq_step* step);
void ShowDeferredDiag(_kwq_step* step);
void ShowNonWaitingDiag(_kwq_step* step);
// 1 when it explained a hold for missing consumable resources.
int PrintConsResModifyHold(_kwq_step* step);

#endif
