/*
 * Keeps an entry of counts per step id in a map, under one mutex and one condition variable, so
 * that a step is held either by any number of workers or by a single lookup. work() and lookup()
 * block until the other side has gone, and each needs its matching end call, which Held makes for
 * a scope. An entry stays only while its step is held or waited for.
 */
#include "steps/step_gate.h"

#include "foundation/concurrency/thread.h"

void StepGate::forget(std::map<std::string, Entry>::iterator it)
{
    const Entry& e = it->second;
    if (e.working == 0 && !e.looking && e.waiting == 0)
        steps.erase(it);
}

void StepGate::work(const std::string& stepId)
{
    ControlFreeLock g(mutex);
    Entry& e = steps[stepId];
    if (e.looking) {
        // The count keeps forget() from erasing the entry while this thread sleeps with the mutex
        // free; without it the reference e would dangle.
        e.waiting++;
        g.wait(changed, [&e] { return !e.looking; });
        e.waiting--;
    }
    e.working++;
}

void StepGate::endWork(const std::string& stepId)
{
    {
        ControlFreeLock g(mutex);
        auto it = steps.find(stepId);
        if (it == steps.end() || it->second.working == 0)
            return;
        it->second.working--;
        forget(it);
    }
    changed.notify_all();
}

void StepGate::lookup(const std::string& stepId)
{
    ControlFreeLock g(mutex);
    Entry& e = steps[stepId];
    if (e.looking || e.working > 0) {
        e.waiting++;
        g.wait(changed, [&e] { return !e.looking && e.working == 0; });
        e.waiting--;
    }
    e.looking = true;
}

void StepGate::endLookup(const std::string& stepId)
{
    {
        ControlFreeLock g(mutex);
        auto it = steps.find(stepId);
        if (it == steps.end() || !it->second.looking)
            return;
        it->second.looking = false;
        forget(it);
    }
    changed.notify_all();
}

int StepGate::holders(const std::string& stepId)
{
    ControlFreeLock g(mutex);
    auto it = steps.find(stepId);
    if (it == steps.end())
        return 0;
    return it->second.looking ? -1 : it->second.working;
}

StepGate::Held::Held(StepGate& g, const std::string& stepId, Kind k) : gate(g), id(stepId), kind(k), held(true)
{
    if (kind == WORK)
        gate.work(id);
    else
        gate.lookup(id);
}

void StepGate::Held::release()
{
    if (!held)
        return;
    held = false;
    if (kind == WORK)
        gate.endWork(id);
    else
        gate.endLookup(id);
}
