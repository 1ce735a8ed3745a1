/*
 * Collects the outcome of one step's scheduling decision in static state: a heap-allocated current
 * record, a phase number, and a last machine result that lives apart from the record.
 * setupScheduleResult comes first, because without a record the other calls have nowhere to store
 * per-machine or step-wide results. Machine results go to the machine opened last.
 * transferScheduleResult copies the step-wide code and text into the step, then deletes the
 * record.
 */
#include "records/job/step_schedule_result.h"

#include <cstdarg>
#include <cstdio>

#include "records/job/step.h"

StepScheduleResult* StepScheduleResult::_current_schedule_result = nullptr;
int StepScheduleResult::_current_schedule_phase = 0;
StepScheduleResult::MachineResult StepScheduleResult::_last_machine_result;

void StepScheduleResult::setupScheduleResult(Step* s)
{
    // Frees a record that was never transferred; on the first call the pointer is null and delete
    // does nothing.
    delete _current_schedule_result;
    _current_schedule_result = new StepScheduleResult();
    _current_schedule_result->stepId = s ? s->id().chars() : "";
}

void StepScheduleResult::setupMachineScheduleResult(const char* machine)
{
    if (_current_schedule_result == nullptr)
        return;
    MachineResult r;
    r.machine = machine ? machine : "";
    _current_schedule_result->machines.push_back(r);
}

void StepScheduleResult::storeMachineTasksMet(int tasks)
{
    if (_current_schedule_result == nullptr || _current_schedule_result->machines.empty())
        return;
    _current_schedule_result->machines.back().tasksMet = tasks;
}

void StepScheduleResult::storeMachineResult(long long code, const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Text longer than 1023 characters is cut to fit the buffer with its terminator.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    _last_machine_result.code = code;
    _last_machine_result.text = buf;
    // Cleared before the early return, so a machine name from an earlier call cannot stay beside
    // the new code.
    _last_machine_result.machine.clear();
    if (_current_schedule_result == nullptr || _current_schedule_result->machines.empty())
        return;
    MachineResult& r = _current_schedule_result->machines.back();
    _last_machine_result.machine = r.machine;
    r.code = code;
    r.text = buf;
}

void StepScheduleResult::storeGlobalScheduleResult(long long code, const char* format, ...)
{
    if (_current_schedule_result == nullptr)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    _current_schedule_result->code = code;
    _current_schedule_result->text = buf;
}

void StepScheduleResult::transferScheduleResult(Step* s)
{
    StepScheduleResult* r = _current_schedule_result;
    if (s != nullptr) {
        // A record made for another step is not handed over: the step gets code 0 and empty text
        // instead.
        if (r != nullptr && r->stepId == s->id().chars()) {
            s->scheduleResultCode = r->code;
            s->scheduleResultText = r->text.c_str();
        } else {
            s->scheduleResultCode = 0;
            s->scheduleResultText = "";
        }
    }
    // The record ends even when the step is null or the ids differ.
    delete r;
    _current_schedule_result = nullptr;
    _current_schedule_phase = 0;
}
