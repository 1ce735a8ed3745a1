// The results the scheduler gathers for the step it is deciding: per
// machine examined, the tasks it could take; for the step as a whole, one
// coded result with its text (714: not enough of a resource to start the
// step). When the decision is over the step takes the step-wide result
// over (transferScheduleResult); it travels with the step to the job
// query, never to the job queue file or the history.
//
// One record is current at a time: the negotiation cycle decides one step
// after another on one thread, under its own locks.
#ifndef VORAX_RECORDS_JOB_STEP_SCHEDULE_RESULT_H
#define VORAX_RECORDS_JOB_STEP_SCHEDULE_RESULT_H

#include <string>
#include <vector>

class Step;

class StepScheduleResult {
public:
    // Not enough of a resource to start a step.
    enum { NOT_ENOUGH_RESOURCES = 714 };

    struct MachineResult {
        std::string machine;
        int tasksMet = 0;
        // Why the machine cannot run the step (0 and empty: not said).
        long long code = 0;
        std::string text;
    };

    // The record of the step being decided (null between decisions) and the
    // phase of the decision (0 while it starts, 1 once placement starts).
    static StepScheduleResult* _current_schedule_result;
    static int _current_schedule_phase;

    // Starts a fresh current record for the step.
    static void setupScheduleResult(Step* s);
    // Opens the result of a machine being examined (nothing without a
    // current record).
    static void setupMachineScheduleResult(const char* machine);
    // The tasks the machine being examined can take.
    static void storeMachineTasksMet(int tasks);
    // Why the machine being examined cannot run the step: a code and a
    // printf-formatted text. The latest of these is also kept as the last
    // machine result, with or without a current record, until cleared.
    static void storeMachineResult(long long code, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static const MachineResult& lastMachineResult() { return _last_machine_result; }
    static void clearLastMachineResult() { _last_machine_result = MachineResult(); }
    // The step-wide result: a code and a printf-formatted text.
    static void storeGlobalScheduleResult(long long code, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    // The step takes the step-wide result of the current record for it
    // (none: code 0, empty text); the record ends. The caller holds the
    // step's write lock.
    static void transferScheduleResult(Step* s);

    static MachineResult _last_machine_result;

    std::string stepId;
    long long code = 0;
    std::string text;
    std::vector<MachineResult> machines;
};

#endif
